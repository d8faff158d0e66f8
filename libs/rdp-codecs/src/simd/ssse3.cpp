// The SSSE3 kernels: the SSE2 table with the loops that SSSE3's sign and
// byte-shuffle instructions make shorter.

#include "rdp_codecs/simd/kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <tmmintrin.h>

// Enables SSSE3 instructions for the marked function alone, so such a function may run only after
// the CPU check in ssse3().
#define VC_SSSE3 __attribute__((target("ssse3")))

namespace rdp_codec::simd {

namespace {

VC_SSSE3 void signs(const std::int16_t* values, std::int8_t* out, std::size_t count) {
    const __m128i one = _mm_set1_epi16(1);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // The sign instruction negates, zeroes or keeps each 1 according to the value's sign,
        // giving -1, 0 or 1 without the two clamps.
        const __m128i a =
            _mm_sign_epi16(one, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i)));
        const __m128i b =
            _mm_sign_epi16(one, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i + 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi16(a, b));
    }
    for (; i < count; ++i) out[i] = static_cast<std::int8_t>((values[i] > 0) - (values[i] < 0));
}

}  // namespace

const Kernels* ssse3() {
    static const Kernels* const table = []() -> const Kernels* {
        if (sse2() == nullptr || !__builtin_cpu_supports("ssse3")) return nullptr;
        // A copy of the SSE2 table with only the name and signs replaced. It is static, so the
        // returned pointer stays valid after the lambda ends.
        static Kernels k = *sse2();
        k.name = "ssse3";
        k.signs = signs;
        return &k;
    }();
    return table;
}

}  // namespace rdp_codec::simd

#else

namespace rdp_codec::simd {
// On other processors the null result sends kernels() on to sse2().
const Kernels* ssse3() {
    return nullptr;
}
}  // namespace rdp_codec::simd

#endif
