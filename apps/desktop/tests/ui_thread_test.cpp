/*
 * Exercises the slot that holds the current App and the queue that brings jobs to the Qt thread.
 * Each test opens the event loop in the fixture, usually installs an App on a temporary folder,
 * then reaches it directly through with_app or later through post. Direct calls run at once, while
 * posted jobs wait until the test spins the Qt loop. Jobs capture test locals by reference, so
 * they have to run or be dropped before the test body returns.
 */
#include "logging/log.hpp"

#include "app/ui_thread.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/tabs.hpp"
#include "support/helpers.hpp"

namespace vellicast::app {
namespace {

using vellicast::testing::TempFolder;

std::shared_ptr<App> make_app(const std::filesystem::path& data) {
    AppParts parts;
    parts.data_folder = data;
    return App::create(std::move(parts));
}

// Counts how often it was dropped: a job's captures must be destroyed once,
// whether it ran or was refused.
struct DropCounter {
    // Each counted instance shares one atomic, so the test can still read the total after the job
    // and its captures are gone.
    explicit DropCounter(std::shared_ptr<std::atomic<int>> drops) : drops(std::move(drops)) {}
    // Moving empties the source pointer, so a moved-from shell adds nothing and one capture counts
    // once however often the job is moved. With copying deleted, a lambda holding this is
    // move-only, so post has to accept such callables.
    DropCounter(DropCounter&& other) noexcept : drops(std::move(other.drops)) {}
    DropCounter(const DropCounter&) = delete;
    ~DropCounter() {
        if (drops) ++*drops;
    }
    std::shared_ptr<std::atomic<int>> drops;
};

class UiThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vellicast::testing::ensure_application();
        event_loop::open();
    }
    // Closing comes first so that leftover jobs are dropped before the App leaves the slot. The
    // close may be the second one, as a test can close the loop itself.
    void TearDown() override {
        event_loop::close();
        uninstall();
    }
    // Runs the Qt loop until the queued jobs are done.
    static void run_loop() {
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        QCoreApplication::exec();
        // Handles events still pending when exec returned.
        QCoreApplication::processEvents();
    }
    // Destroyed after TearDown, so the folder outlasts the installed App.
    TempFolder data_;
};

TEST_F(UiThreadTest, WithAppOnAnEmptySlotDoesNothing) {
    int calls = 0;
    with_app([&](App&) { ++calls; });
    install(make_app(data_.path()));
    EXPECT_NE(uninstall(), nullptr);
    EXPECT_EQ(uninstall(), nullptr);
    with_app([&](App&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(UiThreadTest, OperationsMayReenter) {
    install(make_app(data_.path()));
    std::vector<std::string> order;
    with_app([&](App& outer) {
        order.push_back("outer");
        with_app([&](App& inner) {
            EXPECT_EQ(&inner, &outer);
            order.push_back("inner");
            with_app([&](App&) { order.push_back("innermost"); });
        });
        // Posting from inside an operation only queues the job. The order check below therefore
        // sees four entries, and "posted" arrives after run_loop.
        EXPECT_TRUE(post([&](App&) { order.push_back("posted"); }));
        order.push_back("outer end");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "innermost", "outer end"}));
    run_loop();
    EXPECT_EQ(order.back(), "posted");
}

TEST_F(UiThreadTest, UninstallWhileRunningKeepsTheAppAlive) {
    std::weak_ptr<App> weak;
    {
        auto app = make_app(data_.path());
        weak = app;
        install(std::move(app));
    }
    bool reached = false;
    with_app([&](App& app) {
        std::shared_ptr<App> taken = uninstall();
        ASSERT_NE(taken, nullptr);
        // With this reference gone and the slot empty, only the one held by with_app keeps the App
        // alive.
        taken.reset();
        EXPECT_FALSE(weak.expired()) << "the running operation holds its own reference";
        EXPECT_EQ(app.tabs().next_tab_id(), 1u);  // still usable
        with_app([&](App&) { ADD_FAILURE() << "the slot is empty now"; });
        reached = true;
    });
    // A failed ASSERT in the lambda leaves just the lambda, so this flag shows that its body ran
    // to the end.
    EXPECT_TRUE(reached);
    EXPECT_TRUE(weak.expired()) << "dropped once the operation returned";
}

TEST_F(UiThreadTest, InstallReplacesTheApp) {
    auto first = make_app(data_.path());
    std::weak_ptr<App> weak_first = first;
    install(std::move(first));
    auto second = make_app(data_.path());
    App* second_raw = second.get();
    install(std::move(second));
    EXPECT_TRUE(weak_first.expired());
    with_app([&](App& app) { EXPECT_EQ(&app, second_raw); });
}

TEST_F(UiThreadTest, PostBeforeTheLoopRunsInOrderOnceItRuns) {
    install(make_app(data_.path()));
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(post([&order, i](App&) { order.push_back(i); }));
    }
    EXPECT_TRUE(order.empty()) << "nothing runs before the loop";
    run_loop();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(UiThreadTest, PostFromOtherThreadsDuringTheLoop) {
    install(make_app(data_.path()));
    const std::thread::id ui = std::this_thread::get_id();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Starts the workers from a timer so that they post while exec is already running.
    QTimer::singleShot(0, [&] {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    EXPECT_TRUE(post([&, t, i](App&) {
                        EXPECT_EQ(std::this_thread::get_id(), ui);
                        // Only the UI thread touches these vectors, so they need no lock.
                        seen[t].push_back(i);
                    }));
                }
                // The last job of the last thread ends the loop.
                post([&](App&) {
                    // Each worker posts this after its 200 jobs. Since its jobs run in order, the
                    // fourth increment means all 800 have run.
                    if (++done == kThreads) QCoreApplication::quit();
                });
            });
        }
    });
    QCoreApplication::exec();
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        // Stops the test on a short vector before the loop below indexes past its end.
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i) << "per-thread FIFO";
    }
}

TEST_F(UiThreadTest, PostWithoutAnAppRunsNothing) {
    auto drops = std::make_shared<std::atomic<int>>(0);
    int calls = 0;
    // Accepted even with an empty slot: the result tells whether the job was queued, not whether
    // it will find an App.
    EXPECT_TRUE(post([&calls, d = DropCounter(drops)](App&) { ++calls; }));
    run_loop();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(drops->load(), 1);
}

TEST_F(UiThreadTest, PostAfterTheLoopIsGoneIsRefusedAndDropped) {
    install(make_app(data_.path()));
    auto drops = std::make_shared<std::atomic<int>>(0);
    int calls = 0;
    // Queued but never run: closing drops it.
    EXPECT_TRUE(post([&calls, d = DropCounter(drops)](App&) { ++calls; }));
    event_loop::close();
    EXPECT_EQ(drops->load(), 1);
    EXPECT_FALSE(post([&calls, d = DropCounter(drops)](App&) { ++calls; }));
    EXPECT_EQ(drops->load(), 2) << "a refused job is dropped at once";
    // Starts as true so that a false afterwards can only come from the refused post.
    std::atomic<bool> from_thread{true};
    std::thread([&] { from_thread = post([&calls](App&) { ++calls; }); }).join();
    EXPECT_FALSE(from_thread.load());
    UiMainThread main_thread;
    EXPECT_FALSE(main_thread.run([&calls] { ++calls; }));
    run_loop();
    EXPECT_EQ(calls, 0);
}

TEST_F(UiThreadTest, MainThreadRunnerRunsWithoutTheApp) {
    UiMainThread main_thread;
    std::vector<int> order;
    EXPECT_TRUE(main_thread.run([&] { order.push_back(1); }));
    EXPECT_TRUE(post([&](App&) { order.push_back(99); }));  // no App: skipped
    EXPECT_TRUE(main_thread.run([&] { order.push_back(2); }));
    run_loop();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vellicast::app
