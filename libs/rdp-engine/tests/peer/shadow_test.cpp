// Sign-in, trust and cancellation against FreeRDP's shadow server on Xvfb.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rdp_engine_testing/rdp_peers.hpp"
#include "test_support/fake_clock.hpp"
#include "test_support/peers.hpp"

namespace {

using rdp_engine::SessionConfig;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::SessionState;
using namespace std::chrono_literals;

#define REQUIRE_SHADOW_PEERS()                    \
    do {                                          \
        VC_REQUIRE_PROGRAM("Xvfb");               \
        VC_REQUIRE_PROGRAM("freerdp-shadow-cli"); \
        VC_REQUIRE_PROGRAM("winpr-hash");         \
    } while (0)

// A null password leaves the account out of the config altogether, which is not the same as an
// empty password.
SessionConfig config_for(const std::string& address, const char* password = "Secret123") {
    auto config = SessionConfig::new_for(address);
    if (password) config = std::move(config).with_account("tester", password);
    return config;
}

// Lets a wait end early when the session fails; the state still has to be checked afterwards.
bool final_or(const rdp_engine::session::RdpSnapshot& s, SessionState state) {
    return s.state == state || session_core::session::is_final(s.state);
}

class Shadow : public ::testing::Test {
  protected:
    // Called by each test and not from SetUp, because the security mode differs from test to test.
    // It returns void since the ASSERT macros can only be used in such functions.
    void start(const std::string& security) {
        display_ = std::make_unique<rdp_test::Display>();
        ASSERT_TRUE(display_->ready());
        server_ = std::make_unique<rdp_test::ShadowServer>(display_->name(), security);
        ASSERT_TRUE(server_->ready()) << server_->log_tail();
    }
    // Connects, answers the first-use trust prompt and waits for the end
    // state or Connected.
    rdp_test::PeerSession::Snapshot connect(rdp_test::PeerSession& session, SessionConfig config) {
        // EXPECT and not ASSERT, since this function returns a snapshot and ASSERT would need it
        // to return void.
        EXPECT_TRUE(session.spawn(std::move(config)));
        auto prompt = session.wait_for(
            [](const auto& s) { return final_or(s, SessionState::AwaitingTrustDecision); });
        // Hands back whatever ended the wait: a final snapshot, or nothing on a timeout. Going
        // straight to Connected does not end it, so this helper suits only sessions that will be
        // asked about the certificate.
        if (!prompt || prompt->state != SessionState::AwaitingTrustDecision) return prompt;
        EXPECT_TRUE(prompt->details.certificate_prompt);
        // On first use there is no earlier fingerprint to compare with. A changed certificate
        // would carry the old one here.
        EXPECT_FALSE(prompt->details.certificate_prompt->remembered);
        session.answer_trust(true);
        return session.wait_for([](const auto& s) { return final_or(s, SessionState::Connected); });
    }

    // The server is declared after the display and so destroyed before it, while the display it
    // runs on still exists.
    std::unique_ptr<rdp_test::Display> display_;
    std::unique_ptr<rdp_test::ShadowServer> server_;
};

TEST_F(Shadow, NlaWithTheRightPasswordConnectsAndTrustsTheCertificateOnlyWhenAsked) {
    REQUIRE_SHADOW_PEERS();
    start("nla");
    rdp_test::PeerSession session;
    auto connected = connect(session, config_for(server_->address()));
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << server_->log_tail();
    // The security level and the negotiated protocol are checked separately: NLA must show up as
    // the hybrid level and as CredSSP. The TLS test below expects the other pair.
    EXPECT_EQ(connected->security, ConnectionSecurity::RdpHybrid);
    EXPECT_EQ(connected->details.protocol, rdp_engine::session::kProtocolCredSsp);
    EXPECT_TRUE(connected->transport_encrypted);
    ASSERT_TRUE(connected->details.presented_fingerprint);
    // Neither start() nor config_for() names a size, so these figures rest on the defaults.
    EXPECT_EQ(connected->width, 640u);
    EXPECT_EQ(connected->height, 480u);
    // The prompt must be gone from the snapshot once answered, or a viewer would go on showing the
    // question.
    EXPECT_FALSE(connected->details.certificate_prompt);
    auto closed = session.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
    EXPECT_FALSE(closed->last_error);
}

TEST_F(Shadow, NlaWithAWrongPasswordIsASignInRefusal) {
    REQUIRE_SHADOW_PEERS();
    start("nla");
    rdp_test::PeerSession session;
    // The trust question comes before the password is checked, so connect() still gets its prompt
    // and the refusal only follows the answer.
    auto ended = connect(session, config_for(server_->address(), "wrong"));
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->state, SessionState::Failed) << rdp_test::describe(*ended);
    ASSERT_TRUE(ended->last_error);
    // The refusal has to be told apart from a dropped connection, which is reported as Connect and
    // may be retried.
    EXPECT_EQ(ended->last_error->kind, SessionErrorKind::AuthenticationRejected);
    ASSERT_TRUE(ended->last_error->hint);
    EXPECT_EQ(ended->last_error->hint->tag(), FailureHint::Tag::SignInIncomplete);
}

TEST_F(Shadow, ARefusedSignInAsksForAnotherAccount) {
    REQUIRE_SHADOW_PEERS();
    start("nla");
    rdp_test::PeerSession session;
    auto config = config_for(server_->address(), "wrong");
    // Turns a refused sign-in into a question: the session waits in AwaitingCredentials where the
    // test above ends in Failed.
    config.ask_for_account = true;
    ASSERT_TRUE(session.spawn(std::move(config)));
    // The steps are done by hand because connect() waits for Connected or a final state and would
    // sit through AwaitingCredentials until its timeout.
    ASSERT_TRUE(session.wait_for_state(SessionState::AwaitingTrustDecision));
    session.answer_trust(true);
    auto asked = session.wait_for(
        [](const auto& s) { return final_or(s, SessionState::AwaitingCredentials); });
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->state, SessionState::AwaitingCredentials)
        << rdp_test::describe(*asked) << server_->log_tail();
    ASSERT_TRUE(asked->credential_request);
    // The request must say something about why it is made, so that the user does not just see an
    // unexplained second sign-in.
    EXPECT_TRUE(asked->credential_request->detail);
    session.send(session_core::session::command::Credentials{
        session_core::session::Credentials::windows_account(
            "tester", runtime::SecretBuffer::from_text("Secret123"))});
    // The certificate accepted a moment ago is not asked about again.
    auto connected = session.wait_for([](const auto& s) {
        // A second trust question also ends the wait. The state check below then fails at once and
        // names that state, where otherwise the test would run into a timeout.
        return final_or(s, SessionState::Connected) ||
               s.state == SessionState::AwaitingTrustDecision;
    });
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->state, SessionState::Connected) << rdp_test::describe(*connected);
}

TEST_F(Shadow, TlsOnlyConnectsWithoutCredSsp) {
    REQUIRE_SHADOW_PEERS();
    start("tls");
    rdp_test::PeerSession session;
    auto connected = connect(session, config_for(server_->address()));
    ASSERT_TRUE(connected);
    ASSERT_EQ(connected->state, SessionState::Connected)
        << rdp_test::describe(*connected) << server_->log_tail();
    // The counterpart of the NLA test: the connection is still encrypted by TLS, but no CredSSP
    // exchange took place.
    EXPECT_EQ(connected->security, ConnectionSecurity::RdpTls);
    EXPECT_EQ(connected->details.protocol, rdp_engine::session::kProtocolTls);
    session.disconnect();
}

TEST_F(Shadow, RefusingStandardRdpSecurityEndsTheSession) {
    REQUIRE_SHADOW_PEERS();
    start("rdp");
    rdp_test::PeerSession session;
    ASSERT_TRUE(session.spawn(config_for(server_->address())));
    // Standard RDP security raises its own prompt, not the certificate one that connect() expects,
    // so the session is driven by hand here.
    auto asked = session.wait_for([](const auto& s) {
        return s.details.unprotected_prompt || session_core::session::is_final(s.state);
    });
    ASSERT_TRUE(asked);
    ASSERT_TRUE(asked->details.unprotected_prompt) << rdp_test::describe(*asked);
    // The same call answers both kinds of prompt; here a no means that the session must not go on
    // without protection.
    session.answer_trust(false);
    auto ended =
        session.wait_for([](const auto& s) { return session_core::session::is_final(s.state); });
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->state, SessionState::Failed) << rdp_test::describe(*ended);
    ASSERT_TRUE(ended->last_error);
    // Saying no is reported as a security failure and not as a normal close, so the end state is
    // Failed and an error is present.
    EXPECT_EQ(ended->last_error->kind, SessionErrorKind::UnsupportedSecurity)
        << ended->last_error->text();
    ASSERT_TRUE(ended->last_error->hint);
    EXPECT_EQ(ended->last_error->hint->code(), 29);
    EXPECT_FALSE(ended->transport_encrypted);
}

TEST_F(Shadow, AChangedCertificateAsksAndARefusalEndsTheSession) {
    REQUIRE_SHADOW_PEERS();
    start("nla");
    // Outlives the first session, whose snapshot supplies it; both later sessions are given this
    // value as the certificate they remember.
    rdp_engine::session::Fingerprint first{};
    {
        // The block ends the session before the next one starts, so each connects on its own and
        // shares nothing but the fingerprint.
        rdp_test::PeerSession session;
        auto connected = connect(session, config_for(server_->address()));
        ASSERT_TRUE(connected && connected->state == SessionState::Connected);
        first = *connected->details.presented_fingerprint;
        session.disconnect();
    }
    {
        // The remembered certificate is trusted without asking.
        rdp_test::PeerSession session;
        auto config = config_for(server_->address());
        config.remembered_fingerprint = first;
        ASSERT_TRUE(session.spawn(std::move(config)));
        // Stops at a certificate prompt too, so an unwanted question shows up as a wrong state and
        // not as a timeout.
        auto connected = session.wait_for([](const auto& s) {
            return final_or(s, SessionState::Connected) || s.details.certificate_prompt;
        });
        ASSERT_TRUE(connected);
        EXPECT_EQ(connected->state, SessionState::Connected) << rdp_test::describe(*connected);
        session.disconnect();
    }
    // The order matters: the server is stopped, loses its certificate and then starts with a new
    // one. The check that the presented fingerprint differs from the first confirms that this
    // happened.
    server_->stop();
    server_->forget_certificate();
    ASSERT_TRUE(server_->start()) << server_->log_tail();
    rdp_test::PeerSession session;
    // The address is read again after the restart, as start() was not told to keep the port.
    auto config = config_for(server_->address());
    config.remembered_fingerprint = first;
    ASSERT_TRUE(session.spawn(std::move(config)));
    auto prompt = session.wait_for(
        [](const auto& s) { return final_or(s, SessionState::AwaitingTrustDecision); });
    ASSERT_TRUE(prompt);
    ASSERT_EQ(prompt->state, SessionState::AwaitingTrustDecision) << rdp_test::describe(*prompt);
    ASSERT_TRUE(prompt->details.certificate_prompt);
    // Both fingerprints are in the prompt, so the user can be told that the certificate changed
    // and is not simply unknown.
    EXPECT_EQ(prompt->details.certificate_prompt->remembered, first);
    EXPECT_NE(prompt->details.certificate_prompt->presented, first);
    session.answer_trust(false);
    auto ended =
        session.wait_for([](const auto& s) { return session_core::session::is_final(s.state); });
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->last_error);
    // The wording is part of the check: a refused change must not read like a refused first use.
    EXPECT_EQ(ended->last_error->message, "the host's certificate changed and was not accepted");
    EXPECT_EQ(ended->last_error->hint->code(), 24);
    // A finished session must not leave an open question behind.
    EXPECT_FALSE(ended->details.certificate_prompt);
}

// Over TLS alone the shadow server checks the password only after the
// activation, and then just closes the connection, giving no reason: the
// session cannot tell that from a lost connection, but it signs in again a
// bounded number of times only, then fails with the reason of the drop.
TEST_F(Shadow, TlsOnlyWithAWrongPasswordIsSignedInToABoundedNumberOfTimes) {
    REQUIRE_SHADOW_PEERS();
    start("tls");
    auto clock = std::make_shared<test_support::FakeClock>();
    rdp_engine::session::SessionEnvironment env;
    // The test keeps no real delays: the session takes its time from this clock, so the pauses
    // between attempts do not add to the run.
    env.clock = clock;
    rdp_test::PeerSession session;
    auto config = config_for(server_->address(), "wrong");
    config.automatic_reconnect = true;
    ASSERT_TRUE(session.spawn(std::move(config), std::move(env)));
    ASSERT_TRUE(session.wait_for_state(SessionState::AwaitingTrustDecision));
    session.answer_trust(true);
    // The limit is in real time. The delays are skipped, but each attempt is still a full
    // connection to a real server.
    auto ended = session.wait_for(
        [](const auto& s) { return session_core::session::is_final(s.state); }, 120s);
    ASSERT_TRUE(ended) << rdp_test::describe(*session.latest()) << server_->log_tail();
    EXPECT_EQ(ended->state, SessionState::Failed);
    // Eight reconnects after the first sign-in make nine sign-ins in all, the same bound as in the
    // next test.
    EXPECT_EQ(ended->reconnects, 8u);
    ASSERT_TRUE(ended->last_error);
    // The error is that of the drop, not AuthenticationRejected, because the server never said
    // that the password was wrong.
    EXPECT_EQ(ended->last_error->kind, SessionErrorKind::Connect) << ended->last_error->text();
}

// A host that goes away right after each activation and is back for the
// next attempt: the session signs in again a bounded number of times, then
// fails with the reason of the last drop. The reconnect delays pass at once
// (a test clock), each held until the host is back.
TEST_F(Shadow, AHostThatDropsEverySessionAtOnceIsNotSignedInToForEver) {
    REQUIRE_SHADOW_PEERS();
    start("nla");
    auto clock = std::make_shared<test_support::FakeClock>();
    rdp_engine::session::SessionEnvironment env;
    env.clock = clock;
    rdp_test::PeerSession session;
    auto config = config_for(server_->address());
    config.automatic_reconnect = true;
    ASSERT_TRUE(session.spawn(std::move(config), std::move(env)));
    ASSERT_TRUE(session.wait_for_state(SessionState::AwaitingTrustDecision));
    session.answer_trust(true);

    // Read once before the first stop; each restart uses it, so the session finds the host at the
    // address it already has.
    const std::uint16_t port = server_->port();
    int activations = 0;
    // One round is one activation and one drop. Rounds 1 to 8 each end in a reconnect. In round 9
    // the drop leads to a final state, and the second break leaves the loop with activations at 9
    // and reconnects at 8.
    for (;;) {
        auto up = session.wait_for(
            [](const auto& s) { return final_or(s, SessionState::Connected); }, 60s);
        ASSERT_TRUE(up);
        if (up->state != SessionState::Connected) break;
        ++activations;
        // Turns an endless loop into a failure: a tenth activation stops the test here.
        ASSERT_LE(activations, 9) << "signed in again without end";
        // Set before the host is stopped. Otherwise the next delay could pass at once and an
        // attempt be spent on a host that is still down, which would upset the count.
        clock->hold = true;
        server_->stop();
        auto lost = session.wait_for(
            [](const auto& s) { return final_or(s, SessionState::Reconnecting); }, 30s);
        ASSERT_TRUE(lost);
        if (lost->state != SessionState::Reconnecting) break;
        ASSERT_TRUE(lost->last_error);
        EXPECT_EQ(lost->last_error->kind, SessionErrorKind::Connect) << lost->last_error->text();
        ASSERT_TRUE(server_->start(port)) << server_->log_tail();
        // Released only when the host is up again, so the next attempt finds it listening.
        clock->hold = false;
    }
    // The loop can be left with the clock still held, as after the ninth drop, so it is released
    // here before the last wait.
    clock->hold = false;
    auto ended =
        session.wait_for([](const auto& s) { return session_core::session::is_final(s.state); });
    ASSERT_TRUE(ended);
    EXPECT_EQ(activations, 9);
    EXPECT_EQ(ended->state, SessionState::Failed) << rdp_test::describe(*ended);
    EXPECT_EQ(ended->reconnects, 8u);
    ASSERT_TRUE(ended->last_error);
    EXPECT_EQ(ended->last_error->kind, SessionErrorKind::Connect) << ended->last_error->text();
}

// A host that accepts the connection, reads the client's first request and
// then says nothing: the sequence blocks in its read of the answer until the
// session is cancelled.
TEST(RdpCancel, ABlockedConnectEndsSoonAfterCancellation) {
    // A plain socket stands in for the host, so this test needs none of the peer programs.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one; getsockname() then reads it back for the
    // address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening before the session is spawned lets its connection be taken up even though accept()
    // is called later.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    rdp_test::PeerSession session;
    ASSERT_TRUE(session.spawn(config_for(address)));
    // The library takes a while to start under load: wait for its request
    // rather than for a fixed time.
    pollfd incoming{listener, POLLIN, 0};
    // One ready descriptor is the success case; after 20 s poll() returns 0 and the check fails.
    ASSERT_EQ(::poll(&incoming, 1, 20000), 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    pollfd request{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&request, 1, 20000), 1);
    char first[64];
    // The content does not matter, only that the request has arrived. From then on the client has
    // nothing left to do but wait for an answer, which is the state to be cancelled.
    ASSERT_GT(::recv(peer, first, sizeof first, 0), 0);
    EXPECT_EQ(session.latest()->state, SessionState::NegotiatingProtocol);

    const auto start = std::chrono::steady_clock::now();
    // The peer socket stays open until the end of the test. Closing it sooner would end the
    // client's read by itself, and the test would no longer show that the cancellation did it.
    session.cancel();
    auto closed = session.wait_for(
        [](const auto& s) { return session_core::session::is_final(s.state); }, 5s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(closed);
    // Cancelling is the user's own wish, so the session ends as Closed and not as Failed.
    EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
    EXPECT_LT(took, 5s);  // at once, with room for a loaded machine
    ::close(peer);
    ::close(listener);
}

}  // namespace
