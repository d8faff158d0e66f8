#pragma once
// Reconstruction of a 64 x 64 tile component from the sub-bands of the
// reduce-extrapolate wavelet that progressive RemoteFX regions may ask for:
// the inverse transform of one level, by integer lifting. Intermediate
// values are 32-bit, every stored value saturates to the 16-bit range and
// halving truncates toward zero.
//
// A level works on a block of (nl + nh)^2 values holding, one after
// another and each row-major, HL (nl x nh), LH (nh x nl), HH (nh x nh) and
// LL (nl x nl); it leaves an (nl + nh) x (nl + nh) picture over the start
// of the block, which is the LL band of the next larger level. A component
// is rebuilt by level 3 (nl 9, nh 8 at 3807), level 2 (17, 16 at 3007) and
// level 1 (33, 31 at 0).
//
// These are the portable forms; the decoder runs the fastest table of
// simd::kernels(), which matches them exactly.

#include <cstddef>
#include <cstdint>
#include <span>

namespace rdp_codec::wavelet {

struct Level {
    std::size_t offset;
    unsigned nl;
    unsigned nh;
};
// From the smallest level outwards, the order they run in.
inline constexpr Level kLevels[3] = {{3807, 9, 8}, {3007, 17, 16}, {0, 33, 31}};

// The shapes a level accepts: at least one high value and as many low
// values as high ones, or one or two more.
constexpr bool valid_shape(unsigned nl, unsigned nh) {
    return nh >= 1 && nl >= nh && nl <= nh + 2;
}

// Inverse lifting of one line: `low` (nl values) and `high` (nh values)
// into `out` (nl + nh values). Does nothing for a shape `valid_shape`
// refuses or spans of other lengths.
void row(std::span<const std::int16_t> low, std::span<const std::int16_t> high,
         std::span<std::int16_t> out);

// Rebuilds `block` ((nl + nh)^2 values) in place, with `work` (as many
// values at least) for the horizontal pass. Does nothing when the shape or
// the spans do not fit.
void level(std::span<std::int16_t> block, std::span<std::int16_t> work, unsigned nl, unsigned nh);

}  // namespace rdp_codec::wavelet
