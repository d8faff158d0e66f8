#pragma once
// Reference arithmetic for the MultiVariant transform and colour steps,
// written for clarity rather than speed: one scalar value at a time, each
// saturating or wrapping step spelled out, plus the ideal floating-point
// versions (ITU T.81 inverse DCT, JFIF colour equations) they approximate.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "rfb_protocol/mvs.hpp"

namespace mvs_test {

using Plane = std::array<std::int16_t, 64>;

inline std::int16_t sat16(long v) {
    return static_cast<std::int16_t>(std::clamp<long>(v, -32768, 32767));
}
inline std::int16_t wrap16(long v) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<unsigned long>(v) & 0xFFFF));
}
inline std::int16_t sadd(std::int16_t a, std::int16_t b) {
    return sat16(long{a} + b);
}
inline std::int16_t ssub(std::int16_t a, std::int16_t b) {
    return sat16(long{a} - b);
}
// (x * k) >> 16 with an arithmetic (flooring) shift.
inline std::int16_t fmul(std::int16_t x, int k) {
    const long p = long{x} * k;
    return static_cast<std::int16_t>(
        static_cast<long>(std::floor(static_cast<double>(p) / 65536.0)));
}

inline std::array<std::int16_t, 8> ref_idct8(const std::array<std::int16_t, 8>& x) {
    const std::int16_t a = sadd(x[3], x[5]), b = ssub(x[3], x[5]);
    const std::int16_t a1 = sadd(a, fmul(a, -19195)), b1 = sadd(b, fmul(b, -19195));
    const std::int16_t p = ssub(x[7], b1), q = sadd(x[7], b1);
    const std::int16_t r = ssub(x[1], a1), s = sadd(x[1], a1);
    const std::int16_t v = ssub(sadd(r, fmul(r, -11044)), sadd(p, fmul(p, -29126)));
    const std::int16_t w = sadd(sadd(p, fmul(p, -11044)), sadd(r, fmul(r, -29126)));
    const std::int16_t A = sadd(x[0], x[4]), B = ssub(x[0], x[4]);
    const std::int16_t C = sadd(A, fmul(A, -19195)), D = sadd(B, fmul(B, -19195));
    const std::int16_t E = sadd(fmul(x[6], 25080), sadd(x[2], fmul(x[2], -4988)));
    const std::int16_t H = ssub(sadd(x[6], fmul(x[6], -4988)), fmul(x[2], 25080));
    const std::int16_t F = sadd(C, E), G = ssub(C, E), I = ssub(D, H), J = sadd(D, H);
    const std::int16_t u1 = wrap16(long{sadd(q, fmul(q, -1259))} - fmul(s, 12785));
    const std::int16_t u2 = wrap16(long{sadd(s, fmul(s, -1259))} + fmul(q, 12785));
    return {sadd(F, u2), sadd(I, v), sadd(J, w), ssub(G, u1),
            sadd(G, u1), ssub(J, w), ssub(I, v), ssub(F, u2)};
}

// The full separable transform (rows, then columns), no DC shortcut.
inline Plane ref_idct(const Plane& coef, const rfb_protocol::mvs::MvsQuantiser& q) {
    Plane d{}, rows{}, out{};
    for (int i = 0; i < 64; ++i) d[i] = wrap16(long{coef[i]} * q[i]);
    for (int r = 0; r < 8; ++r) {
        std::array<std::int16_t, 8> x;
        for (int c = 0; c < 8; ++c) x[c] = d[8 * r + c];
        const auto y = ref_idct8(x);
        for (int c = 0; c < 8; ++c) rows[8 * r + c] = y[c];
    }
    for (int c = 0; c < 8; ++c) {
        std::array<std::int16_t, 8> x;
        for (int r = 0; r < 8; ++r) x[r] = rows[8 * r + c];
        const auto y = ref_idct8(x);
        for (int r = 0; r < 8; ++r) out[8 * r + c] = y[r];
    }
    return out;
}

// 64 x the ITU T.81 A.3.3 inverse DCT of the block dequantised with the
// table bytes (the quantiser / 16).
inline std::array<double, 64> ideal_idct(const Plane& coef,
                                         const rfb_protocol::mvs::MvsQuantiser& q) {
    const double pi = std::acos(-1.0);
    std::array<double, 64> out{};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const double cu = u == 0 ? std::sqrt(0.5) : 1.0;
                    const double cv = v == 0 ? std::sqrt(0.5) : 1.0;
                    s += cu * cv * coef[8 * v + u] * (q[8 * v + u] / 16.0) *
                         std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
                }
            out[8 * y + x] = 64.0 * s / 4.0;
        }
    return out;
}

// The colour conversion of one pixel, step by step.
inline std::array<std::uint8_t, 4> ref_pixel(std::int16_t y, std::int16_t cb, std::int16_t cr) {
    auto clamp8 = [](std::int16_t v) {
        return static_cast<std::uint8_t>(std::clamp<int>(v, 0, 255));
    };
    auto shr6 = [](std::int16_t v) {
        return static_cast<std::int16_t>(static_cast<long>(std::floor(v / 64.0)));
    };
    const std::int16_t m = wrap16(long{y} + 8224);
    const std::int16_t r = shr6(wrap16(long{fmul(cr, 26345)} + cr + m));
    const std::int16_t g = shr6(wrap16(long{ssub(fmul(cr, 18734), cr)} + fmul(cb, -22554) + m));
    const std::int16_t b = shr6(wrap16(long{fmul(cb, -14942)} + 2L * cb + m));
    return {clamp8(b), clamp8(g), clamp8(r), 0xFF};
}

// 8x8 BGRA bytes (stride 32) of a pixel block.
inline std::array<std::uint8_t, 256> ref_render(const rfb_protocol::mvs::MvsPixelBlock& p) {
    std::array<std::uint8_t, 256> out{};
    for (int i = 0; i < 64; ++i) {
        const auto px = ref_pixel(p.y[i], p.cb[i], p.cr[i]);
        std::copy(px.begin(), px.end(), out.begin() + 4 * i);
    }
    return out;
}

// JFIF colour equations in floating point, from samples at 64 x level.
inline std::array<double, 3> ideal_rgb(double y64, double cb64, double cr64) {
    const double y = y64 / 64 + 128, cb = cb64 / 64, cr = cr64 / 64;
    return {y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb};
}

// What the decoder must draw for a coefficient block.
inline std::array<std::uint8_t, 256> ref_cell(const rfb_protocol::mvs::MvsCoefficients& block,
                                              const rfb_protocol::mvs::MvsQuantiser& luma,
                                              const rfb_protocol::mvs::MvsQuantiser& chroma) {
    rfb_protocol::mvs::MvsPixelBlock p;
    p.y = ref_idct(block.y, luma);
    p.cb = ref_idct(block.cb, chroma);
    p.cr = ref_idct(block.cr, chroma);
    return ref_render(p);
}

}  // namespace mvs_test
