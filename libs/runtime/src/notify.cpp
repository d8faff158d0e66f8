/*
 * Hands a notification to the longest-queued coroutine, or stores it as a permit when none is
 * queued. Taking the permit or joining the queue happens under the same mutex as notifying, so no
 * notification slips between the check and the wait. Observers are only woken, with nothing
 * reserved for them, and the permit stays for whoever takes it first.
 */
#include "runtime/notify.hpp"

#include <algorithm>

namespace runtime {

void Notify::notify_locked() noexcept {
    if (!queue_.empty()) {
        auto waiter = std::move(queue_.front());
        queue_.pop_front();
        detail::wake(waiter);
        return;
    }
    // Permits do not add up: three calls with nobody queued let only one later notified() return
    // at once.
    permit_ = true;
    observers_.wake_all();
}

void Notify::notify_one() noexcept {
    std::lock_guard lock(mutex_);
    notify_locked();
}

bool Notify::try_take() noexcept {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
}

boost::asio::awaitable<void> Notify::notified() {
    auto waiter = detail::make_waiter();
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(permit_, false)) co_return;
        queue_.push_back(waiter);
    }
    // Leaving without resuming normally (cancelled, or the frame destroyed):
    // give up the place in the queue, or pass on a notification that was
    // already handed to us.
    struct Leave {
        Notify& self;
        const detail::WaiterPtr& waiter;
        bool resumed = false;
        ~Leave() {
            if (resumed) return;
            std::lock_guard lock(self.mutex_);
            // notify_locked() pops a waiter before waking it, so one missing from the queue has
            // already used up a notification.
            auto it = std::find(self.queue_.begin(), self.queue_.end(), waiter);
            if (it != self.queue_.end())
                self.queue_.erase(it);
            else
                self.notify_locked();
        }
    } leave{*this, waiter};
    co_await detail::wait(waiter);
    leave.resumed = true;
}

namespace detail {

void NotifySourceAccess::subscribe(Notify& n, const WaiterPtr& waiter) {
    std::lock_guard lock(n.mutex_);
    n.observers_.add(waiter);
}

void NotifySourceAccess::unsubscribe(Notify& n, const WaiterPtr& waiter) noexcept {
    std::lock_guard lock(n.mutex_);
    n.observers_.remove(waiter);
}

}  // namespace detail

}  // namespace runtime
