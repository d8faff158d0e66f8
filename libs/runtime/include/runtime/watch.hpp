#pragma once
// A single value with a version, watched by any number of receivers.
//
//   auto [tx, rx] = runtime::watch<Settings>(initial);
//   tx.send(next);                         // every send bumps the version
//   auto now = rx.borrow();                // shared_ptr<const Settings>
//   co_await rx.changed();                 // a version this receiver has not seen
//   auto seen = rx.borrow_and_update();    // read and mark seen
//
// Receivers see the latest value only: several sends between two looks
// coalesce into one change. Values are immutable snapshots (copy on write),
// so a borrowed value stays valid and unchanged however long it is held,
// also across co_await, and holds no lock. When the sender is gone,
// has_changed() and changed() report WatchClosed once the receiver has seen
// the last value; when_closed() waits for that end alone, so that a task
// that only cares whether the sender lives is not woken by every send.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/wait.hpp"
#include "runtime/result.hpp"

namespace runtime {

// The sender is gone and the receiver has seen its last value.
struct WatchClosed {
    bool operator==(const WatchClosed&) const = default;
};

template <class T>
using WatchRef = std::shared_ptr<const T>;

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::make_shared<const T>(std::move(initial))) {}

    mutable std::mutex mutex;
    std::mutex write_mutex;  // serialises read-modify-write publishers
    std::shared_ptr<const T> value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    WaitList waiters;
    // Told only when the sender goes.
    WaitList close_waiters;
};

template <class T>
class ChangedSource;
template <class T>
class ClosedSource;

}  // namespace detail

template <class T>
class WatchSender {
  public:
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { release(); }

    // Replaces the value and bumps the version, also when the value is equal.
    // The value is kept even when no receiver exists (subscribe() sees it).
    void send(T value) {
        auto next = std::make_shared<const T>(std::move(value));
        std::lock_guard writer(state_->write_mutex);
        publish(std::move(next));
    }

    // Applies fn(T&) to a copy of the current value, then publishes it.
    template <class F>
    void send_modify(F&& fn) {
        std::lock_guard writer(state_->write_mutex);
        auto next = std::make_shared<T>(*borrow());
        std::forward<F>(fn)(*next);
        publish(std::move(next));
    }

    // Like send_modify, but publishes (and bumps the version) only when fn
    // returns true.
    template <class F>
    bool send_if_modified(F&& fn) {
        std::lock_guard writer(state_->write_mutex);
        auto next = std::make_shared<T>(*borrow());
        if (!std::forward<F>(fn)(*next)) return false;
        publish(std::move(next));
        return true;
    }

    WatchRef<T> borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value.
    WatchReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    bool is_closed() const { return receiver_count() == 0; }

  private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    void publish(std::shared_ptr<const T> next) {
        std::shared_ptr<const T> old;  // released outside the lock
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->value, std::move(next));
        ++state_->version;
        state_->waiters.wake_all();
    }
    void release() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            state_->waiters.wake_all();
            state_->close_waiters.wake_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
  public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        attach();
    }
    WatchReceiver(WatchReceiver&& other) noexcept = default;
    WatchReceiver& operator=(const WatchReceiver& other) {
        if (this != &other) {
            WatchReceiver copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            seen_ = other.seen_;
        }
        return *this;
    }
    ~WatchReceiver() { release(); }

    // The latest value; does not mark it seen.
    WatchRef<T> borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The latest value, marked seen.
    WatchRef<T> borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // True when a version this receiver has not seen exists. Reports
    // WatchClosed only when there is nothing unseen and the sender is gone.
    Result<bool, WatchClosed> has_changed() const {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) return true;
        if (!state_->sender_alive) return Err{WatchClosed{}};
        return false;
    }

    // Waits for a version this receiver has not seen and marks it seen
    // (read it with borrow()). Completes at once if one exists already.
    [[nodiscard]] boost::asio::awaitable<Result<void, WatchClosed>> changed() {
        auto state = state_;
        for (;;) {
            auto waiter = detail::make_waiter();
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen_) {
                    seen_ = state->version;
                    co_return Result<void, WatchClosed>{};
                }
                if (!state->sender_alive) co_return Err{WatchClosed{}};
                state->waiters.add(waiter);
            }
            detail::WaitRegistration reg(state->mutex, state->waiters, waiter);
            co_await detail::wait(waiter);
        }
    }

    // Marks the current version seen without reading it.
    void mark_unchanged() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    // Makes the current value count as unseen.
    void mark_changed() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version - 1;
    }

    bool same_channel(const WatchReceiver& other) const noexcept { return state_ == other.state_; }

  private:
    friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
    friend class WatchSender<T>;
    friend class detail::ChangedSource<T>;
    friend class detail::ClosedSource<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    void release() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t version;
    {
        std::lock_guard lock(state_->mutex);
        version = state_->version;
    }
    return WatchReceiver<T>(state_, version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

namespace detail {

// select() branch: ready when the receiver has an unseen version or the
// sender is gone; the chosen branch then reads with borrow_and_update() or
// has_changed().
template <class T>
class ChangedSource final : public SelectSource {
  public:
    explicit ChangedSource(const WatchReceiver<T>& rx) : rx_(rx) {}
    bool poll() override {
        std::lock_guard lock(rx_.state_->mutex);
        return rx_.state_->version != rx_.seen_ || !rx_.state_->sender_alive;
    }
    void subscribe(const WaiterPtr& waiter) override {
        std::lock_guard lock(rx_.state_->mutex);
        rx_.state_->waiters.add(waiter);
    }
    void unsubscribe(const WaiterPtr& waiter) noexcept override {
        std::lock_guard lock(rx_.state_->mutex);
        rx_.state_->waiters.remove(waiter);
    }

  private:
    const WatchReceiver<T>& rx_;
};

// select() branch: ready once the sender is gone, whatever was sent.
template <class T>
class ClosedSource final : public SelectSource {
  public:
    explicit ClosedSource(const WatchReceiver<T>& rx) : rx_(rx) {}
    bool poll() override {
        std::lock_guard lock(rx_.state_->mutex);
        return !rx_.state_->sender_alive;
    }
    void subscribe(const WaiterPtr& waiter) override {
        std::lock_guard lock(rx_.state_->mutex);
        rx_.state_->close_waiters.add(waiter);
    }
    void unsubscribe(const WaiterPtr& waiter) noexcept override {
        std::lock_guard lock(rx_.state_->mutex);
        rx_.state_->close_waiters.remove(waiter);
    }

  private:
    const WatchReceiver<T>& rx_;
};

}  // namespace detail

// A select() branch for a watch receiver: ready when it has an unseen value
// or its sender is gone (then has_changed() reports WatchClosed).
template <class T>
detail::ChangedSource<T> when_changed(const WatchReceiver<T>& rx) {
    return detail::ChangedSource<T>(rx);
}

// A select() branch ready once the receiver's sender is gone; sends do not
// wake it.
template <class T>
detail::ClosedSource<T> when_closed(const WatchReceiver<T>& rx) {
    return detail::ClosedSource<T>(rx);
}

}  // namespace runtime
