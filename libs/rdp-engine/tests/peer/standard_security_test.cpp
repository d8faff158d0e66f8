// Standard RDP security, which protects nothing on the connection: the
// session asks before anything but the negotiation reaches the host, and
// goes on only when the user agrees. xrdp answers the offer of TLS and
// CredSSP with standard security; FreeRDP's shadow server refuses the offer
// because it speaks nothing else. A relay between the session and the server
// keeps what the session sent on each connection.

#include <gtest/gtest.h>

#include "rdp_engine_testing/rdp_peers.hpp"
#include "rdp_engine_testing/wire_tap.hpp"
#include "test_support/peers.hpp"

namespace {

using rdp_engine::SessionConfig;
using session_core::session::ConnectionSecurity;
using session_core::session::SessionState;
using namespace std::chrono_literals;

// The test parameter. It decides which programs are required, which of the two server pointers
// SetUp fills and which account config() sends.
enum class Server { Xrdp, Shadow };

// GoogleTest appends this string to the test name, so it has to be unique per value and made of
// letters and digits. A run then shows as ContinueGivesThePicture/Xrdp instead of
// ContinueGivesThePicture/0.
std::string name_of(const ::testing::TestParamInfo<Server>& info) {
    return info.param == Server::Xrdp ? "Xrdp" : "Shadow";
}

// Exactly one TPKT holding an X.224 Connection Request.
bool only_the_connection_request(const std::vector<std::uint8_t>& bytes) {
    // Seven bytes is the least a TPKT may hold, and checking the size first keeps the reads up to
    // bytes[5] in range. The leading 3 is the TPKT version.
    if (bytes.size() < 7 || bytes[0] != 3) return false;
    // The length is big-endian and counts its own four-byte header, so equality with the captured
    // size means that nothing follows the request. Bytes 03 00 00 13 give 19: a capture of 19
    // bytes passes, one of 20 does not.
    const std::size_t length = std::size_t{bytes[2]} << 8 | bytes[3];
    // The high four bits of the X.224 code give the type, 0xE for a Connection Request. The low
    // four are masked off because they are not part of it.
    return length == bytes.size() && (bytes[5] & 0xF0) == 0xE0;
}

// Builds a chain of display, server and relay for each test, so no state passes from one test to
// the next. The tests talk to the relay's address, not to the server's.
class StandardSecurity : public ::testing::TestWithParam<Server> {
  protected:
    // The order is fixed by what each step needs: the server is built with the display's name, and
    // the relay with the server's port. A failed assertion leaves SetUp early, and GoogleTest then
    // skips the test body.
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvfb");
        VC_REQUIRE_PROGRAM("xlogo");
        VC_REQUIRE_PROGRAM("xsetroot");
        VC_REQUIRE_PROGRAM("xwininfo");
        VC_REQUIRE_PROGRAM("xwd");
        if (GetParam() == Server::Xrdp) {
            VC_REQUIRE_PROGRAM("x11vnc");
            VC_REQUIRE_PROGRAM("xrdp");
        } else {
            VC_REQUIRE_PROGRAM("freerdp-shadow-cli");
            VC_REQUIRE_PROGRAM("winpr-hash");
        }
        display_ = std::make_unique<rdp_test::Display>(640, 480);
        ASSERT_TRUE(display_->ready());
        // The window's process goes into a member so that its handle outlives SetUp and lasts
        // through the test body.
        ASSERT_TRUE(rdp_test::paint_display(display_->name(), window_, dir_.path() / "xlogo.log"));
        std::uint16_t port = 0;
        if (GetParam() == Server::Xrdp) {
            xrdp_ = std::make_unique<rdp_test::XrdpServer>(display_->name(), "rdp");
            ASSERT_TRUE(xrdp_->ready()) << xrdp_->log_tail();
            port = xrdp_->port();
        } else {
            shadow_ = std::make_unique<rdp_test::ShadowServer>(display_->name(), "rdp");
            ASSERT_TRUE(shadow_->ready()) << shadow_->log_tail();
            port = shadow_->port();
        }
        tap_ = std::make_unique<rdp_test::WireTap>(port);
        ASSERT_TRUE(tap_->ready());
    }

    // Needs a finished SetUp, since it reads the relay's address. Going through the relay is what
    // lets the tests count connections afterwards.
    SessionConfig config() const {
        auto config = SessionConfig::new_for(tap_->address());
        // xrdp takes any account past its sign-in screen; the shadow server
        // asks for none without CredSSP.
        config = GetParam() == Server::Xrdp ? std::move(config).with_account("na", "na")
                                            : std::move(config).with_account("tester", "Secret123");
        // The same size as the display made in SetUp.
        config.desktop_width = 640;
        config.desktop_height = 480;
        return config;
    }

    // Exactly one server pointer is set, by the parameter, so an empty xrdp_ means the shadow
    // server. Call it after SetUp has made the server.
    std::string log_tail() const { return xrdp_ ? xrdp_->log_tail() : shadow_->log_tail(); }

    // Also stops when the session connects or ends without asking, so that an unexpected outcome
    // does not hold the wait. The caller therefore has to check which of these outcomes it got.
    rdp_test::PeerSession::Snapshot wait_for_question(rdp_test::PeerSession& session) {
        return session.wait_for([](const auto& s) {
            return s.details.unprotected_prompt || s.details.certificate_prompt ||
                   s.state == SessionState::Connected || session_core::session::is_final(s.state);
        });
    }

    // Members are destroyed in reverse order: the relay goes before the server behind it, the
    // server before its display, and the directory with the window's log last.
    test_support::ScratchDir dir_{"standard-security"};
    test_support::Process window_;
    std::unique_ptr<rdp_test::Display> display_;
    std::unique_ptr<rdp_test::XrdpServer> xrdp_;
    std::unique_ptr<rdp_test::ShadowServer> shadow_;
    std::unique_ptr<rdp_test::WireTap> tap_;
};

TEST_P(StandardSecurity, CancelSendsNothingAfterTheNegotiation) {
    rdp_test::PeerSession session;
    ASSERT_TRUE(session.spawn(config()));
    auto asked = wait_for_question(session);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(asked->details.unprotected_prompt) << rdp_test::describe(*asked) << log_tail();
    EXPECT_EQ(asked->state, SessionState::AwaitingTrustDecision);
    EXPECT_FALSE(asked->details.certificate_prompt);
    EXPECT_FALSE(asked->security) << "nothing is agreed before the user says so";
    EXPECT_FALSE(asked->transport_encrypted);

    session.cancel();
    auto ended =
        session.wait_for([](const auto& s) { return session_core::session::is_final(s.state); });
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->details.unprotected_prompt);
    // Give a second connection, were one opened, the time to show.
    std::this_thread::sleep_for(500ms);
    const auto sent = tap_->sent();
    // The relay keeps one entry per connection, so a size of one shows that no second connection
    // was opened. This has to be an ASSERT, because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(only_the_connection_request(sent[0])) << sent[0].size() << " bytes";
}

TEST_P(StandardSecurity, ContinueGivesThePicture) {
    rdp_test::PeerSession session;
    ASSERT_TRUE(session.spawn(config()));
    auto asked = wait_for_question(session);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(asked->details.unprotected_prompt) << rdp_test::describe(*asked) << log_tail();
    ASSERT_TRUE(session.answer_trust(true));
    // The prompts are left out of this condition: wait_for_question would also accept a snapshot
    // that still shows the question just answered.
    auto connected = session.wait_for([](const auto& s) {
        return s.state == SessionState::Connected || session_core::session::is_final(s.state);
    });
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << log_tail();
    EXPECT_EQ(connected->security, ConnectionSecurity::RdpPlain);
    EXPECT_EQ(connected->details.protocol, rdp_engine::session::kProtocolRdp);
    EXPECT_FALSE(connected->transport_encrypted);
    EXPECT_FALSE(connected->details.presented_fingerprint);
    EXPECT_FALSE(connected->details.unprotected_prompt);
    // An empty result is the pass here; a value would be reported as the failure.
    EXPECT_EQ(rdp_test::settles(session, display_->name()), std::nullopt) << log_tail();

    // The first connection carried the negotiation alone; the second one,
    // asking for standard security only, the session.
    const auto sent = tap_->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(only_the_connection_request(sent[0])) << sent[0].size() << " bytes";
    // The first entry is a lone request, so a second connection that stopped at a request of the
    // same length would fail here.
    EXPECT_GT(sent[1].size(), sent[0].size());
    auto closed = session.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
}

TEST_P(StandardSecurity, AnAnswerRememberedForTheHostIsNotAskedAgain) {
    rdp_test::PeerSession session;
    auto remembered = config();
    // Stands for an earlier yes from the user, so answer_trust is not called in this test.
    remembered.standard_security_accepted = true;
    ASSERT_TRUE(session.spawn(std::move(remembered)));
    // Waiting for a question that should not come is deliberate: a prompt would end the wait
    // before the connection, and the state check below would then fail.
    auto connected = wait_for_question(session);
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << log_tail();
    EXPECT_EQ(connected->security, ConnectionSecurity::RdpPlain);
    session.disconnect();
}

// Runs the three tests above against both servers, six instances in all.
INSTANTIATE_TEST_SUITE_P(Servers, StandardSecurity, ::testing::Values(Server::Xrdp, Server::Shadow),
                         name_of);

}  // namespace
