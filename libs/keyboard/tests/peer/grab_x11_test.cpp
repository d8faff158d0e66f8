// The keyboard grab under a real X server: key events typed with xdotool
// (XTEST) go to the grab target instead of the window, its shortcuts and
// its input method, the X server's keymap is followed as it changes, and
// the hot-key lock holds an active X keyboard grab that another client
// cannot break.

// Before any Qt header: Qt defines `emit` as a macro.
#include "logging/capture.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QProcess>
#include <QShortcut>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "keyboard/linux_app.hpp"
#include "keyboard/linux_keys.hpp"
#include "test_support/peers.hpp"
#include "test_support/qt_x_environment.hpp"

namespace {

namespace la = keyboard::linux_app;

// Qt's compose input method, as on a desktop without another one: it
// composes a dead key and the next letter into the focused text field.
auto* const g_environment = static_cast<test_support::QtXEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test_support::QtXEnvironment([] {
        setenv("QT_IM_MODULE", "compose", 1);
        ASSERT_TRUE(la::install_application().is_ok());
    })));

using test_support::wait_until;

void xdotool(const QStringList& args) {
    ASSERT_EQ(QProcess::execute("xdotool", args), 0);
}

// A text field's stand-in: it takes input-method text, as a focused text
// field does.
class TextField final : public QObject {
  public:
    QString committed;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::InputMethodQuery) {
            auto* query = static_cast<QInputMethodQueryEvent*>(e);
            if (query->queries() & Qt::ImEnabled) query->setValue(Qt::ImEnabled, true);
            query->accept();
            return true;
        }
        if (e->type() == QEvent::InputMethod) {
            committed += static_cast<QInputMethodEvent*>(e)->commitString();
            return true;
        }
        return QObject::event(e);
    }
};

class KeyWindow final : public QWindow {
  public:
    int presses = 0;
    TextField field;
    QObject* focusObject() const override { return const_cast<TextField*>(&field); }

  protected:
    void keyPressEvent(QKeyEvent*) override { ++presses; }
};

struct Taken {
    la::KeyEventKind kind;
    quint32 keycode;
    quint32 state;
};

class RecordingTarget final : public la::GrabTarget {
  public:
    bool take_key(la::KeyEventKind kind, const QKeyEvent& event) override {
        taken.push_back({kind, event.nativeScanCode(), event.nativeModifiers()});
        return true;
    }
    std::vector<Taken> taken;
};

// X keycodes (evdev codes plus 8).
constexpr quint32 kControlL = 37, kS = 39, kA = 38, kE = 26, kBracketLeft = 34;

class GrabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("xdotool");
        ASSERT_NE(g_environment->app(), nullptr);
        window = std::make_unique<KeyWindow>();
        window->resize(200, 200);
        window->show();
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 30000));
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
    auto count = [&](la::KeyEventKind kind, quint32 keycode) {
        return std::count_if(target->taken.begin(), target->taken.end(), [&](const Taken& t) {
            return t.kind == kind && t.keycode == keycode;
        });
    };
    EXPECT_EQ(count(la::KeyEventKind::KeyDown, kControlL), 1);
    EXPECT_EQ(count(la::KeyEventKind::KeyUp, kControlL), 1);
    EXPECT_EQ(count(la::KeyEventKind::KeyDown, kS), 1);
    EXPECT_EQ(count(la::KeyEventKind::KeyUp, kS), 1);
    EXPECT_EQ(target->taken[0].kind, la::KeyEventKind::KeyDown);
    EXPECT_EQ(target->taken[0].keycode, kControlL);
    // The S went down with Control in the X state of the key.
    for (const Taken& t : target->taken) {
        if (t.keycode == kS && t.kind == la::KeyEventKind::KeyDown) {
            EXPECT_EQ(t.state & 0x04u, 0x04u);
        }
    }
}

// With the grab, a dead key and its letter reach the target as the keys
// they are; the input method, which would compose them into the focused
// field, sees neither.
TEST_F(GrabTest, DeadKeysReachTheTargetAheadOfTheInputMethod) {
    VC_REQUIRE_PROGRAM("setxkbmap");
    ASSERT_EQ(QProcess::execute("setxkbmap", {"fr"}), 0);
    // Without a grab the input method composes "ê" into the field.
    xdotool({"key", "dead_circumflex", "e"});
    ASSERT_TRUE(wait_until([&] { return !window->field.committed.isEmpty(); }))
        << "the compose input method is not at work";
    EXPECT_EQ(window->field.committed, QString::fromUtf8("\xC3\xAA"));

    auto target = std::make_shared<RecordingTarget>();
    la::set_grab_target(target);
    window->field.committed.clear();
    xdotool({"key", "dead_circumflex", "e"});
    ASSERT_TRUE(wait_until([&] { return target->taken.size() >= 4; }));
    QTest::qWait(50);
    ASSERT_EQ(target->taken.size(), 4u);
    EXPECT_EQ(target->taken[0].keycode, kBracketLeft);
    EXPECT_EQ(target->taken[0].kind, la::KeyEventKind::KeyDown);
    EXPECT_EQ(target->taken[2].keycode, kE);
    EXPECT_EQ(target->taken[2].kind, la::KeyEventKind::KeyDown);
    EXPECT_TRUE(window->field.committed.isEmpty());
    ASSERT_EQ(QProcess::execute("setxkbmap", {"us"}), 0);
}

// The keymap is the X server's, and follows it when it changes.
TEST_F(GrabTest, TheKeymapFollowsTheServer) {
    VC_REQUIRE_PROGRAM("setxkbmap");
    ASSERT_EQ(QProcess::execute("setxkbmap", {"us"}), 0);
    auto keysym = [] {
        const auto keymap = la::x11_keymap();
        return keymap ? keymap->keysym(kA, 0) : 0u;
    };
    ASSERT_TRUE(wait_until([&] { return keysym() == 0x61; }));  // a
    ASSERT_EQ(QProcess::execute("setxkbmap", {"fr"}), 0);
    EXPECT_TRUE(wait_until([&] { return keysym() == 0x71; })) << keysym();  // q on AZERTY
    ASSERT_EQ(QProcess::execute("setxkbmap", {"-layout", "us,ru"}), 0);
    EXPECT_TRUE(wait_until([&] { return keysym() == 0x61; }));
    const auto both = la::x11_keymap();
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->layout_count(), 2u);
    EXPECT_EQ(both->keysym(kA, keyboard::linux_keys::x_state(0, 1)), 0x6C6u);  // Cyrillic_ef
    ASSERT_EQ(QProcess::execute("setxkbmap", {"us"}), 0);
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
    EXPECT_EQ(target->taken[0].keycode, kA);
}

}  // namespace
