#pragma once
// A biased select over the kit's primitives.
//
//   switch (co_await runtime::select(runtime::when_cancelled(cancel),
//                                    runtime::when_recv(commands),
//                                    runtime::when_changed(settings),
//                                    runtime::when_elapsed(keepalive))) {
//       case 0: co_return;                                  // cancelled
//       case 1: handle(commands.try_recv_result()); break;  // a value or Closed
//       case 2: apply(*settings.borrow_and_update()); break;
//       case 3: send_keepalive(); break;
//   }
//
// The branches are checked in the order given and the index of the first
// ready one is returned; only when none is ready does the task wait, and on
// every wake-up the branches are checked again in order. So an earlier
// branch always wins over a later one that became ready at the same time
// (cancellation before input, input before timers).
//
// A branch is "ready" when its synchronous counterpart would not come back
// empty: the caller then takes the value with that counterpart. Only Notify's
// permit is taken by select itself. A branch that stays ready (a closed
// channel, a watch whose sender is gone) keeps being chosen: stop selecting
// on it.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace runtime {

namespace detail {

// Polls the branches in order; waits until one may be ready; repeats.
boost::asio::awaitable<std::size_t> select_impl(SelectSource* const* sources, std::size_t count);

class DeadlineSource final : public SelectSource {
  public:
    explicit DeadlineSource(std::chrono::steady_clock::time_point at) : at_(at) {}
    bool poll() override { return std::chrono::steady_clock::now() >= at_; }
    void subscribe(const WaiterPtr&) override {}
    void unsubscribe(const WaiterPtr&) noexcept override {}
    std::optional<std::chrono::steady_clock::time_point> deadline() const override { return at_; }

  private:
    std::chrono::steady_clock::time_point at_;
};

// A branch that takes part only when it is enabled; a disabled one is never
// ready and never subscribed.
template <class Source>
class GatedSource final : public SelectSource {
  public:
    GatedSource(bool enabled, Source source) : source_(std::move(source)), enabled_(enabled) {}
    bool poll() override { return enabled_ && source_.poll(); }
    void subscribe(const WaiterPtr& waiter) override {
        if (enabled_) source_.subscribe(waiter);
    }
    void unsubscribe(const WaiterPtr& waiter) noexcept override {
        if (enabled_) source_.unsubscribe(waiter);
    }
    std::optional<std::chrono::steady_clock::time_point> deadline() const override {
        return enabled_ ? source_.deadline() : std::nullopt;
    }

  private:
    Source source_;
    bool enabled_;
};

}  // namespace detail

// `source` when `enabled`, otherwise a branch that never becomes ready: the
// branch keeps its index either way.
template <class Source>
detail::GatedSource<Source> when_enabled(bool enabled, Source source) {
    return detail::GatedSource<Source>(enabled, std::move(source));
}

// A branch that becomes ready at a point in time.
inline detail::DeadlineSource when_deadline(std::chrono::steady_clock::time_point at) {
    return detail::DeadlineSource(at);
}
// A branch that becomes ready after a duration, counted from this call.
inline detail::DeadlineSource when_elapsed(std::chrono::steady_clock::duration after) {
    return detail::DeadlineSource(std::chrono::steady_clock::now() + after);
}

// The index of the first ready branch, in the order given.
template <class... Sources>
[[nodiscard]] boost::asio::awaitable<std::size_t> select(Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "select needs at least one branch");
    std::array<detail::SelectSource*, sizeof...(Sources)> list{&sources...};
    co_return co_await detail::select_impl(list.data(), list.size());
}

}  // namespace runtime
