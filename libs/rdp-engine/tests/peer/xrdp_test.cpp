// xrdp in front of x11vnc on Xvfb: TLS without CredSSP, the certificate
// asked about once and trusted by its fingerprint afterwards. The account
// only lets xrdp skip its own sign-in screen and forward the display.

#include <gtest/gtest.h>

#include "rdp_engine_testing/rdp_peers.hpp"
#include "test_support/peers.hpp"

namespace {

using session_core::session::ConnectionSecurity;
using session_core::session::SessionState;

// Both sessions use the same server, so the fingerprint accepted in the first can be matched
// against the certificate presented to the second.
TEST(Xrdp, TlsSessionToTheForwardedDisplay) {
    VC_REQUIRE_PROGRAM("Xvfb");
    VC_REQUIRE_PROGRAM("x11vnc");
    VC_REQUIRE_PROGRAM("xrdp");
    rdp_test::Display display(640, 480);
    ASSERT_TRUE(display.ready());
    rdp_test::XrdpServer server(display.name());
    ASSERT_TRUE(server.ready()) << server.log_tail();

    // Declared outside the block because it has to outlive the first session, which ends with that
    // block before the second one starts.
    rdp_engine::session::Fingerprint presented{};
    {
        rdp_test::PeerSession session;
        ASSERT_TRUE(session.spawn(
            rdp_engine::SessionConfig::new_for(server.address()).with_account("na", "na")));
        auto prompt = session.wait_for([](const auto& s) {
            return s.state == SessionState::AwaitingTrustDecision ||
                   session_core::session::is_final(s.state);
        });
        ASSERT_TRUE(prompt);
        // Checked before the prompt is read below, since a session that ended early would have no
        // prompt to read.
        ASSERT_EQ(prompt->state, SessionState::AwaitingTrustDecision)
            << rdp_test::describe(*prompt);
        // Copied before the answer is given, while the snapshot with the question is at hand.
        presented = prompt->details.certificate_prompt->presented;
        session.answer_trust(true);
        auto connected = session.wait_for([](const auto& s) {
            return s.state == SessionState::Connected || session_core::session::is_final(s.state);
        });
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->state, SessionState::Connected)
            << rdp_test::describe(*connected) << server.log_tail();
        // The counterpart of the standard security tests, which expect RdpPlain and an unencrypted
        // transport from the same kind of server.
        EXPECT_EQ(connected->security, ConnectionSecurity::RdpTls);
        EXPECT_TRUE(connected->transport_encrypted);
        auto closed = session.disconnect();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
    }
    rdp_test::PeerSession session;
    auto config = rdp_engine::SessionConfig::new_for(server.address()).with_account("na", "na");
    // Takes the place of the user's answer: answer_trust is not called for this session.
    config.remembered_fingerprint = presented;
    ASSERT_TRUE(session.spawn(std::move(config)));
    // The prompt is part of the condition so that a repeated question ends the wait and fails the
    // state check, rather than leaving the session waiting for an answer.
    auto connected = session.wait_for([](const auto& s) {
        return s.state == SessionState::Connected || s.details.certificate_prompt ||
               session_core::session::is_final(s.state);
    });
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->state, SessionState::Connected) << rdp_test::describe(*connected);
    session.disconnect();
}

}  // namespace
