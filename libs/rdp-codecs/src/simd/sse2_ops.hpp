#pragma once
// Exact signed 16-bit lane operations for the SSE2 and SSSE3 kernels.

#if defined(__SSE2__)

#include <emmintrin.h>

#include <cstdint>

namespace rdp_codec::simd::sse2_ops {

inline __m128i load(const std::int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::int16_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// floor((a + b + 1) / 2): the unsigned rounding average of the values
// moved by 32768.
inline __m128i avg_up(__m128i a, __m128i b) {
    const __m128i bias = _mm_set1_epi16(-32768);
    return _mm_xor_si128(_mm_avg_epu16(_mm_xor_si128(a, bias), _mm_xor_si128(b, bias)), bias);
}
// floor((a + b) / 2): one less than avg_up when a + b is odd.
inline __m128i avg_floor(__m128i a, __m128i b) {
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi16(1));
    return _mm_sub_epi16(avg_up(a, b), odd);
}
// (a + b) / 2 truncated toward zero: one more than the floor when the sum
// is odd and negative.
inline __m128i avg_trunc(__m128i a, __m128i b) {
    const __m128i f = avg_floor(a, b);
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi16(1));
    return _mm_add_epi16(f, _mm_and_si128(odd, _mm_srli_epi16(f, 15)));
}
// saturate(2 h + a) for 16-bit h and a: h + a overflows only when h has
// the sign of the overflow, and then 2 h + a saturates the same way.
inline __m128i twice_plus(__m128i h, __m128i a) {
    return _mm_adds_epi16(h, _mm_adds_epi16(h, a));
}

}  // namespace rdp_codec::simd::sse2_ops

#endif
