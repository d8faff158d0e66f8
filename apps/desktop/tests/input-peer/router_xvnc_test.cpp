// The input router end to end: real key and pointer events typed with
// xdotool into a window on a private Xvfb pass through the key interception,
// the router and a VNC session into TigerVNC's Xvnc, where xev watches what
// arrives on the host's screen.

// Before any Qt header: Qt defines `emit` as a macro.
#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QProcess>
#include <QWheelEvent>
#include <QWindow>

#include <memory>
#include <string>

#include "input/qt_events.hpp"
#include "input/router.hpp"
#include "keyboard/linux_app.hpp"
#include "test_support/peers.hpp"
#include "test_support/qt_x_environment.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

namespace la = keyboard::linux_app;
using namespace vellicast::input;
using test_support::wait_until;

auto* const g_environment =
    static_cast<test_support::QtXEnvironment*>(::testing::AddGlobalTestEnvironment(
        new test_support::QtXEnvironment([] { ASSERT_TRUE(la::install_application().is_ok()); })));

constexpr int kWidth = 400;
constexpr int kHeight = 300;

// Key and button events on the host's root window, as xev prints them.
class HostEvents {
  public:
    explicit HostEvents(const std::string& display) : display_(display) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("xev", {"-display", QString::fromStdString(display), "-root", "-event",
                               "keyboard", "-event", "button", "-event", "property"});
    }
    ~HostEvents() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // Waits until xev listens: a started xev may not have chosen its events
    // yet, and a key that comes before then is never printed. A property
    // set on the root shows it listens without pressing anything on the
    // host; what it printed so far is then forgotten.
    bool started() {
        if (!process_.waitForStarted(30000)) return false;
        const bool listening = wait_until(
            [&] {
                test_support::x_run(display_,
                                    "xprop -root -f VELLICAST_PROBE 32c -set "
                                    "VELLICAST_PROBE 1");
                return wait_until([&] { return has("VELLICAST_PROBE"); }, 500);
            },
            60000);
        text_.clear();
        return listening;
    }
    // Everything printed so far.
    const std::string& text() {
        text_ += process_.readAll().toStdString();
        return text_;
    }
    bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }
    // Waits, processing Qt's events, until `needle` was printed.
    bool wait_for(const std::string& needle) {
        return wait_until([&] { return has(needle); }, 30000);
    }
    std::size_t count(const std::string& needle) {
        std::size_t n = 0;
        const std::string& t = text();
        for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

  private:
    std::string display_;
    QProcess process_;
    std::string text_;
};

void xdotool(const QStringList& args) {
    ASSERT_EQ(QProcess::execute("xdotool", args), 0) << args.join(' ').toStdString();
}

class RouterXvnc : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvnc");
        VC_REQUIRE_PROGRAM("xdotool");
        VC_REQUIRE_PROGRAM("xev");
        VC_REQUIRE_PROGRAM("xprop");
        ASSERT_NE(g_environment->app(), nullptr);
        server = std::make_unique<vnc_test::Xvnc>(
            std::vector<std::string>{"-SecurityTypes", "None"}, kWidth, kHeight);
        ASSERT_TRUE(server->ready());
        auto config = vnc_engine::SessionConfig::new_for(server->address());
        config.allow_no_security = true;
        auto snap = session.connect(std::move(config));
        ASSERT_TRUE(snap);
        ASSERT_EQ(snap->state, session_core::session::SessionState::Connected);
        ASSERT_TRUE(test_support::eventually([&] {
            return session.input().send_motion({1, 1, 0}).is_ok();
        }));

        host = std::make_unique<HostEvents>(server->display());
        ASSERT_TRUE(host->started());

        router.set_session(session.input(), false);
        router.geometry =
            Geometry{0, 0, viewer_core::viewport::Viewport{0, 0, kWidth, kHeight, kWidth, kHeight}};
        window = std::make_unique<QWindow>();
        input = std::make_unique<WindowInput>(window.get(), [this](const WindowEvent& e) {
            if (std::holds_alternative<KeyboardInput>(e)) ++keys_routed;
            if (std::holds_alternative<MouseInput>(e)) ++buttons_routed;
            return router.window_event(e);
        });
        window->resize(kWidth, kHeight);
        window->setPosition(0, 0);
        window->show();
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 30000));
        ASSERT_TRUE(wait_until([&] { return router.focused; }));
        router.scale = window->devicePixelRatio();
        // The pointer onto the picture: the keyboard is the session's.
        xdotool({"mousemove", "--window", QString::number(window->winId()), "50", "60"});
        ASSERT_TRUE(wait_until([&] { return router.keyboard_grabbed(); }));
        ASSERT_TRUE(wait_until([&] {
            return test_support::x_output(server->display(), "xdotool getmouselocation")
                       .find("x:50 y:60") != std::string::npos;
        }));
    }
    void TearDown() override {
        input.reset();
        window.reset();
        router.set_session(std::nullopt, false);
        la::set_grab_target(nullptr);
        la::set_global_hotkeys_disabled(false);
        host.reset();
        session.disconnect();
    }

    std::unique_ptr<vnc_test::Xvnc> server;
    vnc_test::PeerSession session;
    std::unique_ptr<HostEvents> host;
    Router router;
    std::unique_ptr<QWindow> window;
    std::unique_ptr<WindowInput> input;
    // Key and button events the window saw.
    int keys_routed = 0;
    int buttons_routed = 0;
};

TEST_F(RouterXvnc, TypedTextAndAShiftClickReachTheHost) {
    xdotool({"type", "hi"});
    EXPECT_TRUE(host->wait_for("keysym 0x69, i")) << host->text();
    EXPECT_TRUE(host->has("keysym 0x68, h"));

    // Shift held while clicking: the host sees the button with Shift's state.
    xdotool({"keydown", "shift"});
    ASSERT_TRUE(host->wait_for("Shift_L"));
    xdotool({"click", "1"});
    EXPECT_TRUE(host->wait_for("state 0x1, button 1")) << host->text();
    xdotool({"keyup", "shift"});
    EXPECT_TRUE(wait_until([&] { return host->count("Shift_L") == 2; })) << host->text();
    // Shifted keys arrive as what they type, and the host needs no Caps
    // Lock of its own to make a capital.
    xdotool({"type", "A!"});
    EXPECT_TRUE(host->wait_for("keysym 0x21, exclam")) << host->text();
    EXPECT_TRUE(host->has("keysym 0x41, A")) << host->text();
    EXPECT_FALSE(host->has("Caps_Lock")) << host->text();
}

TEST_F(RouterXvnc, AWheelAndATouchpadScrollReachTheHostAsButtons) {
    // A wheel notch up is button 4 on the host.
    xdotool({"click", "4"});
    EXPECT_TRUE(host->wait_for("button 4")) << host->text();
    // A touchpad's pixel scroll downwards, begun, moved and ended, adds up
    // to at least one notch down (button 5).
    const Qt::ScrollPhase phases[] = {Qt::ScrollBegin, Qt::ScrollUpdate, Qt::ScrollUpdate,
                                      Qt::ScrollUpdate, Qt::ScrollEnd};
    for (Qt::ScrollPhase phase : phases) {
        QWheelEvent wheel(QPointF(50, 60), QPointF(50, 60), QPoint(0, -40), QPoint(0, -320),
                          Qt::NoButton, Qt::NoModifier, phase, false);
        QCoreApplication::sendEvent(window.get(), &wheel);
    }
    EXPECT_TRUE(host->wait_for("button 5")) << host->text();
}

TEST_F(RouterXvnc, LosingFocusReleasesAHeldKeyOnTheHost) {
    xdotool({"keydown", "ctrl"});
    ASSERT_TRUE(host->wait_for("Control_L")) << host->text();
    EXPECT_FALSE(host->has("KeyRelease event")) << host->text();
    // Another window takes the focus while Control is still down locally.
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(window.get(), &out);
    EXPECT_FALSE(router.keyboard_grabbed());
    EXPECT_TRUE(wait_until([&] { return host->count("Control_L") == 2; })) << host->text();
    EXPECT_TRUE(host->has("KeyRelease event"));
    // The local release, now the UI's, sends nothing more.
    xdotool({"keyup", "ctrl"});
    ASSERT_TRUE(wait_until([&] { return keys_routed > 0; }));
}

// Nothing reaches a view-only session, and the keys typed over its picture
// do not reach the window either (where they would land in the focused
// search field).
TEST_F(RouterXvnc, AViewOnlySessionGetsNothingAndItsKeysGoNowhere) {
    router.set_view_only(true);
    EXPECT_TRUE(router.keys_dropped());
    xdotool({"type", "q"});
    xdotool({"click", "1"});
    xdotool({"mousemove", "--window", QString::number(window->winId()), "70", "80"});
    // The clicks came after the key: once they are through, so is the key.
    ASSERT_TRUE(wait_until([&] { return buttons_routed >= 2; }));
    EXPECT_EQ(keys_routed, 0);
    // Back to control: what comes now arrives, and nothing before it did.
    router.set_view_only(false);
    xdotool({"mousemove", "--window", QString::number(window->winId()), "90", "100"});
    ASSERT_TRUE(wait_until([&] { return router.keyboard_grabbed(); }));
    xdotool({"type", "z"});
    EXPECT_TRUE(host->wait_for("keysym 0x7a, z")) << host->text();
    EXPECT_FALSE(host->has("keysym 0x71, q")) << host->text();
    EXPECT_FALSE(host->has("ButtonPress event")) << host->text();
}

}  // namespace
