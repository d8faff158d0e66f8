#include "picture/media_convert.hpp"

#include <algorithm>
#include <array>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELLICAST_AVX2 1
#endif

namespace vellicast::media {

namespace {

using media_linux::Plane;

// 16-bit fixed point in sixteenths of a byte. Y' less its offset is scaled
// by 64 and its range factor taken as the high half of a product; the
// chroma's distance from its middle, scaled by 16, times k x 4096 gives the
// high half k x d in sixteenths; the sum rounds to a byte. Each of those is
// one SSE2 instruction, so the vector form and this one give the same
// bytes. Limited range folds 255/219 and 255/224 into the factors.
struct Matrix {
    std::int16_t luma_offset;
    std::int16_t luma_scale;  // 16384 x 255/219 or x 1
    std::int16_t middle;      // the chroma's zero, in sixteenths
    std::int16_t red_cr, green_cb, green_cr, blue_cb;
};

constexpr Matrix kFull{0, 16384, 2040, 6450, 767, 1917, 7601};
constexpr Matrix kLimited{16, 19077, 2048, 7343, 873, 2183, 8652};

int high(int a, int b) {
    // The high half of the 32-bit product rounds towards minus infinity.
    return (a * b) >> 16;
}

std::uint8_t to_byte(int sixteenths) {
    return static_cast<std::uint8_t>(std::clamp((sixteenths + 8) >> 4, 0, 255));
}

void row_scalar(const std::uint8_t* y, const std::uint16_t* cb16, const std::uint16_t* cr16,
                std::size_t count, const Matrix& m, std::uint8_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const int luma = high((int{y[i]} - m.luma_offset) * 64, m.luma_scale);
        const int cb = (int{cb16[i]} - m.middle) * 16, cr = (int{cr16[i]} - m.middle) * 16;
        std::uint8_t* px = out + i * 4;
        px[0] = to_byte(luma + high(cb, m.blue_cb));
        px[1] = to_byte(luma - high(cb, m.green_cb) - high(cr, m.green_cr));
        px[2] = to_byte(luma + high(cr, m.red_cr));
        px[3] = 0xFF;
    }
}

#if defined(__SSE2__)
// Eight pixels from Y' in the low half of a register and chroma in
// sixteenths, to 32 bytes at `out`.
void pixels8(__m128i y8, __m128i cb16, __m128i cr16, const Matrix& m, std::uint8_t* out) {
    const __m128i half = _mm_set1_epi16(8);
    const __m128i middle = _mm_set1_epi16(m.middle);
    const __m128i luma =
        _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(y8, _mm_setzero_si128()),
                                                     _mm_set1_epi16(m.luma_offset)),
                                       6),
                        _mm_set1_epi16(m.luma_scale));
    const __m128i cb = _mm_slli_epi16(_mm_sub_epi16(cb16, middle), 4);
    const __m128i cr = _mm_slli_epi16(_mm_sub_epi16(cr16, middle), 4);
    auto bytes = [&](__m128i sixteenths) {
        const __m128i b = _mm_srai_epi16(_mm_add_epi16(sixteenths, half), 4);
        return _mm_packus_epi16(b, b);
    };
    const __m128i r = bytes(_mm_add_epi16(luma, _mm_mulhi_epi16(cr, _mm_set1_epi16(m.red_cr))));
    const __m128i g =
        bytes(_mm_sub_epi16(_mm_sub_epi16(luma, _mm_mulhi_epi16(cb, _mm_set1_epi16(m.green_cb))),
                            _mm_mulhi_epi16(cr, _mm_set1_epi16(m.green_cr))));
    const __m128i b = bytes(_mm_add_epi16(luma, _mm_mulhi_epi16(cb, _mm_set1_epi16(m.blue_cb))));
    const __m128i first = _mm_unpacklo_epi8(b, g);
    const __m128i second = _mm_unpacklo_epi8(r, _mm_set1_epi8(static_cast<char>(0xFF)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(first, second));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(first, second));
}

__m128i load8(const std::uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
#endif

#if defined(VELLICAST_AVX2)
// Chosen once: the 16-pixel rows where the processor has AVX2, else the
// 8-pixel SSE2 ones; both give the plain rows' bytes.
bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// Sixteen pixels, as `pixels8` does eight: the same operations on twice the
// lanes. Packing and interleaving work within each 128-bit half, so the
// halves are put back in order at the end.
__attribute__((target("avx2"))) inline __m256i bytes16(__m256i sixteenths, __m256i half) {
    const __m256i b = _mm256_srai_epi16(_mm256_add_epi16(sixteenths, half), 4);
    return _mm256_packus_epi16(b, b);
}

__attribute__((target("avx2"))) inline __m256i widened16(const std::uint8_t* p) {
    return _mm256_slli_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 4);
}

__attribute__((target("avx2"))) void pixels16(__m128i y16, __m256i cb16, __m256i cr16,
                                              const Matrix& m, std::uint8_t* out) {
    const __m256i half = _mm256_set1_epi16(8);
    const __m256i middle = _mm256_set1_epi16(m.middle);
    const __m256i luma = _mm256_mulhi_epi16(
        _mm256_slli_epi16(
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(y16), _mm256_set1_epi16(m.luma_offset)), 6),
        _mm256_set1_epi16(m.luma_scale));
    const __m256i cb = _mm256_slli_epi16(_mm256_sub_epi16(cb16, middle), 4);
    const __m256i cr = _mm256_slli_epi16(_mm256_sub_epi16(cr16, middle), 4);
    const __m256i r =
        bytes16(_mm256_add_epi16(luma, _mm256_mulhi_epi16(cr, _mm256_set1_epi16(m.red_cr))), half);
    const __m256i g =
        bytes16(_mm256_sub_epi16(
                    _mm256_sub_epi16(luma, _mm256_mulhi_epi16(cb, _mm256_set1_epi16(m.green_cb))),
                    _mm256_mulhi_epi16(cr, _mm256_set1_epi16(m.green_cr))),
                half);
    const __m256i b =
        bytes16(_mm256_add_epi16(luma, _mm256_mulhi_epi16(cb, _mm256_set1_epi16(m.blue_cb))), half);
    const __m256i first = _mm256_unpacklo_epi8(b, g);
    const __m256i second = _mm256_unpacklo_epi8(r, _mm256_set1_epi8(static_cast<char>(0xFF)));
    // Pixels 0-3 | 8-11, and 4-7 | 12-15.
    const __m256i low = _mm256_unpacklo_epi16(first, second);
    const __m256i high = _mm256_unpackhi_epi16(first, second);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm256_permute2x128_si256(low, high, 0x31));
}

__attribute__((target("avx2"))) std::size_t row_avx2(const std::uint8_t* y,
                                                     const std::uint16_t* cb16,
                                                     const std::uint16_t* cr16, std::size_t count,
                                                     const Matrix& m, std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        pixels16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb16 + i)),
                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr16 + i)), m, out + i * 4);
    }
    return i;
}

__attribute__((target("avx2"))) std::size_t row_bytes_avx2(const std::uint8_t* y,
                                                           const std::uint8_t* cb,
                                                           const std::uint8_t* cr,
                                                           std::size_t count, const Matrix& m,
                                                           std::uint8_t* out) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        pixels16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)), widened16(cb + i),
                 widened16(cr + i), m, out + i * 4);
    }
    return i;
}

// 3 x near + far, sixteen at a time; the count done.
__attribute__((target("avx2"))) std::size_t combine_avx2(const std::uint16_t* near,
                                                         const std::uint16_t* far,
                                                         std::size_t count, std::uint16_t* out) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + i));
        const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(n, 1), n), f));
    }
    return i;
}
#endif

void row(const std::uint8_t* y, const std::uint16_t* cb16, const std::uint16_t* cr16,
         std::size_t count, const Matrix& m, std::uint8_t* out) {
    std::size_t i = 0;
#if defined(VELLICAST_AVX2)
    if (has_avx2()) i = row_avx2(y, cb16, cr16, count, m, out);
#endif
#if defined(__SSE2__)
    for (; i + 8 <= count; i += 8) {
        pixels8(load8(y + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb16 + i)),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr16 + i)), m, out + i * 4);
    }
#endif
    row_scalar(y + i, cb16 + i, cr16 + i, count - i, m, out + i * 4);
}

// The same from chroma bytes of full resolution.
void row_bytes(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
               std::size_t count, const Matrix& m, std::uint8_t* out) {
    std::size_t i = 0;
#if defined(VELLICAST_AVX2)
    if (has_avx2()) i = row_bytes_avx2(y, cb, cr, count, m, out);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        pixels8(load8(y + i), _mm_slli_epi16(_mm_unpacklo_epi8(load8(cb + i), zero), 4),
                _mm_slli_epi16(_mm_unpacklo_epi8(load8(cr + i), zero), 4), m, out + i * 4);
    }
#endif
    std::array<std::uint16_t, 8> cb16{}, cr16{};
    for (; i < count; i += 8) {
        const std::size_t n = std::min<std::size_t>(8, count - i);
        for (std::size_t k = 0; k < n; ++k) {
            cb16[k] = static_cast<std::uint16_t>(cb[i + k] << 4);
            cr16[k] = static_cast<std::uint16_t>(cr[i + k] << 4);
        }
        row_scalar(y + i, cb16.data(), cr16.data(), n, m, out + i * 4);
    }
}

const std::uint8_t* row_of(const Plane& p, std::uint32_t y) {
    return p.data + std::size_t{std::min(y, p.height - 1)} * p.stride;
}

bool usable(const Plane& p) {
    return p.data != nullptr && p.width != 0 && p.height != 0;
}

// One half-width chroma row interpolated across for `count` pixels, in
// quarters: in each pair of pixels the left one takes 3 x its sample + 1 x
// the sample on its left, the right one 3 x + 1 x the one on its right (at
// an edge, the edge sample again), as the linear sampler reads it.
void across(const Plane& p, std::uint32_t j, std::uint32_t count, std::uint16_t* out) {
    const std::uint8_t* from = row_of(p, j);
    const std::uint32_t last = p.width - 1;
    const std::uint32_t pairs = (count + 1) / 2;
    auto pair = [&](std::uint32_t b, std::uint32_t left, std::uint32_t right) {
        const int centre = 3 * from[b];
        out[2 * b] = static_cast<std::uint16_t>(centre + from[left]);
        if (2 * b + 1 < count) out[2 * b + 1] = static_cast<std::uint16_t>(centre + from[right]);
    };
    if (pairs == 0) return;
    pair(0, 0, std::min(1u, last));
    // Inside the row no neighbour needs clamping (count is at most twice
    // the plane's width).
    std::uint32_t b = 1;
#if defined(__SSE2__)
    // Eight samples at a time, their left and right neighbours read from
    // inside the row.
    const __m128i zero = _mm_setzero_si128();
    for (; b + 8 < pairs; b += 8) {
        const __m128i left = _mm_unpacklo_epi8(load8(from + b - 1), zero);
        const __m128i centre = _mm_unpacklo_epi8(load8(from + b), zero);
        const __m128i right = _mm_unpacklo_epi8(load8(from + b + 1), zero);
        const __m128i thrice = _mm_add_epi16(_mm_slli_epi16(centre, 1), centre);
        const __m128i even = _mm_add_epi16(thrice, left);
        const __m128i odd = _mm_add_epi16(thrice, right);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * b), _mm_unpacklo_epi16(even, odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * b + 8),
                         _mm_unpackhi_epi16(even, odd));
    }
#endif
    for (; b + 1 < pairs; ++b) {
        const int centre = 3 * from[b];
        out[2 * b] = static_cast<std::uint16_t>(centre + from[b - 1]);
        out[2 * b + 1] = static_cast<std::uint16_t>(centre + from[b + 1]);
    }
    if (pairs > 1) pair(pairs - 1, pairs - 2, std::min(pairs, last));
}

// 3 x near + far: two chroma rows interpolated across, weighed down.
void combine(const std::uint16_t* near, const std::uint16_t* far, std::size_t count,
             std::uint16_t* out) {
    std::size_t i = 0;
#if defined(VELLICAST_AVX2)
    if (has_avx2()) i = combine_avx2(near, far, count, out);
#endif
    for (; i < count; ++i) out[i] = static_cast<std::uint16_t>(3 * near[i] + far[i]);
}

void band_444(const Plane& y, const Plane& cb, const Plane& cr, std::uint32_t width,
              std::uint32_t rows, const Matrix& m, const BandOut& out) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        row_bytes(row_of(y, r), row_of(cb, r), row_of(cr, r), width, m,
                  out.pixels + std::size_t{r} * out.stride);
    }
}

void band_420(const Plane& y, const Plane& cb, const Plane& cr, std::uint32_t width,
              std::uint32_t rows, const Matrix& m, const BandOut& out) {
    // The chroma rows interpolated across, kept while the next output row
    // still reads them: chroma row j is read by output rows 2j - 1 to 2j + 2.
    struct Across {
        std::int64_t j = -1;
        std::vector<std::uint16_t> cb, cr;
    };
    std::array<Across, 4> cache;
    auto interpolated = [&](std::uint32_t j) -> const Across& {
        Across& slot = cache[j % cache.size()];
        if (slot.j != j) {
            slot.j = j;
            slot.cb.resize(width);
            slot.cr.resize(width);
            across(cb, j, width, slot.cb.data());
            across(cr, j, width, slot.cr.data());
        }
        return slot;
    };
    std::vector<std::uint16_t> cb16(width), cr16(width);
    for (std::uint32_t r = 0; r < rows; ++r) {
        // Down, as across: the pair's chroma row 3 x, its neighbour on the
        // row's side 1 x (rows past the plane's edge are the edge row).
        const std::uint32_t j = std::min(r / 2, cb.height - 1);
        const std::uint32_t other =
            r % 2 == 0 ? (j == 0 ? 0 : j - 1) : std::min(j + 1, cb.height - 1);
        const Across& near = interpolated(j);
        const Across& far = interpolated(other);
        combine(near.cb.data(), far.cb.data(), width, cb16.data());
        combine(near.cr.data(), far.cr.data(), width, cr16.data());
        row(row_of(y, r), cb16.data(), cr16.data(), width, m,
            out.pixels + std::size_t{r} * out.stride);
    }
}

bool same_size(const Plane& a, const Plane& b) {
    return a.width == b.width && a.height == b.height;
}

}  // namespace

void convert_row(const std::uint8_t* y, const std::uint16_t* cb16, const std::uint16_t* cr16,
                 std::size_t count, bool full_range, std::uint8_t* out) {
    row(y, cb16, cr16, count, full_range ? kFull : kLimited, out);
}

void convert_row_scalar(const std::uint8_t* y, const std::uint16_t* cb16, const std::uint16_t* cr16,
                        std::size_t count, bool full_range, std::uint8_t* out) {
    row_scalar(y, cb16, cr16, count, full_range ? kFull : kLimited, out);
}

void convert_band(const media_linux::YuvPicture& picture, std::uint32_t width, std::uint32_t rows,
                  const BandOut& out) {
    const TileFormat format = format_of(picture);
    const Plane y = picture.plane(0), cb = picture.plane(1), cr = picture.plane(2);
    if (!usable(y) || !usable(cb) || !usable(cr) || out.pixels == nullptr) return;
    rows = std::min(rows, y.height);
    if (rows == 0 || width == 0) return;
    const Matrix& m = format.full_range ? kFull : kLimited;
    // One luma sample per canvas pixel: the picture is at least as wide as
    // the canvas and bands are never scaled down the canvas.
    const bool direct = !format.display_p3 && !format.packed && width <= y.width;
    if (direct && same_size(cb, y) && same_size(cr, y)) {
        band_444(y, cb, cr, width, rows, m, out);
    } else if (direct && same_size(cb, cr) && cb.width * 2 == y.width &&
               cb.height * 2 == y.height) {
        band_420(y, cb, cr, width, rows, m, out);
    } else {
        convert_band_reference(picture, format, width, rows, out);
    }
}

}  // namespace vellicast::media
