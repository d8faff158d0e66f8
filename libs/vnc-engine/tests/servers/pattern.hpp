#pragma once
// The picture the libvncserver test program serves, known to the tests:
// eight colours in small, uneven cells with diagonal streaks, so that a
// swapped channel, a wrong stride or a shifted rectangle all show.

#include <array>
#include <cstdint>

namespace vnc_test::pattern {

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr std::array<Rgb, 8> kPalette = {{{0x00, 0x00, 0x00},
                                                 {0xff, 0x00, 0x00},
                                                 {0x00, 0xc0, 0x00},
                                                 {0x10, 0x20, 0xf0},
                                                 {0xff, 0xff, 0x00},
                                                 {0x80, 0x00, 0x80},
                                                 {0x00, 0xe0, 0xe0},
                                                 {0xff, 0xff, 0xff}}};

inline constexpr std::uint32_t kWidth = 203;
inline constexpr std::uint32_t kHeight = 117;

// The palette index at a pixel.
constexpr std::uint8_t index_at(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t cell = x / 7 + 3 * (y / 5);
    const std::uint32_t streak = (x + 2 * y) % 11 == 0 ? 4 : 0;
    return static_cast<std::uint8_t>((cell + streak) % kPalette.size());
}

// The picture after the server copied its left half onto its right half.
constexpr std::uint8_t index_after_copy(std::uint32_t x, std::uint32_t y) {
    constexpr std::uint32_t half = kWidth / 2;
    return x >= half && x < 2 * half ? index_at(x - half, y) : index_at(x, y);
}

}  // namespace vnc_test::pattern
