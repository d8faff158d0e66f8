/*
 * Checks how the desktop application measures its window, keeps sidebar changes and quits. The
 * fixture builds an App over a temporary folder and installs it, then uninstalls it before the
 * event loop is closed. A window size goes through a restartable single-shot timer before it
 * counts as settled, while sidebar changes go through the runtime into a JSON file. The tests that
 * wait for either one turn the Qt event loop meanwhile, with a limit of 30 seconds, so that a
 * failure ends the wait instead of hanging.
 */
#include "logging/log.hpp"

#include "app/app.hpp"
#include "app/window_area.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "app/ui_thread.hpp"
#include "runtime/runtime.hpp"
#include "support/helpers.hpp"

namespace vellicast::app {
namespace {

using vellicast::testing::TempFolder;

// Each side is clamped to 200..8192 and an odd width is rounded down to even. The height may stay
// odd: 1281 x 801 gives 1280 x 801.
TEST(SettledArea, EvenWidthWithinLimits) {
    const struct {
        std::uint32_t w, h;
        AreaSize out;
    } cases[] = {
        {1280, 800, {1280, 800}}, {1281, 801, {1280, 801}}, {100, 9000, {200, 8192}},
        {8193, 199, {8192, 200}}, {201, 200, {200, 200}},   {9999, 9999, {8192, 8192}},
        {1, 1, {200, 200}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settled_area_size(c.w, c.h), c.out) << c.w << "x" << c.h;
    }
}

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vellicast::testing::ensure_application();
        event_loop::open();
    }
    void TearDown() override {
        uninstall();
        event_loop::close();
    }
    std::shared_ptr<App> make(QQuickWindow* window, runtime::Runtime* rt = nullptr,
                              shell_settings::ShellSettings shell = {}) {
        AppParts parts;
        parts.window = window;
        parts.data_folder = data_.path();
        parts.runtime = rt;
        parts.shell_settings = shell;
        auto app = App::create(std::move(parts));
        EXPECT_TRUE(app);
        install(*app);
        return *app;
    }
    // Each test runs on its own fixture object, hence with a fresh folder, so settings saved by
    // one test are not found by the next.
    TempFolder data_;
};

TEST_F(AppTest, AreaBurstSettlesOnceWithTheLastSize) {
    QQuickWindow window;
    window.resize(640, 480);
    auto app = make(&window);
    const QTimer& timer = app->area().resize_timer();
    EXPECT_EQ(timer.interval(), 250);
    EXPECT_TRUE(timer.isSingleShot());

    // Three changes in quick succession: each one moves the deadline. The
    // event loop does not run between them, so that a loaded machine cannot
    // stretch the succession past the deadline; what the deadline has left
    // plus the time the change took is its whole interval (within the 5 %
    // a coarse timer may move) only when the change restarted it, and at
    // most the interval less the pause otherwise.
    for (int width : {700, 901, 1001}) {
        window.resize(width, 634);
        QElapsedTimer since;
        since.start();
        app->area().area_resized();
        const int remaining = timer.remainingTime();
        const qint64 passed = since.elapsed();
        EXPECT_TRUE(timer.isActive());
        EXPECT_GE(remaining + passed, 225) << "the change moved the deadline";
        EXPECT_FALSE(app->area().settled_area()) << "nothing is sent while the size changes";
        // Without a restart only about 250 - 60 = 190 ms would remain at the next change, below
        // the 225 checked above.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    QElapsedTimer clock;
    clock.start();
    while (!app->area().settled_area() && clock.elapsed() < 30000) QTest::qWait(10);
    ASSERT_TRUE(app->area().settled_area());
    // The clock starts after the last 60 ms pause, when about 190 ms are left. A deadline kept
    // from the first change would leave about 250 - 180 = 70 ms, and 70 + 30 misses 200.
    EXPECT_GE(clock.elapsed() + 30, 200) << "fired at the deadline, not at the first change";
    // The last size, the title bar taken off, the odd width made even.
    EXPECT_EQ(*app->area().settled_area(), (AreaSize{1000, 600}));
    EXPECT_FALSE(timer.isActive());
}

TEST_F(AppTest, SettleIgnoresAnAreaWithoutSize) {
    auto app = make(nullptr);
    // A zero side means there is no size, so the call is dropped and the side is not raised to the
    // minimum of 200.
    app->area().settle_area(QSize(0, 500));
    EXPECT_FALSE(app->area().settled_area());
    app->area().area_settled();  // no window: nothing to measure
    EXPECT_FALSE(app->area().settled_area());
    app->area().settle_area(QSize(100, 9000));
    EXPECT_EQ(app->area().settled_area(), (AreaSize{200, 8192}));
}

TEST_F(AppTest, SidebarChangesAreSavedWithTheWidthRule) {
    runtime::RuntimeOptions options;
    options.worker_threads = 1;
    runtime::Runtime rt(options);
    auto app = make(nullptr, &rt, shell_settings::ShellSettings{1, true, 320.0f});
    EXPECT_EQ(app->area().shell_settings(), (shell_settings::ShellSettings{1, true, 320.0f}));

    app->area().sidebar_changed(false, 90.0);
    app->area().sidebar_changed(true, 9000.0);
    app->area().sidebar_changed(true, 412.5);
    EXPECT_EQ(app->area().shell_settings(), (shell_settings::ShellSettings{1, true, 412.5f}));
    const auto file = data_.path() / "window-shell.json";
    const std::string expected =
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": true,\n  \"sidebar_width\": 412.5\n}";
    QElapsedTimer clock;
    clock.start();
    while (vellicast::testing::read_file(file) != expected && clock.elapsed() < 30000) {
        QTest::qWait(5);
    }
    // Comparing again after the shutdown catches an older value written late over the newest one.
    rt.shutdown(std::chrono::seconds(2));
    EXPECT_EQ(vellicast::testing::read_file(file), expected) << "the newest value wins";

    // NaN fails every ordered comparison, so a plain clamp could let it through; the width falls
    // back to 300 instead.
    app->area().sidebar_changed(true, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(app->area().shell_settings().sidebar_width, 300.0f);
}

TEST_F(AppTest, CloseRequestQuitsTheLoop) {
    QQuickWindow window;
    window.resize(320, 240);
    auto app = make(&window);
    app->start();
    window.show();
    bool quit = false;
    // The window is the context object, so the connection ends with it and cannot write to the
    // local flag after this test.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &window,
                     [&] { quit = true; });
    QTimer::singleShot(0, [&] { window.close(); });
    // Ends a loop that the close request failed to stop; exit code 3 then fails the check for 0.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(3); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(quit);
    EXPECT_FALSE(window.isVisible()) << "the close request hides the window";
}

}  // namespace
}  // namespace vellicast::app
