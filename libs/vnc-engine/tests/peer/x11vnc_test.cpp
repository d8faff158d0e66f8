// The engine against x11vnc serving a private Xvfb: each picture encoding
// that both sides speak keeps the framebuffer equal to the X screen, the
// encoding asked for first carries most of the picture, and input reaches
// the display.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support/peers.hpp"
#include "test_support/xserver.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

using session_core::session::SessionState;
using vnc_engine::SessionConfig;
using vnc_test::eventually;
using vnc_test::x_output;
using vnc_test::x_run;

// The picture encodings x11vnc (libvncserver) and the engine both speak.
constexpr std::int32_t kRaw = 0, kCopyRect = 1, kHextile = 5, kZlib = 6, kTight = 7, kZrle = 16;
constexpr std::int32_t kPictureEncodings[] = {kRaw, kHextile, kZlib, kTight, kZrle};

class X11vncPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvfb");
        VC_REQUIRE_PROGRAM("x11vnc");
        VC_REQUIRE_PROGRAM("xsetroot");
        VC_REQUIRE_PROGRAM("xwd");
        VC_REQUIRE_PROGRAM("xdotool");
        VC_REQUIRE_PROGRAM("xset");
        ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
        server_ = std::make_unique<vnc_test::X11vnc>(xvfb_.display());
        ASSERT_TRUE(server_->ready()) << server_->log_tail();
    }

    // Connects without security, `encodings` first in the list.
    void connect(std::vector<std::int32_t> encodings) {
        auto config = SessionConfig::new_for(server_->address());
        config.allow_no_security = true;
        config.shared = true;
        config.encodings = std::move(encodings);
        auto snap = session_.connect(std::move(config));
        ASSERT_TRUE(snap) << "no snapshot in time";
        ASSERT_EQ(snap->state, SessionState::Connected)
            << (snap->last_error ? snap->last_error->message : "") << "\n"
            << server_->log_tail();
    }

    // Runs an X command, then waits until the framebuffer equals the screen.
    void draw_and_compare(const std::string& command) {
        if (!command.empty()) {
            ASSERT_EQ(x_run(xvfb_.display(), command), 0) << command;
        }
        const auto screen = vnc_test::capture_root(xvfb_.display());
        ASSERT_TRUE(screen) << "xwd gave no readable dump";
        std::optional<std::string> diff;
        ASSERT_TRUE(eventually(
            [&] {
                diff = vnc_test::difference(session_.framebuffer(), *screen);
                return !diff;
            },
            std::chrono::seconds(5)))
            << command << ": " << diff.value_or("") << "\n"
            << vnc_test::counters_text(*session_.latest());
    }

    void disconnect_cleanly() {
        auto end = session_.disconnect();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->state, SessionState::Closed);
        EXPECT_FALSE(end->last_error) << end->last_error->message;
    }

    test_support::XServer xvfb_;
    std::unique_ptr<vnc_test::X11vnc> server_;
    vnc_test::PeerSession session_;
};

struct EncodingCase {
    const char* name;
    std::int32_t preferred;
    // What the host should use: the preferred one, or for CopyRect (which
    // only moves pixels already there) the next picture encoding offered.
    std::int32_t expected;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class X11vncEncoding : public X11vncPeer, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(X11vncEncoding, FramebufferFollowsTheScreen) {
    const auto& param = GetParam();
    // The first picture must differ from the framebuffer's zeroed start to
    // show that it came. x11vnc can be slow to notice a change made while
    // it sends the first update, so the changes start after it.
    ASSERT_EQ(x_run(xvfb_.display(), "xsetroot -solid '#806040'"), 0);
    connect({param.preferred});
    ASSERT_NO_FATAL_FAILURE(draw_and_compare(""));
    // A solid screen, then two plaids: flat areas, runs and fine detail
    // for the encoders.
    ASSERT_NO_FATAL_FAILURE(draw_and_compare("xsetroot -solid '#3a7b1c'"));
    ASSERT_NO_FATAL_FAILURE(draw_and_compare("xsetroot -mod 7 5 -fg '#ff4010' -bg '#1020e0'"));
    ASSERT_NO_FATAL_FAILURE(draw_and_compare("xsetroot -mod 16 3 -fg '#ffffff' -bg '#000000'"));

    auto snap =
        session_.wait_for([&](const auto& s) { return vnc_test::tally_of(s, param.expected) > 0; },
                          std::chrono::seconds(5));
    ASSERT_TRUE(snap) << "encoding " << param.expected << " not tallied; tallies "
                      << vnc_test::tallies_text(*session_.latest());
    // That encoding carried the picture: more rectangles came in it than in
    // any other. The server may mix others in where they are smaller (Raw
    // for a rectangle that zlib would only make larger).
    for (std::int32_t other : kPictureEncodings) {
        if (other == param.expected) continue;
        EXPECT_GT(vnc_test::tally_of(*snap, param.expected), vnc_test::tally_of(*snap, other))
            << "encoding " << other << "; tallies " << vnc_test::tallies_text(*snap);
    }
    disconnect_cleanly();
}

INSTANTIATE_TEST_SUITE_P(Encodings, X11vncEncoding,
                         ::testing::Values(EncodingCase{"Raw", kRaw, kRaw},
                                           EncodingCase{"CopyRect", kCopyRect, kTight},
                                           EncodingCase{"Hextile", kHextile, kHextile},
                                           EncodingCase{"Zlib", kZlib, kZlib},
                                           EncodingCase{"Tight", kTight, kTight},
                                           EncodingCase{"Zrle", kZrle, kZrle}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pointer position as xdotool reports it, "x:N y:M".
std::string pointer_of(const std::string& display) {
    const auto out = x_output(display, "xdotool getmouselocation");
    const auto screen = out.find(" screen:");
    return screen == std::string::npos ? out : out.substr(0, screen);
}

// The state of one keyboard LED in `xset q`, e.g. "Caps Lock".
bool led_on(const std::string& display, const std::string& led) {
    const auto q = x_output(display, "xset q");
    const auto at = q.find(led + ":");
    if (at == std::string::npos) return false;
    const auto value = q.find_first_not_of(' ', at + led.size() + 1);
    return value != std::string::npos && q.compare(value, 2, "on") == 0;
}

TEST_F(X11vncPeer, PointerAndKeysReachTheDisplay) {
    connect({});
    const auto& input = session_.input();
    const auto& display = xvfb_.display();
    // The input connection opens with the running phase.
    ASSERT_TRUE(eventually([&] { return input.send_motion({123, 45, 0}).is_ok(); }));
    EXPECT_TRUE(eventually([&] { return pointer_of(display) == "x:123 y:45"; }))
        << pointer_of(display);
    // Fractions are cut, not rounded; the far corner is still on screen.
    ASSERT_TRUE(input.send(viewer_core::input::Motion{799.7, 599.9, 0}).is_ok());
    EXPECT_TRUE(eventually([&] { return pointer_of(display) == "x:799 y:599"; }))
        << pointer_of(display);

    // Caps Lock goes to a non-Apple host as a tap per change of state.
    viewer_core::input::KeyInput caps;
    caps.key = viewer_core::key::Key::CapsLock;
    caps.down = true;
    ASSERT_TRUE(input.send(caps).is_ok());
    EXPECT_TRUE(eventually([&] { return led_on(display, "Caps Lock"); }))
        << x_output(display, "xset q");
    caps.down = false;
    ASSERT_TRUE(input.send(caps).is_ok());
    EXPECT_TRUE(eventually([&] { return !led_on(display, "Caps Lock"); }))
        << x_output(display, "xset q");

    // An ordinary key: Num Lock pressed and released toggles its LED, and a
    // second press and release turns it off again (a lost release would
    // leave the key held and the second press without effect).
    viewer_core::input::KeyInput num;
    num.key = viewer_core::key::Key::NumLock;
    for (bool want : {true, false}) {
        num.down = true;
        ASSERT_TRUE(input.send(num).is_ok());
        num.down = false;
        ASSERT_TRUE(input.send(num).is_ok());
        EXPECT_TRUE(eventually([&] { return led_on(display, "Num Lock") == want; }))
            << "Num Lock " << want << "\n"
            << x_output(display, "xset q");
    }
    disconnect_cleanly();
}

}  // namespace
