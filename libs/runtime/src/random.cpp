/*
 * Fills byte spans from the operating system or from a seeded generator, and derives 64-bit values
 * from whichever fill() the source provides. Failures come back as error values.
 */
#include "runtime/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace runtime {

const char* to_string(RandomError error) noexcept {
    switch (error) {
        case RandomError::Unavailable:
            return "the operating system's entropy source failed";
    }
    return "unknown random error";
}

Result<std::uint64_t, RandomError> RandomSource::next_u64() {
    std::uint8_t bytes[8];
    VC_TRY(fill(bytes));
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

Result<void, RandomError> OsRandom::fill(std::span<std::uint8_t> out) {
    // getentropy serves at most 256 bytes a call.
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
        // A 600-byte request goes out as 256, 256 and 88. A failure midway leaves the earlier
        // chunks written, so the contents count only on success.
        if (getentropy(out.data() + done, chunk) != 0) return Err{RandomError::Unavailable};
        done += chunk;
    }
    return {};
}

Result<void, RandomError> SeededRandom::fill(std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); i += 8) {
        // A short tail still uses a whole step of the state: 12 bytes take two steps and drop half
        // of the second, so two 4-byte fills differ from one 8-byte fill.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, out.size() - i));
    }
    return {};
}

RandomSource& os_random() {
    static OsRandom source;
    return source;
}

RandomSource& random_or_os(RandomSource* source) {
    return source ? *source : os_random();
}

}  // namespace runtime
