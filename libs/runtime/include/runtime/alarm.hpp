#pragma once
// Alarm: a deadline that a loop selects on again and again, with one timer
// wait per deadline instead of one per select.
//
//   runtime::Alarm tick(co_await boost::asio::this_coro::executor);
//   tick.set(std::chrono::steady_clock::now() + 1s);
//   for (;;) {
//       switch (co_await runtime::select(runtime::when_cancelled(cancel),
//                                        runtime::when_recv(commands),
//                                        runtime::when_alarm(tick))) {
//           ...
//           case 2: publish(); tick.set(std::chrono::steady_clock::now() + 1s); break;
//       }
//   }
//
// A select branch on a deadline (when_deadline) starts a timer for every
// wait and withdraws it when another branch wins: a timer system call each
// time, and a cancelled wait for the runtime to run. An alarm's timer is
// armed the first time a select waits on it and stays armed whichever
// branch wins, until the deadline passes or set() moves it.
//
// The alarm belongs to one task (its strand): set() and the selects on it
// are not called concurrently. Dropping it withdraws its timer.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/detail/wait.hpp"

namespace runtime {

namespace detail {
class AlarmSource;
}

class Alarm {
  public:
    using Clock = std::chrono::steady_clock;

    // An alarm with no deadline, whose timer runs on `executor` (the owning
    // task's).
    explicit Alarm(const boost::asio::any_io_executor& executor);
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // The alarm goes off at `at`; a timer armed for another deadline is
    // withdrawn.
    void set(Clock::time_point at);
    // No deadline: the branch is never ready.
    void clear();

    std::optional<Clock::time_point> deadline() const noexcept { return at_; }
    // The deadline has passed.
    bool expired() const noexcept { return at_ && Clock::now() >= *at_; }

    struct State;

  private:
    friend class detail::AlarmSource;
    void subscribe(const detail::WaiterPtr& waiter);
    void unsubscribe(const detail::WaiterPtr& waiter) noexcept;

    std::optional<Clock::time_point> at_;
    std::shared_ptr<State> state_;
};

namespace detail {

// select() branch: ready once the alarm's deadline has passed.
class AlarmSource final : public SelectSource {
  public:
    explicit AlarmSource(Alarm& alarm) : alarm_(&alarm) {}
    bool poll() override { return alarm_->expired(); }
    void subscribe(const WaiterPtr& waiter) override { alarm_->subscribe(waiter); }
    void unsubscribe(const WaiterPtr& waiter) noexcept override { alarm_->unsubscribe(waiter); }

  private:
    Alarm* alarm_;
};

}  // namespace detail

// A select() branch for an alarm: ready once its deadline has passed (and
// ready from then on, until the alarm is set again).
inline detail::AlarmSource when_alarm(Alarm& alarm) {
    return detail::AlarmSource(alarm);
}

}  // namespace runtime
