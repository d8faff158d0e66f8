// The portable kernels: plain loops in 32-bit arithmetic, written for
// clarity. They define the results; the vectorised tables must match them.

#include <algorithm>

#include "rdp_codecs/simd/kernels.hpp"
#include "rdp_codecs/wavelet/wavelet.hpp"

namespace rdp_codec::simd {

namespace {

inline std::int16_t sat(std::int64_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}
inline std::uint8_t byte(std::int64_t v) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255));
}
inline std::int32_t chroma(std::int16_t v) {
    return std::clamp<std::int32_t>(v, -16384, 16383);
}

void shift_left(std::int16_t* values, std::size_t count, unsigned shift) {
    if (shift == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t v = values[i];
        values[i] = shift >= 16 ? sat(v * 65536) : sat(v * (std::int64_t{1} << shift));
    }
}

void add(std::int16_t* dst, const std::int16_t* src, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = sat(std::int64_t{dst[i]} + src[i]);
}

void signs(const std::int16_t* values, std::int8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int8_t>((values[i] > 0) - (values[i] < 0));
}

// One line of the classic inverse transform: n low and n high values into
// 2n outputs; `step` is the distance between two values of a line.
//   even 2i:   L[i] - floor((H[i-1] + H[i] + 1) / 2), H[-1] = H[0]
//   odd 2i+1:  2 H[i] + floor((even[i] + even[i+1]) / 2), even[n] = even[n-1]
void classic_line(const std::int16_t* low, const std::int16_t* high, std::size_t in_step,
                  std::int16_t* out, std::size_t out_step, unsigned n) {
    auto L = [&](unsigned i) { return std::int32_t{low[i * in_step]}; };
    auto H = [&](unsigned i) { return std::int32_t{high[i * in_step]}; };
    auto O = [&](unsigned i) -> std::int16_t& { return out[i * out_step]; };
    for (unsigned i = 0; i < n; ++i)
        O(2 * i) = sat(L(i) - ((H(i == 0 ? 0 : i - 1) + H(i) + 1) >> 1));
    for (unsigned i = 0; i < n; ++i) {
        const std::int32_t e0 = O(2 * i);
        const std::int32_t e1 = i + 1 < n ? std::int32_t{O(2 * i + 2)} : e0;
        O(2 * i + 1) = sat(2 * H(i) + ((e0 + e1) >> 1));
    }
}

// One level over a block of 4 w^2 values: HL, LH, HH, LL (w x w each) to a
// 2w x 2w picture; rows first, then columns.
void classic_level(std::int16_t* block, std::int16_t* work, unsigned w) {
    const std::size_t w2 = std::size_t{w} * w;
    const std::int16_t* hl = block;
    const std::int16_t* lh = block + w2;
    const std::int16_t* hh = block + 2 * w2;
    const std::int16_t* ll = block + 3 * w2;
    const unsigned n = 2 * w;
    std::int16_t* wl = work;
    std::int16_t* wh = work + w * n;
    for (unsigned r = 0; r < w; ++r) {
        classic_line(ll + r * w, hl + r * w, 1, wl + r * n, 1, w);
        classic_line(lh + r * w, hh + r * w, 1, wh + r * n, 1, w);
    }
    for (unsigned c = 0; c < n; ++c) classic_line(wl + c, wh + c, n, block + c, n, w);
}

void classic_dwt(std::int16_t* coefficients, std::int16_t* work) {
    classic_level(coefficients + 3840, work, 8);
    classic_level(coefficients + 3072, work, 16);
    classic_level(coefficients, work, 32);
}

void reduce_extrapolate_level(std::int16_t* block, std::int16_t* work, unsigned nl, unsigned nh) {
    const std::size_t n = std::size_t{nl} + nh;
    wavelet::level({block, n * n}, {work, n * n}, nl, nh);
}

void remotefx_pixel(std::int16_t y, std::int16_t cb, std::int16_t cr, std::uint8_t* px) {
    // The RemoteFX inverse colour transform in 16.16 fixed point:
    // 1.402525, 0.714401, 0.343730 and 1.769905 scaled by 65536 and
    // truncated; Y carries an offset of 128 << 5 and the result 5
    // fractional bits.
    const std::int64_t yy = (std::int64_t{y} + 4096) * 65536;
    const std::int64_t u = chroma(cb);
    const std::int64_t v = chroma(cr);
    px[0] = byte((yy + 115992 * u) >> 21);
    px[1] = byte((yy - 46818 * v - 22526 * u) >> 21);
    px[2] = byte((yy + 91915 * v) >> 21);
    px[3] = 255;
}

void progressive_pixel(std::int16_t y, std::int16_t cb, std::int16_t cr, std::uint8_t* px) {
    const std::int32_t yy = std::int32_t{y} + 4112;
    const std::int32_t u = chroma(cb);
    const std::int32_t v = chroma(cr);
    px[0] = byte((yy + ((116130 * u + 32768) >> 16)) >> 5);
    px[1] = byte((yy - ((46802 * v + 22554 * u + 32768) >> 16)) >> 5);
    px[2] = byte((yy + ((91881 * v + 32768) >> 16)) >> 5);
    px[3] = 255;
}

void remotefx_colour(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                     std::uint8_t* bgra) {
    for (std::size_t i = 0; i < kTileValues; ++i) remotefx_pixel(y[i], cb[i], cr[i], bgra + 4 * i);
}

void progressive_colour(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                        std::uint8_t* bgra) {
    for (std::size_t i = 0; i < kTileValues; ++i)
        progressive_pixel(y[i], cb[i], cr[i], bgra + 4 * i);
}

constexpr Kernels kPortable{
    "portable",      shift_left,         add, signs, classic_dwt, reduce_extrapolate_level,
    remotefx_colour, progressive_colour,
};

}  // namespace

const Kernels& portable() {
    return kPortable;
}

}  // namespace rdp_codec::simd
