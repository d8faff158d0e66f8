// RLGR decoding. Two adaptive parameters steer it: k (from kp) chooses
// between run-length mode (k > 0: a 0 bit stands for 2^k zeros, a 1 bit
// ends the run, k more bits give its remainder, then one non-zero value)
// and Golomb-Rice mode (k = 0: one value, or two for RLGR3); kr (from krp)
// is the Golomb-Rice parameter of every value code.

#include "remotefx/rlgr.hpp"

#include <algorithm>

#include "remotefx/bits.hpp"

namespace rdp_codec::remotefx {

namespace {

constexpr int kKpMax = 80;
constexpr int kLsgr = 3;
constexpr int kUpGr = 4;
constexpr int kDnGr = 6;
constexpr int kUqGr = 3;
constexpr int kDqGr = 3;

inline void adapt(int& kp, int& k, int delta) {
    kp = std::clamp(kp + delta, 0, kKpMax);
    k = kp >> kLsgr;
}

inline std::int16_t clamp_magnitude(std::uint64_t mag, bool negative) {
    const auto m = static_cast<std::int16_t>(std::min<std::uint64_t>(mag, 32767));
    return negative ? static_cast<std::int16_t>(-m) : m;
}

// A value in "2 x magnitude + sign" form: even numbers are positive.
inline std::int16_t from_two_mag_sign(std::uint64_t v) {
    return (v & 1) ? clamp_magnitude((v + 1) >> 1, true) : clamp_magnitude(v >> 1, false);
}

// One Golomb-Rice code with parameter kr: a unary prefix of 1 bits ended by
// a 0 bit, then kr bits; krp adapts to the prefix length.
inline std::uint64_t gr_code(BitReader& bits, int& kr, int& krp) {
    std::uint64_t vk = 0;
    for (;;) {
        const unsigned ones = bits.ones();
        vk += ones;
        bits.skip(ones);
        if (bits.exhausted()) break;
        if (bits.peek(1) == 0) break;
    }
    bits.skip(1);
    const std::uint64_t mag = (vk << kr) | bits.read(static_cast<unsigned>(kr));
    if (vk == 0) {
        adapt(krp, kr, -2);
    } else if (vk > 1) {
        adapt(krp, kr, static_cast<int>(std::min<std::uint64_t>(vk, kKpMax)));
    }
    return mag;
}

}  // namespace

std::size_t rlgr_decode(Rlgr mode, std::span<const std::uint8_t> data,
                        std::span<std::int16_t> out) {
    BitReader bits(data);
    const std::size_t count = out.size();
    int k = 1;
    int kp = 1 << kLsgr;
    int kr = 1;
    int krp = 1 << kLsgr;
    std::size_t i = 0;
    while (i < count && !bits.exhausted()) {
        if (k != 0) {
            // Run-length mode: zeros, then one non-zero value.
            std::size_t run = 0;
            const std::size_t room = count - i;
            for (;;) {
                const unsigned zeros = bits.zeros();
                for (unsigned z = 0; z < zeros; ++z) {
                    run += std::size_t{1} << k;
                    adapt(kp, k, kUpGr);
                }
                bits.skip(zeros);
                if (run >= room) return count;
                if (bits.exhausted()) return i + run;
                if (zeros < 57) break;  // the next bit is the 1 that ends the run
            }
            bits.skip(1);
            run += bits.read(static_cast<unsigned>(k));
            if (run >= room) return count;
            i += run;
            const bool negative = bits.bit();
            const std::uint64_t mag = gr_code(bits, kr, krp) + 1;
            out[i++] = clamp_magnitude(mag, negative);
            adapt(kp, k, -kDnGr);
        } else if (mode == Rlgr::Rlgr1) {
            const std::uint64_t v = gr_code(bits, kr, krp);
            out[i++] = from_two_mag_sign(v);
            adapt(kp, k, v == 0 ? kUqGr : -kDqGr);
        } else {
            // RLGR3: one code carries the sum of two values; the first
            // follows in as many bits as the sum needs.
            const std::uint64_t sum = gr_code(bits, kr, krp);
            const unsigned width = static_cast<unsigned>(std::bit_width(sum));
            const std::uint64_t first = width > 32 ? sum : bits.read(width);
            const std::uint64_t second = first <= sum ? sum - first : 0;
            out[i++] = from_two_mag_sign(first);
            if (i < count) out[i++] = from_two_mag_sign(second);
            if (first != 0 && second != 0) {
                adapt(kp, k, -2 * kDqGr);
            } else if (first == 0 && second == 0) {
                adapt(kp, k, 2 * kUqGr);
            }
        }
    }
    return i;
}

}  // namespace rdp_codec::remotefx
