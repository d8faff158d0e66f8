#pragma once
// The hot loops of the RemoteFX and progressive decoders behind one table
// of function pointers. `kernels()` picks the best table for this CPU once
// (SSSE3, SSE2, else the portable one); the portable table is the
// reference that every other one must match bit for bit, and the tests
// compare them on the same inputs (see src/simd/README.md).
//
// Coefficient arithmetic saturates to the signed 16-bit range wherever
// values are scaled or added; every table agrees on that.

#include <cstddef>
#include <cstdint>

namespace rdp_codec::simd {

// Values of one 64 x 64 tile component.
inline constexpr std::size_t kTileValues = 4096;
// Bytes of one 64 x 64 BGRA tile (rows of 256 bytes).
inline constexpr std::size_t kTileStride = 256;
inline constexpr std::size_t kTileBytes = 64 * kTileStride;

struct Kernels {
    const char* name;

    // values[i] = saturate(values[i] << shift), for any shift (16 or more
    // leaves only the sign: -32768, 0 or 32767).
    void (*shift_left)(std::int16_t* values, std::size_t count, unsigned shift);
    // dst[i] = saturate(dst[i] + src[i]).
    void (*add)(std::int16_t* dst, const std::int16_t* src, std::size_t count);
    // signs[i] = -1, 0 or +1 after values[i].
    void (*signs)(const std::int16_t* values, std::int8_t* signs, std::size_t count);

    // The three-level inverse DWT of a RemoteFX tile component over its
    // sub-band layout (HL1, LH1, HH1 at 0, 1024, 2048; level 2 at 3072;
    // level 3 at 3840; LL3 at 4032), in place; `work` holds 4096 values.
    void (*classic_dwt)(std::int16_t* coefficients, std::int16_t* work);
    // One level of the reduce-extrapolate reconstruction over a block of
    // (nl + nh)^2 values, in place; `work` holds at least that many.
    void (*reduce_extrapolate_level)(std::int16_t* block, std::int16_t* work, unsigned nl,
                                     unsigned nh);

    // YCbCr (11.5 fixed point) to opaque BGRA for one 64 x 64 tile: the
    // RemoteFX conversion and the progressive codec's.
    void (*remotefx_colour)(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                            std::uint8_t* bgra);
    void (*progressive_colour)(const std::int16_t* y, const std::int16_t* cb,
                               const std::int16_t* cr, std::uint8_t* bgra);
};

// The table this CPU runs best.
const Kernels& kernels();
// The portable reference.
const Kernels& portable();
// The SSE2 and SSSE3 tables; null where the CPU lacks the instructions.
const Kernels* sse2();
const Kernels* ssse3();

}  // namespace rdp_codec::simd
