#pragma once
// CancelToken: a shared cancellation flag that forms a tree.
//
//   runtime::CancelToken session;
//   auto io = session.child();          // cancelled when `session` is
//   auto reg = io.on_cancel([&] { socket.close(); });
//   co_await io.cancelled();
//
// Copies share one flag. Cancelling is permanent and idempotent; it
// cancels every child (and their children), runs the registered callbacks
// in the cancelling thread, and wakes every awaiting coroutine on its own
// executor. Cancelling a child never touches its parent.

#include <functional>
#include <memory>
#include <stop_token>

#include "runtime/detail/wait.hpp"

namespace runtime {

class CancelToken;

// Keeps a callback registered; unregisters on destruction. When the
// callback is running in another thread at that moment, destruction waits
// for it to return (so whatever it touches may be freed right after).
class CancelRegistration {
  public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
    ~CancelRegistration() = default;

    // Unregisters now.
    void reset() noexcept { callback_.reset(); }

  private:
    friend class CancelToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancelRegistration(std::unique_ptr<Callback> callback)
        : callback_(std::move(callback)) {}

    std::unique_ptr<Callback> callback_;
};

class CancelToken {
  public:
    // A new root token, not cancelled.
    CancelToken();

    void cancel() const noexcept;
    bool is_cancelled() const noexcept;

    // A new token cancelled whenever this one is (at once if it already is).
    CancelToken child() const;

    // Runs fn once when the token is cancelled: at once, in this thread, if it
    // already is. fn must not throw.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

    // Completes once the token is cancelled (at once if it already is).
    [[nodiscard]] boost::asio::awaitable<void> cancelled() const;

    // The standard token, for code that takes one.
    std::stop_token stop_token() const noexcept;

    // Copies of one token compare equal.
    bool operator==(const CancelToken& other) const noexcept { return state_ == other.state_; }

  private:
    struct State;
    explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

namespace detail {

// select() branch: ready once the token is cancelled.
class CancelSource final : public SelectSource {
  public:
    explicit CancelSource(const CancelToken& token) : token_(token) {}
    CancelSource(CancelSource&&) noexcept = default;
    bool poll() override { return token_.is_cancelled(); }
    void subscribe(const WaiterPtr& waiter) override;
    void unsubscribe(const WaiterPtr& waiter) noexcept override;

  private:
    CancelToken token_;
    CancelRegistration registration_;
};

}  // namespace detail

// A select() branch for a token: ready once it is cancelled.
inline detail::CancelSource when_cancelled(const CancelToken& token) {
    return detail::CancelSource(token);
}

}  // namespace runtime
