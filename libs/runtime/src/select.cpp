/*
 * Waits until one of several sources is ready and returns its index, the lowest one winning. Each
 * round subscribes a fresh waiter to the sources, polls them, then suspends until a source or the
 * earliest deadline wakes it. A wake does not say who caused it, so the next round polls again.
 */
#include "runtime/select.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime::detail {

namespace {

std::size_t poll_in_order(SelectSource* const* sources, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (sources[i]->poll()) return i;
    // Returning count means that none is ready; after a hit, later sources are not polled.
    return count;
}

// Ties the subscriptions to one round, so they also end when the coroutine frame is destroyed
// while suspended. The waiter is held by reference and must outlive this object.
class Subscriptions {
  public:
    Subscriptions(SelectSource* const* sources, std::size_t count, const WaiterPtr& waiter)
        : sources_(sources), count_(count), waiter_(waiter) {
        for (std::size_t i = 0; i < count_; ++i) sources_[i]->subscribe(waiter_);
    }
    ~Subscriptions() {
        for (std::size_t i = 0; i < count_; ++i) sources_[i]->unsubscribe(waiter_);
    }
    Subscriptions(const Subscriptions&) = delete;
    Subscriptions& operator=(const Subscriptions&) = delete;

  private:
    SelectSource* const* sources_;
    std::size_t count_;
    const WaiterPtr& waiter_;
};

}  // namespace

boost::asio::awaitable<std::size_t> select_impl(SelectSource* const* sources, std::size_t count) {
    if (const auto ready = poll_in_order(sources, count); ready < count) co_return ready;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        const auto waiter = make_waiter();
        // Subscribe first, then check: a change between the two wakes the
        // waiter, so none is missed.
        Subscriptions subscriptions(sources, count, waiter);
        if (const auto ready = poll_in_order(sources, count); ready < count) co_return ready;

        std::optional<std::chrono::steady_clock::time_point> earliest;
        for (std::size_t i = 0; i < count; ++i) {
            if (const auto at = sources[i]->deadline(); at && (!earliest || *at < *earliest))
                earliest = at;
        }
        std::optional<boost::asio::steady_timer> timer;
        if (earliest) {
            timer.emplace(executor, *earliest);
            // Destroying the timer at the end of a round cancels this wait, and the handler still
            // runs. Its own reference keeps the old waiter alive, and the next round's waiter is
            // unaffected.
            timer->async_wait([waiter](boost::system::error_code) { wake(waiter); });
        }
        co_await wait(waiter);
    }
}

}  // namespace runtime::detail
