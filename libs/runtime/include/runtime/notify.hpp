#pragma once
// Notify: wakes one waiting task, storing at most one permit.
//
//   runtime::Notify wake;
//   wake.notify_one();          // from any thread
//   co_await wake.notified();   // takes the permit
//
// notify_one() with no task waiting stores a permit: the next notified()
// completes at once. Several notify_one() calls before anyone waits still
// store a single permit. With tasks waiting, each notify_one() is handed to
// exactly one of them (the longest waiting); if that task is cancelled before
// it resumes, the notification passes on to the next one or becomes the
// permit.

#include <deque>
#include <mutex>

#include "runtime/detail/wait.hpp"

namespace runtime {

namespace detail {
class NotifySourceAccess;
}

class Notify {
  public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() noexcept;

    // Takes the permit if there is one; never waits.
    bool try_take() noexcept;

    // Waits for a permit and takes it.
    [[nodiscard]] boost::asio::awaitable<void> notified();

  private:
    friend class detail::NotifySourceAccess;
    void notify_locked() noexcept;

    std::mutex mutex_;
    bool permit_ = false;
    std::deque<detail::WaiterPtr> queue_;  // notified() callers, oldest first
    detail::WaitList observers_;           // select() branches, told of a permit
};

namespace detail {

class NotifySourceAccess {
  public:
    static void subscribe(Notify& n, const WaiterPtr& waiter);
    static void unsubscribe(Notify& n, const WaiterPtr& waiter) noexcept;
};

// select() branch: ready when a permit is available; polling takes it, so
// the branch owns the permit when select() returns it.
class NotifySource final : public SelectSource {
  public:
    explicit NotifySource(Notify& notify) : notify_(&notify) {}
    bool poll() override { return notify_->try_take(); }
    void subscribe(const WaiterPtr& waiter) override {
        NotifySourceAccess::subscribe(*notify_, waiter);
    }
    void unsubscribe(const WaiterPtr& waiter) noexcept override {
        NotifySourceAccess::unsubscribe(*notify_, waiter);
    }

  private:
    Notify* notify_;
};

}  // namespace detail

// A select() branch for a Notify: when select() returns it, the permit has
// been taken.
inline detail::NotifySource when_notified(Notify& notify) {
    return detail::NotifySource(notify);
}

}  // namespace runtime
