// CancelToken, Notify and the biased select under real worker threads.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "support/block_on.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::block_on;

class SelectTest : public ::testing::Test {
  protected:
    Runtime rt{RuntimeOptions{.worker_threads = 4}};
};

// The child is made before the thread starts and the cancel goes to the root, so it has to travel
// down to the child. It may land before, during or after cancelled() begins to wait; a wake-up
// lost in between would leave the wait hanging.
TEST_F(SelectTest, CancelledRacingCancelFromAnotherThreadAlwaysCompletes) {
    for (int round = 0; round < 150; ++round) {
        CancelToken root;
        auto child = root.child();
        std::thread canceller([root] { root.cancel(); });
        block_on(rt.executor(), child.cancelled());
        canceller.join();
        ASSERT_TRUE(child.is_cancelled());
    }
}

TEST_F(SelectTest, CancellationRacingCompletionEndsTheLoopExactlyOnce) {
    // A session-like loop: cancellation first, then commands. A canceller and
    // a sender race; the loop must end (by cancel or close) and must never
    // handle a command after it saw the cancellation.
    for (int round = 0; round < 200; ++round) {
        CancelToken cancel;
        auto [tx, rx] = channel<int>(32);
        std::thread sender([tx = std::move(tx)]() mutable {
            // Twenty values fit in the capacity of 32, so a full channel cannot refuse one; only a
            // receiver that has already gone can, and then the value no longer matters.
            for (int i = 0; i < 20; ++i) (void)tx.try_send(i);
            // Moving the sender into a local drops it as the lambda ends, which closes the channel
            // behind the queued values.
            auto gone = std::move(tx);
        });
        std::thread canceller([cancel] { cancel.cancel(); });
        struct Outcome {
            int handled = 0;
            bool by_cancel = false;
        };
        auto outcome = block_on(
            rt.make_strand(), [](CancelToken cancel, Receiver<int> rx) -> awaitable<Outcome> {
                Outcome o;
                for (;;) {
                    const auto which = co_await select(when_cancelled(cancel), when_recv(rx));
                    // Index 0 is the cancel branch. Being first, it is the one reported when a
                    // command is ready too, so no command is handled after the cancellation was
                    // seen.
                    if (which == 0) {
                        o.by_cancel = true;
                        co_return o;
                    }
                    // The recv branch reports readiness without taking the value, and it is ready
                    // for a closed channel as well. This loop holds the sole receiver, so nobody
                    // else can empty the channel in between and the only error left is Closed.
                    auto item = rx.try_recv_result();
                    if (item.is_err()) {
                        EXPECT_EQ(item.error(), TryRecvError::Closed);
                        co_return o;
                    }
                    ++o.handled;
                }
            }(cancel, std::move(rx)));
        sender.join();
        canceller.join();
        ASSERT_LE(outcome.handled, 20);
        // Closed comes up only once the queue is drained, so a loop that was not cancelled must
        // have handled all 20.
        ASSERT_TRUE(outcome.by_cancel || outcome.handled == 20);
    }
}

// Makes branches 1 to 4 ready together, then uses them up one by one, so each pick falls to the
// next index. Only the cancellation at the end brings index 0 in.
TEST_F(SelectTest, EarlierBranchesWinWhenSeveralAreReady) {
    CancelToken cancel;
    Notify notify;
    auto [tx, rx] = channel<int>(4);
    auto [wtx, wrx] = watch<int>(0);
    ASSERT_TRUE(tx.try_send(1).is_ok());
    wtx.send(1);
    notify.notify_one();

    auto pick = [&, &rx = rx, &wrx = wrx]() {
        return block_on(rt.executor(), select(when_cancelled(cancel), when_notified(notify),
                                              when_recv(rx), when_changed(wrx), when_elapsed(0ms)));
    };
    EXPECT_EQ(pick(), 1u) << "the notify permit beats the queued value";
    EXPECT_FALSE(notify.try_take()) << "select took the permit it reported";
    // With the permit used up the queued 1 is next. Select left it in the channel, so try_recv
    // still has to take it before branch 3 gets its turn.
    EXPECT_EQ(pick(), 2u);
    EXPECT_EQ(rx.try_recv(), 1);
    // The watch's sent value counts as unseen until borrow_and_update marks it, after which only
    // the deadline remains.
    EXPECT_EQ(pick(), 3u);
    (void)wrx.borrow_and_update();
    EXPECT_EQ(pick(), 4u) << "an elapsed deadline";
    cancel.cancel();
    ASSERT_TRUE(tx.try_send(2).is_ok());
    EXPECT_EQ(pick(), 0u) << "cancellation beats everything";
}

TEST_F(SelectTest, WaitsThenChecksAgainInPriorityOrder) {
    CancelToken cancel;
    auto [tx, rx] = channel<int>(4);
    std::promise<void> started;
    auto waiting = started.get_future();
    auto result = std::async(std::launch::async, [&, &rx = rx] {
        return block_on(rt.executor(),
                        [](CancelToken cancel, const Receiver<int>& rx,
                           std::promise<void>& started) -> awaitable<std::size_t> {
                            // Signalled just before the select, not from inside it; the short
                            // sleep below gives the coroutine time to suspend, so that the send
                            // has to wake it.
                            started.set_value();
                            co_return co_await select(when_cancelled(cancel), when_recv(rx),
                                                      when_elapsed(10s));
                        }(cancel, rx, started));
    });
    waiting.wait();
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tx.try_send(5).is_ok());
    // Woken by the send, select goes through its branches again and reports 1 long before the 10s
    // deadline; the 5 is still queued.
    EXPECT_EQ(result.get(), 1u);
    EXPECT_EQ(rx.try_recv(), 5);
}

TEST_F(SelectTest, ClosedWatchBranchWaitsThroughSendsForTheSenderToGo) {
    CancelToken cancel;
    auto [wtx, wrx] = watch<int>(0);
    // The optional lets the test destroy the sender at a chosen moment with reset().
    std::optional<WatchSender<int>> sender(std::move(wtx));
    std::promise<void> started;
    auto waiting = started.get_future();
    auto result = std::async(std::launch::async, [&, &wrx = wrx] {
        return block_on(rt.executor(),
                        [](CancelToken cancel, const WatchReceiver<int>& rx,
                           std::promise<void>& started) -> awaitable<std::size_t> {
                            started.set_value();
                            co_return co_await select(when_cancelled(cancel), when_closed(rx),
                                                      when_elapsed(30s));
                        }(cancel, wrx, started));
    });
    waiting.wait();
    for (int v = 1; v <= 3; ++v) sender->send(v);
    // Three sends have changed the watch, yet when_closed must keep waiting; index 1 may appear
    // only after the reset below.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout)
        << "a send is no end of the sender";
    sender.reset();
    EXPECT_EQ(result.get(), 1u);
    // Unseen values or not, a gone sender is ready at once.
    EXPECT_EQ(block_on(rt.executor(), select(when_closed(wrx), when_elapsed(30s))), 0u);
}

TEST_F(SelectTest, DisabledBranchesKeepTheirIndexAndNeverFire) {
    CancelToken cancel;
    Notify notify;
    notify.notify_one();
    // A disabled ready branch is passed over, its permit left in place, and
    // a disabled deadline does not wake the wait.
    auto which = block_on(
        rt.executor(),
        select(when_cancelled(cancel), when_enabled(false, when_notified(notify)),
               when_enabled(false, when_elapsed(0ms)), when_enabled(true, when_elapsed(20ms))));
    // Disabled branches 1 and 2 still count, so the 20ms deadline is index 3 and not 1.
    EXPECT_EQ(which, 3u);
    EXPECT_TRUE(notify.try_take());
    notify.notify_one();
    EXPECT_EQ(block_on(rt.executor(),
                       select(when_cancelled(cancel), when_enabled(true, when_notified(notify)))),
              1u);
}

TEST_F(SelectTest, DeadlineBranchFiresWhenNothingElseHappens) {
    CancelToken cancel;
    const auto start = std::chrono::steady_clock::now();
    auto which = block_on(rt.executor(), select(when_cancelled(cancel), when_elapsed(30ms)));
    EXPECT_EQ(which, 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_F(SelectTest, SleepRacesTheToken) {
    CancelToken cancel;
    auto elapsed = block_on(rt.executor(), sleep_for(1ms, cancel));
    EXPECT_TRUE(elapsed.is_ok());

    std::thread canceller([cancel] {
        std::this_thread::sleep_for(5ms);
        cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto cut = block_on(rt.executor(), sleep_for(30s, cancel));
    canceller.join();
    ASSERT_TRUE(cut.is_err());
    // Far below the 30s sleep but generous for a slow machine: only the cancel can explain an end
    // this early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Already cancelled: returns at once.
    EXPECT_TRUE(block_on(rt.executor(), sleep_for(30s, cancel)).is_err());
}

TEST_F(SelectTest, EachNotifyOneReleasesExactlyOneWaiter) {
    Notify notify;
    constexpr int kWaiters = 6;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // The loop's own pointer goes at the end of each round; the coroutine's copy keeps the
        // promise alive until set_value.
        auto promise = std::make_shared<std::promise<void>>();
        waiters.push_back(promise->get_future());
        // The lambda takes parameters and captures nothing, because the closure is gone once spawn
        // returns while the coroutine frame keeps its parameters. The references point at locals
        // of the test, which must outlive the waiters.
        rt.spawn(rt.make_strand(),
                 [](Notify& n, std::atomic<int>& woken, std::atomic<int>& waiting,
                    std::shared_ptr<std::promise<void>> p) -> awaitable<void> {
                     ++waiting;
                     co_await n.notified();
                     // Counted before the promise is set, so once all futures are ready woken is
                     // final.
                     ++woken;
                     p->set_value();
                 }(notify, woken, waiting, promise));
    }
    // Let every waiter queue up (a loaded machine may start them late; the
    // pause covers the last steps into the queue), then notify from several
    // threads at once.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (waiting.load() < kWaiters && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), kWaiters) << "the waiters never started";
    std::this_thread::sleep_for(20ms);
    std::vector<std::thread> notifiers;
    // Six notifications for six waiters: if two merged into one, a future below would never become
    // ready, and if one was left over, try_take would find it.
    for (int i = 0; i < kWaiters; ++i) notifiers.emplace_back([&] { notify.notify_one(); });
    for (auto& t : notifiers) t.join();
    for (auto& w : waiters) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_FALSE(notify.try_take()) << "every notification went to a waiter";
}

TEST_F(SelectTest, ANotificationForACancelledWaiterIsNotLost) {
    using namespace boost::asio::experimental::awaitable_operators;
    Notify notify;
    // The waiter gives up (its `||` partner wins); a notification sent after
    // that must still be there for the next notified().
    auto outcome = block_on(rt.executor(), [](Notify& n) -> awaitable<int> {
        // The index of the variant tells the winner: 0 for notified(), 1 for the sleep.
        auto first = co_await (n.notified() || sleep_for(1ms));
        co_return static_cast<int>(first.index());
    }(notify));
    EXPECT_EQ(outcome, 1);
    notify.notify_one();
    EXPECT_TRUE(notify.try_take());
}

TEST_F(SelectTest, SpawnWithATokenAbandonsTheTaskAtItsNextWait) {
    CancelToken cancel;
    auto reached_end = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    // Its destructor runs whether the coroutine returns or its frame is torn down during a wait,
    // so ended fires on either way out.
    struct Signal {
        std::shared_ptr<std::promise<void>> p;
        ~Signal() { p->set_value(); }
    };
    rt.spawn(
        rt.executor(),
        [](auto reached_end, auto ended) -> awaitable<void> {
            Signal on_exit{ended};
            // This sleep gets no token of its own; the one given to spawn has to end it.
            co_await sleep_for(30s);
            *reached_end = true;
        }(reached_end, ended),
        cancel);
    std::this_thread::sleep_for(5ms);
    cancel.cancel();
    // Ten seconds is less than the 30s sleep, so a ready future means the wait was cut and not
    // finished.
    ASSERT_EQ(ended_future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(*reached_end);
}

}  // namespace
}  // namespace runtime
