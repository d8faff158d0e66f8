#pragma once
// TaskClock: the time a task reads and the sleeps it waits for. Production
// tasks run on the steady clock, sleeping on their executor's timers; tests
// give a task a clock of their own (one whose time moves only when the task
// sleeps, so that long waits pass at once).

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace runtime {

class TaskClock {
  public:
    virtual ~TaskClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    [[nodiscard]] virtual boost::asio::awaitable<void> sleep_for(
        std::chrono::steady_clock::duration duration) = 0;
};

// The steady clock; a sleep waits on a timer of the calling coroutine's
// executor.
class SteadyClock final : public TaskClock {
  public:
    std::chrono::steady_clock::time_point now() override;
    [[nodiscard]] boost::asio::awaitable<void> sleep_for(
        std::chrono::steady_clock::duration duration) override;
};

// The process-wide steady clock.
TaskClock& steady_clock();

// `clock` when one was given (a test's), else the steady clock.
TaskClock& clock_or_steady(TaskClock* clock);

}  // namespace runtime
