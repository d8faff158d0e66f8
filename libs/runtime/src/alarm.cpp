#include "runtime/alarm.hpp"

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <utility>

namespace runtime {

struct Alarm::State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}

    boost::asio::steady_timer timer;  // touched by the owning task only
    std::mutex mutex;                 // guards what the timer's handler reaches
    detail::WaitList waiters;
    // A wait is pending on the timer for the current deadline; `armed_as`
    // tells its completion from that of a wait withdrawn since.
    bool armed = false;
    std::uint64_t armed_as = 0;
};

Alarm::Alarm(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

Alarm::~Alarm() {
    // A pending wait ends with operation_aborted and finds no state.
    state_->timer.cancel();
}

void Alarm::set(Clock::time_point at) {
    if (at_ == at) return;
    at_ = at;
    bool withdraw = false;
    {
        std::lock_guard lock(state_->mutex);
        withdraw = std::exchange(state_->armed, false);
        ++state_->armed_as;
    }
    // The next select that waits arms the timer for the new deadline.
    if (withdraw) state_->timer.cancel();
}

void Alarm::clear() {
    if (!at_) return;
    at_.reset();
    bool withdraw = false;
    {
        std::lock_guard lock(state_->mutex);
        withdraw = std::exchange(state_->armed, false);
        ++state_->armed_as;
    }
    if (withdraw) state_->timer.cancel();
}

void Alarm::subscribe(const detail::WaiterPtr& waiter) {
    std::uint64_t arm_as = 0;
    {
        std::lock_guard lock(state_->mutex);
        state_->waiters.add(waiter);
        if (state_->armed || !at_) return;
        state_->armed = true;
        arm_as = state_->armed_as;
    }
    state_->timer.expires_at(*at_);
    state_->timer.async_wait(
        [weak = std::weak_ptr<State>(state_), arm_as](const boost::system::error_code& ec) {
            if (ec == boost::asio::error::operation_aborted) return;
            const auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->mutex);
            if (state->armed_as == arm_as) state->armed = false;
            // Whoever waits checks the deadline again.
            state->waiters.wake_all();
        });
}

void Alarm::unsubscribe(const detail::WaiterPtr& waiter) noexcept {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(waiter);
}

}  // namespace runtime
