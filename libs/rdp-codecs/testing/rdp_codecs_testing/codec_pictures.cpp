/*
 * Paints a repeatable synthetic desktop, copies decoded rectangles into a picture, and measures
 * the colour distance between two pictures. desktop_picture layers its scene back to front, so
 * each stage covers what earlier ones drew: gradient, icons, windows with text, then the noisy
 * photo area. One generator runs through all the stages, which makes the result depend on the
 * order and number of draws. Later stages draw mostly through fill, which clips, while paint
 * trusts its rectangle to fit.
 */
#include "rdp_codecs_testing/codec_pictures.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace codec_test {

namespace {

// A linear congruential generator whose state wraps modulo 2^32. next() drops the low eight bits
// because they repeat with short periods, which leaves 24 usable bits.
struct Lcg {
    std::uint32_t s;
    std::uint32_t next() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
};

// Clips to the picture on all four sides, so callers may pass negative origins or shapes that run
// over an edge.
void fill(Picture& p, int x0, int y0, int w, int h, std::uint8_t b, std::uint8_t g,
          std::uint8_t r) {
    const int x1 = std::min<int>(x0 + w, static_cast<int>(p.width));
    const int y1 = std::min<int>(y0 + h, static_cast<int>(p.height));
    for (int y = std::max(y0, 0); y < y1; ++y) {
        for (int x = std::max(x0, 0); x < x1; ++x) {
            std::uint8_t* px = p.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            px[0] = b;
            px[1] = g;
            px[2] = r;
            px[3] = 255;
        }
    }
}

}  // namespace

void Picture::paint(const rdp_codec::SurfaceRect& rect, std::span<const std::uint8_t> pixels,
                    std::size_t src_stride) {
    // Nothing is clipped here: `rect` must lie inside the picture, and `pixels` must hold every
    // row at `src_stride` spacing.
    for (std::uint32_t row = 0; row < rect.height(); ++row)
        std::memcpy(at(rect.left, rect.top + row), pixels.data() + row * src_stride,
                    std::size_t{rect.width()} * 4);
}

Picture desktop_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    Picture p(width, height);
    // Adding or removing a draw in one stage changes every random value used after it, and so the
    // whole rest of the picture.
    Lcg rng{seed};
    // Background: a vertical gradient with a little noise.
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = p.at(x, y);
            // Noise from -3 to 3, shared by the three channels so that it changes brightness more
            // than hue.
            const int n = static_cast<int>(rng.below(7)) - 3;
            px[0] = static_cast<std::uint8_t>(
                std::clamp<int>(160 + 80 * y / std::max(1u, height) + n, 0, 255));
            px[1] = static_cast<std::uint8_t>(
                std::clamp<int>(90 + 40 * x / std::max(1u, width) + n, 0, 255));
            px[2] = static_cast<std::uint8_t>(std::clamp<int>(40 + n, 0, 255));
            px[3] = 255;
        }
    }
    // Icons down the left edge.
    for (std::uint32_t i = 0; 40 + i * 90 + 48 < height; ++i) {
        // An icon is placed while 88 + 90 * i is below the height: a height of 480 gives five, the
        // last starting at row 390.
        fill(p, 24, static_cast<int>(30 + i * 90), 48, 48,
             static_cast<std::uint8_t>(rng.below(256)), static_cast<std::uint8_t>(rng.below(256)),
             static_cast<std::uint8_t>(rng.below(256)));
        fill(p, 30, static_cast<int>(84 + i * 90), 36, 6, 240, 240, 240);
    }
    // Windows: a border, a title bar and lines of glyphs on white.
    const int windows = 3;
    for (int w = 0; w < windows; ++w) {
        // At width 1200 the windows are 500, 600 and 700 wide and start at 110, 350 and 590. They
        // overlap, and the third runs past the right edge, where fill cuts it.
        const int ww = static_cast<int>(width) * (5 + w) / 12;
        const int wh = static_cast<int>(height) * (5 + w) / 12;
        const int wx = 110 + w * static_cast<int>(width) / 5;
        const int wy = 40 + w * static_cast<int>(height) / 6;
        fill(p, wx - 1, wy - 1, ww + 2, wh + 2, 60, 60, 60);
        fill(p, wx, wy, ww, wh, 250, 250, 250);
        fill(p, wx, wy, ww, 28, 200, 120, 60);
        for (int b = 0; b < 3; ++b) fill(p, wx + ww - 24 - b * 22, wy + 8, 12, 12, 230, 230, 230);
        for (int line = 0; 40 + line * 16 + 10 < wh; ++line) {
            int x = wx + 12;
            const int y = wy + 40 + line * 16;
            while (x + 8 < wx + ww - 12) {
                const int glyphs = 2 + static_cast<int>(rng.below(8));
                for (int g = 0; g < glyphs && x + 8 < wx + ww - 12; ++g, x += 7) {
                    // The 45 cells of a 5 x 9 glyph share 24 random bits, so from cell 24 on the
                    // pattern starts again at bit 0.
                    const std::uint32_t bits = rng.next();
                    for (int gy = 0; gy < 9; ++gy)
                        for (int gx = 0; gx < 5; ++gx)
                            if ((bits >> ((gy * 5 + gx) % 24)) & 1)
                                fill(p, x + gx, y + gy, 1, 1, 30, 30, 30);
                }
                x += 7;
            }
        }
    }
    // A photo-like area: smooth colours with noise.
    const int px0 = static_cast<int>(width) * 3 / 5;
    const int py0 = static_cast<int>(height) * 3 / 5;
    // Stops 20 pixels short of the bottom and right edges; in a very small picture the range is
    // empty and nothing is drawn.
    for (int y = py0; y < static_cast<int>(height) - 20; ++y) {
        for (int x = px0; x < static_cast<int>(width) - 20; ++x) {
            std::uint8_t* px = p.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
            const double u = x * 0.031;
            const double v = y * 0.027;
            const int n = static_cast<int>(rng.below(17)) - 8;
            px[0] = static_cast<std::uint8_t>(
                std::clamp(static_cast<int>(128 + 100 * std::sin(u + v)) + n, 0, 255));
            px[1] = static_cast<std::uint8_t>(
                std::clamp(static_cast<int>(128 + 90 * std::cos(u * 1.7 - v)) + n, 0, 255));
            px[2] = static_cast<std::uint8_t>(
                std::clamp(static_cast<int>(128 + 110 * std::sin(v * 2.1)) + n, 0, 255));
        }
    }
    return p;
}

Difference compare_colour(const Picture& a, const Picture& b) {
    Difference d;
    // Pixels are paired by buffer position, not by coordinates, so the result only means something
    // for pictures of equal width.
    const std::size_t n = std::min(a.bgra.size(), b.bgra.size()) / 4;
    for (std::size_t i = 0; i < n; ++i) {
        int m = 0;
        for (int c = 0; c < 3; ++c)
            m = std::max(m, std::abs(a.bgra[4 * i + c] - b.bgra[4 * i + c]));
        if (m != 0) ++d.pixels;
        d.max_channel = std::max(d.max_channel, m);
    }
    return d;
}

}  // namespace codec_test
