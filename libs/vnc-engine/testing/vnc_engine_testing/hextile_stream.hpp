#pragma once
// Hextile rectangles for the tests: tiles of every kind chosen by a seed, in
// the 32-bit pixel format the engine asks hosts for.

#include <cstdint>
#include <vector>

namespace vnc_test {

using HextileBytes = std::vector<std::uint8_t>;

// A Hextile rectangle (encoding 5) at x, y: raw tiles, colours given or
// inherited, plain and coloured subrectangles. `fault_at` >= 0 puts a
// subrectangle that passes its tile's edge into that tile (row-major).
HextileBytes hextile_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                          unsigned seed, int fault_at = -1);

}  // namespace vnc_test
