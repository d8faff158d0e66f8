#pragma once
// Streams of Tight rectangles and of the cursor, display and user
// pseudo-rectangles, built the way a host writes them, with the pixels each
// one should leave in the framebuffer.

#include <cstdint>
#include <vector>

#include "rfb_protocol_testing/decoder_harness.hpp"

namespace rfb_test {

struct ExpectedPixel {
    std::uint32_t x = 0, y = 0;
    BgraWord bgra = 0;
    int tolerance = 0;  // per channel (JPEG)
};

struct RectCase {
    Fixture fixture;
    std::vector<ExpectedPixel> expected;
};

// Tight compact length (1 to 3 bytes).
Buf compact_length(std::uint32_t v);
// Gradient-filter residuals of packed R, G, B pixels (w x h, row-major).
Buf gradient_encode(const Buf& rgb, std::uint16_t w, std::uint16_t h);
// A JPEG of packed R, G, B (or gray) samples made with TurboJPEG; empty when
// the tests are built without it.
Buf make_jpeg(const Buf& samples, int w, int h, bool gray);
bool can_make_jpeg();

// Every basic filter on all four streams (with a reset), raw and compressed
// data, fills; 32-bit format, 3-byte TPIXELs.
RectCase tight_case();
// Fill, copy and palette in a 16-bit format (whole-pixel TPIXELs).
RectCase tight565_case();
// Colour and gray JPEG rectangles (empty stream without TurboJPEG).
RectCase tight_jpeg_case();
// RichCursor, Apple cursors (image, cache, none), display info 1 and 2 (with
// a resize) and user info (raw, zlib and skipped icons).
Fixture pseudo_fixture();

}  // namespace rfb_test
