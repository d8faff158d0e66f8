#pragma once
// Tight JPEG rectangles for the tests: images made with TurboJPEG and the
// rectangle bytes around them.

#include <cstdint>
#include <vector>

namespace vnc_test {

using JpegBytes = std::vector<std::uint8_t>;

// False when the tests were built without TurboJPEG (the makers then answer
// nothing).
bool can_make_jpeg();
// A w x h image of a busy pattern chosen by `seed` (colour 4:2:0, or gray).
JpegBytes make_jpeg(std::uint16_t w, std::uint16_t h, unsigned seed, bool gray = false);
// The same image with its first component pointing at a quantisation table
// it never defines: its frame header reads well, its decoding fails.
JpegBytes undecodable(JpegBytes jpeg);
// A Tight rectangle (encoding 7) at x, y carrying `jpeg`.
JpegBytes tight_jpeg_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                          const JpegBytes& jpeg);

}  // namespace vnc_test
