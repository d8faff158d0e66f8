// The clipboard channel against xrdp forwarding to x11vnc, both ways: the
// engine's own channel starts with the host, the session's offer reaches the
// host, which asks for the offered text and hands it to the display, and
// text put on the display reaches the session as the host's offer. This
// x11vnc exchanges text with its viewers through the root window's cut
// buffer (CUT_BUFFER0), not the PRIMARY or CLIPBOARD selections, so that is
// where the display is read and written.

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"
#include "test_support/peers.hpp"
#include "test_support/screen.hpp"

namespace {

using session_core::session::SessionState;
using namespace std::chrono_literals;
namespace command = session_core::session::command;

TEST(XrdpClipboard, TextGoesBothWaysBetweenTheSessionAndTheDisplay) {
    VC_REQUIRE_PROGRAM("Xvfb");
    VC_REQUIRE_PROGRAM("x11vnc");
    VC_REQUIRE_PROGRAM("xrdp");
    VC_REQUIRE_PROGRAM("xprop");
    logging::testing::Capture capture("rdp_engine=debug");
    rdp_test::Display display(640, 480);
    ASSERT_TRUE(display.ready());
    rdp_test::XrdpServer server(display.name());
    ASSERT_TRUE(server.ready()) << server.log_tail();
    rdp_test::PeerSession session;
    ASSERT_TRUE(session.spawn(
        rdp_engine::SessionConfig::new_for(server.address()).with_account("na", "na")));
    auto prompt = session.wait_for([](const auto& s) {
        return s.state == SessionState::AwaitingTrustDecision ||
               session_core::session::is_final(s.state);
    });
    ASSERT_TRUE(prompt);
    session.answer_trust(true);
    auto connected = session.wait_for_state(SessionState::Connected);
    ASSERT_TRUE(connected) << server.log_tail();
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return capture.contains(logging::Level::Debug, "rdp_engine::clipboard",
                                    "clipboard channel ready");
        },
        20s))
        << server.log_tail();

    const auto asked = session.clipboard_demand();
    session_core::session::ClipboardFlavors text;
    text.text = true;
    ASSERT_TRUE(session.send(command::ClipboardOffer{text}));
    ASSERT_TRUE(test_support::eventually([&] { return session.clipboard_demand() > asked; }, 20s))
        << "the host asks for the offered text" << server.log_tail();
    ASSERT_TRUE(session.send(command::ClipboardContents{
        session_core::session::ClipboardContents::from_text("from the client\nsecond line")}));
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return test_support::x_output(display.name(), "xprop -root CUT_BUFFER0")
                       .find("from the client") != std::string::npos;
        },
        20s))
        << "the text reaches the display" << server.log_tail();
    EXPECT_EQ(session.latest()->state, SessionState::Connected)
        << rdp_test::describe(*session.latest());
    // A fetch with nothing offered by the host is answered at once.
    ASSERT_TRUE(session.send(command::FetchClipboard{}));
    EXPECT_TRUE(test_support::eventually(
        [&] {
            auto o = session.offer();
            return o && o->ready;
        },
        20s));

    // Text put on the display is offered to the session and fetched.
    ASSERT_EQ(
        test_support::x_run(display.name(),
                            "xprop -root -format CUT_BUFFER0 8s -set CUT_BUFFER0 'from the host'"),
        0);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            auto o = session.offer();
            return o && o->flavors.text && !o->ready;
        },
        20s))
        << "the host offers the display's text" << server.log_tail();
    ASSERT_TRUE(session.send(command::FetchClipboard{}));
    ASSERT_TRUE(test_support::eventually(
        [&] {
            auto o = session.offer();
            return o && o->ready && o->contents.text;
        },
        20s))
        << server.log_tail();
    EXPECT_EQ(*session.offer()->contents.text, "from the host");
    auto closed = session.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
    EXPECT_FALSE(capture.contains(logging::Level::Warn, "rdp_engine::clipboard",
                                  "a clipboard message from the host was dropped"));
}

}  // namespace
