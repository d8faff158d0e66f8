/*
 * Works out how long to wait before a reconnect attempt: a doubling base capped at kMaxDelay, then
 * a random point between half of that base and all of it.
 */
#include "session_core/reconnect.hpp"

#include <algorithm>

namespace session_core::reconnect {

std::chrono::nanoseconds reconnect_base(std::uint32_t attempt) noexcept {
    const std::uint32_t k = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 16);
    // 500 ms * 2^16 is about nine hours in nanoseconds: far inside 64 bits.
    const auto base = std::chrono::nanoseconds(kInitialDelay) * (std::int64_t{1} << k);
    return std::min<std::chrono::nanoseconds>(base, kMaxDelay);
}

std::chrono::nanoseconds reconnect_delay(std::uint32_t attempt, runtime::RandomSource& random) {
    const std::chrono::nanoseconds base = reconnect_base(attempt);
    auto r = random.next_u64();
    if (!r) return base;
    const auto half = static_cast<std::uint64_t>(base.count() / 2);
    // The extra one keeps the modulus nonzero and makes both ends reachable: a 500 ms base gives
    // 250 to 500 ms.
    const std::uint64_t spread = *r % (half + 1);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(half + spread));
}

}  // namespace session_core::reconnect
