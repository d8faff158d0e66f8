// The SSE2 kernels: eight 16-bit lanes at a time. Every operation is
// chosen so that the result equals the portable 32-bit form exactly:
// averages are built from the unsigned rounding average with the sign bit
// flipped, sums of three terms add the two that can overflow first (their
// saturation then decides the output on its own), and products that need
// more than 16 bits go through 32-bit lanes.

#include "rdp_codecs/simd/kernels.hpp"
#include "simd/sse2_ops.hpp"

#if defined(__SSE2__)

#include <algorithm>
#include <cstring>

namespace rdp_codec::simd {

namespace {

using namespace sse2_ops;

// Each value is widened to 32 bits, shifted there and narrowed with saturation, so an overflow
// ends at the 16-bit limit instead of wrapping: 300 << 7 is 38400 and is stored as 32767. A shift
// of 0 returns early and leaves the values as they are.
void shift_left(std::int16_t* values, std::size_t count, unsigned shift) {
    if (shift == 0) return;
    // v << 16 still fits 32 bits and saturates exactly as any larger shift.
    const __m128i s = _mm_cvtsi32_si128(static_cast<int>(std::min(shift, 16u)));
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v = load(values + i);
        // Unpacking v with itself puts the value in the upper half of each 32-bit lane; the
        // arithmetic shift right by 16 then leaves it sign-extended.
        const __m128i lo = _mm_sll_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16), s);
        const __m128i hi = _mm_sll_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16), s);
        store(values + i, _mm_packs_epi32(lo, hi));
    }
    // The last count % 8 values take the same shift and clamp one by one, so no load or store
    // passes the end of the array.
    for (; i < count; ++i) {
        const std::int32_t v = std::int32_t{values[i]} << std::min(shift, 16u);
        values[i] = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
    }
}

void add(std::int16_t* dst, const std::int16_t* src, std::size_t count) {
    std::size_t i = 0;
    // The saturating add matches the clamp of the tail loop: 32000 + 1000 gives 32767 in both.
    for (; i + 8 <= count; i += 8) store(dst + i, _mm_adds_epi16(load(dst + i), load(src + i)));
    for (; i < count; ++i)
        dst[i] = static_cast<std::int16_t>(std::clamp(dst[i] + src[i], -32768, 32767));
}

// Clamping a 16-bit value to -1..1 yields its sign directly, with 0 staying 0. Two groups of eight
// are handled per step because the pack narrows them into one vector of sixteen bytes.
void signs(const std::int16_t* values, std::int8_t* out, std::size_t count) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i minus = _mm_set1_epi16(-1);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_min_epi16(_mm_max_epi16(load(values + i), minus), one);
        const __m128i b = _mm_min_epi16(_mm_max_epi16(load(values + i + 8), minus), one);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi16(a, b));
    }
    for (; i < count; ++i) out[i] = static_cast<std::int8_t>((values[i] > 0) - (values[i] < 0));
}

// ---- classic inverse DWT ----

// One row: w low and w high values (w a multiple of 8) into 2w outputs.
void classic_row(const std::int16_t* low, const std::int16_t* high, std::int16_t* out, unsigned w) {
    // Holds the w even outputs plus one extra: the second loop loads from even + i + 1, so its
    // last group reads up to even[w]. With w = 32 that is index 32, inside the 40 entries.
    alignas(16) std::int16_t even[40];
    for (unsigned i = 0; i < w; i += 8) {
        const __m128i h = load(high + i);
        // hp is the high band delayed by one, H[i-1]. The first group cannot load from high - 1,
        // so it moves the lanes up by one and puts high[0] in the gap, which gives H[-1] = H[0].
        const __m128i hp =
            i == 0 ? _mm_insert_epi16(_mm_slli_si128(h, 2), high[0], 0) : load(high + i - 1);
        _mm_store_si128(reinterpret_cast<__m128i*>(even + i),
                        _mm_subs_epi16(load(low + i), avg_up(hp, h)));
    }
    // Stands in for the even value after the last one, so the last odd output averages even[w - 1]
    // with itself. It must be set after the first loop and before the second.
    even[w] = even[w - 1];
    for (unsigned i = 0; i < w; i += 8) {
        const __m128i e = load(even + i);
        const __m128i h = load(high + i);
        // The odd output between even values i and i + 1 needs both, which is why the even values
        // are finished in a loop of their own: lane 7 of this group reads even[i + 8].
        const __m128i o = twice_plus(h, avg_floor(e, load(even + i + 1)));
        store(out + 2 * i, _mm_unpacklo_epi16(e, o));
        store(out + 2 * i + 8, _mm_unpackhi_epi16(e, o));
    }
}

// Undoes the rows from block into work, then the columns from work back into block. The row pass
// must be complete before the first column store, because the output covers the four bands it
// reads. work needs room for 4 w^2 values.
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
        classic_row(ll + r * w, hl + r * w, wl + r * n, w);
        classic_row(lh + r * w, hh + r * w, wh + r * n, w);
    }
    for (unsigned j = 0; j < w; ++j) {
        const std::int16_t* l = wl + j * n;
        const std::int16_t* h = wh + j * n;
        // For the first row hp is the same row as h, and avg_up of two equal values is that value,
        // so row 0 becomes L - H.
        const std::int16_t* hp = wh + (j == 0 ? 0 : j - 1) * n;
        std::int16_t* e = block + 2 * j * n;
        for (unsigned c = 0; c < n; c += 8)
            store(e + c, _mm_subs_epi16(load(l + c), avg_up(load(hp + c), load(h + c))));
    }
    // The odd rows come after the even loop because each reads the even rows above and below it.
    // The last one has no row below and uses the one above twice.
    for (unsigned j = 0; j < w; ++j) {
        const std::int16_t* h = wh + j * n;
        const std::int16_t* e0 = block + 2 * j * n;
        const std::int16_t* e1 = j + 1 < w ? e0 + 2 * n : e0;
        std::int16_t* o = block + (2 * j + 1) * n;
        for (unsigned c = 0; c < n; c += 8)
            store(o + c, twice_plus(load(h + c), avg_floor(load(e0 + c), load(e1 + c))));
    }
}

// The levels must run from small to large, since each writes its picture where the next expects
// its LL band. The first fills the 256 values from 3840, which is 3072 + 3 * 256; the second fills
// the 1024 values from 3072, which is 3 * 1024. work must hold the 4096 values of the last level.
void classic_dwt(std::int16_t* coefficients, std::int16_t* work) {
    classic_level(coefficients + 3840, work, 8);
    classic_level(coefficients + 3072, work, 16);
    classic_level(coefficients, work, 32);
}

// ---- reduce-extrapolate level ----

// One line of nl low and nh high values into nl + nh outputs (see
// wavelet::row): the high values are padded with their first value in
// front and, behind, with the last one (nl = nh + 1) or 0 (nl = nh + 2), so
// that every even output is L[j] - trunc((hb[j] + hb[j + 1]) / 2).
void re_row(const std::int16_t* low, const std::int16_t* high, std::int16_t* out, unsigned nl,
            unsigned nh) {
    // The buffers are larger than a line because whole groups of eight are loaded and stored past
    // nl and nh. They rely on the caller's limit of nl <= 40, and the zero fill keeps the surplus
    // lanes defined.
    alignas(16) std::int16_t l[48] = {};
    alignas(16) std::int16_t hb[56] = {};
    alignas(16) std::int16_t x[56] = {};
    alignas(16) std::int16_t line[96];
    std::memcpy(l, low, nl * sizeof(std::int16_t));
    hb[0] = high[0];
    std::memcpy(hb + 1, high, nh * sizeof(std::int16_t));
    hb[nh + 1] = nl == nh + 1 ? high[nh - 1] : 0;
    // The number of even outputs that follow the common rule: nh when nl = nh, otherwise nh + 1.
    const unsigned nx = std::min(nl, nh + 1);
    for (unsigned j = 0; j < nx; j += 8)
        _mm_store_si128(reinterpret_cast<__m128i*>(x + j),
                        _mm_subs_epi16(load(l + j), avg_trunc(load(hb + j), load(hb + j + 1))));
    // Without a further low value the last odd output has no even neighbour behind it, so x[nh -
    // 1] is repeated and the average becomes that value. This overwrites what the loop may have
    // left in x[nh].
    if (nl == nh) x[nh] = x[nh - 1];
    for (unsigned j = 0; j < nh; j += 8) {
        const __m128i e = load(x + j);
        const __m128i o = twice_plus(load(hb + 1 + j), avg_trunc(e, load(x + j + 1)));
        _mm_store_si128(reinterpret_cast<__m128i*>(line + 2 * j), _mm_unpacklo_epi16(e, o));
        _mm_store_si128(reinterpret_cast<__m128i*>(line + 2 * j + 8), _mm_unpackhi_epi16(e, o));
    }
    // The loop above writes pairs for nh high values only. When nh is a multiple of 8 it stops
    // just before index 2 nh, so the last even value is stored here.
    if (nl > nh) line[2 * nh] = x[nh];
    if (nl == nh + 2) line[2 * nh + 1] = static_cast<std::int16_t>((x[nh] + l[nh + 1]) / 2);
    // Going through line keeps the surplus lanes of the last group out of the caller's memory;
    // only nl + nh values are copied.
    std::memcpy(out, line, (nl + nh) * sizeof(std::int16_t));
}

// Runs `f(c)` over the columns of a row of n values eight at a time; the
// last group overlaps the one before when n is not a multiple of 8, which
// recomputes a few columns with the same result.
template <class F>
inline void columns(unsigned n, F f) {
    unsigned c = 0;
    for (; c + 8 <= n; c += 8) f(c);
    // Needs n >= 8, or n - 8 would wrap. For n = 17 the groups start at 0, 8 and 9. The repeat is
    // harmless only while f does not load from a row it stores to.
    if (c < n) f(n - 8);
}

void reduce_extrapolate_level(std::int16_t* block, std::int16_t* work, unsigned nl, unsigned nh) {
    const unsigned n = nl + nh;
    // Shapes outside these limits go to the portable kernel: columns() needs at least eight
    // columns, and the buffers of re_row are sized for nl up to 40.
    if (!(nh >= 1 && nl >= nh && nl <= nh + 2) || n < 8 || nl > 40) {
        portable().reduce_extrapolate_level(block, work, nl, nh);
        return;
    }
    // The bands lie one after another: HL has nl rows of nh, LH nh rows of nl, HH nh x nh and LL
    // nl x nl. For nl = 33 and nh = 31 that is 1023 + 1023 + 961 + 1089 = 4096 = 64^2 values.
    const std::int16_t* hl = block;
    const std::int16_t* lh = block + nl * nh;
    const std::int16_t* hh = lh + nh * nl;
    const std::int16_t* ll = hh + nh * nh;
    std::int16_t* wl = work;
    std::int16_t* wh = work + nl * n;
    for (unsigned r = 0; r < nl; ++r) re_row(ll + r * nl, hl + r * nh, wl + r * n, nl, nh);
    for (unsigned r = 0; r < nh; ++r) re_row(lh + r * nl, hh + r * nh, wh + r * n, nl, nh);

    auto L = [&](unsigned j) { return wl + j * n; };
    auto H = [&](unsigned j) { return wh + j * n; };
    auto out = [&](unsigned r) { return block + r * n; };
    columns(n,
            [&](unsigned c) { store(out(0) + c, _mm_subs_epi16(load(L(0) + c), load(H(0) + c))); });
    for (unsigned j = 0; j + 1 < nh; ++j) {
        std::int16_t* x2 = out(2 * j + 2);
        columns(n, [&](unsigned c) {
            store(x2 + c, _mm_subs_epi16(load(L(j + 1) + c),
                                         avg_trunc(load(H(j) + c), load(H(j + 1) + c))));
        });
    }
    // Row p is the even row just before the last odd row, p + 1, which takes the last high row h0.
    const unsigned p = 2 * (nh - 1);
    const std::int16_t* h0 = H(nh - 1);
    if (nl == nh + 1) {
        columns(n, [&](unsigned c) {
            store(out(p + 2) + c, _mm_subs_epi16(load(L(nh) + c), load(h0 + c)));
        });
    } else if (nl == nh + 2) {
        // With two surplus low rows the high row after h0 counts as zero. The final row p + 3 has
        // no high row at all and is the plain average of x and the last low row.
        const __m128i zero = _mm_setzero_si128();
        columns(n, [&](unsigned c) {
            const __m128i x = _mm_subs_epi16(load(L(nh) + c), avg_trunc(load(h0 + c), zero));
            store(out(p + 2) + c, x);
            store(out(p + 3) + c, avg_trunc(x, load(L(nh + 1) + c)));
        });
    }
    for (unsigned j = 0; j + 1 < nh; ++j) {
        const std::int16_t* x0 = out(2 * j);
        const std::int16_t* x2 = out(2 * j + 2);
        std::int16_t* odd = out(2 * j + 1);
        columns(n, [&](unsigned c) {
            store(odd + c, twice_plus(load(H(j) + c), avg_trunc(load(x0 + c), load(x2 + c))));
        });
    }
    const std::int16_t* x0 = out(p);
    // When nl = nh no even row follows p, so x0 is averaged with itself.
    const std::int16_t* x = nl == nh ? x0 : out(p + 2);
    columns(n, [&](unsigned c) {
        store(out(p + 1) + c, twice_plus(load(h0 + c), avg_trunc(load(x0 + c), load(x + c))));
    });
}

// ---- colour conversion ----

inline __m128i clamp_chroma(__m128i v) {
    // The limits let the callers double a chroma value in a 16-bit lane without wrapping: 2 *
    // 16383 = 32766 and 2 * -16384 = -32768.
    return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(-16384)), _mm_set1_epi16(16383));
}

// (a * k1 + b * k2) >> s for eight lanes, k1 and k2 packed as one 32-bit
// pair (k1 low), through 32-bit products.
inline __m128i dot_shift(__m128i a, __m128i b, __m128i pair, __m128i bias, int s) {
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), pair), bias);
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), pair), bias);
    const __m128i c = _mm_cvtsi32_si128(s);
    return _mm_packs_epi32(_mm_sra_epi32(lo, c), _mm_sra_epi32(hi, c));
}

// The cast to uint16 keeps a negative lo from spreading its sign bits over hi, as in pair(-14942,
// 16384).
inline __m128i pair(std::int16_t lo, std::int16_t hi) {
    return _mm_set1_epi32(
        static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16) |
                         static_cast<std::uint16_t>(lo)));
}

inline void store_bgra(std::uint8_t* dst, __m128i b0, __m128i b1, __m128i g0, __m128i g1,
                       __m128i r0, __m128i r1) {
    // The lanes carry 5 fractional bits. After the shift the unsigned pack clamps to 0..255, so a
    // lane that saturated at 32767 becomes 1023 and then 255.
    const __m128i b = _mm_packus_epi16(_mm_srai_epi16(b0, 5), _mm_srai_epi16(b1, 5));
    const __m128i g = _mm_packus_epi16(_mm_srai_epi16(g0, 5), _mm_srai_epi16(g1, 5));
    const __m128i r = _mm_packus_epi16(_mm_srai_epi16(r0, 5), _mm_srai_epi16(r1, 5));
    const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i bg_lo = _mm_unpacklo_epi8(b, g);
    const __m128i bg_hi = _mm_unpackhi_epi8(b, g);
    const __m128i ra_lo = _mm_unpacklo_epi8(r, a);
    const __m128i ra_hi = _mm_unpackhi_epi8(r, a);
    auto* out = reinterpret_cast<__m128i*>(dst);
    _mm_storeu_si128(out + 0, _mm_unpacklo_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
}

struct RemoteFxLanes {
    __m128i r, g, b;
};
// Factors too large for a signed 16-bit lane are split into a whole part, added directly, and a
// remainder: 91915 = 65536 + 26379, -46818 = -65536 + 18718 and 115992 = 2 * 65536 - 15080. The
// whole parts do not affect the floor of the shift by 16. For y = 0 and cr = 1000 red is 1000 +
// 4096 + 402 = 5498, and 5498 >> 5 = 171.
inline RemoteFxLanes remotefx_lanes(__m128i y, __m128i cb, __m128i cr) {
    cb = clamp_chroma(cb);
    cr = clamp_chroma(cr);
    const __m128i base = _mm_set1_epi16(4096);
    const __m128i m_r = _mm_mulhi_epi16(cr, _mm_set1_epi16(26379));
    const __m128i m_g = dot_shift(cr, cb, pair(18718, -22526), _mm_setzero_si128(), 16);
    const __m128i m_b = _mm_mulhi_epi16(cb, _mm_set1_epi16(-15080));
    return {_mm_adds_epi16(_mm_adds_epi16(y, cr), _mm_add_epi16(base, m_r)),
            _mm_adds_epi16(_mm_subs_epi16(y, cr), _mm_add_epi16(base, m_g)),
            _mm_adds_epi16(_mm_adds_epi16(y, _mm_add_epi16(cb, cb)), _mm_add_epi16(base, m_b))};
}

inline RemoteFxLanes progressive_lanes(__m128i y, __m128i cb, __m128i cr) {
    cb = clamp_chroma(cb);
    cr = clamp_chroma(cr);
    // 4112 is the offset 4096 plus 16, half of the 32 that the later shift by 5 divides by.
    const __m128i base = _mm_set1_epi16(4112);
    const __m128i two = _mm_set1_epi16(2);
    const __m128i zero = _mm_setzero_si128();
    // The second product, 2 * 16384, supplies the rounding term 32768, and 26345 is 91881 - 65536.
    // Green halves its factors, its rounding term and the divisor instead, because 46802 does not
    // fit a signed 16-bit lane.
    const __m128i m_r = dot_shift(cr, two, pair(26345, 16384), zero, 16);
    const __m128i m_g = dot_shift(cr, cb, pair(23401, 11277), _mm_set1_epi32(16384), 15);
    const __m128i m_b = dot_shift(cb, two, pair(-14942, 16384), zero, 16);
    return {_mm_adds_epi16(_mm_adds_epi16(y, cr), _mm_add_epi16(base, m_r)),
            _mm_adds_epi16(_mm_subs_epi16(y, m_g), base),
            _mm_adds_epi16(_mm_adds_epi16(y, _mm_add_epi16(cb, cb)), _mm_add_epi16(base, m_b))};
}

template <RemoteFxLanes (*Lanes)(__m128i, __m128i, __m128i)>
void colour(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
            std::uint8_t* bgra) {
    // Sixteen pixels are converted per step and there is no tail loop, so kTileValues must be a
    // multiple of 16.
    for (std::size_t i = 0; i < kTileValues; i += 16) {
        const RemoteFxLanes a = Lanes(load(y + i), load(cb + i), load(cr + i));
        const RemoteFxLanes b = Lanes(load(y + i + 8), load(cb + i + 8), load(cr + i + 8));
        store_bgra(bgra + 4 * i, a.b, b.b, a.g, b.g, a.r, b.r);
    }
}

// The entries are matched to the fields by position. The two colour kernels share one signature,
// so the compiler would not notice them being swapped.
constexpr Kernels kSse2{
    "sse2",
    shift_left,
    add,
    signs,
    classic_dwt,
    reduce_extrapolate_level,
    colour<remotefx_lanes>,
    colour<progressive_lanes>,
};

}  // namespace

const Kernels* sse2() {
    return &kSse2;
}

}  // namespace rdp_codec::simd

#else

namespace rdp_codec::simd {
// Without SSE2 in the build the null result makes ssse3() return null too, and kernels() falls
// back to the portable table.
const Kernels* sse2() {
    return nullptr;
}
}  // namespace rdp_codec::simd

#endif
