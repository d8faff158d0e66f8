#pragma once
// Desktop-like full-screen pictures for the replay benchmark: a smooth
// wallpaper, windows with title bars and lines of small glyphs, and a photo
// area in one of them. Picture k moves every window and scrolls its text, so
// that each picture differs from the last almost everywhere.

#include <cmath>
#include <cstdint>

namespace bench {

class DesktopFrames {
  public:
    DesktopFrames(std::uint32_t width, std::uint32_t height) : w_(width), h_(height) {}

    // 0x00RRGGBB of picture k at (x, y).
    std::uint32_t colour(int k, std::uint32_t x, std::uint32_t y) const {
        for (int i = 3; i >= 0; --i) {
            const Window win = window(k, i);
            if (x < win.x || y < win.y || x >= win.x + win.w || y >= win.y + win.h) continue;
            const std::uint32_t lx = x - win.x, ly = y - win.y;
            if (ly < 24) return i == 3 ? 0x3C6EB4 : 0xD2D2D6;                   // title bar
            if (lx < 2 || lx + 2 >= win.w || ly + 2 >= win.h) return 0x808088;  // frame
            if (i == 1 && lx > 40 && ly > 60 && lx < win.w - 40 && ly < win.h - 40)
                return photo(k, lx, ly);
            return text(k, i, lx, ly - 24);
        }
        return wallpaper(k, x, y);
    }

  private:
    struct Window {
        std::uint32_t x, y, w, h;
    };

    Window window(int k, int i) const {
        const std::uint32_t ww = w_ * (3 + (i & 1)) / 8, wh = h_ * (4 + i % 3) / 10;
        const std::uint32_t span_x = w_ - ww, span_y = h_ - wh;
        const auto t = static_cast<std::uint32_t>(k * 97 + i * 311);
        return {(t * 7 + static_cast<std::uint32_t>(i) * 140) % (span_x + 1),
                (t * 3 + static_cast<std::uint32_t>(i) * 90) % (span_y + 1), ww, wh};
    }

    static std::uint32_t rgb(double r, double g, double b) {
        auto c = [](double v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        return c(r) << 16 | c(g) << 8 | c(b);
    }

    std::uint32_t wallpaper(int k, std::uint32_t x, std::uint32_t y) const {
        const double fx = double(x) / w_, fy = double(y) / h_, p = 0.3 * k;
        return rgb(40 + 60 * fy + 20 * std::sin(6 * fx + p), 70 + 50 * fx, 120 + 80 * fy * fx);
    }

    static std::uint32_t photo(int k, std::uint32_t x, std::uint32_t y) {
        const double p = 0.7 * k;
        const double v = std::sin(x * 0.031 + p) * std::cos(y * 0.023 - p) +
                         0.5 * std::sin((x + y) * 0.11) + 0.25 * std::sin(x * 0.47 + y * 0.29);
        // A little grain, as a camera gives.
        const std::uint32_t grain = (x * 2654435761u ^ y * 40503u ^ std::uint32_t(k)) >> 28;
        return rgb(120 + 60 * v + grain, 100 + 50 * v - 3.0 * grain, 80 + 70 * std::sin(v + p));
    }

    // Lines of 7x10 glyphs made of strokes, scrolled by the picture number.
    static std::uint32_t text(int k, int i, std::uint32_t x, std::uint32_t y) {
        const std::uint32_t line = (y + static_cast<std::uint32_t>(k) * 14) / 16, row = y % 16;
        const std::uint32_t col = x / 8, dx = x % 8;
        const std::uint32_t seed =
            (line * 131 + col * 17 + static_cast<std::uint32_t>(i) * 7) * 2654435761u;
        const bool blank = (seed >> 27) < 5 || col % 23 > 17;  // spaces and line ends
        if (row >= 12 || dx >= 7 || blank) return 0xFAFAFA;
        const std::uint32_t strokes = seed >> 8;
        const bool on = ((strokes >> (row % 6 + dx % 5)) & 1) != 0 && ((strokes >> dx) & 3) != 0;
        return on ? (i == 2 ? 0x1030A0 : 0x202020) : 0xFAFAFA;
    }

    std::uint32_t w_, h_;
};

}  // namespace bench
