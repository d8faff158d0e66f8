// Picks the kernel table once, from what the CPU offers.

#include "rdp_codecs/simd/kernels.hpp"

namespace rdp_codec::simd {

const Kernels& kernels() {
    static const Kernels& chosen = []() -> const Kernels& {
        if (const Kernels* k = ssse3()) return *k;
        if (const Kernels* k = sse2()) return *k;
        return portable();
    }();
    return chosen;
}

}  // namespace rdp_codec::simd
