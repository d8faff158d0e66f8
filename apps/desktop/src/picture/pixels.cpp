/*
 * Converts a row in blocks with SSE2 where the build has it and leaves the remaining pixels, or
 * the whole row without SSE2, to the scalar loop, so both paths must keep the same masks and
 * shifts to give equal bytes.
 */
#include "picture/pixels.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellicast::gpu {

namespace {

constexpr std::uint32_t kOpaque = 0xFF000000u;

// One pixel as a little-endian word: 0xAARRGGBB for B, G, R, A bytes.
inline std::uint32_t convert(std::uint32_t p, PixelOrder order) {
    if (order == PixelOrder::Rgba) {
        // Green stays put while the outer colours cross: 0x44112233 becomes 0x00332211 here, and
        // 0xFF332211 once alpha is set.
        p = (p & 0x0000FF00u) | ((p >> 16) & 0x000000FFu) | ((p & 0x000000FFu) << 16);
    }
    return p | kOpaque;
}

}  // namespace

void copy_row_opaque_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                            PixelOrder order) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t p = 0;
        // Going through memcpy lets src and dst have any alignment.
        std::memcpy(&p, src + i * 4, 4);
        p = convert(p, order);
        std::memcpy(dst + i * 4, &p, 4);
    }
}

void copy_row_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                     PixelOrder order) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(kOpaque));
    if (order == PixelOrder::Bgra) {
        // Tests the block's end, so no load or store passes the row: 13 pixels take one block and
        // leave 5.
        for (; i + 8 <= count; i += 8) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4 + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(a, opaque));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4 + 16), _mm_or_si128(b, opaque));
        }
    } else {
        const __m128i green = _mm_set1_epi32(0x0000FF00);
        const __m128i low = _mm_set1_epi32(0x000000FF);
        for (; i + 4 <= count; i += 4) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
            // Masking after the shift drops the old alpha, which would otherwise land in the green
            // byte.
            const __m128i red = _mm_and_si128(_mm_srli_epi32(p, 16), low);
            const __m128i blue = _mm_slli_epi32(_mm_and_si128(p, low), 16);
            const __m128i out = _mm_or_si128(_mm_or_si128(_mm_and_si128(p, green), opaque),
                                             _mm_or_si128(red, blue));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), out);
        }
    }
#endif
    // i counts the pixels already done, so this may be zero pixels.
    copy_row_opaque_scalar(src + i * 4, dst + i * 4, count - i, order);
}

}  // namespace vellicast::gpu
