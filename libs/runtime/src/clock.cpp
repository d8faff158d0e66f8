/*
 * Reads and waits on the monotonic clock behind the TaskClock interface, with one shared instance
 * standing in wherever a caller passes no clock.
 */
#include "runtime/clock.hpp"

#include "runtime/runtime.hpp"

namespace runtime {

std::chrono::steady_clock::time_point SteadyClock::now() {
    return std::chrono::steady_clock::now();
}

boost::asio::awaitable<void> SteadyClock::sleep_for(std::chrono::steady_clock::duration duration) {
    co_await runtime::sleep_for(duration);
}

TaskClock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

TaskClock& clock_or_steady(TaskClock* clock) {
    return clock ? *clock : steady_clock();
}

}  // namespace runtime
