// The synchronous halves of the primitives, used without any executor (as
// the UI thread uses them). This file deliberately includes no Asio header
// beyond what the primitives bring.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"

namespace runtime {
namespace {

// The element type is move-only, so a refused value survives only if the error hands it back.
TEST(ChannelSync, TrySendReportsFullAndClosedAndGivesTheValueBack) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(2);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).is_ok());
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)).is_ok());
    auto full = tx.try_send(std::make_unique<int>(3));
    ASSERT_TRUE(full.is_err());
    EXPECT_TRUE(full.error().is_full());
    ASSERT_NE(full.error().value, nullptr);
    EXPECT_EQ(*full.error().value, 3);

    EXPECT_EQ(rx.len(), 2u);
    // The outer dereference opens the optional, the inner one the pointer. Taking 1 frees one of
    // the two slots, so 4 queues behind 2.
    EXPECT_EQ(**rx.try_recv(), 1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(4)).is_ok());  // room again

    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto closed = tx.try_send(std::make_unique<int>(5));
    ASSERT_TRUE(closed.is_err());
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(*closed.error().value, 5);

    // Closing keeps what was queued.
    EXPECT_EQ(**rx.try_recv(), 2);
    EXPECT_EQ(**rx.try_recv(), 4);
    // try_recv's empty optional cannot tell a drained open channel from a closed one; this form
    // names the reason.
    auto end = rx.try_recv_result();
    ASSERT_TRUE(end.is_err());
    EXPECT_EQ(end.error(), TryRecvError::Closed);
}

TEST(ChannelSync, ClosesWhenTheLastSenderGoesButDeliversWhatWasQueued) {
    auto [tx, rx] = channel<int>(8);
    {
        Sender<int> copy = tx;
        // The moved-from tx must stop counting as a sender, or the channel would stay open after
        // this block ends.
        Sender<int> moved = std::move(tx);
        ASSERT_TRUE(copy.try_send(1).is_ok());
        ASSERT_TRUE(moved.try_send(2).is_ok());
        EXPECT_EQ(rx.len(), 2u);
        EXPECT_FALSE(rx.is_closed());
    }
    // Closed is already true with 1 and 2 still queued, so a reader that stopped at is_closed()
    // would lose them; try_recv_result reports Closed only once they are taken.
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv_result().error(), TryRecvError::Closed);
}

// With tx still alive, an empty queue means a value may yet come, so the error is Empty rather
// than Closed.
TEST(ChannelSync, EmptyIsNotClosed) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(rx.try_recv_result().error(), TryRecvError::Empty);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(rx.is_closed());
}

TEST(ChannelSync, DroppingTheReceiverClosesForSendersAndDropsQueuedValues) {
    auto value = std::make_shared<int>(7);
    auto [tx, rx] = channel<std::shared_ptr<int>>(4);
    ASSERT_TRUE(tx.try_send(value).is_ok());
    // One reference is the local variable, the other the queued copy.
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    // The queued copy dies with the receiver even though tx still exists, taking the count from 2
    // to 1.
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_TRUE(tx.try_send(value).error().is_closed());
}

TEST(ChannelSync, CapacityZeroActsAsOneAndDefaultEndsAreClosed) {
    // A request for 0 slots gives 1: the first send fits and the second finds the channel full.
    auto [tx, rx] = channel<int>(0);
    EXPECT_EQ(rx.capacity(), 1u);
    EXPECT_TRUE(tx.try_send(1).is_ok());
    EXPECT_TRUE(tx.try_send(2).error().is_full());

    // Default-made ends have no channel behind them and report Closed, not Full or Empty, so a
    // retry loop on them can end.
    Sender<int> none;
    EXPECT_TRUE(none.is_closed());
    EXPECT_TRUE(none.try_send(3).error().is_closed());
    Receiver<int> nothing;
    EXPECT_TRUE(nothing.is_closed());
    EXPECT_EQ(nothing.try_recv_result().error(), TryRecvError::Closed);
}

// Six producers push 30,000 items through 16 slots, so both the full and the empty paths are meant
// to be exercised under contention.
TEST(ChannelSync, ManyThreadsTrySendAndOneDrainsEverythingInPerSenderOrder) {
    constexpr int kProducers = 6;
    constexpr int kEach = 5000;
    auto [tx, rx] = channel<std::pair<int, int>>(16);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread owns a sender copy, released when the thread finishes; the last release
        // closes the channel.
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kEach; ++i) {
                std::pair<int, int> item{p, i};
                for (;;) {
                    auto r = tx.try_send(item);
                    if (r.is_ok()) break;
                    ASSERT_TRUE(r.error().is_full());
                    // The same item is retried until it fits before i advances, which keeps each
                    // producer's numbers in order.
                    item = r.error().value;
                    std::this_thread::yield();
                }
            }
        });
    }
    { auto drop = std::move(tx); }
    // next[p] is the number expected from producer p; items of different producers may interleave
    // freely.
    std::vector<int> next(kProducers, 0);
    int received = 0;
    // Only Closed ends this loop, which is why the test's own sender was dropped above: while it
    // lived, the drained channel would report Empty forever.
    for (;;) {
        auto r = rx.try_recv_result();
        if (r.is_err()) {
            if (r.error() == TryRecvError::Closed) break;
            std::this_thread::yield();
            continue;
        }
        auto [p, i] = *r;
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kEach);
}

TEST(WatchSync, VersionsBorrowAndSubscribe) {
    auto [tx, rx] = watch<std::string>("a");
    EXPECT_EQ(*rx.borrow(), "a");
    // has_changed() returns a Result, so the dereference yields its bool. The initial value counts
    // as seen.
    EXPECT_FALSE(*rx.has_changed());

    tx.send("a");  // equal values still count as a change
    EXPECT_TRUE(*rx.has_changed());
    EXPECT_EQ(*rx.borrow(), "a");
    EXPECT_TRUE(*rx.has_changed()) << "borrow() must not mark seen";
    EXPECT_EQ(*rx.borrow_and_update(), "a");
    EXPECT_FALSE(*rx.has_changed());

    // The snapshot outlasts two sends. The receiver keeps no history: "b" is overwritten, and the
    // next read gives "c".
    auto held = rx.borrow();
    tx.send("b");
    tx.send("c");
    EXPECT_EQ(*held, "a") << "a borrowed value is a snapshot";

    // rx last saw "a", so the copy starts out changed too; updating the copy leaves rx's own mark
    // behind.
    auto copy = rx;  // keeps what the original has seen
    EXPECT_TRUE(*copy.has_changed());
    EXPECT_EQ(*copy.borrow_and_update(), "c");
    EXPECT_TRUE(*rx.has_changed()) << "copies track their own version";

    auto late = tx.subscribe();
    EXPECT_FALSE(*late.has_changed()) << "a new subscriber has seen the current value";
    EXPECT_EQ(*late.borrow(), "c");
    // The three are rx, copy and late.
    EXPECT_EQ(tx.receiver_count(), 3u);

    late.mark_changed();
    EXPECT_TRUE(*late.has_changed());
    late.mark_unchanged();
    EXPECT_FALSE(*late.has_changed());
}

// A closed watch still reports an unseen value as an ordinary change; WatchClosed comes only after
// that value is marked seen.
TEST(WatchSync, SenderGoneIsReportedAfterTheLastValueWasSeen) {
    auto [tx, rx] = watch<int>(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    ASSERT_TRUE(rx.has_changed().is_ok());
    EXPECT_TRUE(*rx.has_changed()) << "the unseen last value comes first";
    EXPECT_EQ(*rx.borrow_and_update(), 2);
    EXPECT_EQ(rx.has_changed().error(), WatchClosed{});
    EXPECT_EQ(*rx.borrow(), 2) << "the last value stays readable";
}

// Four threads add 2000 each through one shared sender; a lost update would leave the total below
// 8000.
TEST(WatchSync, SendModifyIsAtomicAcrossThreadsAndSendIfModifiedCanDecline) {
    auto [tx, rx] = watch<int>(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&tx = tx] {
            for (int i = 0; i < 2000; ++i) tx.send_modify([](int& v) { ++v; });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(*rx.borrow_and_update(), 8000);

    // The value was marked seen just above, so a false has_changed() shows that a declined change
    // publishes nothing.
    EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
    EXPECT_FALSE(*rx.has_changed());
    EXPECT_TRUE(tx.send_if_modified([](int& v) {
        v = -1;
        return true;
    }));
    EXPECT_TRUE(*rx.has_changed());
    EXPECT_EQ(*rx.borrow(), -1);
}

// The tree is root over child and sibling, with grandchild under child.
TEST(CancelSync, TreeCallbacksAndRegistrations) {
    CancelToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();

    int child_calls = 0;
    int dropped_calls = 0;
    // The callback stays registered only while reg lives; the one held by `gone` is removed at the
    // end of its block and must not run.
    auto reg = grandchild.on_cancel([&] { ++child_calls; });
    {
        auto gone = grandchild.on_cancel([&] { ++dropped_calls; });
    }

    sibling.cancel();  // a child never cancels its parent or siblings
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    root.cancel();
    root.cancel();  // idempotent
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    // The cancellation came from root, two levels up, and the second cancel() did not run the
    // callback again.
    EXPECT_EQ(child_calls, 1);
    EXPECT_EQ(dropped_calls, 0);

    // Late children and callbacks see the cancellation at once.
    EXPECT_TRUE(root.child().is_cancelled());
    int late = 0;
    // On an already cancelled token the callback runs before on_cancel returns, so the count is
    // checked without waiting.
    auto late_reg = child.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);

    // Equality means the same token, not the same state: child and root are both cancelled here
    // yet differ.
    CancelToken copy = child;
    EXPECT_TRUE(copy == child);
    EXPECT_FALSE(copy == root);
    EXPECT_TRUE(child.stop_token().stop_requested());
}

// Destroying a handle is not a cancellation, and the link to the child holds as long as another
// copy of the parent, here `keep`, exists.
TEST(CancelSync, ChildOutlivingItsParentsHandles) {
    CancelToken child;
    std::optional<CancelToken> root(std::in_place);
    child = root->child();
    auto keep = *root;
    root.reset();
    EXPECT_FALSE(child.is_cancelled());
    keep.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancelSync, DroppingARegistrationWaitsForItsRunningCallback) {
    // The callback touches `alive`; the registration's destruction must not
    // return while the callback still runs in the cancelling thread.
    for (int round = 0; round < 50; ++round) {
        CancelToken token;
        std::atomic<bool> entered{false};
        auto alive = std::make_unique<std::atomic<int>>(0);
        auto* counter = alive.get();
        auto reg = token.on_cancel([&entered, counter] {
            entered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            counter->fetch_add(1);
        });
        std::thread canceller([&] { token.cancel(); });
        while (!entered) std::this_thread::yield();
        // The spin above guarantees that the callback has started, so this reset meets it during
        // its 2 ms sleep. Reading 1 afterwards shows that reset waited for the increment.
        reg.reset();
        EXPECT_EQ(alive->load(), 1);
        // Frees what the callback's raw pointer refers to, which is valid only because the
        // callback has finished.
        alive.reset();
        canceller.join();
    }
}

// Threads 1 and 3 cancel root while 0 and 2 cancel child, so child's callback can be reached
// directly and through root at once. The total must still be 2, one per registration.
TEST(CancelSync, CancelFromManyThreadsRunsEachCallbackOnce) {
    for (int round = 0; round < 100; ++round) {
        CancelToken root;
        auto child = root.child();
        std::atomic<int> calls{0};
        auto r1 = root.on_cancel([&] { calls.fetch_add(1); });
        auto r2 = child.on_cancel([&] { calls.fetch_add(1); });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] { (t % 2 ? root : child).cancel(); });
        for (auto& t : threads) t.join();
        ASSERT_EQ(calls.load(), 2);
    }
}

// Two notifications with nobody waiting merge into one permit, so the second take fails; permits
// are not counted.
TEST(NotifySync, HoldsAtMostOnePermit) {
    Notify notify;
    EXPECT_FALSE(notify.try_take());
    notify.notify_one();
    notify.notify_one();
    EXPECT_TRUE(notify.try_take());
    EXPECT_FALSE(notify.try_take());
}

}  // namespace
}  // namespace runtime
