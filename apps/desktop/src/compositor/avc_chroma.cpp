#include "compositor/avc_chroma.hpp"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellicast::gfx {

namespace {

using rdp_engine::compositor::ChromaLayout;
using rdp_engine::compositor::SurfaceRect;

// Rows and samples of a plane, each clamped onto it.
const std::uint8_t* row_of(const ChromaPlane& p, std::uint32_t y) {
    return p.data + std::size_t{std::min(y, p.height - 1)} * p.stride;
}
int at(const ChromaPlane& p, const std::uint8_t* row, std::uint32_t x) {
    return row[std::min(x, p.width - 1)];
}

// The sample of a block's top-left pixel: the main picture holds the
// average of the block, so it is what the other three leave of four times
// that. Where that lands close to the average (the samples are whole, so
// "closer than 30"), the average is kept.
std::uint8_t rebuilt(int average, int right, int below, int below_right) {
    const int reversed = std::clamp(4 * average - right - below - below_right, 0, 255);
    return static_cast<std::uint8_t>(std::abs(reversed - average) < 30 ? average : reversed);
}

struct Pair {
    int u = 0, v = 0;
};

#if defined(__SSE2__)
// `rebuilt` for 16 blocks at once, in 16-bit lanes.
__m128i rebuilt16(__m128i average, __m128i right, __m128i below, __m128i below_right) {
    const __m128i zero = _mm_setzero_si128();
    auto half = [&](__m128i a, __m128i r, __m128i b, __m128i br) {
        const __m128i four = _mm_slli_epi16(a, 2);
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(r, b), br);
        // Clamped onto 0..255 by the pack below, but the distance is taken
        // from the clamped value: clamp here too.
        const __m128i reversed =
            _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(four, sum), zero), _mm_set1_epi16(255));
        const __m128i distance =
            _mm_sub_epi16(_mm_max_epi16(reversed, a), _mm_min_epi16(reversed, a));
        const __m128i close = _mm_cmplt_epi16(distance, _mm_set1_epi16(30));
        return _mm_or_si128(_mm_and_si128(close, a), _mm_andnot_si128(close, reversed));
    };
    auto lo = [&](__m128i x) { return _mm_unpacklo_epi8(x, zero); };
    auto hi = [&](__m128i x) { return _mm_unpackhi_epi8(x, zero); };
    return _mm_packus_epi16(half(lo(average), lo(right), lo(below), lo(below_right)),
                            half(hi(average), hi(right), hi(below), hi(below_right)));
}

__m128i load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__m128i load8(const std::uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
void store16(std::uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#endif

// AVC444v2 blocks first to first + count of the block row at picture row y,
// 16 at a time, where no read or write needs clamping (the caller checks);
// `first` is even. Returns the blocks done, a multiple of 16.
std::uint32_t v2_blocks(const ChromaSources& s, std::uint32_t y, std::uint32_t first,
                        std::uint32_t count, std::uint8_t* u0, std::uint8_t* v0,
                        std::size_t stride) {
    std::uint32_t done = 0;
#if defined(__SSE2__)
    const std::uint32_t j = y / 2;
    const std::uint8_t* main_u = s.main_u.data + std::size_t{j} * s.main_u.stride;
    const std::uint8_t* main_v = s.main_v.data + std::size_t{j} * s.main_v.stride;
    const std::uint8_t* top = s.aux_y.data + std::size_t{y} * s.aux_y.stride;
    const std::uint8_t* next = top + s.aux_y.stride;
    const std::uint8_t* aux_u = s.aux_u.data + std::size_t{j} * s.aux_u.stride;
    const std::uint8_t* aux_v = s.aux_v.data + std::size_t{j} * s.aux_v.stride;
    for (; done + 16 <= count; done += 16) {
        const std::uint32_t i = first + done;
        // The lower pixels: even blocks from the Cb plane, odd ones from
        // the Cr plane, the Cb in their left halves and the Cr in the right.
        const __m128i below_u = _mm_unpacklo_epi8(load8(aux_u + i / 2), load8(aux_v + i / 2));
        const __m128i below_v = _mm_unpacklo_epi8(load8(aux_u + s.chroma_half + i / 2),
                                                  load8(aux_v + s.chroma_half + i / 2));
        const __m128i right_u = load16(top + i), right_v = load16(top + s.luma_half + i);
        const __m128i below_right_u = load16(next + i),
                      below_right_v = load16(next + s.luma_half + i);
        const __m128i corner_u = rebuilt16(load16(main_u + i), right_u, below_u, below_right_u);
        const __m128i corner_v = rebuilt16(load16(main_v + i), right_v, below_v, below_right_v);
        std::uint8_t* out_u = u0 + std::size_t{i} * 2;
        std::uint8_t* out_v = v0 + std::size_t{i} * 2;
        store16(out_u, _mm_unpacklo_epi8(corner_u, right_u));
        store16(out_u + 16, _mm_unpackhi_epi8(corner_u, right_u));
        store16(out_u + stride, _mm_unpacklo_epi8(below_u, below_right_u));
        store16(out_u + stride + 16, _mm_unpackhi_epi8(below_u, below_right_u));
        store16(out_v, _mm_unpacklo_epi8(corner_v, right_v));
        store16(out_v + 16, _mm_unpackhi_epi8(corner_v, right_v));
        store16(out_v + stride, _mm_unpacklo_epi8(below_v, below_right_v));
        store16(out_v + stride + 16, _mm_unpackhi_epi8(below_v, below_right_v));
    }
#else
    (void)s, (void)y, (void)first, (void)count, (void)u0, (void)v0, (void)stride;
#endif
    return done;
}

// The blocks of a block row, from `from` to `to`, where AVC444v2 reads and
// writes stay inside every plane: [from, to) narrowed to them.
std::pair<std::uint32_t, std::uint32_t> v2_inside(const ChromaSources& s, std::uint32_t y,
                                                  std::uint32_t from, std::uint32_t to,
                                                  std::uint32_t width, std::uint32_t height) {
    const std::uint32_t j = y / 2;
    if (y + 1 >= height || y + 1 >= s.aux_y.height || j >= s.main_u.height ||
        j >= s.main_v.height || j >= s.aux_u.height || j >= s.aux_v.height) {
        return {from, from};
    }
    std::uint32_t end = std::min({to, width / 2, s.main_u.width, s.main_v.width});
    end = std::min(end, s.aux_y.width > s.luma_half ? s.aux_y.width - s.luma_half : 0u);
    end = std::min(end, s.luma_half);
    const std::uint32_t chroma = std::min(s.aux_u.width, s.aux_v.width);
    end = std::min(end, chroma > s.chroma_half ? 2 * (chroma - s.chroma_half) : 0u);
    end = std::min(end, 2 * s.chroma_half);
    return {from, std::max(from, end)};
}

void rebuild(const ChromaSources& s, SurfaceRect rect, std::uint8_t* u, std::uint8_t* v,
             std::size_t stride, std::uint32_t width, std::uint32_t height, bool vector) {
    const ChromaPlane* planes[] = {&s.main_u, &s.main_v, &s.aux_y, &s.aux_u, &s.aux_v};
    for (const ChromaPlane* p : planes) {
        if (p->data == nullptr || p->width == 0 || p->height == 0) return;
    }
    const std::uint32_t right = std::min<std::uint32_t>(rect.right, width);
    const std::uint32_t bottom = std::min<std::uint32_t>(rect.bottom, height);
    const bool v2 = s.layout == ChromaLayout::Avc444v2;
    for (std::uint32_t y = rect.top & ~1u; y < bottom; y += 2) {
        const std::uint32_t j = y / 2;
        const std::uint8_t* main_u = row_of(s.main_u, j);
        const std::uint8_t* main_v = row_of(s.main_v, j);
        const std::uint8_t* aux_u = row_of(s.aux_u, j);
        const std::uint8_t* aux_v = row_of(s.aux_v, j);
        // AVC444v2: the odd columns of both rows sit in the auxiliary
        // luma's halves. AVC444: the odd row sits in two rows of its band
        // of 16 in the auxiliary luma, Cb then Cr.
        const std::uint8_t* top = row_of(s.aux_y, y);
        const std::uint8_t* next = row_of(s.aux_y, y + 1);
        const std::uint32_t band = (y + 1) / 16 * 16, within = ((y + 1) % 16) / 2;
        const std::uint8_t* odd_cb = row_of(s.aux_y, band + within);
        const std::uint8_t* odd_cr = row_of(s.aux_y, band + 8 + within);
        std::uint8_t* u0 = u + std::size_t{y} * stride;
        std::uint8_t* v0 = v + std::size_t{y} * stride;
        const bool second_row = y + 1 < height;
        // The blocks the vector path takes: an even first block, 16 at a
        // time, inside every plane.
        std::uint32_t fast_from = 0, fast_to = 0;
        if (vector && v2) {
            const std::uint32_t first = ((rect.left & ~1u) / 2 + 1) & ~1u;
            const auto [from, to] = v2_inside(s, y, first, (right + 1) / 2, width, height);
            fast_from = from;
            fast_to = from + v2_blocks(s, y, from, to - from, u0, v0, stride);
        }
        for (std::uint32_t x = rect.left & ~1u; x < right; x += 2) {
            const std::uint32_t i = x / 2;
            if (i >= fast_from && i < fast_to) {
                x = 2 * fast_to - 2;
                continue;
            }
            Pair r, b, br;  // the block's right, lower and lower right pixels
            if (v2) {
                r = {at(s.aux_y, top, i), at(s.aux_y, top, s.luma_half + i)};
                br = {at(s.aux_y, next, i), at(s.aux_y, next, s.luma_half + i)};
                // Cb plane: columns 4n; Cr plane: columns 4n + 2.
                const ChromaPlane& plane = i % 2 == 0 ? s.aux_u : s.aux_v;
                const std::uint8_t* row = i % 2 == 0 ? aux_u : aux_v;
                b = {at(plane, row, i / 2), at(plane, row, s.chroma_half + i / 2)};
            } else {
                r = {at(s.aux_u, aux_u, i), at(s.aux_v, aux_v, i)};
                b = {at(s.aux_y, odd_cb, x), at(s.aux_y, odd_cr, x)};
                br = {at(s.aux_y, odd_cb, x + 1), at(s.aux_y, odd_cr, x + 1)};
            }
            u0[x] = rebuilt(at(s.main_u, main_u, i), r.u, b.u, br.u);
            v0[x] = rebuilt(at(s.main_v, main_v, i), r.v, b.v, br.v);
            const bool second_column = x + 1 < width;
            if (second_column) {
                u0[x + 1] = static_cast<std::uint8_t>(r.u);
                v0[x + 1] = static_cast<std::uint8_t>(r.v);
            }
            if (second_row) {
                u0[stride + x] = static_cast<std::uint8_t>(b.u);
                v0[stride + x] = static_cast<std::uint8_t>(b.v);
                if (second_column) {
                    u0[stride + x + 1] = static_cast<std::uint8_t>(br.u);
                    v0[stride + x + 1] = static_cast<std::uint8_t>(br.v);
                }
            }
        }
    }
}

}  // namespace

void rebuild_chroma(const ChromaSources& s, SurfaceRect rect, std::uint8_t* u, std::uint8_t* v,
                    std::size_t stride, std::uint32_t width, std::uint32_t height) {
    rebuild(s, rect, u, v, stride, width, height, true);
}

void rebuild_chroma_scalar(const ChromaSources& s, SurfaceRect rect, std::uint8_t* u,
                           std::uint8_t* v, std::size_t stride, std::uint32_t width,
                           std::uint32_t height) {
    rebuild(s, rect, u, v, stride, width, height, false);
}

}  // namespace vellicast::gfx
