#pragma once
// Server-to-client bytes for the sink and pass tests: framebuffer update
// headers and the plain rectangles that mix with decoded ones; and the
// framebuffer's pixels they end as.

#include <cstdint>
#include <vector>

#include "framebuffer/framebuffer.hpp"

namespace vnc_test {

using UpdateBytes = std::vector<std::uint8_t>;

void be16(UpdateBytes& out, std::uint16_t v);
void append(UpdateBytes& out, const UpdateBytes& more);

UpdateBytes update_header(std::uint16_t rectangles);
UpdateBytes rect_header(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                        std::uint8_t encoding);
// Raw pixels in the engine's 32-bit format: blue `shade`, green the pixel's
// index, red 0x40.
UpdateBytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                     std::uint8_t shade);
UpdateBytes copy_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                      std::uint16_t sx, std::uint16_t sy);
// The DesktopSize pseudo-rectangle.
UpdateBytes desktop_size(std::uint16_t w, std::uint16_t h);

// The framebuffer's pixels, row after row (without the stride's padding).
UpdateBytes framebuffer_bytes(const framebuffer::SharedFramebuffer& shared);

}  // namespace vnc_test
