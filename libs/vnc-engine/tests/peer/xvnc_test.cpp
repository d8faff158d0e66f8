// Sign-in end to end against a real TigerVNC Xvnc on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <tuple>

#include "test_support/peers.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::SessionState;

using vnc_test::eventually;
using vnc_test::x_output;
using vnc_test::Xvnc;

// Each test starts its own Xvnc as a local of the test body, while the session is a fixture member
// and so outlives that server. The tests that end a connected session therefore call disconnect()
// inside the body, while the server still runs; otherwise the session would see its peer vanish
// instead of closing on request.
class XvncSession : public ::testing::Test {
  protected:
    // These checks run before each test of the fixture, so vncpasswd is required even for the
    // tests that use no password.
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvnc");
        VC_REQUIRE_PROGRAM("vncpasswd");
        VC_REQUIRE_PROGRAM("xdotool");
        VC_REQUIRE_PROGRAM("xset");
        VC_REQUIRE_PROGRAM("xsetroot");
    }
    // A refused sign-in also comes back as a snapshot, in state Failed. The pointer may be null,
    // so callers assert it before they read the state.
    std::shared_ptr<const VncSnapshot> run_until_final_or_connected(SessionConfig config) {
        return session.connect(std::move(config));
    }
    std::shared_ptr<const VncSnapshot> disconnect() { return session.disconnect(); }

    vnc_test::PeerSession session;
};

TEST_F(XvncSession, VncPasswordSignsIn) {
    // Declared before the server and so destroyed after it: the directory object outlasts the
    // process that was given the password file.
    vnc_test::ScratchDir dir("right");
    const auto file = Xvnc::password_file(dir.path(), "secret12");
    ASSERT_FALSE(file.empty());
    // VncAuth is the only type offered, so the session cannot get in by another route such as
    // None.
    Xvnc server({"-SecurityTypes", "VncAuth", "-PasswordFile", file});
    ASSERT_TRUE(server.ready());
    auto snap = run_until_final_or_connected(
        SessionConfig::new_for(server.address()).with_password("secret12"));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Connected)
        << (snap->last_error ? snap->last_error->message : "");
    EXPECT_EQ(snap->security, ConnectionSecurity::ClassicVncAuthentication);
    auto end = disconnect();
    ASSERT_TRUE(end);
    // Closed with no last_error tells an end that was asked for from a lost connection.
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}

TEST_F(XvncSession, WrongVncPasswordFails) {
    vnc_test::ScratchDir dir("wrong");
    const auto file = Xvnc::password_file(dir.path(), "secret12");
    ASSERT_FALSE(file.empty());
    Xvnc server({"-SecurityTypes", "VncAuth", "-PasswordFile", file});
    ASSERT_TRUE(server.ready());
    // VNC authentication uses only the first eight characters of a password, so the wrong one has
    // to differ within those.
    auto config = SessionConfig::new_for(server.address()).with_password("guessed!");
    // Reconnecting is switched on deliberately: a rejected password must still end in Failed and
    // not lead to further attempts.
    config.automatic_reconnect = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Failed);
    ASSERT_TRUE(snap->last_error);
    EXPECT_EQ(snap->last_error->kind, SessionErrorKind::AuthenticationRejected);
    EXPECT_EQ(snap->last_error->hint, FailureHint::Tag::BadPassword);
    // TigerVNC speaks 3.8 and explains the refusal.
    EXPECT_TRUE(snap->last_error->show_detail);
    EXPECT_FALSE(snap->last_error->message.empty());
}

TEST_F(XvncSession, NoSecuritySignsInWhenAllowed) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    auto config = SessionConfig::new_for(server.address());
    // Without this opt-in the same server is refused, as the next test shows.
    config.allow_no_security = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Connected)
        << (snap->last_error ? snap->last_error->message : "");
    EXPECT_EQ(snap->security, ConnectionSecurity::None);
    auto end = disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
}

TEST_F(XvncSession, NoSecurityIsRefusedWhenNotAllowed) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    // The configuration keeps its defaults, with neither a password nor the opt-in for no
    // security.
    auto snap = run_until_final_or_connected(SessionConfig::new_for(server.address()));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Failed);
    ASSERT_TRUE(snap->last_error);
    // The hint shows that the session stopped over the security type and not, say, over a failed
    // connection.
    EXPECT_EQ(snap->last_error->hint, FailureHint::Tag::NoAllowedSecurityType);
}

}  // namespace

// The unnamed namespace is closed above, but its names stay visible to the end of this source
// file, so the fixture can still be used here.
TEST_F(XvncSession, PointerAndKeyInputReachTheDisplay) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->state, SessionState::Connected);
    // The input connection opens with the running phase.
    ASSERT_TRUE(eventually([&] { return session.input().send_motion({123, 45, 0}).is_ok(); }));
    // The server handles input in its own time, so the position is polled, not read once.
    EXPECT_TRUE(eventually([&] {
        return x_output(server.display(), "xdotool getmouselocation").find("x:123 y:45") !=
               std::string::npos;
    })) << x_output(server.display(), "xdotool getmouselocation");
    // Fractions are cut: 199.6 must arrive as 199, where rounding would give 200.
    ASSERT_TRUE(session.input().send(viewer_core::input::Motion{300.4, 199.6, 0}).is_ok());
    EXPECT_TRUE(eventually([&] {
        return x_output(server.display(), "xdotool getmouselocation").find("x:300 y:199") !=
               std::string::npos;
    })) << x_output(server.display(), "xdotool getmouselocation");
    // Caps Lock reaches a non-Apple host as a toggle.
    viewer_core::input::KeyInput caps;
    caps.key = viewer_core::key::Key::CapsLock;
    caps.down = true;
    ASSERT_TRUE(session.input().send(caps).is_ok());
    // The match includes the three spaces of the column layout that xset prints. The server
    // belongs to this test alone, so the LED left on affects no other.
    EXPECT_TRUE(eventually([&] {
        const auto q = x_output(server.display(), "xset q");
        return q.find("Caps Lock:   on") != std::string::npos;
    })) << x_output(server.display(), "xset q");
    auto end = disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}

TEST_F(XvncSession, FramebufferFollowsTheServersScreen) {
    Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    auto snap = run_until_final_or_connected(std::move(config));
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->state, SessionState::Connected);
    // The bytes are listed in the capture's order, blue first: #123456 gives 0x56, 0x34, 0x12. Its
    // three values differ, so swapped channels would show, and the second colour fails if the
    // framebuffer stays at the first.
    for (const auto& [colour, b, g, r] :
         {std::tuple{"#ff8000", 0x00, 0x80, 0xff}, std::tuple{"#123456", 0x56, 0x34, 0x12}}) {
        ASSERT_EQ(
            vnc_test::x_run(server.display(), std::string("xsetroot -solid '") + colour + "'"), 0);
        // Taken once, after xsetroot has succeeded; the framebuffer is then polled against this
        // fixed picture.
        const auto screen = vnc_test::capture_root(server.display());
        ASSERT_TRUE(screen);
        // The server was started without a size, so 320x200 is what the helper is expected to
        // choose by default.
        ASSERT_EQ(screen->width, 320u);
        ASSERT_EQ(screen->height, 200u);
        // The capture itself shows the colour (a check of the dump reader).
        EXPECT_EQ(screen->bgrx[0], b);
        EXPECT_EQ(screen->bgrx[1], g);
        EXPECT_EQ(screen->bgrx[2], r);
        // Kept outside the lambda so that the last difference found is still there for the failure
        // message.
        std::optional<std::string> diff;
        EXPECT_TRUE(eventually([&] {
            diff = vnc_test::difference(session.framebuffer(), *screen);
            return !diff;
        })) << colour
            << ": " << diff.value_or("");
    }
    auto end = disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}
