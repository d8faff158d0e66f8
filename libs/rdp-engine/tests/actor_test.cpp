// The session actor over a fake link: trust and sign-in prompts, failures
// and endings, reconnects, cancellation in every waiting state, the active
// phase's commands and input, and the snapshots on the way.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "egfx/frames.hpp"
#include "graphics.hpp"
#include "rdp_engine/compositor.hpp"
#include "rdp_engine_testing/fake_link.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"
#include "test_support/fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
using rdp_engine::SessionConfig;
using rdp_test::LinkScript;
using rdp_test::LinkState;
namespace event = rdp_engine::link::event;
namespace rec = rdp_engine::outbound::record;
namespace cmd = session_core::session::command;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;
using viewer_core::key::Key;
using Engine = cmd::Engine<rdp_engine::session::RdpCommand>;

// Every byte of the print is the same, so two prints match exactly when their arguments do.
rdp_engine::link::Fingerprint print_of(std::uint8_t b) {
    rdp_engine::link::Fingerprint f{};
    f.fill(b);
    return f;
}

using test_support::FakeClock;

// For what the actor does at once over the fake link: far above what a
// loaded machine makes of it.
constexpr auto kWait = 30s;

// Passed to wait_for as a predicate, and joined to others so that a session that ends early stops
// the wait instead of using up its limit.
bool final_state(const rdp_engine::session::RdpSnapshot& s) {
    return session_core::session::is_final(s.state);
}

// A loopback listener that takes every connection the actor opens; the fake
// link never reads from them.
class ActorTest : public ::testing::Test {
  public:
    // Binds port 0 and reads the chosen port back, so tests running side by side do not collide.
    // address_ is complete before the acceptor thread starts.
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 64), 0);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        acceptor_ = std::thread([this] {
            while (!done_) {
                pollfd p{listener_, POLLIN, 0};
                // The 50 ms limit lets the loop see done_ when no connection comes; accept runs
                // once poll has reported the listener ready.
                if (::poll(&p, 1, 50) == 1) {
                    const int fd = ::accept(listener_, nullptr, nullptr);
                    if (fd >= 0) ::close(fd);
                }
            }
        });
    }
    // The flag goes first and the close last: the acceptor polls listener_ until it is joined.
    void TearDown() override {
        done_ = true;
        acceptor_.join();
        ::close(listener_);
    }

    // Reads script_ and clock_ at the moment of the call. A test that wants another script or
    // clock for a session has to replace them before spawning it.
    bool spawn(SessionConfig config, rdp_test::PeerSession& session) {
        rdp_engine::session::SessionEnvironment env;
        env.links = std::make_shared<rdp_test::FakeLinks>(script_);
        env.clock = clock_;
        return session.spawn(std::move(config), std::move(env));
    }
    bool spawn(SessionConfig config) { return spawn(std::move(config), session_); }
    SessionConfig config(bool account = true) {
        auto c = SessionConfig::new_for(address_);
        if (account) c = std::move(c).with_account("tester", "pw");
        // The default remembered print is print_of(9). A script that presents that one gets past
        // the trust step without a prompt; any other print makes the actor ask.
        c.remembered_fingerprint = print_of(9);
        return c;
    }
    rdp_test::PeerSession::Snapshot final_snapshot(rdp_test::PeerSession& session) {
        return session.wait_for(final_state, kWait);
    }
    rdp_test::PeerSession::Snapshot final_snapshot() { return final_snapshot(session_); }
    // Every attempt presents the remembered certificate and connects.
    void connect_every_attempt() {
        // Both events are pushed at once, without waiting for a trust answer. That suits a print
        // the configuration remembers; tests about the prompt use present_then_connect.
        script_->on_start = [](LinkState& s) {
            s.push(event::Certificate{print_of(9), rdp_engine::link::kProtocolHybrid});
            s.connect();
        };
    }

    int listener_ = -1;
    std::string address_;
    // Written by the test thread and read by the acceptor, hence atomic.
    std::atomic<bool> done_{false};
    std::thread acceptor_;
    std::shared_ptr<LinkScript> script_ = std::make_shared<LinkScript>();
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    // Declared last and so destroyed first, while the script and the clock it was spawned with are
    // still held by the fixture.
    rdp_test::PeerSession session_;
};

// The link stops after the certificate and waits for the actor's answer. Accepting connects it,
// refusing fails it with 0x08, so the outcome depends on on_trust being reached.
void present_then_connect(LinkScript& script, rdp_engine::link::Fingerprint presented) {
    script.on_start = [presented](LinkState& s) {
        s.push(event::Certificate{presented, rdp_engine::link::kProtocolHybrid});
    };
    script.on_trust = [](LinkState& s, bool accept) {
        if (accept)
            s.connect();
        else
            s.fail(0x08);
    };
}

// ---------------------------------------------------------------- trust and sign-in

TEST_F(ActorTest, AFirstCertificateIsAskedAboutAndBecomesTheRememberedOne) {
    present_then_connect(*script_, print_of(0xAB));
    auto c = config();
    // With nothing remembered this is a first use: the prompt carries the presented print and an
    // empty `remembered`.
    c.remembered_fingerprint.reset();
    ASSERT_TRUE(spawn(std::move(c)));
    auto prompt = session_.wait_for_state(SessionState::AwaitingTrustDecision, kWait);
    ASSERT_TRUE(prompt);
    ASSERT_TRUE(prompt->details.certificate_prompt);
    EXPECT_FALSE(prompt->details.certificate_prompt->remembered);
    EXPECT_EQ(prompt->details.certificate_prompt->presented, print_of(0xAB));
    EXPECT_EQ(prompt->details.presented_fingerprint, print_of(0xAB));
    // The link must still be waiting: no answer goes to it before the person has given one.
    EXPECT_EQ(script_->attempt(0)->trust_answers, 0);

    // A resize while the prompt waits is kept and does not end the wait.
    session_.send(Engine{rdp_engine::session::rdp_command::DesktopSize{1001, 700}});
    session_.answer_trust(true);
    auto connected = session_.wait_for_state(SessionState::Connected, kWait);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(connected->details.certificate_prompt);
    EXPECT_EQ(connected->security, session_core::session::ConnectionSecurity::RdpHybrid);
    EXPECT_EQ(connected->details.protocol, rdp_engine::session::kProtocolCredSsp);
    EXPECT_TRUE(connected->transport_encrypted);
    // The size is the one the link connected with, not the 1001x700 asked for during the prompt.
    EXPECT_EQ(connected->width, 800u);
    EXPECT_EQ(connected->details.desktop_size, (rdp_engine::session::Size16{800, 600}));
    EXPECT_TRUE(connected->connected_at);
    auto closed = session_.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed);
    EXPECT_FALSE(closed->last_error);
}

// A refused sign-in asks for another account; the next attempt presents the
// certificate again. The one accepted a moment ago is not asked about a
// second time, another one is.
TEST_F(ActorTest, ACertificateAcceptedInTheSessionIsNotAskedAboutAgain) {
    // Runs the same session twice. With 0xAB the second attempt shows the print accepted before
    // and must connect; with 0xCD it shows a new one and must ask again.
    for (const std::uint8_t second : {std::uint8_t{0xAB}, std::uint8_t{0xCD}}) {
        SCOPED_TRACE(second);
        auto script = std::make_shared<LinkScript>();
        script_ = script;
        // Shared and captured by value, because the hook is kept in the script and runs on later
        // attempts; the count tells it which attempt it serves.
        auto started = std::make_shared<std::atomic<int>>(0);
        script->on_start = [started, second](LinkState& s) {
            s.push(event::Certificate{print_of((*started)++ == 0 ? 0xAB : second),
                                      rdp_engine::link::kProtocolHybrid});
        };
        auto trusted = std::make_shared<std::atomic<int>>(0);
        script->on_trust = [trusted](LinkState& s, bool accept) {
            // The first accepted certificate leads to a refused password, the second to a
            // connection. The refusal is what brings about the second attempt within one session.
            if (!accept) return s.fail(0x08);
            if ((*trusted)++ == 0) return s.fail(0x15);  // the host refuses the first password
            s.connect();
        };
        rdp_test::PeerSession session;
        auto c = config();
        c.remembered_fingerprint.reset();
        // Without this the refused password would have no prompt to lead to, and there would be no
        // second attempt to look at.
        c.ask_for_account = true;
        ASSERT_TRUE(spawn(std::move(c), session));
        ASSERT_TRUE(session.wait_for_state(SessionState::AwaitingTrustDecision, kWait));
        session.answer_trust(true);
        ASSERT_TRUE(session.wait_for_state(SessionState::AwaitingCredentials, kWait));
        session.send(cmd::Credentials{session_core::session::Credentials::windows_account(
            "tester", runtime::SecretBuffer::from_text("right"))});
        // Waits for any of the possible outcomes, so a wrong one shows up in the checks below at
        // once instead of as a timeout.
        auto next = session.wait_for(
            [](const auto& s) {
                return s.state == SessionState::Connected ||
                       s.state == SessionState::AwaitingTrustDecision || final_state(s);
            },
            kWait);
        ASSERT_TRUE(next);
        if (second == 0xAB) {
            EXPECT_EQ(next->state, SessionState::Connected);
        } else {
            ASSERT_EQ(next->state, SessionState::AwaitingTrustDecision);
            EXPECT_EQ(next->details.certificate_prompt->presented, print_of(0xCD));
            // The print accepted a moment ago is not offered as the remembered one: 0xCD is asked
            // about as a first use, not as a change from 0xAB.
            EXPECT_FALSE(next->details.certificate_prompt->remembered);
        }
        session.disconnect();
    }
}

TEST_F(ActorTest, TheRememberedCertificateIsTrustedWithoutAsking) {
    script_->on_start = [](LinkState& s) {
        s.push(event::Certificate{print_of(0x11), rdp_engine::link::kProtocolSsl});
        s.connect();
    };
    auto c = config();
    c.remembered_fingerprint = print_of(0x11);
    ASSERT_TRUE(spawn(std::move(c)));
    // A prompt also ends the wait, so asking by mistake fails the state check straight away.
    auto connected = session_.wait_for(
        [](const auto& s) {
            return s.state == SessionState::Connected || s.details.certificate_prompt;
        },
        kWait);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->state, SessionState::Connected);
    EXPECT_EQ(connected->security, session_core::session::ConnectionSecurity::RdpTls);
    // The link still gets its one answer: the actor gives it itself when the prints match.
    EXPECT_EQ(script_->attempt(0)->trust_answers, 1);
}

TEST_F(ActorTest, RefusingOrLeavingTheTrustPromptEndsTheAttempt) {
    // `remembered` decides the wording: a stored print that differs from the presented print_of(2)
    // is a change, an empty one a first use.
    struct Case {
        const char* name;
        std::optional<rdp_engine::link::Fingerprint> remembered;
        std::function<void(rdp_test::PeerSession&)> answer;
        const char* message;
    };
    const Case cases[] = {
        {"changed, refused", print_of(1), [](auto& s) { s.answer_trust(false); },
         "the host's certificate changed and was not accepted"},
        {"changed, disconnect", print_of(1), [](auto& s) { s.send(cmd::Disconnect{}); },
         "the host's certificate changed and was not accepted"},
        {"first use, refused", std::nullopt, [](auto& s) { s.answer_trust(false); },
         "the host's certificate was not accepted"},
    };
    for (const auto& c : cases) {
        rdp_test::PeerSession session;
        // Sets both hooks again on the shared script; each round's session starts from the same
        // behaviour.
        present_then_connect(*script_, print_of(2));
        auto cfg = config();
        cfg.remembered_fingerprint = c.remembered;
        ASSERT_TRUE(spawn(std::move(cfg), session));
        auto prompt = session.wait_for_state(SessionState::AwaitingTrustDecision, kWait);
        ASSERT_TRUE(prompt) << c.name;
        EXPECT_EQ(prompt->details.certificate_prompt->remembered, c.remembered) << c.name;
        c.answer(session);
        auto ended = final_snapshot(session);
        ASSERT_TRUE(ended) << c.name;
        // Leaving the trust prompt with Disconnect counts as refusing the certificate, so it ends
        // as Failed with a message and not as Closed. A cancel in the same state ends as Closed,
        // as the cancellation test below shows.
        EXPECT_EQ(ended->state, SessionState::Failed) << c.name;
        ASSERT_TRUE(ended->last_error) << c.name;
        EXPECT_EQ(ended->last_error->message, c.message) << c.name;
        EXPECT_EQ(ended->last_error->hint->code(), 24) << c.name;
        EXPECT_FALSE(ended->details.certificate_prompt) << c.name;
    }
}

// What a host that takes standard RDP security alone does to the offer of
// TLS and CredSSP: it answers with standard security, or it refuses the
// offer (SSL_NOT_ALLOWED_BY_SERVER). Both stop the first link at once.
std::vector<std::pair<const char*, rdp_engine::link::LinkFailure>> standard_only_answers() {
    // The two failures share connect_error and during_negotiation. They differ in what tells the
    // actor about standard security: plain_security in one, negotiation_failure 2 in the other.
    rdp_engine::link::LinkFailure chose;
    chose.plain_security = true;
    chose.connect_error = 0x02;
    chose.during_negotiation = true;
    rdp_engine::link::LinkFailure refused;
    refused.negotiation_failure = 2;
    refused.connect_error = 0x02;
    refused.during_negotiation = true;
    // The order matters: tests below pick an answer by index, 0 for the host that chose standard
    // security and 1 for the one that refused the offer.
    return {{"chose standard security", chose}, {"refused the offer", refused}};
}

// The script of such a host: the offer fails as `answer` says, a link asking
// for standard security alone connects.
void standard_only_host(LinkScript& script, rdp_engine::link::LinkFailure answer) {
    script.on_start = [answer](LinkState& s) {
        // Any nonzero set of protocols is an offer and fails. Zero asks for standard security
        // alone and goes on to connect, so one hook serves both the first and the second attempt.
        if (s.settings.requested_protocols != 0) return s.fail(answer);
        s.connect(800, 600, 0x0139, 0);
    };
}

TEST_F(ActorTest, StandardSecurityIsAskedAboutAndThenAskedForAlone) {
    for (const auto& [name, answer] : standard_only_answers()) {
        SCOPED_TRACE(name);
        script_ = std::make_shared<LinkScript>();
        standard_only_host(*script_, answer);
        rdp_test::PeerSession session;
        ASSERT_TRUE(spawn(config(), session));
        // Also ends on a final state, so that a session that failed without asking is described in
        // the message below.
        auto asked = session.wait_for(
            [](const auto& s) { return s.details.unprotected_prompt || final_state(s); }, 5s);
        ASSERT_TRUE(asked);
        ASSERT_TRUE(asked->details.unprotected_prompt) << rdp_test::describe(*asked);
        EXPECT_EQ(asked->state, SessionState::AwaitingTrustDecision);
        EXPECT_FALSE(asked->details.certificate_prompt);
        EXPECT_FALSE(asked->security);
        // No second connection may be opened while the question is unanswered.
        EXPECT_EQ(script_->attempts(), 1u);
        EXPECT_EQ(script_->attempt(0)->settings.requested_protocols, 0x0Bu);

        // Commands that come meanwhile are handled as during the trust prompt.
        session.send(Engine{rdp_engine::session::rdp_command::DesktopSize{1001, 700}});
        session.answer_trust(true);
        auto connected = session.wait_for(
            [](const auto& s) { return s.state == SessionState::Connected || final_state(s); }, 5s);
        ASSERT_TRUE(connected);
        ASSERT_EQ(connected->state, SessionState::Connected) << rdp_test::describe(*connected);
        EXPECT_EQ(connected->security, session_core::session::ConnectionSecurity::RdpPlain);
        EXPECT_EQ(connected->details.protocol, rdp_engine::session::kProtocolRdp);
        EXPECT_FALSE(connected->transport_encrypted);
        EXPECT_FALSE(connected->details.unprotected_prompt);
        ASSERT_EQ(script_->attempts(), 2u);
        // The second link asks for nothing but standard security; offering the same set again
        // would run into the same failure.
        EXPECT_EQ(script_->attempt(1)->settings.requested_protocols, 0u);
        // The width asked for during the prompt was 1001 and arrives as 1000: it is made even
        // before the link gets it.
        EXPECT_EQ(script_->attempt(1)->settings.desktop_width, 1000u);
        session.disconnect();
    }
}

TEST_F(ActorTest, StandardSecurityAgreedToBeforeIsNotAskedAbout) {
    standard_only_host(*script_, standard_only_answers()[0].second);
    auto c = config();
    // Stands for an agreement given earlier, so the question is skipped.
    c.standard_security_accepted = true;
    ASSERT_TRUE(spawn(std::move(c)));
    auto connected = session_.wait_for(
        [](const auto& s) {
            return s.state == SessionState::Connected || s.details.unprotected_prompt ||
                   final_state(s);
        },
        5s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->state, SessionState::Connected) << rdp_test::describe(*connected);
    EXPECT_EQ(connected->security, session_core::session::ConnectionSecurity::RdpPlain);
    // Still two attempts: the protected offer is made first, and the agreement is used once the
    // host has turned it down. It does not skip the offer.
    EXPECT_EQ(script_->attempts(), 2u);
}

TEST_F(ActorTest, RefusingStandardSecurityEndsTheSessionWithoutAnotherConnection) {
    const std::pair<const char*, std::function<void(rdp_test::PeerSession&)>> answers[] = {
        {"refused", [](auto& s) { s.answer_trust(false); }},
        {"disconnect", [](auto& s) { s.send(cmd::Disconnect{}); }},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        script_ = std::make_shared<LinkScript>();
        // Index 1 is the host that refuses the offer; the test above covers both answers up to the
        // agreement.
        standard_only_host(*script_, standard_only_answers()[1].second);
        rdp_test::PeerSession session;
        ASSERT_TRUE(spawn(config(), session));
        ASSERT_TRUE(
            session.wait_for([](const auto& s) { return s.details.unprotected_prompt; }, 5s));
        answer(session);
        auto ended = final_snapshot(session);
        ASSERT_TRUE(ended);
        // Both ways of saying no end as Failed with UnsupportedSecurity, Disconnect included, in
        // the same way as at the certificate prompt.
        EXPECT_EQ(ended->state, SessionState::Failed);
        ASSERT_TRUE(ended->last_error);
        EXPECT_EQ(ended->last_error->kind, SessionErrorKind::UnsupportedSecurity);
        EXPECT_EQ(ended->last_error->hint->code(), 29);
        EXPECT_FALSE(ended->details.unprotected_prompt);
        EXPECT_FALSE(ended->security);
        // Just the failed offer was made: a no must not lead to a link without protection.
        EXPECT_EQ(script_->attempts(), 1u);
    }
}

TEST_F(ActorTest, AMissingAccountIsAskedForAndTheAnswerIsUsed) {
    // Every link that starts is refused for want of an account, even after one was given. That
    // brings the request back a second time, now with a reason in it.
    script_->on_start = [](LinkState& s) { s.fail(0x1B); };
    auto c = config(false);
    c.ask_for_account = true;
    ASSERT_TRUE(spawn(std::move(c)));
    auto asked = session_.wait_for_state(SessionState::AwaitingCredentials, kWait);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(asked->credential_request);
    EXPECT_EQ(asked->credential_request->offered,
              std::vector{session_core::session::CredentialKind::WindowsAccount});
    EXPECT_EQ(asked->credential_request->text, address_);
    // The first request comes from the missing account alone, before any host has spoken, so it
    // has no detail to show.
    EXPECT_FALSE(asked->credential_request->detail);
    // Asked before connecting: no link has been started yet.
    EXPECT_EQ(script_->attempts(), 0u);

    // Another kind of answer is ignored; the request stays.
    session_.send(cmd::Credentials{
        session_core::session::Credentials::vnc_password(runtime::SecretBuffer::from_text("x"))});
    session_.send(cmd::Credentials{session_core::session::Credentials::windows_account(
        "CORP\\tester", runtime::SecretBuffer::from_text("pw"))});
    // Waits for a request with a detail, because the first request has the same state and could
    // still be the latest snapshot.
    auto again = session_.wait_for(
        [](const auto& s) {
            return s.state == SessionState::AwaitingCredentials && s.credential_request &&
                   s.credential_request->detail;
        },
        kWait);
    ASSERT_TRUE(again);
    // One attempt for two answers: the VNC password was dropped without starting a link.
    ASSERT_EQ(script_->attempts(), 1u);
    EXPECT_TRUE(script_->attempt(0)->settings.has_account);
    // The name typed as CORP\tester is split at the backslash into the user and the domain.
    EXPECT_EQ(script_->attempt(0)->settings.user, "tester");
    EXPECT_EQ(script_->attempt(0)->settings.domain, "CORP");
    EXPECT_EQ(*again->credential_request->detail,
              "the host requires an account before the session, and none was given");
    session_.send(cmd::Disconnect{});
    auto ended = final_snapshot();
    ASSERT_TRUE(ended);
    // At this prompt Disconnect is an ordinary end, Closed and without an error, although the last
    // attempt had failed.
    EXPECT_EQ(ended->state, SessionState::Closed);
    EXPECT_FALSE(ended->last_error);
    EXPECT_FALSE(ended->credential_request);
}

TEST_F(ActorTest, FailuresAndHostEndingsReachTheSnapshot) {
    // An empty `kind` or `hint` is an expectation too: the ended session must then carry no error
    // or no hint.
    struct Case {
        const char* name;
        std::function<void(LinkState&)> script;
        SessionState state;
        std::optional<SessionErrorKind> kind;
        std::optional<std::uint8_t> hint;
    };
    // Builds a script that connects and then ends as given. The ending is captured by value
    // because the script runs after this call has returned.
    auto connected_then = [](event::Disconnected ending) {
        return [ending](LinkState& s) {
            s.push(event::Certificate{print_of(9), 2});
            s.connect();
            s.push(ending);
            s.push(event::Stopped{});
        };
    };
    const Case cases[] = {
        {"wrong password", [](LinkState& s) { s.fail(0x15); }, SessionState::Failed,
         SessionErrorKind::AuthenticationRejected, 9},
        {"idle timeout", connected_then(event::Disconnected{0x3, false, "idle"}),
         SessionState::Failed, SessionErrorKind::EndedByHost, 47},
        {"logged off", connected_then(event::Disconnected{0xC, false, {}}), SessionState::Closed,
         std::nullopt, std::nullopt},
        {"plain disconnect", connected_then(event::Disconnected{0, false, {}}),
         SessionState::Closed, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        rdp_test::PeerSession session;
        script_->on_start = c.script;
        ASSERT_TRUE(spawn(config(), session));
        auto ended = final_snapshot(session);
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(ended->state, c.state) << c.name;
        // Folds a missing error into nullopt, so one comparison covers the cases with an error and
        // those without.
        EXPECT_EQ(ended->last_error ? std::optional(ended->last_error->kind) : std::nullopt, c.kind)
            << c.name;
        EXPECT_EQ(ended->last_error && ended->last_error->hint
                      ? std::optional(ended->last_error->hint->code())
                      : std::nullopt,
                  c.hint)
            << c.name;
        // Hint 47 carries the host's own code along: the idle ending was sent as 0x3 and comes
        // back as the value 3.
        if (c.hint == 47) {
            EXPECT_EQ(ended->last_error->hint->value(), 3u);
            EXPECT_EQ(static_cast<int>(ended->last_error->hint->reason()), 2);
            EXPECT_FALSE(ended->last_error->show_detail);
        }
    }
}

// ---------------------------------------------------------------- reconnect

TEST_F(ActorTest, ReconnectRules) {
    // What attempt n does: whether it connects first, the failure it ends
    // with (a dropped connection is 0x0D), and whether a failure before
    // Connected came in the sign-in.
    struct Step {
        bool connects = false;
        std::uint32_t failure = 0;
        bool in_sign_in = false;
        // Nonzero when the host gave a reason for the failure; the actor then takes the ending as
        // the host's decision and does not try again.
        std::uint32_t error_info = 0;
    };
    using Plan = std::function<Step(std::size_t)>;
    struct Case {
        const char* name;
        bool automatic;
        bool ask_for_account;
        Plan plan;
        // Counts all links, the first one included, so in each case it is one more than
        // `reconnects`: 9 and 8, 2 and 1, 1 and 0.
        std::size_t attempts;
        SessionErrorKind kind;
        std::uint32_t reconnects;
    };
    const Case cases[] = {
        // Nine drops in a row after the first connection: eight reconnects,
        // then the ninth error ends the session.
        {"drops without reconnecting in between", true, false,
         [](std::size_t n) {
             // Attempt 0 connects and drops; attempts 1 to 8 fail before connecting. The failure
             // of attempt 8 finds all eight reconnects used up.
             return Step{n == 0, 0x0Du};
         },
         9, SessionErrorKind::Connect, 8},
        // A reconnect that connects but drops at once keeps counting: a
        // host that ends every session soon after it starts is signed in to
        // nine times, not for ever.
        {"connections that drop at once keep counting", true, false,
         [](std::size_t n) {
             // Attempt 5 connects in the middle of the row. If that alone started the count again,
             // there would be more than nine attempts.
             return Step{n == 0 || n == 5, 0x0Du};
         },
         9, SessionErrorKind::Connect, 8},
        {"connections that drop at once on every attempt", true, false,
         [](std::size_t) {
             return Step{true, 0x0Du};
         },
         9, SessionErrorKind::Connect, 8},
        // A reconnection that breaks during its sign-in is a lost
        // connection, not a refusal.
        {"a drop during the sign-in of a reconnection", true, true,
         [](std::size_t n) {
             // Asking for an account is on in this case, so a drop taken for a refused sign-in
             // would show up as a prompt.
             return Step{n == 0, 0x0Du, n > 0};
         },
         9, SessionErrorKind::Connect, 8},
        {"the first attempt fails", true, false,
         [](std::size_t) {
             // Nothing ever connected, so there is no session to restore and the first failure is
             // final even with automatic reconnect on.
             return Step{false, 0x0Du};
         },
         1, SessionErrorKind::Connect, 0},
        {"automatic reconnect off", false, false,
         [](std::size_t) {
             return Step{true, 0x0Du};
         },
         1, SessionErrorKind::Connect, 0},
        // The host refuses the reconnection with a reason: it ends there.
        {"a reason from the host on reconnecting", true, false,
         [](std::size_t n) {
             // Attempt 0 drops without a reason and is retried; attempt 1 fails with the same 0x0D
             // but with error_info 0x9, which outweighs it.
             return Step{n == 0, 0x0Du, false, n == 0 ? 0u : 0x9u};
         },
         2, SessionErrorKind::EndedByHost, 1},
        // The password changed meanwhile: no prompt after a connection.
        {"a refused sign-in on reconnecting", true, true,
         [](std::size_t n) {
             // Attempt 1 is refused with 0x15. On a first connection that could lead to a prompt,
             // here it must end the session although ask_for_account is set.
             return Step{n == 0, n == 0 ? 0x0Du : 0x15u};
         },
         2, SessionErrorKind::AuthenticationRejected, 1},
        {"a protocol failure while connected", true, false,
         [](std::size_t) {
             // The code 0 marks no lost connection; it becomes a protocol error, and repeating the
             // attempt is not tried.
             return Step{true, 0u};
         },
         1, SessionErrorKind::Protocol, 0},
    };
    for (const auto& c : cases) {
        auto script = std::make_shared<LinkScript>();
        script_ = script;
        auto started = std::make_shared<std::atomic<std::size_t>>(0);
        std::atomic<bool> prompted{false};
        script->on_start = [started, plan = c.plan](LinkState& s) {
            // Attempts are numbered from 0 across the whole session, which is what the plans above
            // count with.
            const Step step = plan((*started)++);
            s.push(event::Certificate{print_of(9), rdp_engine::link::kProtocolHybrid});
            if (step.connects) s.connect();
            // Pushed after a connection as well as without one: with `connects` set it ends a
            // standing connection, otherwise the attempt itself.
            rdp_engine::link::LinkFailure f;
            f.connect_error = step.failure;
            f.during_sign_in = step.in_sign_in;
            f.error_info = step.error_info;
            s.push(event::Failed{f});
            s.push(event::Stopped{});
        };
        rdp_test::PeerSession session;
        auto cfg = config();
        cfg.automatic_reconnect = c.automatic;
        cfg.ask_for_account = c.ask_for_account;
        ASSERT_TRUE(spawn(std::move(cfg), session));
        // The predicate notes a credential prompt and ends the wait there, since a session that
        // waits for an account would not reach a final state by itself.
        auto ended = session.wait_for(
            [&prompted](const auto& s) {
                if (s.state == SessionState::AwaitingCredentials) prompted = true;
                return final_state(s) || prompted;
            },
            kWait);
        ASSERT_TRUE(ended) << c.name;
        EXPECT_FALSE(prompted) << c.name;
        EXPECT_EQ(ended->state, SessionState::Failed) << c.name;
        EXPECT_EQ(script->attempts(), c.attempts) << c.name;
        ASSERT_TRUE(ended->last_error) << c.name;
        EXPECT_EQ(ended->last_error->kind, c.kind) << c.name;
        EXPECT_EQ(ended->reconnects, c.reconnects) << c.name;
        EXPECT_FALSE(ended->reconnect) << c.name;
        EXPECT_FALSE(ended->credential_request) << c.name;
    }
}

// Only a connection that stood for a minute starts the count again.
TEST_F(ActorTest, AConnectionThatStoodAMinuteStartsTheReconnectCountAgain) {
    struct Case {
        std::chrono::seconds stood;
        std::size_t attempts;
        std::uint32_t reconnects;
    };
    // Five drops use five reconnects before the sixth connection is held up. After 59 s the count
    // goes on and ends at eight. After 60 s it starts again, so eight more follow: 5 + 8 = 13
    // reconnects, and 14 attempts with the first.
    for (const Case c : {Case{59s, 9, 8}, Case{60s, 14, 13}}) {
        SCOPED_TRACE(c.stood.count());
        auto script = std::make_shared<LinkScript>();
        script_ = script;
        // A new clock for each case, so the time moved on in one does not reach the other.
        clock_ = std::make_shared<FakeClock>();
        script->on_start = [](LinkState& s) {
            s.push(event::Certificate{print_of(9), rdp_engine::link::kProtocolHybrid});
            s.connect();
        };
        rdp_test::PeerSession session;
        auto cfg = config();
        cfg.automatic_reconnect = true;
        ASSERT_TRUE(spawn(std::move(cfg), session));
        // Each connection drops once it stands; the sixth stays up first.
        for (std::uint32_t n = 0;; ++n) {
            // The reconnect count ties the snapshot to link n; by state alone, the snapshot of the
            // connection just dropped could be taken for the new one.
            const auto up = session.wait_for(
                [n](const auto& s) {
                    return final_state(s) ||
                           (s.state == SessionState::Connected && s.reconnects == n);
                },
                kWait);
            ASSERT_TRUE(up);
            // The way out of the loop: when the reconnects are used up, a final state comes in
            // place of connection n.
            if (final_state(*up)) break;
            auto state = script->attempt(n);
            ASSERT_TRUE(state);
            // Time moves before the drop, so the actor sees the sixth connection as having stood
            // that long. The others drop with no time passed on this clock.
            if (n == 5) clock_->advance(c.stood);
            state->drop();
        }
        auto ended = final_snapshot(session);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->state, SessionState::Failed);
        EXPECT_EQ(script->attempts(), c.attempts);
        EXPECT_EQ(ended->reconnects, c.reconnects);
    }
}

TEST_F(ActorTest, AReconnectingSessionShowsItsProgressAndForgetsTheConnection) {
    // Holds the delay open, so that the Reconnecting state stays long enough to be examined and to
    // take the commands sent below.
    clock_->hold = true;
    std::atomic<int> started{0};
    script_->on_start = [&started](LinkState& s) {
        // Later attempts would stay silent; the test is about the time before the second one.
        if (started++ > 0) return;
        s.push(event::Certificate{print_of(9), rdp_engine::link::kProtocolHybrid});
        s.connect();
        s.drop();
    };
    auto cfg = config();
    cfg.automatic_reconnect = true;
    ASSERT_TRUE(spawn(std::move(cfg)));
    auto waiting = session_.wait_for_state(SessionState::Reconnecting, kWait);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting->reconnect);
    EXPECT_EQ(waiting->reconnect->attempt, 1u);
    EXPECT_EQ(waiting->reconnect->max_attempts, 8u);
    // The first delay lies in a range, not at a fixed value, so the test checks both bounds.
    EXPECT_GE(waiting->reconnect->delay, 250ms);
    EXPECT_LE(waiting->reconnect->delay, 500ms);
    // Counted as soon as the delay begins, before the new link exists.
    EXPECT_EQ(waiting->reconnects, 1u);
    // The cause of the drop stays visible while the session waits, and is gone again once the
    // session has been closed on purpose.
    ASSERT_TRUE(waiting->last_error);
    EXPECT_EQ(waiting->last_error->kind, SessionErrorKind::Connect);
    // From here on: what described the lost connection is cleared, so the snapshot does not claim
    // encryption, a certificate or traffic while there is no link.
    EXPECT_FALSE(waiting->security);
    EXPECT_FALSE(waiting->transport_encrypted);
    EXPECT_EQ(waiting->details.protocol, rdp_engine::session::kProtocolUnknown);
    EXPECT_FALSE(waiting->details.presented_fingerprint);
    EXPECT_FALSE(waiting->connected_at);
    EXPECT_EQ(waiting->receive_rate, 0u);
    EXPECT_EQ(waiting->send_rate, 0u);

    // Commands during the delay: a new size is kept for the next attempt,
    // Disconnect closes the session without an error.
    session_.send(Engine{rdp_engine::session::rdp_command::DesktopSize{1001, 700}});
    session_.send(cmd::Disconnect{});
    auto closed = final_snapshot();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed);
    EXPECT_FALSE(closed->last_error);
    EXPECT_FALSE(closed->reconnect);
}

TEST_F(ActorTest, ADesktopSizeSentDuringTheDelayIsUsedByTheNextAttempt) {
    std::atomic<int> started{0};
    script_->on_start = [&started](LinkState& s) {
        s.push(event::Certificate{print_of(9), rdp_engine::link::kProtocolHybrid});
        s.connect();
        // Each attempt connects, the first one alone drops; the second stays up, so its settings
        // can be read.
        if (started++ == 0) s.drop();
    };
    // Set before spawning: the drop follows the connection at once, and without the hold the next
    // attempt could start before the new size was sent.
    clock_->hold = true;
    auto cfg = config();
    cfg.automatic_reconnect = true;
    ASSERT_TRUE(spawn(std::move(cfg)));
    ASSERT_TRUE(session_.wait_for_state(SessionState::Reconnecting, kWait));
    // Queued before the delay may end, so the wait serves it first.
    session_.send(Engine{rdp_engine::session::rdp_command::DesktopSize{1001, 9000}});
    clock_->hold = false;
    // The count of 1 tells this connection from the first, which was Connected as well.
    auto again = session_.wait_for(
        [](const auto& s) { return s.state == SessionState::Connected && s.reconnects == 1; },
        kWait);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->reconnect);
    EXPECT_FALSE(again->last_error);
    auto second = script_->attempt(1);
    ASSERT_TRUE(second);
    // Two limits are applied to 1001x9000: the width is made even, 1000, and the height is cut to
    // 8192.
    EXPECT_EQ(second->settings.desktop_width, 1000u);
    EXPECT_EQ(second->settings.desktop_height, 8192u);
    session_.disconnect();
}

// ---------------------------------------------------------------- cancellation

TEST_F(ActorTest, CancellationInEveryWaitingStateClosesTheSession) {
    struct Case {
        const char* name;
        SessionState state;
        // Gets the fixture and the configuration, as a state may need a change to the script, the
        // clock or the settings. It runs before spawn, which takes all three.
        std::function<void(ActorTest&, SessionConfig&)> setup;
    };
    const Case cases[] = {
        {"negotiating", SessionState::NegotiatingProtocol,
         [](ActorTest& t, SessionConfig&) { t.script_->on_start = [](LinkState&) {}; }},
        {"awaiting trust", SessionState::AwaitingTrustDecision,
         [](ActorTest& t, SessionConfig& c) {
             // Needs both: no remembered print, and a link that waits for the trust answer.
             c.remembered_fingerprint.reset();
             present_then_connect(*t.script_, print_of(3));
         }},
        {"asked about standard security", SessionState::AwaitingTrustDecision,
         [](ActorTest& t, SessionConfig&) {
             standard_only_host(*t.script_, standard_only_answers()[0].second);
         }},
        {"authenticating", SessionState::Authenticating,
         [](ActorTest& t, SessionConfig&) {
             // Presents a remembered certificate and then says nothing more, which leaves the
             // actor in the sign-in.
             t.script_->on_start = [](LinkState& s) {
                 s.push(event::Certificate{print_of(9), rdp_engine::link::kProtocolHybrid});
             };
         }},
        {"awaiting credentials", SessionState::AwaitingCredentials,
         [](ActorTest&, SessionConfig& c) {
             c.account.reset();
             c.ask_for_account = true;
         }},
        {"connected", SessionState::Connected,
         [](ActorTest& t, SessionConfig&) { t.connect_every_attempt(); }},
        {"reconnecting", SessionState::Reconnecting,
         [](ActorTest& t, SessionConfig& c) {
             c.automatic_reconnect = true;
             // Without the hold the session would leave Reconnecting by itself, and the cancel
             // could meet another state.
             t.clock_->hold = true;
             t.script_->on_start = [](LinkState& s) {
                 s.push(event::Certificate{print_of(9), rdp_engine::link::kProtocolHybrid});
                 s.connect();
                 s.drop();
             };
         }},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so neither a hook nor a held clock from the case before carries
        // over.
        script_ = std::make_shared<LinkScript>();
        clock_ = std::make_shared<FakeClock>();
        auto cfg = config();
        c.setup(*this, cfg);
        rdp_test::PeerSession session;
        ASSERT_TRUE(spawn(std::move(cfg), session));
        ASSERT_TRUE(session.wait_for_state(c.state, kWait)) << c.name;
        const auto start = std::chrono::steady_clock::now();
        session.cancel();
        auto ended = final_snapshot(session);
        ASSERT_TRUE(ended) << c.name;
        // At once: milliseconds, bounded for a machine loaded to several
        // times its cores.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kWait) << c.name;
        // A cancel gives Closed without an error in each of the states, the two trust questions
        // included, where Disconnect gives Failed.
        EXPECT_EQ(ended->state, SessionState::Closed) << c.name;
        EXPECT_FALSE(ended->last_error) << c.name;
        // What a waiting state had put into the snapshot must be gone, or a window would go on
        // showing a question nobody can answer.
        EXPECT_FALSE(ended->credential_request) << c.name;
        EXPECT_FALSE(ended->details.certificate_prompt) << c.name;
        EXPECT_FALSE(ended->details.unprotected_prompt) << c.name;
        EXPECT_FALSE(ended->reconnect) << c.name;
    }
}

// ---------------------------------------------------------------- active phase

bool has(const std::vector<rdp_engine::outbound::Record>& sent,
         const rdp_engine::outbound::Record& wanted) {
    // Looks anywhere in the list and says nothing about order or repeats; a test that needs the
    // order compares by index.
    return std::find(sent.begin(), sent.end(), wanted) != sent.end();
}

TEST_F(ActorTest, InputReachesTheLinkWhileConnectedAndHeldKeysAreReleasedAtTheEnd) {
    connect_every_attempt();
    ASSERT_TRUE(spawn(config()));
    ASSERT_TRUE(session_.wait_for_state(SessionState::Connected, kWait));
    auto link = script_->attempt(0);
    ASSERT_TRUE(link);
    // The gate opens once the phase has started.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            // Sending is itself the probe: it is refused until the gate opens, and the first one
            // accepted is the key press the test goes on with.
            return session_.input()
                .send(viewer_core::input::KeyInput{Key::KeyA, true, false, U'a'})
                .is_ok();
        },
        kWait));
    // Positions are rounded to the nearest pixel, not cut: 10.4 and 20.6 reach the link as 10 and
    // 21.
    ASSERT_TRUE(session_.input().send_motion(viewer_core::input::Motion{10.4, 20.6, 0}).is_ok());
    // Pressed and left down on purpose, like KeyA before it: the test sends no release for either.
    ASSERT_TRUE(session_.input()
                    .send(viewer_core::input::KeyInput{Key::ShiftLeft, true, false, std::nullopt})
                    .is_ok());
    EXPECT_TRUE(link->wait_sent([](const auto& sent) {
        return has(sent, rec::Key{0x1E, false, false, false}) &&
               has(sent, rec::Pointer{0x0800, 10, 21}) &&
               has(sent, rec::Key{0x2A, false, false, false});
    }));

    auto closed = session_.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed);
    const auto sent = link->sent();
    // The last flag is the one that differs from the presses above: these are the releases, made
    // by the session itself as it ends.
    EXPECT_TRUE(has(sent, rec::Key{0x1E, false, false, true}));
    EXPECT_TRUE(has(sent, rec::Key{0x2A, false, false, true}));
    // After the phase the window's input has nowhere to go.
    EXPECT_FALSE(
        session_.input().send(viewer_core::input::KeyInput{Key::KeyB, true, false, U'b'}).is_ok());
}

// Surface commands are not drawn: a connection that gets nothing else says
// so, until something is drawn; a connection that drew does not.
TEST_F(ActorTest, SurfaceCommandsAloneAreReportedUntilSomethingIsDrawn) {
    connect_every_attempt();
    ASSERT_TRUE(spawn(config()));
    ASSERT_TRUE(session_.wait_for_state(SessionState::Connected, 5s));
    auto link = script_->attempt(0);
    // The test calls the link's drawing hook directly, in the place of a host that sends classic
    // graphics.
    auto& classic = *link->hooks.classic;
    EXPECT_FALSE(session_.latest()->details.surface_commands_only);
    classic.surface_commands();
    // What the hook was told takes effect in the snapshot after a batch has ended, so each step
    // below closes its own.
    classic.end_batch();
    ASSERT_TRUE(
        session_.wait_for([](const auto& s) { return s.details.surface_commands_only; }, 5s));

    std::vector<std::uint8_t> pixel(4, 0x80);
    rdp_engine::graphics::BitmapData bitmap;
    // Right and bottom edges are inclusive in RDP bitmap data: 0 together with a width of 1 is a
    // single pixel, and `pixel` holds its four bytes.
    bitmap.dest_right = bitmap.dest_bottom = 0;
    bitmap.width = bitmap.height = 1;
    bitmap.bits_per_pixel = 32;
    bitmap.data = pixel;
    classic.bitmaps(std::span(&bitmap, 1));
    classic.end_batch();
    // Asks for both in one snapshot: the rectangle is counted and the report is withdrawn.
    auto drawn = session_.wait_for(
        [](const auto& s) { return !s.details.surface_commands_only && s.rectangles == 1; }, 5s);
    ASSERT_TRUE(drawn);
    // Surface commands again, now on a connection that has drawn. The bitmap after them raises the
    // count to 2, which shows that this batch was handled before the flag is checked; without it
    // the check could pass too early.
    classic.surface_commands();
    classic.end_batch();
    classic.bitmaps(std::span(&bitmap, 1));
    classic.end_batch();
    auto later = session_.wait_for([](const auto& s) { return s.rectangles == 2; }, 5s);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->details.surface_commands_only);
    session_.disconnect();
}

TEST_F(ActorTest, RefreshAndDesktopSizeReachTheHostOnceItCanTakeThem) {
    connect_every_attempt();
    auto cfg = config();
    // Comes back as the third value of the MonitorLayout record below.
    cfg.desktop_scale = 150;
    ASSERT_TRUE(spawn(std::move(cfg)));
    ASSERT_TRUE(session_.wait_for_state(SessionState::Connected, kWait));
    auto link = script_->attempt(0);
    ASSERT_TRUE(test_support::eventually([&] { return link->attached(); }, kWait));

    session_.send(cmd::Refresh{});
    // The command names no area; the record covers the whole desktop at its current 800x600.
    EXPECT_TRUE(link->wait_sent([](const auto& sent) {
        return has(sent, rec::Refresh{800, 600});
    }));

    // Asked for before the host's display control is ready: it waits.
    session_.send(Engine{rdp_engine::session::rdp_command::DesktopSize{1025, 100}});
    // A check that nothing comes, so it takes the full 200 ms; a longer limit would only slow the
    // test down.
    EXPECT_FALSE(link->wait_sent(
        [](const auto& sent) {
            return has(sent, rec::MonitorLayout{1024, 200, 150});
        },
        200ms));
    link->push(event::DisplayControl{});
    // 1025x100 becomes 1024x200: the width is made even and the height raised to the least
    // allowed. The request kept from before goes out without being sent again.
    EXPECT_TRUE(link->wait_sent([](const auto& sent) {
        return has(sent, rec::MonitorLayout{1024, 200, 150});
    }));
    auto ready =
        session_.wait_for([](const auto& s) { return s.details.display_control_ready; }, kWait);
    ASSERT_TRUE(ready);

    // The host resizes the desktop (a reactivation): the snapshot follows.
    link->push(event::Resized{1024, 200, 0x0001});
    auto resized =
        session_.wait_for([](const auto& s) { return s.width == 1024 && s.height == 200; }, kWait);
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->details.desktop_size, (rdp_engine::session::Size16{1024, 200}));
    // The framebuffer has to follow together with the snapshot, or a reader would see the new size
    // over a picture of the old one.
    EXPECT_EQ(session_.framebuffer().read()->width(), 1024u);
    // What the host drew before the resize reached the session is gone:
    // the whole desktop is asked for again.
    EXPECT_TRUE(link->wait_sent([](const auto& sent) {
        return has(sent, rec::Refresh{1024, 200});
    }));

    // The Graphics Pipeline's output takes another size (ResetGraphics with
    // no reactivation): the desktop is that size from now on.
    link->reset_graphics(1600, 900);
    // The size changes through the graphics hook this time, with no Resized event, so the actor
    // has to take it from there.
    auto reset =
        session_.wait_for([](const auto& s) { return s.width == 1600 && s.height == 900; }, kWait);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->details.desktop_size, (rdp_engine::session::Size16{1600, 900}));
    EXPECT_EQ(reset->details.gfx_output, (rdp_engine::session::Size32{1600, 900}));
    EXPECT_EQ(session_.framebuffer().read()->width(), 1600u);
    EXPECT_EQ(session_.framebuffer().read()->height(), 900u);
    session_.disconnect();
}

TEST_F(ActorTest, AWriterErrorEndsTheSessionWithoutReconnecting) {
    connect_every_attempt();
    auto cfg = config();
    // On, so that the single attempt counted at the end shows a decision of the actor and not a
    // setting that forbids reconnecting.
    cfg.automatic_reconnect = true;
    ASSERT_TRUE(spawn(std::move(cfg)));
    ASSERT_TRUE(session_.wait_for_state(SessionState::Connected, kWait));
    script_->attempt(0)->push(
        event::WriterFailed{session_core::error::SessionError::input_backpressure()});
    auto ended = final_snapshot();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, SessionState::Failed);
    EXPECT_EQ(ended->last_error->kind, SessionErrorKind::InputBackpressure);
    EXPECT_EQ(script_->attempts(), 1u);
}

// A Graphics Pipeline message that fails (it does not decode, or the
// compositor refused it) ends the session with the channel's error.
TEST_F(ActorTest, AFailedGraphicsPipelineMessageEndsTheSession) {
    connect_every_attempt();
    ASSERT_TRUE(spawn(config()));
    ASSERT_TRUE(session_.wait_for_state(SessionState::Connected, kWait));
    // The error travels inside the event, and the checks below expect its kind and its text to
    // come out unchanged.
    script_->attempt(0)->push(event::ChannelFailed{
        session_core::error::SessionError{SessionErrorKind::Decode, "ZGFX: malformed bit stream"}});
    auto ended = final_snapshot();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, SessionState::Failed);
    EXPECT_EQ(ended->last_error->kind, SessionErrorKind::Decode);
    EXPECT_EQ(ended->last_error->message, "ZGFX: malformed bit stream");
}

// A compositor that is backed up until told otherwise.
class BackedUpCompositor final : public rdp_engine::compositor::SurfaceCompositor {
  public:
    // The flag is shared because the compositor itself moves into the configuration; the test
    // keeps its own handle to switch it later.
    explicit BackedUpCompositor(std::shared_ptr<std::atomic<bool>> drawing)
        : drawing_(std::move(drawing)) {}
    rdp_engine::compositor::Status reset(std::uint32_t, std::uint32_t) override { return {}; }
    rdp_engine::compositor::Status create_surface(std::uint16_t, std::uint16_t,
                                                  std::uint16_t) override {
        return {};
    }
    void delete_surface(std::uint16_t) override {}
    void map_to_output(std::uint16_t, std::uint32_t, std::uint32_t) override {}
    void write_bgra(std::uint16_t, rdp_engine::compositor::SurfaceRect,
                    std::span<const std::uint8_t>, std::size_t) override {}
    void solid_fill(std::uint16_t, std::uint32_t,
                    std::span<const rdp_engine::compositor::SurfaceRect>) override {}
    void surface_to_surface(std::uint16_t, std::uint16_t,
                            std::span<const rdp_engine::compositor::SurfaceCopy>) override {}
    void surface_to_cache(std::uint16_t, rdp_engine::compositor::SurfaceRect,
                          std::uint16_t) override {}
    void cache_to_surface(std::uint16_t, std::uint16_t,
                          std::span<const rdp_engine::compositor::SurfaceCopy>) override {}
    void evict_cache_entry(std::uint16_t) override {}
    runtime::Result<std::optional<std::uint32_t>, rdp_engine::compositor::CompositorError>
    end_frame(std::uint32_t) override {
        // Read on each call, so the same compositor answers with a Backlog error first and with a
        // queue depth of 2 once the flag is set.
        if (!*drawing_)
            return runtime::Err{
                rdp_engine::compositor::CompositorError{rdp_engine::compositor::Backlog{64, 1000}}};
        return std::optional<std::uint32_t>{2};
    }
    bool supports_avc() override { return false; }
    rdp_engine::compositor::Status write_avc(std::uint16_t,
                                             const rdp_engine::compositor::AvcUpdate&) override {
        return {};
    }

  private:
    std::shared_ptr<std::atomic<bool>> drawing_;
};

TEST_F(ActorTest, ABackedUpCompositorHoldsTheFrameAcknowledgementInsteadOfEndingTheSession) {
    connect_every_attempt();
    auto drawing = std::make_shared<std::atomic<bool>>(false);
    auto cfg = config().with_compositor(std::make_unique<BackedUpCompositor>(drawing));
    // A second reference, taken before the configuration is moved away: the test needs the
    // compositor and its mutex to play the channel's part.
    const auto holder = cfg.compositor;
    ASSERT_TRUE(spawn(std::move(cfg)));
    ASSERT_TRUE(session_.wait_for_state(SessionState::Connected, kWait));
    auto link = script_->attempt(0);
    ASSERT_TRUE(link->hooks.frames);
    ASSERT_TRUE(test_support::eventually([&] { return link->attached(); }, kWait));

    // The channel's EndFrame, as the Graphics Pipeline makes it.
    auto end_frame = [&](std::uint32_t id, std::uint32_t decoded) {
        // The session shares this compositor, so the call is made under the holder's mutex.
        std::lock_guard lock(holder->mutex);
        return link->hooks.frames->end_frame(*holder->compositor, id, decoded);
    };
    auto first = end_frame(7, 1);
    ASSERT_TRUE(first);
    // The call succeeds with nothing to send: a backlog delays the acknowledgement and is not
    // passed on as an error.
    EXPECT_TRUE(first->empty());
    auto second = end_frame(8, 2);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    // The predicate takes any record at all, so this also rules out an acknowledgement that went
    // out with wrong values.
    EXPECT_FALSE(link->wait_sent([](const auto& sent) { return !sent.empty(); }, 200ms));
    EXPECT_EQ(session_.latest()->state, SessionState::Connected);

    // The UI draws again: the held frames are acknowledged, in order.
    *drawing = true;
    // The test makes no further end_frame call after setting the flag, so the session has to
    // notice by itself that the compositor takes frames again.
    EXPECT_TRUE(link->wait_sent([](const auto& sent) {
        // 6 is the position of FrameAcknowledge in the record variant; a change to the order of
        // its alternatives has to be followed here.
        return sent.size() >= 2 && sent[0].index() == 6 && sent[1].index() == 6;
    }));
    const auto sent = link->sent();
    // The values are the queue depth, the frame and the decoded count: 2 comes from the
    // compositor's late answer, 7 and 1 from the first end_frame call. The count held back with
    // the frame is sent, not the newer 2.
    EXPECT_EQ(std::get<rec::FrameAcknowledge>(sent[0]), (rec::FrameAcknowledge{2, 7, 1}));
    EXPECT_EQ(std::get<rec::FrameAcknowledge>(sent[1]), (rec::FrameAcknowledge{2, 8, 2}));
    EXPECT_EQ(session_.latest()->state, SessionState::Connected);
    session_.disconnect();
}

}  // namespace
