// Building the remote pointer's image and placing the drawn pointer.

#include "logging/log.hpp"

#include "platform/pointer_image.hpp"

#include <QPixmap>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vellicast::cursor {

namespace {

using session_core::session::RemoteCursor;

// A side never rounds down to nothing: 32 at 1.25 gives 40, while 1 at 0.3 rounds to 0 and is
// raised to 1.
std::uint32_t scaled_side(std::uint32_t side, double m) {
    const double v = std::round(side * m);  // halves away from zero
    return static_cast<std::uint32_t>(std::clamp(v, 1.0, 65535.0));
}

// Swaps the first and third byte of each pixel and leaves the second and fourth. The caller must
// know that `pixels` holds at least width * height * 4 bytes, which native_pixels checks; bytes
// beyond that are ignored.
std::vector<std::uint8_t> to_rgba(const RemoteCursor& c) {
    const std::size_t n = std::size_t{c.width} * c.height * 4;
    std::vector<std::uint8_t> out(c.pixels.begin(),
                                  c.pixels.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; i += 4) std::swap(out[i], out[i + 2]);
    return out;
}

// Each source pixel becomes an s by s block: with s = 2, target column 5 reads source column 2.
// The clamp matters because tw comes from the unrounded scale: 2000 columns at 2.0005 give 4001,
// and column 4000 would read source column 2000, one past the end.
std::vector<std::uint8_t> nearest(const std::vector<std::uint8_t>& src, std::uint32_t w,
                                  std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                                  std::uint32_t s) {
    std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
    for (std::uint32_t y = 0; y < th; ++y) {
        const std::uint32_t sy = std::min(y / s, h - 1);
        for (std::uint32_t x = 0; x < tw; ++x) {
            const std::uint32_t sx = std::min(x / s, w - 1);
            std::copy_n(&src[(std::size_t{sy} * w + sx) * 4], 4,
                        &out[(std::size_t{y} * tw + x) * 4]);
        }
    }
    return out;
}

// Maps target pixel centres back to source centres. At m = 1.5, column 1 lands on (1.5 / 1.5) -
// 0.5 = 0.5, an even mix of source columns 0 and 1; column 0 lands on about -0.17 and is clamped
// to 0. The four channels are weighted alike and independently.
std::vector<std::uint8_t> bilinear(const std::vector<std::uint8_t>& src, std::uint32_t w,
                                   std::uint32_t h, std::uint32_t tw, std::uint32_t th, double m) {
    std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
    for (std::uint32_t y = 0; y < th; ++y) {
        const double fy = std::clamp((y + 0.5) / m - 0.5, 0.0, static_cast<double>(h - 1));
        const std::uint32_t y0 = static_cast<std::uint32_t>(std::floor(fy));
        // On the last row both samples are the same row, so nothing is read past the end.
        const std::uint32_t y1 = std::min(y0 + 1, h - 1);
        const double wy = fy - y0;
        for (std::uint32_t x = 0; x < tw; ++x) {
            const double fx = std::clamp((x + 0.5) / m - 0.5, 0.0, static_cast<double>(w - 1));
            const std::uint32_t x0 = static_cast<std::uint32_t>(std::floor(fx));
            const std::uint32_t x1 = std::min(x0 + 1, w - 1);
            const double wx = fx - x0;
            for (int c = 0; c < 4; ++c) {
                auto at = [&](std::uint32_t px, std::uint32_t py) {
                    return static_cast<double>(src[(std::size_t{py} * w + px) * 4 + c]);
                };
                const double top = at(x0, y0) * (1 - wx) + at(x1, y0) * wx;
                const double bottom = at(x0, y1) * (1 - wx) + at(x1, y1) * wx;
                const double v = std::round(top * (1 - wy) + bottom * wy);
                out[(std::size_t{y} * tw + x) * 4 + c] =
                    static_cast<std::uint8_t>(std::min(v, 255.0));
            }
        }
    }
    return out;
}

}  // namespace

std::optional<PointerShape::Rect> PointerShape::drawn_at(
    double picture_x, double picture_y, double picture_width, std::uint32_t remote_width,
    std::uint32_t pointer_x, std::uint32_t pointer_y, double image_scale) const {
    if (remote_width == 0) return std::nullopt;
    // c is logical pixels per remote pixel, taken from the widths and used for both axes; e is
    // logical pixels per shape pixel. With a 960 wide picture at x 10 of a 1920 wide remote, c is
    // 0.5; pointer x 200 and hot spot 4 give 100 + 10 - 2 = 108, or 106 for a scaled shape, where
    // e is 1.
    const double c = picture_width / remote_width;
    const double e = scaled ? 1.0 : c * image_scale;
    return Rect{static_cast<float>(pointer_x * c + picture_x - e * hot_x),
                static_cast<float>(pointer_y * c + picture_y - e * hot_y),
                static_cast<float>(e * width), static_cast<float>(e * height)};
}

std::optional<Pixels> native_pixels(const RemoteCursor& cursor, double scale) {
    const std::size_t n = std::size_t{cursor.width} * cursor.height;
    if (n == 0 || cursor.pixels.size() < n * 4) return std::nullopt;
    Pixels p{to_rgba(cursor), cursor.width, cursor.height, cursor.hot_x, cursor.hot_y};
    double m = cursor.scaled ? scale : 1.0;
    // A NaN, infinite, zero or negative scale counts as 1, since bilinear divides by it.
    if (!std::isfinite(m) || m <= 0) m = 1.0;
    if (std::fabs(m - 1) < 0.001) return p;
    const std::uint32_t tw = scaled_side(cursor.width, m);
    const std::uint32_t th = scaled_side(cursor.height, m);
    // A small scale can round back to the same size, as 16 at 1.02 does; the pixels and hot spot
    // then stay as they are.
    if (tw == cursor.width && th == cursor.height) return p;
    const double whole = std::round(m);
    if (std::fabs(m - whole) < 0.001) {
        // A scale such as 0.0005 rounds to 0 and still counts as whole; the lower bound keeps
        // nearest from dividing by zero.
        const auto s = static_cast<std::uint32_t>(std::clamp(whole, 1.0, 65535.0));
        p.rgba = nearest(p.rgba, cursor.width, cursor.height, tw, th, s);
    } else {
        p.rgba = bilinear(p.rgba, cursor.width, cursor.height, tw, th, m);
    }
    p.width = tw;
    p.height = th;
    // Rounding can push the hot spot off the image: 3 of 4 columns at 0.6 gives 2, but the image
    // is then 2 wide, so 1 is the last valid column.
    p.hot_x = std::min(static_cast<std::uint32_t>(std::round(cursor.hot_x * m)), tw - 1);
    p.hot_y = std::min(static_cast<std::uint32_t>(std::round(cursor.hot_y * m)), th - 1);
    return p;
}

std::optional<PointerImage> PointerImage::make(session_core::session::SharedCursor cursor,
                                               double scale) {
    if (!cursor) return std::nullopt;
    auto pixels = native_pixels(*cursor, scale);
    if (!pixels) return std::nullopt;
    PointerImage out;
    // The unscaled pixels, for drawing inside the picture, where drawn_at does the sizing.
    // native_pixels succeeding above means the buffer is long enough for to_rgba.
    const auto own = to_rgba(*cursor);
    // A QImage built on a buffer does not own it, and `own` ends with this function, so the image
    // needs its deep copy.
    out.image = QImage(own.data(), cursor->width, cursor->height, cursor->width * 4,
                       QImage::Format_RGBA8888)
                    .copy();
    QImage native(pixels->rgba.data(), static_cast<int>(pixels->width),
                  static_cast<int>(pixels->height), static_cast<int>(pixels->width * 4),
                  QImage::Format_RGBA8888);
    // The window system's cursor is in device pixels already.
    QPixmap pixmap = QPixmap::fromImage(native.copy());
    if (pixmap.isNull()) {
        logging::warn("vellicast::cursor", fmt::format("the remote pointer image was refused: {}",
                                                       fmt::format("no cursor of {}x{} pixels",
                                                                   pixels->width, pixels->height)));
        return std::nullopt;
    }
    out.cursor = QCursor(pixmap, static_cast<int>(pixels->hot_x), static_cast<int>(pixels->hot_y));
    // The cursor is moved from here on, so the shape below reads its unscaled size and hot spot
    // through out.source.
    out.source = std::move(cursor);
    out.scale = static_cast<float>(scale);
    out.shape = PointerShape{out.source->width, out.source->height, out.source->hot_x,
                             out.source->hot_y, out.source->scaled};
    return out;
}

}  // namespace vellicast::cursor
