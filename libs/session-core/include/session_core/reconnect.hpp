#pragma once
// The wait before a reconnect attempt: exponential back-off from 500 ms,
// doubled per attempt up to 30 s, with uniform jitter over [base/2, base]
// so that many clients that lost the same host do not return in step.

#include <chrono>
#include <cstdint>

#include "runtime/random.hpp"

namespace session_core::reconnect {

inline constexpr std::chrono::milliseconds kInitialDelay{500};
inline constexpr std::chrono::milliseconds kMaxDelay{30'000};
// Engines give up after this many attempts in a row without a delivered
// picture in between.
inline constexpr std::uint32_t kMaxAttempts = 8;

// The upper end of the wait before attempt `attempt` (counted from 1; 0 is
// taken as 1): 0.5, 1, 2, 4, 8, 16 s, then 30 s.
std::chrono::nanoseconds reconnect_base(std::uint32_t attempt) noexcept;

// A wait drawn uniformly from [base/2, base], both ends included; the base
// itself when the random source fails.
std::chrono::nanoseconds reconnect_delay(std::uint32_t attempt,
                                         runtime::RandomSource& random = runtime::os_random());

}  // namespace session_core::reconnect
