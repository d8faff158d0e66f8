/*
 * Writes one Hextile rectangle tile by tile, drawing tile kinds, colours and subrectangles from a
 * generator seeded by the caller. Tiles at the right and bottom edges are cut to what is left of
 * the rectangle.
 */
#include "vnc_engine_testing/hextile_stream.hpp"

#include <algorithm>
#include <random>

namespace vnc_test {

HextileBytes hextile_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                          unsigned seed, int fault_at) {
    HextileBytes out;
    auto u8 = [&](unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); };
    for (unsigned v : {x, y, w, h}) {
        u8(v >> 8);
        u8(v);
    }
    for (unsigned v : {0, 0, 0, 5}) u8(v);
    std::mt19937 rng(seed);
    auto pixel = [&] {
        const unsigned v = rng();
        u8(v), u8(v >> 8), u8(v >> 16), u8(0);
    };
    int tile = 0;
    for (std::uint32_t ty = 0; ty < h; ty += 16) {
        for (std::uint32_t tx = 0; tx < w; tx += 16, ++tile) {
            const unsigned tw = std::min<unsigned>(16, w - tx), th = std::min<unsigned>(16, h - ty);
            // This tile draws nothing from rng, so the tiles before it are the same as without a
            // fault.
            if (tile == fault_at) {
                // x tw - 1, width 2.
                u8(8), u8(1), u8((tw - 1) << 4), u8(0x10);
                continue;
            }
            if (rng() % 10 == 0) {
                u8(1);
                for (unsigned i = 0; i < tw * th; ++i) pixel();
                continue;
            }
            const unsigned sub = (rng() % 16) << 1;
            u8(sub);
            if (sub & 2) pixel();
            if (sub & 4) pixel();
            if (!(sub & 8)) continue;
            const unsigned count = rng() % 30;
            u8(count);
            for (unsigned i = 0; i < count; ++i) {
                if (sub & 16) pixel();
                const unsigned sx = rng() % tw, sy = rng() % th;
                u8(sx << 4 | sy);
                // The nibbles hold width and height less one. With tw 16 and sx 13 the draw is 0
                // to 2, so the width is at most 3 and the subrectangle stays in its tile.
                u8((rng() % (tw - sx)) << 4 | (rng() % (th - sy)));
            }
        }
    }
    return out;
}

}  // namespace vnc_test
