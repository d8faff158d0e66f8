// Runtime: worker threads, the blocking pool and shutdown deadlines.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::block_on;

std::string thread_name() {
    // Linux thread names take at most 16 bytes with the terminator; the zeroed buffer reads as an
    // empty name if the call fails.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Runtime, WorkersAndBlockingThreadsAreNamedAndDistinct) {
    Runtime rt{RuntimeOptions{.worker_threads = 2}};
    EXPECT_EQ(rt.worker_count(), 2u);
    struct Where {
        std::string worker_name;
        std::thread::id worker;
        std::string blocking_name;
        std::thread::id blocking;
        std::thread::id resumed;
    };
    auto where = block_on(rt.executor(), [](Runtime& rt) -> awaitable<Where> {
        Where w;
        w.worker_name = thread_name();
        w.worker = std::this_thread::get_id();
        auto [name, id] = co_await rt.spawn_blocking(
            [] { return std::pair(thread_name(), std::this_thread::get_id()); });
        w.blocking_name = name;
        w.blocking = id;
        w.resumed = std::this_thread::get_id();
        co_return w;
    }(rt));
    EXPECT_EQ(where.worker_name, "vellicast-rt");
    EXPECT_EQ(where.blocking_name, "vellicast-rt");
    // Both kinds of thread carry the same name, so only the ids can tell them apart.
    EXPECT_NE(where.blocking, where.worker);
    EXPECT_NE(where.resumed, where.blocking) << "resumes on a worker, not the pool";
    EXPECT_TRUE(rt.shutdown(10s).clean());
}

TEST(Runtime, SpawnBlockingCarriesResultsExceptionsAndVoid) {
    Runtime rt{RuntimeOptions{.worker_threads = 2}};
    auto strand = rt.make_strand();
    auto total = block_on(strand, [](Runtime& rt, decltype(strand) strand) -> awaitable<int> {
        int sum = 0;
        for (int i = 0; i < 20; ++i) {
            sum += co_await rt.spawn_blocking([i] { return i; });
            // Shows that each job's result came back to the caller's strand and that the coroutine
            // did not run on along the pool thread.
            EXPECT_TRUE(strand.running_in_this_thread());
        }
        std::atomic<int> side{0};
        // The job may hold a reference into the frame because the co_await keeps the coroutine
        // suspended until the job has run.
        co_await rt.spawn_blocking([&side] { side = 7; });
        sum += side;
        try {
            co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
            // Reached only if the exception got lost; it spoils the sum so that the total below
            // fails.
            sum = -1000;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom");
        }
        co_return sum;
    }(rt, strand));
    // 0 + 1 + ... + 19 = 190, plus the 7 stored by the void job.
    EXPECT_EQ(total, 190 + 7);

    std::promise<std::string> done;
    // This form takes a callback instead of being awaited and returns whether the job was
    // accepted. The get() below waits for the callback, which writes to the local promise.
    ASSERT_TRUE(rt.spawn_blocking([] { return std::string("callback"); },
                                  [&done](std::string s) { done.set_value(std::move(s)); }));
    EXPECT_EQ(done.get_future().get(), "callback");
}

TEST(Runtime, BlockingPoolRunsJobsConcurrentlyUpToItsLimit) {
    Runtime rt{RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 3}};
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(rt.post_blocking([&] {
            const int now = ++running;
            int seen = peak.load();
            // Raises peak to now if that is higher. A failed exchange reloads seen, so the loop
            // ends once another job has stored an equal or higher count.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Long enough that the pool's other threads get to run beside
            // it on a loaded machine.
            std::this_thread::sleep_for(50ms);
            --running;
            ++finished;
        }));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (finished < 9 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(finished.load(), 9);
    // Nine jobs of 50ms could well reach three at once, but a loaded machine may start threads
    // late, so only two are demanded; the limit of 3 is strict.
    EXPECT_GE(peak.load(), 2);
    EXPECT_LE(peak.load(), 3);
}

TEST(Runtime, ShutdownWaitsForTasksThatEndInTime) {
    Runtime rt{RuntimeOptions{.worker_threads = 2}};
    std::atomic<bool> finished{false};
    rt.spawn([](std::atomic<bool>& finished) -> awaitable<void> {
        co_await sleep_for(20ms);
        finished = true;
    }(finished));
    auto report = rt.shutdown(10s);
    EXPECT_TRUE(report.tasks_finished);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(rt.is_shut_down());
    EXPECT_FALSE(rt.post_blocking([] {})) << "nothing is accepted after shutdown";
}

TEST(Runtime, ShutdownDeadlineStopsStuckTasksAndDestroysThem) {
    auto frame_gone = std::make_shared<std::atomic<bool>>(false);
    struct Flag {
        std::shared_ptr<std::atomic<bool>> gone;
        ~Flag() { *gone = true; }
    };
    // The sender is kept outside the inner scope, so it is still there to tell at the end whether
    // the receiver has gone.
    auto [tx, rx] = channel<int>(1);
    {
        Runtime rt{RuntimeOptions{.worker_threads = 2}};
        // Waits on a channel whose sender lives outside the runtime: never
        // ends by itself. Its frame owns the receiver, which owns the waiter,
        // which owns the frame.
        rt.spawn([](Receiver<int> rx, Flag flag) -> awaitable<void> {
            (void)flag;
            (void)co_await rx.recv();
        }(std::move(rx), Flag{frame_gone}));
        const auto start = std::chrono::steady_clock::now();
        auto report = rt.shutdown(30ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(report.tasks_finished);
        // The task cannot end, so shutdown has to use up its full 30ms; the 5s limit shows that it
        // then gives up instead of waiting on.
        EXPECT_GE(took, 30ms);
        EXPECT_LT(took, 5s);
        EXPECT_EQ(rt.shutdown(1s).tasks_finished, false) << "later calls repeat the first report";
    }
    EXPECT_TRUE(*frame_gone) << "the suspended task is destroyed with the runtime";
    // The receiver lived in the coroutine's frame, so a closed channel shows that the frame was
    // destroyed.
    EXPECT_TRUE(tx.is_closed());
}

TEST(Runtime, ShutdownAbandonsBlockingJobsPastTheDeadlineAndDropsQueuedOnes) {
    auto release = std::make_shared<std::promise<void>>();
    // The job copies the shared future, so it can go on waiting after shutdown has returned and
    // abandoned it.
    auto gate = release->get_future().share();
    std::atomic<int> started{0};
    std::atomic<bool> queued_ran{false};
    // Held by the queued job alone: gone once the job is dropped.
    auto queued_capture = std::make_shared<int>(0);
    Runtime rt{RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
    // Takes up the only pool thread until release is set. Of the test's locals it refers only to
    // started, and that before the gate, so it touches none of them once it has been let go.
    ASSERT_TRUE(rt.post_blocking([gate, &started] {
        ++started;
        gate.wait();
    }));
    ASSERT_TRUE(rt.post_blocking([&queued_ran, queued_capture] { queued_ran = true; }));
    while (started == 0) std::this_thread::yield();

    // The deadline covers the idle workers' exit too, which takes a while
    // on a loaded machine; the gated job outlasts any deadline.
    const auto start = std::chrono::steady_clock::now();
    // Waiting for started to leave 0 above makes the order certain: the first job is running and
    // the second is still queued when shutdown begins.
    auto report = rt.shutdown(1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(report.tasks_finished);
    // The gated job alone counts as abandoned; the queued one is dropped and shows up in the
    // capture count instead. Coroutine tasks are reported separately, so tasks_finished is true
    // though clean() is not.
    EXPECT_EQ(report.blocking_abandoned, 1u);
    EXPECT_FALSE(report.clean());
    EXPECT_EQ(queued_capture.use_count(), 1) << "a job that had not started is dropped";
    release->set_value();  // the abandoned job ends on its own thread
    EXPECT_FALSE(queued_ran);
}

TEST(Runtime, ExceptionsEscapingTasksReachTheHookAndTheRuntimeGoesOn) {
    Runtime rt{RuntimeOptions{.worker_threads = 2}};
    std::promise<std::string> seen;
    rt.set_unhandled_exception_hook([&seen](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            seen.set_value(ex.what());
        }
    });
    rt.spawn([]() -> awaitable<void> {
        // The wait makes the exception leave a coroutine that a timer has resumed, not one still
        // in its first run.
        co_await sleep_for(1ms);
        throw std::logic_error("task bug");
    }());
    EXPECT_EQ(seen.get_future().get(), "task bug");
    EXPECT_EQ(block_on(rt.executor(), []() -> awaitable<int> { co_return 3; }()), 3);
}

TEST(Runtime, StrandsGoOnBesideAWorkerThatIsBusy) {
    // A strand runs on as a continuation of the worker that completed its
    // operation, but only its own work stays there: a task that a busy task
    // wakes, and a timer loop on another strand, run on the other workers
    // while the busy one holds its own.
    Runtime rt{RuntimeOptions{.worker_threads = 4}};
    Notify wake;
    std::atomic<bool> woken{false};
    std::atomic<int> ticks{0};
    std::atomic<bool> busy{false};
    // If the notification comes before this task waits, the permit is kept for it, so the start
    // order does not matter.
    rt.spawn(rt.make_strand(), [](Notify& wake, std::atomic<bool>& woken) -> awaitable<void> {
        co_await wake.notified();
        woken = true;
    }(wake, woken));
    rt.spawn(rt.make_strand(),
             [](std::atomic<bool>& busy, std::atomic<int>& ticks) -> awaitable<void> {
                 while (!busy) co_await sleep_for(1ms);
                 // Counting starts only after busy is set, so all 20 ticks have to happen while
                 // the other task holds its worker.
                 for (int i = 0; i < 20; ++i) {
                     co_await sleep_for(1ms);
                     ++ticks;
                 }
             }(busy, ticks));
    struct Seen {
        bool woken = false;
        int ticks = 0;
    };
    const auto seen =
        block_on(rt.make_strand(),
                 [](Notify& wake, std::atomic<bool>& woken, std::atomic<bool>& busy,
                    std::atomic<int>& ticks) -> awaitable<Seen> {
                     // Resumed by a timer's completion, on a worker.
                     co_await sleep_for(5ms);
                     wake.notify_one();
                     busy = true;
                     const auto until = std::chrono::steady_clock::now() + 10s;
                     // Spins without a co_await, so this worker is not given back and woken and
                     // ticks can change only through the others. The 10s limit turns a failure
                     // into a failed check instead of a hang.
                     while ((!woken || ticks < 20) && std::chrono::steady_clock::now() < until)
                         std::this_thread::yield();
                     co_return Seen{woken, ticks};
                 }(wake, woken, busy, ticks));
    EXPECT_TRUE(seen.woken);
    EXPECT_EQ(seen.ticks, 20);
    EXPECT_TRUE(rt.shutdown(10s).clean());
}

TEST(Runtime, TasksStayOnTheirWorkerAndNewOnesGoWhereFewestRun) {
    Runtime rt{RuntimeOptions{.worker_threads = 2}};
    // Runs a tiny task on a new strand and returns the id of the worker it was placed on.
    auto here = [](Runtime& rt) {
        return block_on(rt.make_strand(), []() -> awaitable<std::thread::id> {
            co_return std::this_thread::get_id();
        }());
    };
    // A long task: its timers' completions and a wake-up from another
    // thread all resume it on the thread it started on.
    Notify finish;
    std::promise<std::thread::id> started;
    std::promise<bool> stayed;
    rt.spawn(rt.make_strand(),
             [](Notify& finish, std::promise<std::thread::id>& started,
                std::promise<bool>& stayed) -> awaitable<void> {
                 const auto first = std::this_thread::get_id();
                 bool same = true;
                 for (int i = 0; i < 5; ++i) {
                     co_await sleep_for(1ms);
                     same = same && std::this_thread::get_id() == first;
                 }
                 started.set_value(first);
                 co_await finish.notified();
                 stayed.set_value(same && std::this_thread::get_id() == first);
             }(finish, started, stayed));
    const auto long_one = started.get_future().get();
    // While it runs, new work goes to the other worker...
    const auto other = here(rt);
    // The long task sits on long_one and the other worker has none, so both short tasks must go to
    // the other.
    EXPECT_NE(other, long_one);
    EXPECT_NE(here(rt), long_one);
    // ... and once it has ended, the first worker is the less busy again.
    Notify second_finish;
    // Started while the long task still holds its worker, so it goes to the other one. When the
    // long task ends the loads are 0 and 1, and the next task should go to long_one.
    rt.spawn(rt.make_strand(),
             [](Notify& n) -> awaitable<void> { co_await n.notified(); }(second_finish));
    finish.notify_one();
    EXPECT_TRUE(stayed.get_future().get());
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::thread::id next;
    // stayed is set shortly before the long task is done, so its worker may count it a little
    // longer; the loop asks again until the count has dropped.
    while ((next = here(rt)) != long_one && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(next, long_one);
    // Without this the second task would wait for good and the shutdown could not be clean.
    second_finish.notify_one();
    EXPECT_TRUE(rt.shutdown(10s).clean());
}

}  // namespace
}  // namespace runtime
