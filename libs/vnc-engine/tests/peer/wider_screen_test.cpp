// The remote screen grows wider in the middle of a session on a real server
// (TigerVNC's scraping server and x11vnc over an Xvfb, and Xvnc), resized
// with xrandr: with each zlib-based encoding the server speaks the session
// goes on without a decoding error and the framebuffer keeps equal to the
// screen. (TigerVNC's servers have no Zlib encoding; x11vnc has.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "test_support/peers.hpp"
#include "test_support/xserver.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

using session_core::session::SessionState;
using vnc_engine::SessionConfig;
using vnc_test::eventually;
using vnc_test::x_run;

constexpr std::int32_t kZlib = 6, kTight = 7, kZrle = 16;

enum class Server { X0vnc, X11vnc, Xvnc };

struct Case {
    const char* name;
    Server server;
    std::int32_t encoding;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

class WiderScreen : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("xrandr");
        VC_REQUIRE_PROGRAM("xsetroot");
        VC_REQUIRE_PROGRAM("xwd");
        if (GetParam().server != Server::Xvnc) {
            VC_REQUIRE_PROGRAM("Xvfb");
            if (GetParam().server == Server::X0vnc) {
                VC_REQUIRE_PROGRAM("X0tigervnc");
            } else {
                VC_REQUIRE_PROGRAM("x11vnc");
            }
            ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
            display_ = xvfb_.display();
            // Xvfb cannot grow beyond the size it started with: the session
            // starts on a smaller mode of its output.
            const std::string mode = size_text(kStart[0], kStart[1]);
            const std::string w = std::to_string(kStart[0]), h = std::to_string(kStart[1]);
            ASSERT_EQ(x_run(display_, "xrandr --newmode " + mode + " 1 " + w + " " + w + " " + w +
                                          " " + w + " " + h + " " + h + " " + h + " " + h),
                      0);
            ASSERT_EQ(x_run(display_, "xrandr --addmode screen " + mode), 0);
            ASSERT_EQ(x_run(display_, "xrandr --output screen --mode " + mode), 0);
            if (GetParam().server == Server::X0vnc) {
                x0vnc_ = std::make_unique<vnc_test::X0vnc>(display_);
                ASSERT_TRUE(x0vnc_->ready()) << x0vnc_->log_tail();
                address_ = x0vnc_->address();
            } else {
                x11vnc_ = std::make_unique<vnc_test::X11vnc>(display_);
                ASSERT_TRUE(x11vnc_->ready()) << x11vnc_->log_tail();
                address_ = x11vnc_->address();
            }
        } else {
            VC_REQUIRE_PROGRAM("Xvnc");
            xvnc_ = std::make_unique<vnc_test::Xvnc>(
                std::vector<std::string>{"-SecurityTypes", "None"}, kStart[0], kStart[1]);
            ASSERT_TRUE(xvnc_->ready());
            display_ = xvnc_->display();
            address_ = xvnc_->address();
        }
    }

    std::string server_log() const {
        if (x0vnc_) return x0vnc_->log_tail();
        if (x11vnc_) return x11vnc_->log_tail();
        return vnc_test::tail_of(xvnc_->log());
    }

    // Waits until the framebuffer equals a capture of the screen taken now.
    void expect_screen(const std::string& what) {
        const auto screen = vnc_test::capture_root(display_);
        ASSERT_TRUE(screen) << "xwd gave no readable dump";
        std::optional<std::string> diff;
        // A session that failed ends the wait at once.
        (void)eventually(
            [&] {
                diff = vnc_test::difference(session_.framebuffer(), *screen);
                return !diff || session_.latest()->state != SessionState::Connected;
            },
            std::chrono::seconds(20));
        ASSERT_FALSE(diff) << what << ": " << *diff << "\n"
                           << vnc_test::counters_text(*session_.latest()) << "\n"
                           << server_log();
    }

    // Content that makes the encoders use their streams: flat areas, two
    // colours, and fine detail.
    void draw_and_expect(const std::string& when) {
        for (const char* command :
             {"xsetroot -solid '#3a7b1c'", "xsetroot -mod 7 5 -fg '#ff4010' -bg '#1020e0'",
              "xsetroot -mod 16 3 -fg '#ffffff' -bg '#000000'"}) {
            ASSERT_EQ(x_run(display_, command), 0) << command;
            ASSERT_NO_FATAL_FAILURE(expect_screen(when + ", " + command));
        }
    }

    static constexpr std::uint32_t kStart[2] = {320, 200};

    test_support::XServer xvfb_;
    std::unique_ptr<vnc_test::X0vnc> x0vnc_;
    std::unique_ptr<vnc_test::X11vnc> x11vnc_;
    std::unique_ptr<vnc_test::Xvnc> xvnc_;
    std::string display_;
    std::string address_;
    vnc_test::PeerSession session_;
};

TEST_P(WiderScreen, TheSessionGoesOnAndShowsTheScreen) {
    const Case& param = GetParam();
    ASSERT_EQ(x_run(display_, "xsetroot -solid '#806040'"), 0);
    auto config = SessionConfig::new_for(address_);
    config.allow_no_security = true;
    config.shared = true;
    config.encodings = {param.encoding};
    // A decoding error must end the session, not hide behind a reconnect.
    config.automatic_reconnect = false;
    auto snap = session_.connect(std::move(config));
    ASSERT_TRUE(snap) << "no snapshot in time";
    ASSERT_EQ(snap->state, SessionState::Connected)
        << (snap->last_error ? snap->last_error->message : "") << "\n"
        << server_log();
    ASSERT_EQ(snap->width, kStart[0]);
    // TigerVNC paints the pointer into the picture while it is not where the
    // client last put it (the smaller mode moved it): put it in the corner.
    ASSERT_TRUE(eventually([&] { return session_.input().send_motion({0, 0, 0}).is_ok(); }));
    ASSERT_NO_FATAL_FAILURE(draw_and_expect("before"));

    // Wider, then wider and higher, each with its content. The tallies
    // reach the snapshot with the next resize (and at the end): each must
    // have grown since the one before, so the encoding asked for carried
    // the pictures between.
    std::uint64_t tallied = 0;
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{640, 200}, {800, 240}}) {
        const std::string size = size_text(w, h);
        SCOPED_TRACE(size);
        ASSERT_EQ(x_run(display_, "xrandr --fb " + size), 0);
        snap = session_.wait_for(
            [&](const auto& s) {
                return (s.width == w && s.height == h) || s.state != SessionState::Connected;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(snap) << "the framebuffer never became " << size << "; "
                          << vnc_test::counters_text(*session_.latest()) << "\n"
                          << server_log();
        ASSERT_EQ(snap->state, SessionState::Connected) << vnc_test::counters_text(*snap);
        EXPECT_GT(vnc_test::tally_of(*snap, param.encoding), tallied)
            << vnc_test::tallies_text(*snap);
        tallied = vnc_test::tally_of(*snap, param.encoding);
        ASSERT_NO_FATAL_FAILURE(draw_and_expect("at " + size));
        ASSERT_EQ(session_.latest()->state, SessionState::Connected)
            << vnc_test::counters_text(*session_.latest());
    }
    auto end = session_.disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_GT(vnc_test::tally_of(*end, param.encoding), tallied) << vnc_test::tallies_text(*end);
    EXPECT_FALSE(end->last_error) << end->last_error->message;
}

INSTANTIATE_TEST_SUITE_P(Servers, WiderScreen,
                         ::testing::Values(Case{"X0vncZrle", Server::X0vnc, kZrle},
                                           Case{"X0vncTight", Server::X0vnc, kTight},
                                           Case{"X11vncZlib", Server::X11vnc, kZlib},
                                           Case{"X11vncZrle", Server::X11vnc, kZrle},
                                           Case{"X11vncTight", Server::X11vnc, kTight},
                                           Case{"XvncZrle", Server::Xvnc, kZrle},
                                           Case{"XvncTight", Server::Xvnc, kTight}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
