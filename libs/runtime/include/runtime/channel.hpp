#pragma once
// A bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = runtime::channel<Command>(64);
//   tx.try_send(cmd);                      // UI side: never blocks
//   co_await tx.send(cmd);                 // engine side: waits for room
//   while (auto cmd = co_await rx.recv())  // nullopt: closed and drained
//
// Senders are copyable; the channel closes for the receiver when the last
// sender is gone (items already queued are still delivered). Closing or
// dropping the receiver makes every further send fail with the value given
// back. All operations are safe from any thread; the awaitable ones resume
// on the awaiting coroutine's own executor.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait.hpp"
#include "runtime/result.hpp"

namespace runtime {

enum class TrySendErrorKind : std::uint8_t {
    Full = 0,    // no room now; the value may be sent later
    Closed = 1,  // the receiver is gone or closed the channel
};

template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;  // the value that was not sent

    bool is_full() const noexcept { return kind == TrySendErrorKind::Full; }
    bool is_closed() const noexcept { return kind == TrySendErrorKind::Closed; }
};

// The receiver is gone or closed the channel; the value comes back.
template <class T>
struct SendError {
    T value;
};

enum class TryRecvError : std::uint8_t {
    Empty = 0,   // nothing queued; senders remain
    Closed = 1,  // nothing queued and nothing will come
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_closed = false;  // close() called or the receiver is gone
    WaitList recv_waiters;
    WaitList send_waiters;

    // Callers hold the mutex.
    bool closed_for_receiver() const noexcept { return senders == 0 || receiver_closed; }
};

template <class T>
class RecvSource;

}  // namespace detail

template <class T>
class Sender {
  public:
    // An unconnected sender: every send fails as Closed.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value if there is room; never waits.
    Result<void, TrySendError<T>> try_send(T value) const {
        if (!state_) return Err{TrySendError<T>{TrySendErrorKind::Closed, std::move(value)}};
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_closed)
            return Err{TrySendError<T>{TrySendErrorKind::Closed, std::move(value)}};
        if (state_->queue.size() >= state_->capacity)
            return Err{TrySendError<T>{TrySendErrorKind::Full, std::move(value)}};
        state_->queue.push_back(std::move(value));
        state_->recv_waiters.wake_all();
        return {};
    }

    // Waits for room, then queues the value.
    [[nodiscard]] boost::asio::awaitable<Result<void, SendError<T>>> send(T value) const {
        auto state = state_;  // the sender may be moved from while we wait
        if (!state) co_return Err{SendError<T>{std::move(value)}};
        for (;;) {
            auto waiter = detail::make_waiter();
            {
                std::lock_guard lock(state->mutex);
                if (state->receiver_closed) co_return Err{SendError<T>{std::move(value)}};
                if (state->queue.size() < state->capacity) {
                    state->queue.push_back(std::move(value));
                    state->recv_waiters.wake_all();
                    co_return Result<void, SendError<T>>{};
                }
                state->send_waiters.add(waiter);
            }
            detail::WaitRegistration reg(state->mutex, state->send_waiters, waiter);
            co_await detail::wait(waiter);
        }
    }

    // True when the receiver is gone or closed the channel.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_closed;
    }

    // Both ends belong to the same channel.
    bool same_channel(const Sender& other) const noexcept { return state_ == other.state_; }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        attach();
    }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() noexcept {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->recv_waiters.wake_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    // An unconnected receiver: always closed.
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next queued value, or nullopt when nothing is queued (empty or
    // closed; see try_recv_result to tell them apart).
    std::optional<T> try_recv() {
        auto r = try_recv_result();
        if (r.is_err()) return std::nullopt;
        return std::optional<T>(std::move(r).value());
    }

    Result<T, TryRecvError> try_recv_result() {
        if (!state_) return Err{TryRecvError::Closed};
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Waits for the next value; nullopt once the channel is closed and
    // everything queued before has been received. Inside an `||` of Asio's
    // awaitable operators a value that arrives just as the other side wins
    // can be taken and then dropped by the operator: wait with select() and
    // when_recv() where every value counts.
    [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            auto waiter = detail::make_waiter();
            {
                std::lock_guard lock(state->mutex);
                if (!state->queue.empty()) {
                    std::optional<T> value(std::move(state->queue.front()));
                    state->queue.pop_front();
                    state->send_waiters.wake_all();
                    co_return value;
                }
                if (state->closed_for_receiver()) co_return std::nullopt;
                state->recv_waiters.add(waiter);
            }
            detail::WaitRegistration reg(state->mutex, state->recv_waiters, waiter);
            co_await detail::wait(waiter);
        }
    }

    // Refuses further sends; values already queued can still be received.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->send_waiters.wake_all();
        state_->recv_waiters.wake_all();
    }

    // No sender remains or close() was called. Values may still be queued.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed_for_receiver();
    }

    std::size_t len() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }
    bool is_empty() const { return len() == 0; }
    std::size_t capacity() const { return state_ ? state_->capacity : 0; }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    friend class detail::RecvSource<T>;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Result<T, TryRecvError> pop_locked() {
        if (!state_->queue.empty()) {
            T value(std::move(state_->queue.front()));
            state_->queue.pop_front();
            state_->send_waiters.wake_all();
            return value;
        }
        if (state_->closed_for_receiver()) return Err{TryRecvError::Closed};
        return Err{TryRecvError::Empty};
    }

    void release() noexcept {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            dropped.swap(state_->queue);
            state_->send_waiters.wake_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

// select() branch: ready when a value is queued or the channel is closed;
// the chosen branch then takes the value with try_recv_result().
template <class T>
class RecvSource final : public SelectSource {
  public:
    explicit RecvSource(const Receiver<T>& rx) : state_(rx.state_) {}
    bool poll() override {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->queue.empty() || state_->closed_for_receiver();
    }
    void subscribe(const WaiterPtr& waiter) override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->recv_waiters.add(waiter);
    }
    void unsubscribe(const WaiterPtr& waiter) noexcept override {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->recv_waiters.remove(waiter);
    }

  private:
    std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

// A select() branch for a receiver: ready when try_recv_result() would give
// a value or report Closed.
template <class T>
detail::RecvSource<T> when_recv(const Receiver<T>& rx) {
    return detail::RecvSource<T>(rx);
}

}  // namespace runtime
