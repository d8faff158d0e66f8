// AVC pictures converted on the CPU: the vector row matches the plain one
// byte for byte, the colours are BT.709's (full range) to the nearest byte
// or one off, 4:2:0 chroma is mixed where the shader's sampler mixes it,
// and writes stay inside the rectangle while reads clamp to the planes.
// That the pictures equal the pass's is checked on the GPU (gfx_avc_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "compositor/avc_convert.hpp"

namespace vellicast::gfx {
namespace {

using rdp_engine::compositor::SurfaceRect;
using Bytes = std::vector<std::uint8_t>;

// R, G, B in bytes from Y', Cb, Cr in bytes (chroma may be fractional).
std::array<double, 3> bt709(double y, double cb, double cr) {
    cb -= 127.5;
    cr -= 127.5;
    auto clamp = [](double v) { return std::clamp(v, 0.0, 255.0); };
    return {clamp(y + 1.5748 * cr), clamp(y - 0.1873 * cb - 0.4681 * cr), clamp(y + 1.8556 * cb)};
}

int off(const std::uint8_t* bgra, const std::array<double, 3>& rgb) {
    const int got[3] = {bgra[2], bgra[1], bgra[0]};
    int worst = 0;
    for (int i = 0; i < 3; ++i)
        worst = std::max(worst, std::abs(got[i] - static_cast<int>(std::lround(rgb[i]))));
    return worst;
}

TEST(AvcConvert, TheVectorRowMatchesThePlainOne) {
    std::mt19937 random(7);
    for (const gpu::PixelOrder order : {gpu::PixelOrder::Bgra, gpu::PixelOrder::Rgba}) {
        for (std::size_t count = 0; count <= 41; ++count) {
            Bytes y(count);
            std::vector<std::uint16_t> u(count), v(count);
            for (std::size_t i = 0; i < count; ++i) {
                y[i] = static_cast<std::uint8_t>(random());
                // The ends of the range too: there the sums saturate.
                u[i] = static_cast<std::uint16_t>(i % 7 == 0   ? 0
                                                  : i % 7 == 1 ? 4080
                                                               : random() % 4081);
                v[i] = static_cast<std::uint16_t>(i % 5 == 0   ? 4080
                                                  : i % 5 == 1 ? 0
                                                               : random() % 4081);
            }
            Bytes vector(count * 4 + 8, 0xEE), plain(count * 4 + 8, 0xEE);
            convert_row(y.data(), u.data(), v.data(), count, vector.data(), order);
            convert_row_scalar(y.data(), u.data(), v.data(), count, plain.data(), order);
            EXPECT_EQ(vector, plain) << "count " << count;
            // Full-resolution chroma bytes take their own vector path.
            if (count == 0) continue;
            Bytes u8(count), v8(count);
            for (std::size_t i = 0; i < count; ++i) {
                u8[i] = static_cast<std::uint8_t>(u[i] >> 4);
                v8[i] = static_cast<std::uint8_t>(v[i] >> 4);
                u[i] = static_cast<std::uint16_t>(u8[i] << 4);
                v[i] = static_cast<std::uint16_t>(v8[i] << 4);
            }
            const auto n = static_cast<std::uint32_t>(count);
            const ChromaPlane py{y.data(), count, n, 1}, pu{u8.data(), count, n, 1},
                pv{v8.data(), count, n, 1};
            Bytes from_bytes(count * 4 + 8, 0xEE);
            convert_yuv444(py, pu, pv, SurfaceRect{0, 0, static_cast<std::uint16_t>(n), 1},
                           BgraOut{from_bytes.data(), count * 4, order});
            convert_row_scalar(y.data(), u.data(), v.data(), count, plain.data(), order);
            EXPECT_EQ(from_bytes, plain) << "bytes, count " << count;
        }
    }
}

TEST(AvcConvert, ColoursAreBt709FullRange) {
    struct Case {
        std::uint8_t y, cb, cr;
    };
    // White and black, a red beyond the range that must clamp (Y' 0.5,
    // Cr 1), pure hues at the ends of the chroma range, and greys.
    const Case cases[] = {{255, 128, 128}, {0, 128, 128},  {128, 128, 255}, {76, 85, 255},
                          {150, 44, 21},   {29, 255, 107}, {0, 0, 0},       {255, 255, 255},
                          {16, 240, 16},   {200, 100, 180}};
    for (const gpu::PixelOrder order : {gpu::PixelOrder::Bgra, gpu::PixelOrder::Rgba}) {
        for (const Case& k : cases) {
            std::uint16_t u = static_cast<std::uint16_t>(k.cb << 4),
                          v = static_cast<std::uint16_t>(k.cr << 4);
            std::uint8_t px[4];
            convert_row(&k.y, &u, &v, 1, px, order);
            if (order == gpu::PixelOrder::Rgba) std::swap(px[0], px[2]);
            EXPECT_LE(off(px, bt709(k.y, k.cb, k.cr)), 1)
                << int{k.y} << "," << int{k.cb} << "," << int{k.cr};
            EXPECT_EQ(px[3], 0xFF);
        }
    }
    // White is white, and the red of Y' 0.5 with Cr 1 clamps at 255.
    const std::uint8_t y[2] = {255, 128};
    const std::uint16_t u[2] = {128 << 4, 128 << 4}, v[2] = {128 << 4, 255 << 4};
    std::uint8_t px[8];
    convert_row(y, u, v, 2, px, gpu::PixelOrder::Bgra);
    EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}),
              (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px[6], 255);
}

// A plane of `w` x `h` with rows `stride` apart, filled by `f`.
struct Plane {
    std::uint32_t w, h, stride;
    Bytes bytes;
    template <typename F>
    Plane(std::uint32_t w_, std::uint32_t h_, F f)
        : w(w_), h(h_), stride(w_ + 3), bytes(std::size_t{stride} * h_, 0) {
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) bytes[std::size_t{y} * stride + x] = f(x, y);
        }
    }
    ChromaPlane plane() const { return ChromaPlane{bytes.data(), stride, w, h}; }
    double at(std::int64_t x, std::int64_t y) const {
        x = std::clamp<std::int64_t>(x, 0, w - 1);
        y = std::clamp<std::int64_t>(y, 0, h - 1);
        return bytes[static_cast<std::size_t>(y * stride + x)];
    }
};

// The sampler's bilinear mix at ((x + 0.5) / 2, (y + 0.5) / 2) texels.
double bilinear(const Plane& c, std::uint32_t x, std::uint32_t y) {
    const double u = (x + 0.5) / 2.0 - 0.5, v = (y + 0.5) / 2.0 - 0.5;
    const auto x0 = static_cast<std::int64_t>(std::floor(u)),
               y0 = static_cast<std::int64_t>(std::floor(v));
    const double fx = u - static_cast<double>(x0), fy = v - static_cast<double>(y0);
    return (1 - fx) * (1 - fy) * c.at(x0, y0) + fx * (1 - fy) * c.at(x0 + 1, y0) +
           (1 - fx) * fy * c.at(x0, y0 + 1) + fx * fy * c.at(x0 + 1, y0 + 1);
}

TEST(AvcConvert, RectanglesConvertWithinThemselvesAndReadsClampToThePlanes) {
    struct Case {
        std::uint32_t w, h;  // the luma plane
        SurfaceRect rect;
    };
    const Case cases[] = {
        {32, 16, {0, 0, 32, 16}},    // whole
        {32, 16, {3, 5, 29, 12}},    // odd edges
        {33, 17, {0, 0, 33, 17}},    // odd planes
        {20, 10, {12, 4, 40, 22}},   // beyond the planes: their edges repeat
        {16, 16, {15, 15, 16, 16}},  // one pixel in the corner
    };
    constexpr std::uint8_t kGuard = 0xEE;
    for (const bool half : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(::testing::Message() << (half ? "4:2:0 " : "4:4:4 ") << k.w << "x" << k.h
                                              << " rect " << k.rect.left << "," << k.rect.top << "-"
                                              << k.rect.right << "," << k.rect.bottom);
            const std::uint32_t cw = half ? (k.w + 1) / 2 : k.w, ch = half ? (k.h + 1) / 2 : k.h;
            const Plane y(k.w, k.h, [](std::uint32_t x, std::uint32_t r) {
                return static_cast<std::uint8_t>(x * 9 + r * 5);
            });
            const Plane u(cw, ch, [](std::uint32_t x, std::uint32_t r) {
                return static_cast<std::uint8_t>(x * 31 + r * 17);
            });
            const Plane v(cw, ch, [](std::uint32_t x, std::uint32_t r) {
                return static_cast<std::uint8_t>(200 - x * 13 + r * 7);
            });
            const std::uint32_t w = k.rect.width(), h = k.rect.height();
            // Rows with room after them, which must stay as they are.
            const std::size_t stride = std::size_t{w} * 4 + 12;
            Bytes out(stride * h + 16, kGuard);
            const BgraOut to{out.data(), stride, gpu::PixelOrder::Bgra};
            if (half) {
                convert_yuv420(y.plane(), u.plane(), v.plane(), k.rect, to);
            } else {
                convert_yuv444(y.plane(), u.plane(), v.plane(), k.rect, to);
            }
            int worst = 0;
            std::size_t outside = 0;
            for (std::size_t i = 0; i < out.size(); ++i) {
                const std::size_t r = i / stride, c = i % stride;
                if (r >= h || c >= std::size_t{w} * 4) outside += out[i] != kGuard;
            }
            for (std::uint32_t r = 0; r < h; ++r) {
                for (std::uint32_t c = 0; c < w; ++c) {
                    const std::uint32_t px = k.rect.left + c, py = k.rect.top + r;
                    const double cb = half ? bilinear(u, px, py) : u.at(px, py);
                    const double cr = half ? bilinear(v, px, py) : v.at(px, py);
                    worst = std::max(worst, off(&out[r * stride + std::size_t{c} * 4],
                                                bt709(y.at(px, py), cb, cr)));
                }
            }
            EXPECT_LE(worst, 1);
            EXPECT_EQ(outside, 0u);
        }
    }
}

TEST(AvcConvert, EmptyRectanglesAndPlanesWriteNothing) {
    const Bytes plane(64, 100);
    const ChromaPlane p{plane.data(), 8, 8, 8};
    Bytes out(64 * 4, 0xEE);
    const BgraOut to{out.data(), 32, gpu::PixelOrder::Bgra};
    convert_yuv444(p, p, p, SurfaceRect{4, 4, 4, 8}, to);
    convert_yuv420(p, p, p, SurfaceRect{2, 3, 6, 3}, to);
    convert_yuv444(ChromaPlane{}, p, p, SurfaceRect{0, 0, 8, 8}, to);
    convert_yuv420(p, ChromaPlane{plane.data(), 8, 0, 8}, p, SurfaceRect{0, 0, 8, 8}, to);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

}  // namespace
}  // namespace vellicast::gfx
