// What a task falls back to when no test gave it a clock or a random
// source: the steady clock, sleeping on the executor's timers, and the
// operating system's entropy.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using testing::block_on;

// Time stands still and a sleep is only written down.
class StillClock final : public TaskClock {
  public:
    Clock::time_point now() override { return Clock::time_point(1h); }
    awaitable<void> sleep_for(Clock::duration duration) override {
        sleeps.push_back(duration);
        co_return;
    }
    std::vector<Clock::duration> sleeps;
};

TEST(TaskClock, WithoutOneGivenATaskSleepsOnTheSteadyClock) {
    Runtime rt{RuntimeOptions{.worker_threads = 1}};
    TaskClock& clock = clock_or_steady(nullptr);
    EXPECT_EQ(&clock, &steady_clock());
    const auto before = Clock::now();
    const auto woke = block_on(rt.make_strand(), [](TaskClock& c) -> awaitable<Clock::time_point> {
        co_await c.sleep_for(20ms);
        co_return c.now();
    }(clock));
    EXPECT_GE(woke - before, 20ms);
}

TEST(TaskClock, AGivenClockAndRandomSourceAreTheOnesUsed) {
    Runtime rt{RuntimeOptions{.worker_threads = 1}};
    StillClock still;
    TaskClock& clock = clock_or_steady(&still);
    EXPECT_EQ(clock.now(), Clock::time_point(1h));
    block_on(rt.make_strand(), clock.sleep_for(90s));
    EXPECT_EQ(still.sleeps, std::vector<Clock::duration>{90s});

    SeededRandom seeded(7);
    EXPECT_EQ(&random_or_os(&seeded), &seeded);
    EXPECT_EQ(&random_or_os(nullptr), &os_random());
}

}  // namespace
}  // namespace runtime
