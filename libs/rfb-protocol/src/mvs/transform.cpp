// Dequantisation, the 8-point fixed-point inverse DCT and the YCbCr to BGRA
// conversion of the MultiVariant codec. Everything works on rows of eight
// 16-bit lanes; the saturating and wrapping operations are part of the
// format (the host's encoder predicts with the same arithmetic), so they
// must be reproduced exactly, not merely approximated.

#include <cstring>

#include "rfb_protocol/mvs.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rfb_protocol::mvs {

namespace {

#if defined(__SSE2__)

// Both definitions of this type carry the same set of free functions, so idct8 and render_pixels
// compile unchanged against either one. A change to the arithmetic of one variant has to be
// mirrored in the other, or the output would depend on the platform.
struct Lanes {
    __m128i v;
};
// Uses the unaligned instruction because callers pass pointers into std::array<std::int16_t, 64>,
// whose type promises only 2-byte alignment.
inline Lanes load(const std::int16_t* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline void store(std::int16_t* p, Lanes a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v);
}
// Saturates per lane: 32767 + 1 stays 32767, whereas addw below wraps it to -32768. The two are
// not interchangeable in the transform.
inline Lanes adds(Lanes a, Lanes b) {
    return {_mm_adds_epi16(a.v, b.v)};
}
inline Lanes subs(Lanes a, Lanes b) {
    return {_mm_subs_epi16(a.v, b.v)};
}
inline Lanes addw(Lanes a, Lanes b) {
    return {_mm_add_epi16(a.v, b.v)};
}
inline Lanes subw(Lanes a, Lanes b) {
    return {_mm_sub_epi16(a.v, b.v)};
}
// Keeps the low 16 bits of the product, so 300 * 300 = 90000 becomes 24464.
inline Lanes mullo(Lanes a, Lanes b) {
    return {_mm_mullo_epi16(a.v, b.v)};
}
// (x * k) >> 16 with a 32-bit product: the high half of the signed product.
inline Lanes mulk(Lanes a, std::int16_t k) {
    // The high half rounds towards minus infinity, not towards zero: 100 * -19195 = -1919500 gives
    // -30, not -29.
    return {_mm_mulhi_epi16(a.v, _mm_set1_epi16(k))};
}
inline Lanes splat(std::int16_t k) {
    return {_mm_set1_epi16(k)};
}
inline Lanes srai6(Lanes a) {
    return {_mm_srai_epi16(a.v, 6)};
}

// Interleaves in three rounds of 16, 32 and 64 bits. After the second, b0 holds column 0 of rows 0
// to 3 followed by their column 1, and b4 the same for rows 4 to 7, so joining their low halves
// gives column 0 of all eight rows.
void transpose(Lanes r[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0].v, r[1].v);
    const __m128i a1 = _mm_unpackhi_epi16(r[0].v, r[1].v);
    const __m128i a2 = _mm_unpacklo_epi16(r[2].v, r[3].v);
    const __m128i a3 = _mm_unpackhi_epi16(r[2].v, r[3].v);
    const __m128i a4 = _mm_unpacklo_epi16(r[4].v, r[5].v);
    const __m128i a5 = _mm_unpackhi_epi16(r[4].v, r[5].v);
    const __m128i a6 = _mm_unpacklo_epi16(r[6].v, r[7].v);
    const __m128i a7 = _mm_unpackhi_epi16(r[6].v, r[7].v);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    r[0].v = _mm_unpacklo_epi64(b0, b4);
    r[1].v = _mm_unpackhi_epi64(b0, b4);
    r[2].v = _mm_unpacklo_epi64(b1, b5);
    r[3].v = _mm_unpackhi_epi64(b1, b5);
    r[4].v = _mm_unpacklo_epi64(b2, b6);
    r[5].v = _mm_unpackhi_epi64(b2, b6);
    r[6].v = _mm_unpacklo_epi64(b3, b7);
    r[7].v = _mm_unpackhi_epi64(b3, b7);
}

bool all_zero_but_first(const Lanes r[8]) {
    // _mm_setr_epi16 lists the lowest lane first, so this mask drops only coefficient 0 and lets
    // the other 63 take part in the OR.
    __m128i acc = _mm_and_si128(r[0].v, _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
    for (int i = 1; i < 8; ++i) acc = _mm_or_si128(acc, r[i].v);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) == 0xFFFF;
}

// Eight B, G, R planes of one row, clamped to 0..255, into 32 BGRA bytes.
inline void store_bgra(std::uint8_t* out, Lanes b, Lanes g, Lanes r) {
    // The pack clamps as it narrows (-5 becomes 0, 300 becomes 255). Its upper half is a duplicate
    // that the low unpacks below never read.
    const __m128i b8 = _mm_packus_epi16(b.v, b.v);
    const __m128i g8 = _mm_packus_epi16(g.v, g.v);
    const __m128i r8 = _mm_packus_epi16(r.v, r.v);
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(static_cast<char>(0xFF)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg, ra));
}

#else  // portable lanes

struct Lanes {
    std::int16_t v[8];
};
// The sum or difference of two 16-bit values fits in 32 bits, so clamping afterwards matches the
// saturating instructions.
inline std::int16_t sat(std::int32_t x) {
    return static_cast<std::int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}
template <class F>
inline Lanes map2(Lanes a, Lanes b, F f) {
    Lanes o;
    for (int i = 0; i < 8; ++i) o.v[i] = f(a.v[i], b.v[i]);
    return o;
}
inline Lanes load(const std::int16_t* p) {
    Lanes o;
    std::memcpy(o.v, p, sizeof o.v);
    return o;
}
inline void store(std::int16_t* p, Lanes a) {
    std::memcpy(p, a.v, sizeof a.v);
}
inline Lanes adds(Lanes a, Lanes b) {
    return map2(a, b, [](std::int16_t x, std::int16_t y) { return sat(x + y); });
}
inline Lanes subs(Lanes a, Lanes b) {
    return map2(a, b, [](std::int16_t x, std::int16_t y) { return sat(x - y); });
}
inline Lanes addw(Lanes a, Lanes b) {
    return map2(a, b, [](std::int16_t x, std::int16_t y) { return std::int16_t(x + y); });
}
inline Lanes subw(Lanes a, Lanes b) {
    return map2(a, b, [](std::int16_t x, std::int16_t y) { return std::int16_t(x - y); });
}
inline Lanes mullo(Lanes a, Lanes b) {
    return map2(a, b, [](std::int16_t x, std::int16_t y) { return std::int16_t(x * y); });
}
inline Lanes splat(std::int16_t k) {
    Lanes o;
    for (auto& e : o.v) e = k;
    return o;
}
inline Lanes mulk(Lanes a, std::int16_t k) {
    Lanes o;
    // The product is at most 2^30 in magnitude and cannot overflow int; the shift of a negative
    // value rounds down, as the SSE2 high-half multiply does.
    for (int i = 0; i < 8; ++i) o.v[i] = static_cast<std::int16_t>((a.v[i] * k) >> 16);
    return o;
}
inline Lanes srai6(Lanes a) {
    Lanes o;
    for (int i = 0; i < 8; ++i) o.v[i] = static_cast<std::int16_t>(a.v[i] >> 6);
    return o;
}
void transpose(Lanes r[8]) {
    // Visits only the cells above the diagonal. Running j over the full row would swap each pair
    // twice and leave the matrix as it was.
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) {
            const std::int16_t t = r[i].v[j];
            r[i].v[j] = r[j].v[i];
            r[j].v[i] = t;
        }
}
bool all_zero_but_first(const Lanes r[8]) {
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j)
            if ((i | j) != 0 && r[i].v[j] != 0) return false;
    return true;
}
inline std::uint8_t clamp8(std::int16_t x) {
    return static_cast<std::uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x));
}
inline void store_bgra(std::uint8_t* out, Lanes b, Lanes g, Lanes r) {
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 0] = clamp8(b.v[i]);
        out[4 * i + 1] = clamp8(g.v[i]);
        out[4 * i + 2] = clamp8(r.v[i]);
        out[4 * i + 3] = 0xFF;
    }
}

#endif

// The 8-point transform of x[0..7] (one value per lane), in place.
inline void idct8(Lanes x[8]) {
    const Lanes a = adds(x[3], x[5]);
    const Lanes b = subs(x[3], x[5]);
    // A factor of one half or more does not fit the signed 16-bit multiplier, so 65536 is taken
    // off it and x is added back: 46341 - 65536 = -19195. For a = 1000 the product term is -293
    // and the result 707.
    const Lanes a1 = adds(a, mulk(a, -19195));
    const Lanes b1 = adds(b, mulk(b, -19195));
    const Lanes p = subs(x[7], b1);
    const Lanes q = adds(x[7], b1);
    const Lanes r = subs(x[1], a1);
    const Lanes s = adds(x[1], a1);
    const Lanes v = subs(adds(r, mulk(r, -11044)), adds(p, mulk(p, -29126)));
    const Lanes w = adds(adds(p, mulk(p, -11044)), adds(r, mulk(r, -29126)));
    const Lanes A = adds(x[0], x[4]);
    const Lanes B = subs(x[0], x[4]);
    const Lanes C = adds(A, mulk(A, -19195));
    const Lanes D = adds(B, mulk(B, -19195));
    // 25080 fits the signed multiplier as it is, so this term needs no add-back, unlike the -4988
    // one.
    const Lanes E = adds(mulk(x[6], 25080), adds(x[2], mulk(x[2], -4988)));
    const Lanes H = subs(adds(x[6], mulk(x[6], -4988)), mulk(x[2], 25080));
    const Lanes F = adds(C, E);
    const Lanes G = subs(C, E);
    const Lanes I = subs(D, H);
    const Lanes J = adds(D, H);
    // The outer operation here and in u2 wraps while the inner sums saturate. Making them uniform
    // would change the results for extreme coefficients.
    const Lanes u1 = subw(adds(q, mulk(q, -1259)), mulk(s, 12785));
    const Lanes u2 = addw(adds(s, mulk(s, -1259)), mulk(q, 12785));
    // Outputs k and 7 - k are the sum and difference of one pair. All inputs were consumed into
    // locals above, so overwriting x is fine from here on.
    x[0] = adds(F, u2);
    x[1] = adds(I, v);
    x[2] = adds(J, w);
    x[3] = subs(G, u1);
    x[4] = adds(G, u1);
    x[5] = subs(J, w);
    x[6] = subs(I, v);
    x[7] = subs(F, u2);
}

// cos(pi/4) in the form the transform uses.
inline std::int16_t cos4(std::int16_t x) {
    // Has to round and saturate exactly as adds(x, mulk(x, -19195)) does, because idct uses it in
    // place of two full passes.
    const std::int32_t m = (std::int32_t{x} * -19195) >> 16;
    const std::int32_t s = x + m;
    return static_cast<std::int16_t>(s > 32767 ? 32767 : (s < -32768 ? -32768 : s));
}

}  // namespace

// The samples come out unclamped and still scaled by 64; render_pixels removes that scale.
// Dequantisation wraps to 16 bits instead of saturating.
void idct(const std::array<std::int16_t, 64>& coefficients, const MvsQuantiser& quantiser,
          std::array<std::int16_t, 64>& samples) {
    Lanes r[8];
    for (int i = 0; i < 8; ++i) r[i] = mullo(load(&coefficients[8 * i]), load(&quantiser[8 * i]));
    // With only coefficient 0 set, each pass reduces to one cos4 and spreads the value evenly, so
    // the shortcut equals the full path bit for bit: 1000 becomes 707, then 499 in all 64 samples.
    if (all_zero_but_first(r)) {
        alignas(16) std::int16_t first[8];
        store(first, r[0]);
        const Lanes d = splat(cos4(cos4(first[0])));
        for (int i = 0; i < 8; ++i) store(&samples[8 * i], d);
        return;
    }
    // Rows first: transpose so that each row's eight values sit in lanes
    // across the eight vectors, transform, transpose back, then columns.
    transpose(r);
    idct8(r);
    transpose(r);
    idct8(r);
    for (int i = 0; i < 8; ++i) store(&samples[8 * i], r[i]);
}

// Overwrites pixels_, which render reads, so it must run before render for each block. Both chroma
// planes share one quantiser.
void MvsDecoder::transform(const MvsCoefficients& block) {
    idct(block.y, luma_q_, pixels_.y);
    idct(block.cb, chroma_q_, pixels_.cb);
    idct(block.cr, chroma_q_, pixels_.cr);
}

void MvsDecoder::render(std::span<std::uint8_t> rows, std::size_t stride) const {
    render_pixels(pixels_, rows, stride);
}

// Writes up to eight rows and silently stops early when the buffer runs out. store_bgra writes 32
// bytes per row, so kTileScratchStride must not be smaller than that.
void render_pixels(const MvsPixelBlock& pixels, std::span<std::uint8_t> rows, std::size_t stride) {
    if (stride < kTileScratchStride || rows.empty()) return;
    const Lanes level = splat(8224);  // 128 x 64 level shift + 32 for rounding
    std::size_t offset = 0;           // always <= rows.size()
    for (int i = 0; i < 8; ++i) {
        if (rows.size() - offset < kTileScratchStride) break;
        const Lanes y = load(&pixels.y[8 * i]);
        const Lanes cb = load(&pixels.cb[8 * i]);
        const Lanes cr = load(&pixels.cr[8 * i]);
        // With y = 0 this gives 8224, and 8224 >> 6 = 128, the mid level.
        const Lanes m = addw(y, level);
        // The multiplier is 1 + 26345 / 65536, about 1.402. For y = 0 and cr = 640 it adds 257 +
        // 640, and 9121 >> 6 = 142.
        const Lanes r = srai6(addw(addw(mulk(cr, 26345), cr), m));
        const Lanes g = srai6(addw(addw(subs(mulk(cr, 18734), cr), mulk(cb, -22554)), m));
        // The factor is 2 - 14942 / 65536, about 1.772; cb is added twice because the whole part
        // is 2.
        const Lanes b = srai6(addw(addw(mulk(cb, -14942), addw(cb, cb)), m));
        store_bgra(rows.data() + offset, b, g, r);
        // Tested before advancing, so offset never passes the end and the subtraction above cannot
        // wrap. The last row may thus be shorter than a full stride.
        if (rows.size() - offset < stride) break;
        offset += stride;
    }
}

}  // namespace rfb_protocol::mvs
