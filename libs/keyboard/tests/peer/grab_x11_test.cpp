// The keyboard grab under a real X server: key events typed with xdotool
// (XTEST) go to the grab target instead of the window and its shortcuts,
// and the hot-key lock holds an active X keyboard grab that another client
// cannot break.

// Before any Qt header: Qt defines `emit` as a macro.
#include "logging/capture.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QShortcut>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "keyboard/linux_app.hpp"
#include "test_support/peers.hpp"
#include "test_support/qt_x_environment.hpp"

namespace {

namespace la = keyboard::linux_app;

auto* const g_environment = static_cast<test_support::QtXEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test_support::QtXEnvironment([] { ASSERT_TRUE(la::install_application().is_ok()); })));

using test_support::wait_until;

void xdotool(const QStringList& args) {
    ASSERT_EQ(QProcess::execute("xdotool", args), 0);
}

class KeyWindow final : public QWindow {
  public:
    int presses = 0;

  protected:
    void keyPressEvent(QKeyEvent*) override { ++presses; }
};

struct Taken {
    la::KeyEventKind kind;
    int key;
    quint32 scan_code;
};

class RecordingTarget final : public la::GrabTarget {
  public:
    bool take_key(la::KeyEventKind kind, const QKeyEvent& event) override {
        taken.push_back({kind, event.key(), event.nativeScanCode()});
        return true;
    }
    std::vector<Taken> taken;
};

class GrabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("xdotool");
        ASSERT_NE(g_environment->app(), nullptr);
        window = std::make_unique<KeyWindow>();
        window->resize(200, 200);
        window->show();
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        shortcut = std::make_unique<QShortcut>(QKeySequence("Ctrl+S"), window.get());
        QObject::connect(shortcut.get(), &QShortcut::activated, [this] { ++shortcuts; });
    }
    void TearDown() override {
        la::set_grab_target(nullptr);
        la::set_global_hotkeys_disabled(false);
        shortcut.reset();
        window.reset();
    }

    std::unique_ptr<KeyWindow> window;
    std::unique_ptr<QShortcut> shortcut;
    int shortcuts = 0;
};

TEST_F(GrabTest, TypedKeysGoToTheTargetInsteadOfTheShortcut) {
    xdotool({"key", "ctrl+s"});
    ASSERT_TRUE(wait_until([&] { return shortcuts == 1; }));
    EXPECT_GE(window->presses, 1);

    auto target = std::make_shared<RecordingTarget>();
    la::set_grab_target(target);
    const int presses = window->presses;
    xdotool({"key", "ctrl+s"});
    ASSERT_TRUE(wait_until([&] { return target->taken.size() >= 4; }));
    QTest::qWait(50);
    EXPECT_EQ(shortcuts, 1);
    EXPECT_EQ(window->presses, presses);
    ASSERT_EQ(target->taken.size(), 4u);
    auto count = [&](la::KeyEventKind kind, int key) {
        return std::count_if(target->taken.begin(), target->taken.end(),
                             [&](const Taken& t) { return t.kind == kind && t.key == key; });
    };
    EXPECT_EQ(count(la::KeyEventKind::KeyDown, Qt::Key_Control), 1);
    EXPECT_EQ(count(la::KeyEventKind::KeyUp, Qt::Key_Control), 1);
    EXPECT_EQ(count(la::KeyEventKind::KeyDown, Qt::Key_S), 1);
    EXPECT_EQ(count(la::KeyEventKind::KeyUp, Qt::Key_S), 1);
    EXPECT_EQ(target->taken[0].kind, la::KeyEventKind::KeyDown);
    EXPECT_EQ(target->taken[0].key, Qt::Key_Control);
    for (const Taken& t : target->taken) {
        // evdev KEY_S and KEY_LEFTCTRL as X keycodes
        if (t.key == Qt::Key_S) {
            EXPECT_EQ(t.scan_code, 31u + 8u);
        } else if (t.key == Qt::Key_Control) {
            EXPECT_EQ(t.scan_code, 29u + 8u);
        }
    }
}

// Another X client's attempt to grab the keyboard.
xcb_grab_status_t grab_from_another_client(bool keep, xcb_connection_t** held = nullptr) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* reply =
        xcb_grab_keyboard_reply(c,
                                xcb_grab_keyboard(c, 1, screen->root, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr);
    const auto status =
        reply ? static_cast<xcb_grab_status_t>(reply->status) : XCB_GRAB_STATUS_FROZEN;
    free(reply);
    if (keep && held != nullptr) {
        *held = c;
    } else {
        xcb_disconnect(c);
    }
    return status;
}

TEST_F(GrabTest, HotkeyLockHoldsTheKeyboardUntilSwitchedBack) {
    EXPECT_EQ(grab_from_another_client(false), XCB_GRAB_STATUS_SUCCESS);
    logging::testing::Capture capture;
    la::set_global_hotkeys_disabled(true);
    la::set_global_hotkeys_disabled(true);  // a repeat does nothing
    EXPECT_TRUE(la::global_hotkeys_disabled());
    EXPECT_EQ(capture.count("keyboard::linux_app::hotkeys", "global hotkeys"), 1u);
    EXPECT_EQ(grab_from_another_client(false), XCB_GRAB_STATUS_ALREADY_GRABBED);
    la::set_global_hotkeys_disabled(false);
    // The ungrab reaches the X server once Qt flushes its connection.
    EXPECT_TRUE(
        wait_until([] { return grab_from_another_client(false) == XCB_GRAB_STATUS_SUCCESS; }));
}

TEST_F(GrabTest, ARefusedGrabIsLoggedOnceAndKeysAreStillIntercepted) {
    logging::testing::Capture capture;
    xcb_connection_t* holder = nullptr;
    ASSERT_EQ(grab_from_another_client(true, &holder), XCB_GRAB_STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        la::set_global_hotkeys_disabled(true);
        la::set_global_hotkeys_disabled(false);
    }
    EXPECT_EQ(capture.count("keyboard::linux_app::hotkeys",
                            "global hotkey lock unavailable: the keyboard grab was refused"),
              1u);
    xcb_disconnect(holder);

    auto target = std::make_shared<RecordingTarget>();
    la::set_grab_target(target);
    la::set_global_hotkeys_disabled(true);
    xdotool({"key", "a"});
    ASSERT_TRUE(wait_until([&] { return target->taken.size() >= 2; }));
    EXPECT_EQ(target->taken[0].key, Qt::Key_A);
}

}  // namespace
