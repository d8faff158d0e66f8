#include "compositor/avc_convert.hpp"

#include <algorithm>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellicast::gfx {

namespace {

using rdp_engine::compositor::SurfaceRect;

// 16-bit fixed point, in sixteenths of a byte: Y' and the chroma's distance
// from the middle (127.5) are scaled by 16, each product k x d is the high
// half of (16 d) x (k x 4096), and the sum rounds to a byte. Those are the
// operations of one SSE2 instruction each, so the vector form and this one
// give the same bytes.
constexpr int kRedCr = 6450;    // 1.5748
constexpr int kGreenCb = 767;   // 0.1873
constexpr int kGreenCr = 1917;  // 0.4681
constexpr int kBlueCb = 7601;   // 1.8556
constexpr int kMiddle = 2040;   // 127.5 in sixteenths

int product(int d16, int k) {
    // The high half of the 32-bit product rounds towards minus infinity.
    return (d16 * 16 * k) >> 16;
}

std::uint8_t to_byte(int sixteenths) {
    return static_cast<std::uint8_t>(std::clamp((sixteenths + 8) >> 4, 0, 255));
}

// One row of `count` pixels: Y' bytes, chroma in sixteenths.
void row_scalar(const std::uint8_t* y, const std::uint16_t* u16, const std::uint16_t* v16,
                std::size_t count, std::uint8_t* out, gpu::PixelOrder order) {
    const std::size_t red = order == gpu::PixelOrder::Bgra ? 2 : 0;
    const std::size_t blue = 2 - red;
    for (std::size_t i = 0; i < count; ++i) {
        const int luma = int{y[i]} << 4;
        const int cb = int{u16[i]} - kMiddle, cr = int{v16[i]} - kMiddle;
        std::uint8_t* px = out + i * 4;
        px[red] = to_byte(luma + product(cr, kRedCr));
        px[1] = to_byte(luma - product(cb, kGreenCb) - product(cr, kGreenCr));
        px[blue] = to_byte(luma + product(cb, kBlueCb));
        px[3] = 0xFF;
    }
}

#if defined(__SSE2__)
// Eight pixels from Y' in the low half of a register and chroma in
// sixteenths, to 32 bytes at `out`.
void pixels8(__m128i y8, __m128i cb16, __m128i cr16, std::uint8_t* out, bool bgra) {
    const __m128i middle = _mm_set1_epi16(kMiddle);
    const __m128i half = _mm_set1_epi16(8);
    const __m128i luma = _mm_slli_epi16(_mm_unpacklo_epi8(y8, _mm_setzero_si128()), 4);
    const __m128i cb = _mm_slli_epi16(_mm_sub_epi16(cb16, middle), 4);
    const __m128i cr = _mm_slli_epi16(_mm_sub_epi16(cr16, middle), 4);
    auto bytes = [&](__m128i sixteenths) {
        const __m128i b = _mm_srai_epi16(_mm_add_epi16(sixteenths, half), 4);
        return _mm_packus_epi16(b, b);
    };
    const __m128i r = bytes(_mm_add_epi16(luma, _mm_mulhi_epi16(cr, _mm_set1_epi16(kRedCr))));
    const __m128i g =
        bytes(_mm_sub_epi16(_mm_sub_epi16(luma, _mm_mulhi_epi16(cb, _mm_set1_epi16(kGreenCb))),
                            _mm_mulhi_epi16(cr, _mm_set1_epi16(kGreenCr))));
    const __m128i b = bytes(_mm_add_epi16(luma, _mm_mulhi_epi16(cb, _mm_set1_epi16(kBlueCb))));
    const __m128i first = _mm_unpacklo_epi8(bgra ? b : r, g);
    const __m128i second = _mm_unpacklo_epi8(bgra ? r : b, _mm_set1_epi8(static_cast<char>(0xFF)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(first, second));
}

__m128i load8(const std::uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
#endif

void row(const std::uint8_t* y, const std::uint16_t* u16, const std::uint16_t* v16,
         std::size_t count, std::uint8_t* out, gpu::PixelOrder order) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        pixels8(load8(y + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(u16 + i)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(v16 + i)), out + i * 4,
                order == gpu::PixelOrder::Bgra);
    }
#endif
    row_scalar(y + i, u16 + i, v16 + i, count - i, out + i * 4, order);
}

// The same from chroma bytes of full resolution.
void row_bytes(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
               std::size_t count, std::uint8_t* out, gpu::PixelOrder order) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        pixels8(load8(y + i), _mm_slli_epi16(_mm_unpacklo_epi8(load8(u + i), zero), 4),
                _mm_slli_epi16(_mm_unpacklo_epi8(load8(v + i), zero), 4), out + i * 4,
                order == gpu::PixelOrder::Bgra);
    }
#endif
    std::uint16_t u16[8], v16[8];
    for (; i < count; i += 8) {
        const std::size_t n = std::min<std::size_t>(8, count - i);
        for (std::size_t k = 0; k < n; ++k) {
            u16[k] = static_cast<std::uint16_t>(u[i + k] << 4);
            v16[k] = static_cast<std::uint16_t>(v[i + k] << 4);
        }
        row_scalar(y + i, u16, v16, n, out + i * 4, order);
    }
}

const std::uint8_t* row_of(const ChromaPlane& p, std::uint32_t y) {
    return p.data + std::size_t{std::min(y, p.height - 1)} * p.stride;
}

bool usable(const ChromaPlane& p) {
    return p.data != nullptr && p.width != 0 && p.height != 0;
}

// The samples left to left + count of a row, the edge one repeated past
// the plane's edge.
const std::uint8_t* samples_of(const ChromaPlane& p, std::uint32_t y, std::uint32_t left,
                               std::uint32_t count, std::vector<std::uint8_t>& edge) {
    const std::uint8_t* from = row_of(p, y);
    if (left + count <= p.width) return from + left;
    edge.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) edge[i] = from[std::min(left + i, p.width - 1)];
    return edge.data();
}

// One chroma row interpolated across, for pixels left to left + count: in
// quarters, 3 x the block's sample + 1 x its neighbour on the pixel's side.
void across(const ChromaPlane& p, std::uint32_t j, std::uint32_t left, std::uint32_t count,
            std::vector<std::uint16_t>& padded, std::uint16_t* out) {
    // The samples of the blocks the pixels lie in, with one more on each
    // side (clamped onto the plane).
    const std::uint32_t first = left / 2, blocks = (left + count + 1) / 2 - first;
    padded.resize(blocks + 2);
    const std::uint8_t* from = row_of(p, j);
    for (std::uint32_t k = 0; k < blocks + 2; ++k) {
        const std::int64_t i = std::int64_t{first} + k - 1;
        padded[k] = from[std::clamp<std::int64_t>(i, 0, p.width - 1)];
    }
    // Pixel 2b of the blocks (even) leans left, 2b + 1 right.
    const std::uint32_t skip = left % 2;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const int centre = 3 * padded[b + 1];
        const std::uint32_t even = 2 * b, odd = even + 1;
        if (even >= skip && even - skip < count)
            out[even - skip] = static_cast<std::uint16_t>(centre + padded[b]);
        if (odd - skip < count)
            out[odd - skip] = static_cast<std::uint16_t>(centre + padded[b + 2]);
    }
}

}  // namespace

void convert_row(const std::uint8_t* y, const std::uint16_t* u16, const std::uint16_t* v16,
                 std::size_t count, std::uint8_t* out, gpu::PixelOrder order) {
    row(y, u16, v16, count, out, order);
}

void convert_row_scalar(const std::uint8_t* y, const std::uint16_t* u16, const std::uint16_t* v16,
                        std::size_t count, std::uint8_t* out, gpu::PixelOrder order) {
    row_scalar(y, u16, v16, count, out, order);
}

void convert_yuv444(const ChromaPlane& y, const ChromaPlane& u, const ChromaPlane& v,
                    SurfaceRect rect, const BgraOut& out) {
    if (!usable(y) || !usable(u) || !usable(v) || rect.left >= rect.right ||
        rect.top >= rect.bottom)
        return;
    const std::uint32_t count = rect.width();
    std::vector<std::uint8_t> edge_y, edge_u, edge_v;
    for (std::uint32_t r = rect.top; r < rect.bottom; ++r) {
        row_bytes(samples_of(y, r, rect.left, count, edge_y),
                  samples_of(u, r, rect.left, count, edge_u),
                  samples_of(v, r, rect.left, count, edge_v), count,
                  out.pixels + std::size_t{r - rect.top} * out.stride, out.order);
    }
}

void convert_yuv420(const ChromaPlane& y, const ChromaPlane& u, const ChromaPlane& v,
                    SurfaceRect rect, const BgraOut& out) {
    if (!usable(y) || !usable(u) || !usable(v) || rect.left >= rect.right ||
        rect.top >= rect.bottom)
        return;
    const std::uint32_t count = rect.width();
    // The chroma rows interpolated across, kept while the next output row
    // still reads them: row j of each plane is read by output rows 2j - 1
    // to 2j + 2.
    struct Across {
        std::int64_t j = -1;
        std::vector<std::uint16_t> u, v;
    };
    std::vector<Across> cache(4);
    std::vector<std::uint16_t> padded;
    auto interpolated = [&](std::uint32_t j) -> const Across& {
        Across& slot = cache[j % cache.size()];
        if (slot.j != j) {
            slot.j = j;
            slot.u.resize(count);
            slot.v.resize(count);
            across(u, j, rect.left, count, padded, slot.u.data());
            across(v, j, rect.left, count, padded, slot.v.data());
        }
        return slot;
    };
    std::vector<std::uint16_t> u16(count), v16(count);
    std::vector<std::uint8_t> edge;
    for (std::uint32_t r = rect.top; r < rect.bottom; ++r) {
        // Down, as across: the block's row 3 x, its neighbour on the pixel's
        // side 1 x (the planes clamp rows past their edges).
        const std::uint32_t j = r / 2;
        const std::uint32_t other = r % 2 == 0 ? (j == 0 ? 0 : j - 1) : j + 1;
        const Across& near = interpolated(j);
        const Across& far = interpolated(other);
        for (std::uint32_t i = 0; i < count; ++i) {
            u16[i] = static_cast<std::uint16_t>(3 * near.u[i] + far.u[i]);
            v16[i] = static_cast<std::uint16_t>(3 * near.v[i] + far.v[i]);
        }
        row(samples_of(y, r, rect.left, count, edge), u16.data(), v16.data(), count,
            out.pixels + std::size_t{r - rect.top} * out.stride, out.order);
    }
}

}  // namespace vellicast::gfx
