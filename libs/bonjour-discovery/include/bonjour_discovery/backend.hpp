#pragma once
// The interface every discovery source implements, its error, and the
// unbounded event queue a backend's own threads fill for it.
//
// A backend is driven by one DiscoveryService (service.hpp), which calls
// next_event from its thread and finally shutdown. Contract of next_event:
//   - a queued event is returned at once; otherwise it waits up to the
//     timeout for one;
//   - when the timeout passes without an event, the failure the backend
//     recorded since the last call is returned once as Failed (and
//     cleared); with nothing recorded the result is none;
//   - once the backend's source of events is gone (its threads ended, or
//     shutdown was called) the result is Stopped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bonjour_discovery/records.hpp"
#include "runtime/result.hpp"

namespace bonjour_discovery {

struct DiscoveryError {
    enum class Kind : std::uint8_t {
        StartFailed = 0,  // detail: the underlying system error
        Stopped = 1,      // no detail
        Failed = 2,       // detail: the failure
    };
    Kind kind = Kind::Failed;
    std::string detail;

    static DiscoveryError start_failed(std::string why) {
        return {Kind::StartFailed, std::move(why)};
    }
    static DiscoveryError stopped() { return {Kind::Stopped, {}}; }
    static DiscoveryError failed(std::string why) { return {Kind::Failed, std::move(why)}; }

    // "the discovery backend could not be started: {}", "the discovery
    // backend stopped", "discovery failure: {}".
    std::string to_string() const;

    bool operator==(const DiscoveryError&) const = default;
};

class DiscoveryBackend {
  public:
    virtual ~DiscoveryBackend() = default;

    // See the contract above. nullopt: the timeout passed quietly.
    virtual runtime::Result<std::optional<BackendEvent>, DiscoveryError> next_event(
        std::chrono::milliseconds timeout) = 0;

    // Stops the backend's own threads and waits for them. Safe to repeat;
    // destroying a backend does the same.
    virtual void shutdown() = 0;
};

// An unbounded multi-producer queue between plain threads: senders never
// wait; the receiver waits with a timeout. The queue closes for the
// receiver once the last sender is gone and everything queued was taken;
// sending fails once the receiver is gone.
template <class T>
class EventQueue {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver_gone = false;
    };

  public:
    class Sender {
      public:
        Sender() = default;
        Sender(const Sender& other) : state_(other.state_) { attach(); }
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { detach(); }

        // False (the value dropped) when the receiver is gone.
        bool send(T value) const {
            if (!state_) return false;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->receiver_gone) return false;
                state_->items.push_back(std::move(value));
            }
            state_->ready.notify_one();
            return true;
        }
        bool receiver_gone() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->receiver_gone;
        }

      private:
        friend class EventQueue;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
        void attach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        void detach() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                --state_->senders;
            }
            state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    enum class Status : std::uint8_t { Item = 0, Timeout = 1, Closed = 2 };
    struct Received {
        Status status = Status::Timeout;
        std::optional<T> item;
    };

    class Receiver {
      public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            close();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Receiver() { close(); }

        // An item at once if one is queued, else waits up to `timeout`.
        Received recv_for(std::chrono::milliseconds timeout) {
            if (!state_) return {Status::Closed, std::nullopt};
            std::unique_lock lock(state_->mutex);
            state_->ready.wait_for(lock, timeout,
                                   [&] { return !state_->items.empty() || state_->senders == 0; });
            return take(lock);
        }
        // Never waits.
        Received try_recv() {
            if (!state_) return {Status::Closed, std::nullopt};
            std::unique_lock lock(state_->mutex);
            return take(lock);
        }
        // Further sends fail; what is queued is dropped.
        void close() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->items.clear();
        }

      private:
        friend class EventQueue;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Received take(std::unique_lock<std::mutex>&) {
            if (!state_->items.empty()) {
                Received r{Status::Item, std::move(state_->items.front())};
                state_->items.pop_front();
                return r;
            }
            return {state_->senders == 0 ? Status::Closed : Status::Timeout, std::nullopt};
        }
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

// The failure a backend recorded and has not reported yet: the latest one
// replaces an earlier one; next_event takes it out at a quiet timeout.
class PendingFailure {
  public:
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

// The part of next_event both backends share: an event from the queue, or
// at a quiet timeout the recorded failure, or Stopped once the queue closed.
runtime::Result<std::optional<BackendEvent>, DiscoveryError> next_backend_event(
    EventQueue<BackendEvent>::Receiver& events, PendingFailure& failure,
    std::chrono::milliseconds timeout);

}  // namespace bonjour_discovery
