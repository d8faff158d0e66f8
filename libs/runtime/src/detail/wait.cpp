#include "runtime/detail/wait.hpp"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <mutex>
#include <unordered_map>

namespace runtime::detail {

namespace {

// A suspended coroutine's completion handler, type-erased.
class Pending {
  public:
    virtual ~Pending() = default;
    // Schedules the resumption on the handler's own executor.
    virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
class PendingHandler final : public Pending {
  public:
    explicit PendingHandler(Handler&& handler) : handler_(std::move(handler)) {}
    void complete(boost::system::error_code ec) override {
        auto executor = boost::asio::get_associated_executor(handler_);
        boost::asio::post(executor, [handler = std::move(handler_), ec]() mutable {
            // The operation is over: it can no longer be cancelled.
            boost::asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(ec);
        });
    }

  private:
    Handler handler_;
};

class WaiterService;

}  // namespace

class Waiter : public std::enable_shared_from_this<Waiter> {
  public:
    std::mutex mutex;
    bool fired = false;
    std::unique_ptr<Pending> pending;
    WaiterService* service = nullptr;  // where `pending` is registered
};

namespace {

// Keeps track of the coroutines suspended in a waiter, per execution
// context. A suspended coroutine and the primitive it waits on can own each
// other (its frame holds the receiver, the receiver's state holds the
// waiter, the waiter holds the frame); when the context shuts down, this
// service destroys those frames so that nothing leaks.
class WaiterService final : public boost::asio::execution_context::service {
  public:
    using key_type = WaiterService;
    static inline boost::asio::execution_context::id id;

    explicit WaiterService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    void add(const WaiterPtr& waiter) {
        std::lock_guard lock(mutex_);
        waiters_[waiter.get()] = waiter;
    }
    void remove(Waiter* waiter) {
        std::lock_guard lock(mutex_);
        waiters_.erase(waiter);
    }

  private:
    void shutdown() override {
        std::vector<WaiterPtr> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& [raw, weak] : waiters_)
                if (auto strong = weak.lock()) live.push_back(std::move(strong));
            waiters_.clear();
        }
        for (auto& waiter : live) {
            std::unique_ptr<Pending> pending;
            {
                std::lock_guard lock(waiter->mutex);
                pending = std::move(waiter->pending);
                waiter->service = nullptr;
            }
            pending.reset();  // destroys the suspended frame, outside every lock
        }
    }

    std::mutex mutex_;
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
};

// Takes the pending handler out of a waiter (under its lock) and forgets its
// registration.
std::unique_ptr<Pending> take_pending(Waiter& waiter) {
    std::unique_ptr<Pending> pending;
    WaiterService* service = nullptr;
    {
        std::lock_guard lock(waiter.mutex);
        pending = std::move(waiter.pending);
        service = std::exchange(waiter.service, nullptr);
    }
    if (service != nullptr) service->remove(&waiter);
    return pending;
}

void abort_wait(const std::weak_ptr<Waiter>& weak) {
    auto waiter = weak.lock();
    if (!waiter) return;
    if (auto pending = take_pending(*waiter))
        pending->complete(boost::asio::error::operation_aborted);
}

struct InitiateWait {
    WaiterPtr waiter;

    template <class Handler>
    void operator()(Handler&& handler) const {
        // This object lives in the suspended frame. Once the handler is
        // stored, a wake on another thread can resume the coroutine and end
        // the frame while we are still here: from then on touch only locals.
        const WaiterPtr w = waiter;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::get_associated_executor(handler);
        auto& service = boost::asio::use_service<WaiterService>(
            boost::asio::query(executor, boost::asio::execution::context));
        auto pending = std::make_unique<PendingHandler<std::decay_t<Handler>>>(std::move(handler));
        // Registered before the handler is stored, so that shutdown() finds
        // every stored handler; a wake that comes first removes it again.
        service.add(w);
        {
            std::lock_guard lock(w->mutex);
            if (!w->fired) {
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Waiter>(w)](boost::asio::cancellation_type) {
                        abort_wait(weak);
                    });
                }
                w->pending = std::move(pending);
                w->service = &service;
                return;
            }
        }
        service.remove(w.get());
        pending->complete({});  // woken meanwhile
    }
};

}  // namespace

WaiterPtr make_waiter() {
    return std::make_shared<Waiter>();
}

void wake(const WaiterPtr& waiter) noexcept {
    if (!waiter) return;
    {
        std::lock_guard lock(waiter->mutex);
        waiter->fired = true;
    }
    if (auto pending = take_pending(*waiter)) pending->complete({});
}

boost::asio::awaitable<void> wait(WaiterPtr waiter) {
    {
        std::lock_guard lock(waiter->mutex);
        if (waiter->fired) co_return;
    }
    // A named initiation, not a temporary: g++ 12 destroys temporaries of a
    // co_await expression twice, which would drop a reference too many.
    InitiateWait initiation{waiter};
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        std::move(initiation), boost::asio::use_awaitable);
    // Woken, but cancelled before we ran again: the caller must not go on
    // and take a value that the cancelling side (an `||`) would throw away.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        boost::asio::detail::throw_error(boost::asio::error::operation_aborted, "wait");
}

void WaitList::remove(const WaiterPtr& waiter) noexcept {
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) {
        *it = std::move(waiters_.back());
        waiters_.pop_back();
    }
}

void WaitList::wake_all() noexcept {
    for (auto& waiter : waiters_) wake(waiter);
    waiters_.clear();
}

}  // namespace runtime::detail
