#pragma once
// The one waiting mechanism behind every awaitable primitive of the kit.
//
// A Waiter is a one-shot wake-up flag shared between a suspended coroutine
// and whoever may wake it. The primitives keep their state under their own
// mutex: a coroutine checks that state, and if it must wait, registers a
// Waiter in the primitive's WaitList under that same mutex, leaves the lock
// and awaits `wait(waiter)`. A wake that lands between the unlock and the
// suspension is not lost: the Waiter remembers it. Every woken coroutine
// checks the state again, so waking too many is harmless and waking too few
// is impossible.
//
// The resumption is posted to the waiting coroutine's own executor (its
// strand, when it runs on one), never run inline in the waker's thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace runtime::detail {

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

WaiterPtr make_waiter();

// Wakes the waiter (idempotent; safe from any thread).
void wake(const WaiterPtr& waiter) noexcept;

// Completes once the waiter was woken (at once if it already was). Asio
// cancellation of the awaiting operation (for example the losing side of an
// `||` of awaitable operators) ends it with system_error(operation_aborted).
boost::asio::awaitable<void> wait(WaiterPtr waiter);

// Waiters registered with one primitive; guarded by the primitive's mutex.
class WaitList {
  public:
    void add(WaiterPtr waiter) { waiters_.push_back(std::move(waiter)); }
    void remove(const WaiterPtr& waiter) noexcept;
    // Wakes and forgets every registered waiter.
    void wake_all() noexcept;
    bool empty() const noexcept { return waiters_.empty(); }

  private:
    std::vector<WaiterPtr> waiters_;
};

// One branch of a biased select (see runtime/select.hpp).
class SelectSource {
  public:
    // Is the branch ready now? Sources whose readiness is a permit (Notify)
    // consume it here, so a branch is only polled when it would be taken.
    virtual bool poll() = 0;
    // Arranges for `waiter` to be woken when the branch may have become ready.
    virtual void subscribe(const WaiterPtr& waiter) = 0;
    virtual void unsubscribe(const WaiterPtr& waiter) noexcept = 0;
    // A point in time at which the branch becomes ready by itself.
    virtual std::optional<std::chrono::steady_clock::time_point> deadline() const {
        return std::nullopt;
    }

  protected:
    ~SelectSource() = default;
};

// Removes a waiter from a list on scope exit (also when the awaiting
// coroutine is cancelled or destroyed), under the owner's mutex.
template <class Mutex>
class WaitRegistration {
  public:
    WaitRegistration(Mutex& mutex, WaitList& list, WaiterPtr waiter)
        : mutex_(mutex), list_(list), waiter_(std::move(waiter)) {}
    ~WaitRegistration() {
        std::lock_guard lock(mutex_);
        list_.remove(waiter_);
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

  private:
    Mutex& mutex_;
    WaitList& list_;
    WaiterPtr waiter_;
};

}  // namespace runtime::detail
