// Awaitable channel and watch operations under real worker threads.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/block_on.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::block_on;

class AsyncTest : public ::testing::Test {
  protected:
    Runtime rt{RuntimeOptions{.worker_threads = 4}};
};

TEST_F(AsyncTest, ProducersOnStrandsWithBackpressureDeliverEverythingInOrder) {
    constexpr int kProducers = 5;
    constexpr int kEach = 2000;
    // Three slots for 10000 values make send() wait whenever the consumer falls behind.
    auto [tx, rx] = channel<std::pair<int, int>>(3);
    std::atomic<int> done{0};
    for (int p = 0; p < kProducers; ++p) {
        rt.spawn(
            rt.make_strand(),
            [](Sender<std::pair<int, int>> tx, int p, std::atomic<int>& done) -> awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    auto sent = co_await tx.send({p, i});
                    EXPECT_TRUE(sent.is_ok());
                }
                ++done;
            }(tx, p, done));
    }
    { auto drop = std::move(tx); }

    auto consumer = [](Receiver<std::pair<int, int>> rx) -> awaitable<int> {
        std::vector<int> next(kProducers, 0);
        int received = 0;
        // recv() yields nullopt only when the queue is empty and the last sender is gone, which is
        // why the test drops its own tx above; kept, it would hold this loop open for good.
        while (auto item = co_await rx.recv()) {
            auto [p, i] = *item;
            // Order is kept within a producer, not between them: after (2, 0) comes (2, 1), with
            // items of other producers free to fall in between.
            EXPECT_EQ(i, next[p]);
            next[p] = i + 1;
            ++received;
        }
        co_return received;
    };
    EXPECT_EQ(block_on(rt.make_strand(), consumer(std::move(rx))), kProducers * kEach);
    // Each producer adds to done while its frame still owns its sender, so by the time the
    // consumer saw the channel closed all five had counted.
    EXPECT_EQ(done.load(), kProducers);
}

TEST_F(AsyncTest, RecvWakesWhenTheLastSenderIsDroppedOnAnotherThread) {
    for (int round = 0; round < 100; ++round) {
        auto [tx, rx] = channel<int>(1);
        std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        auto result =
            block_on(rt.executor(), [](Receiver<int> rx) -> awaitable<std::optional<int>> {
                co_return co_await rx.recv();
            }(std::move(rx)));
        dropper.join();
        ASSERT_EQ(result, std::nullopt);
    }
}

TEST_F(AsyncTest, WaitingSendFailsWithTheValueWhenTheReceiverGoes) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    // Fills the single slot, so the send of 42 has to wait until the receiver goes.
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).is_ok());
    std::thread dropper([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(5ms);
        auto gone = std::move(rx);
    });
    auto back = block_on(rt.executor(), [](Sender<std::unique_ptr<int>> tx) -> awaitable<int> {
        auto r = co_await tx.send(std::make_unique<int>(42));
        // The failed send hands the move-only value back inside its error, so 42 can be read from
        // there; -1 would mean the send went through.
        co_return r.is_err() ? *r.error().value : -1;
    }(tx));
    dropper.join();
    EXPECT_EQ(back, 42);
}

TEST_F(AsyncTest, AwaitingResumesOnTheCallersStrand) {
    auto strand = rt.make_strand();
    auto [tx, rx] = channel<int>(4);
    std::thread sender([tx = tx] {
        // With four slots for 200 values try_send fails whenever the consumer lags, and the thread
        // tries the same i again, so no value is skipped.
        for (int i = 0; i < 200; ++i) {
            while (tx.try_send(i).is_err()) std::this_thread::yield();
        }
    });
    auto checks =
        block_on(strand, [](Receiver<int>& rx, decltype(strand) strand) -> awaitable<int> {
            int on_strand = 0;
            for (int i = 0; i < 200; ++i) {
                auto v = co_await rx.recv();
                EXPECT_EQ(v, i);
                // Counts the values after which the coroutine was on its strand; 200 shows that no
                // wake-up from the sending thread ran it elsewhere.
                if (strand.running_in_this_thread()) ++on_strand;
            }
            co_return on_strand;
        }(rx, strand));
    sender.join();
    EXPECT_EQ(checks, 200);
}

TEST_F(AsyncTest, CancelledRecvsLeaveTheChannelWorking) {
    // An `||` of awaitable operators cancels the losing recv. After many such
    // cancellations, a value must still reach the next recv, whether it comes
    // from this strand or from another thread.
    using namespace boost::asio::experimental::awaitable_operators;
    auto [tx, rx] = channel<int>(4);
    auto task = [](Receiver<int>& rx, Sender<int> tx) -> awaitable<std::pair<int, int>> {
        for (int i = 0; i < 50; ++i) {
            auto r = co_await (rx.recv() || sleep_for(100us));
            EXPECT_EQ(r.index(), 1u) << "nothing was sent yet";
        }
        (void)tx.try_send(9);
        // The 9 is already queued here, while the 10 may arrive from another thread after recv()
        // has begun to wait. A wake-up spent on one of the 50 abandoned waiters would show in the
        // second.
        const auto first = co_await rx.recv();
        std::thread late([tx] { (void)tx.try_send(10); });
        const auto second = co_await rx.recv();
        late.join();
        co_return std::pair(first.value_or(-1), second.value_or(-1));
    };
    EXPECT_EQ(block_on(rt.executor(), task(rx, tx)), std::pair(9, 10));
}

TEST_F(AsyncTest, WatchUpdatesCoalesceAndTheLastValueIsAlwaysSeen) {
    constexpr int kSends = 20000;
    auto [tx, rx] = watch<int>(0);
    std::thread sender([tx = std::move(tx)]() mutable {
        // The closure owns the sender, so the end of the thread closes the watch and with it the
        // loop below.
        for (int i = 1; i <= kSends; ++i) tx.send(i);
    });
    struct Seen {
        int last = 0;
        int wakeups = 0;
        bool monotonic = true;
    };
    auto seen = block_on(rt.executor(), [](WatchReceiver<int> rx) -> awaitable<Seen> {
        Seen s;
        for (;;) {
            auto r = co_await rx.changed();
            if (r.is_err()) break;
            const int v = *rx.borrow();
            // A send between changed() and borrow() can make the loop read the newer value now and
            // again on the next turn, so equal values are fine and only a step back is wrong.
            if (v < s.last) s.monotonic = false;
            s.last = v;
            ++s.wakeups;
        }
        co_return s;
    }(rx));
    sender.join();
    EXPECT_TRUE(seen.monotonic);
    // Closing must not hide an unseen value: changed() has to report the last send before it
    // reports the error.
    EXPECT_EQ(seen.last, kSends);
    EXPECT_LE(seen.wakeups, kSends);
}

TEST_F(AsyncTest, ManyWatchReceiversOnStrandsAllSeeTheFinalValue) {
    auto [tx, rx] = watch<int>(0);
    std::vector<std::shared_ptr<std::promise<int>>> results;
    for (int r = 0; r < 8; ++r) {
        auto promise = std::make_shared<std::promise<int>>();
        results.push_back(promise);
        rt.spawn(rt.make_strand(), [](WatchReceiver<int> rx, auto promise) -> awaitable<void> {
            int last = 0;
            for (;;) {
                auto r = co_await rx.changed();
                if (r.is_err()) break;
                last = *rx.borrow();
            }
            // Reached only after the sender has gone, so the promise carries the last value seen
            // before the close, 500 if none was lost at the end.
            promise->set_value(last);
        }(tx.subscribe(), promise));
    }
    for (int i = 1; i <= 500; ++i) tx.send(i);
    { auto gone = std::move(tx); }
    for (auto& p : results) {
        auto f = p->get_future();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(f.get(), 500);
    }
}

TEST_F(AsyncTest, ChangedCompletesAtOnceForAnUnseenValueAndReportsClosed) {
    auto [tx, rx] = watch<int>(0);
    tx.send(1);
    auto first = block_on(rt.executor(), rx.changed());
    EXPECT_TRUE(first.is_ok());
    // changed() has marked the 1 as seen, so the next call finds nothing new and can only report
    // the closed sender.
    EXPECT_FALSE(*rx.has_changed());
    { auto gone = std::move(tx); }
    auto closed = block_on(rt.executor(), rx.changed());
    ASSERT_TRUE(closed.is_err());
}

}  // namespace
}  // namespace runtime
