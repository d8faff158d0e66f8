// The key interception on the application object, driven by Qt's own key
// simulation through the window system interface (offscreen platform).

// Before any Qt header: Qt defines `emit` as a macro.
#include "logging/capture.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QShortcut>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <thread>
#include <vector>

#include "keyboard/linux_app.hpp"

namespace {

namespace la = keyboard::linux_app;

// The application comes up once per process, after the interception was
// arranged, as the application's start-up does it.
QGuiApplication& app() {
    static QGuiApplication* instance = [] {
        // Qt picks its platform plugin while the application object is built, so the variable must
        // be set before that.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        EXPECT_TRUE(la::install_application().is_ok());
        // QGuiApplication keeps referring to argc and argv, so they have to live as long as the
        // object, which is never deleted.
        static int argc = 1;
        static char name[] = "keyboard-tests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *instance;
}

// Records the keys that get as far as the window, in order of delivery, so that a test can tell
// intercepted keys from delivered ones.
class KeyWindow final : public QWindow {
  public:
    std::vector<std::pair<QEvent::Type, int>> keys;

  protected:
    void keyPressEvent(QKeyEvent* e) override { keys.emplace_back(e->type(), e->key()); }
    void keyReleaseEvent(QKeyEvent* e) override { keys.emplace_back(e->type(), e->key()); }
};

class RecordingTarget final : public la::GrabTarget {
  public:
    explicit RecordingTarget(bool consume) : consume_(consume) {}
    bool take_key(la::KeyEventKind kind, const QKeyEvent& event) override {
        taken.emplace_back(kind, event.key());
        // The key is recorded before the callback, which may replace this target. consume_ is read
        // after it, so the object must survive the whole call even if the callback drops the last
        // outside reference.
        if (on_take) on_take();
        return consume_;
    }
    std::vector<std::pair<la::KeyEventKind, int>> taken;
    std::function<void()> on_take;

  private:
    bool consume_;
};

class InterceptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        window = std::make_unique<KeyWindow>();
        window->resize(100, 100);
        window->show();
        window->requestActivate();
        // Key simulation and shortcuts depend on the active window, so no test starts before
        // activation, which may take up to 30 seconds.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 30000));
        shortcut = std::make_unique<QShortcut>(QKeySequence("Ctrl+S"), window.get());
        QObject::connect(shortcut.get(), &QShortcut::activated, [this] { ++shortcuts; });
    }
    void TearDown() override {
        // The target belongs to the process, not to the fixture; left in place, it would take the
        // keys of the next test.
        la::set_grab_target(nullptr);
        // The window is the shortcut's parent and would delete it too, so the shortcut must go
        // first to avoid a double delete.
        shortcut.reset();
        window.reset();
    }
    // Makes four key events: Control down, S down, S up, Control up. The counts of 4 in the tests
    // come from here.
    void ctrl_s() { QTest::keyClick(window.get(), Qt::Key_S, Qt::ControlModifier); }

    std::unique_ptr<KeyWindow> window;
    std::unique_ptr<QShortcut> shortcut;
    int shortcuts = 0;
};

TEST_F(InterceptionTest, WithoutATargetKeysAndShortcutsWorkAsUsual) {
    QTest::keyClick(window.get(), Qt::Key_A);
    ctrl_s();
    EXPECT_EQ(shortcuts, 1);
    // The first click alone adds a press and a release; how many more Ctrl+S adds is left open.
    ASSERT_GE(window->keys.size(), 2u);
    EXPECT_EQ(window->keys[0], std::make_pair(QEvent::KeyPress, int(Qt::Key_A)));
}

TEST_F(InterceptionTest, AConsumingTargetTakesEveryKeyAndNoShortcutFires) {
    auto target = std::make_shared<RecordingTarget>(true);
    la::set_grab_target(target);
    ctrl_s();
    EXPECT_EQ(shortcuts, 0);
    EXPECT_TRUE(window->keys.empty());
    const std::vector<std::pair<la::KeyEventKind, int>> expected{
        {la::KeyEventKind::KeyDown, Qt::Key_Control},
        {la::KeyEventKind::KeyDown, Qt::Key_S},
        {la::KeyEventKind::KeyUp, Qt::Key_S},
        {la::KeyEventKind::KeyUp, Qt::Key_Control}};
    EXPECT_EQ(target->taken, expected);

    la::set_grab_target(nullptr);
    ctrl_s();
    EXPECT_EQ(shortcuts, 1);
    // Still the four from before: a removed target is offered nothing more.
    EXPECT_EQ(target->taken.size(), 4u);
}

TEST_F(InterceptionTest, ATargetAnsweringFalseLetsKeysThroughButStillHoldsShortcuts) {
    auto target = std::make_shared<RecordingTarget>(false);
    la::set_grab_target(target);
    ctrl_s();
    EXPECT_EQ(shortcuts, 0);
    EXPECT_EQ(target->taken.size(), 4u);
    EXPECT_EQ(window->keys.size(), 4u);  // each offered once, then delivered
}

TEST_F(InterceptionTest, ATargetMayReplaceItselfDuringTheCall) {
    auto second = std::make_shared<RecordingTarget>(true);
    std::weak_ptr<RecordingTarget> first_alive;
    {
        auto first = std::make_shared<RecordingTarget>(true);
        first_alive = first;
        // Captures the first target only weakly. A strong capture would make the target own itself
        // through on_take, and it would never expire.
        first->on_take = [second, first_alive] {
            la::set_grab_target(second);
            // Still alive: the interception holds it for the call.
            EXPECT_FALSE(first_alive.expired());
        };
        // When this block ends, the interception holds the only strong reference to the first
        // target. The press of B goes to it and swaps in the second, which then gets the release.
        la::set_grab_target(first);
    }
    QTest::keyClick(window.get(), Qt::Key_B);
    EXPECT_TRUE(first_alive.expired());
    ASSERT_EQ(second->taken.size(), 1u);  // the release
    EXPECT_EQ(second->taken[0], std::make_pair(la::KeyEventKind::KeyUp, int(Qt::Key_B)));
    EXPECT_TRUE(window->keys.empty());
}

TEST_F(InterceptionTest, KeyEventsForOtherObjectsAreNotOffered) {
    auto target = std::make_shared<RecordingTarget>(true);
    la::set_grab_target(target);
    QObject plain;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier);
    // A plain QObject is not a window, so its key events pass the interception by.
    QCoreApplication::sendEvent(&plain, &press);
    EXPECT_TRUE(target->taken.empty());
}

TEST(InstallApplication, AgainAfterSuccessSucceeds) {
    app();
    EXPECT_TRUE(la::install_application().is_ok());
}

TEST(InstallApplication, OffTheMainThreadFails) {
    std::optional<la::KeyboardError> error;
    std::thread other([&] {
        auto r = la::install_application();
        if (r.is_err()) error = r.error();
    });
    // Joining first makes it safe to read the error that the other thread wrote.
    other.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(),
              "the application object must be installed on the AppKit main thread");
}

// Runs in a child process: a plain application object comes first.
[[noreturn]] void install_after_plain_application() {
    static int argc = 1;
    static char name[] = "plain";
    static char* argv[] = {name, nullptr};
    QCoreApplication plain(argc, argv);
    auto r = la::install_application();
    // The child can't report through test assertions, so the comparison of the message becomes its
    // exit code: 0 for a match, 1 otherwise.
    const bool ok = r.is_err() && r.error().to_string() ==
                                      "the application object already exists as QCoreApplication; "
                                      "install the viewer application first";
    std::_Exit(ok ? 0 : 1);
}

TEST(InstallApplicationDeathTest, AfterAPlainApplicationObjectFailsNamingItsClass) {
    // This style starts the test program afresh for the child. A plain fork would inherit the
    // QGuiApplication that earlier tests created, and the plain object would no longer come first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(install_after_plain_application(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
