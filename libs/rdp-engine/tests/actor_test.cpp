// The session actor over a scripted link: trust prompts, sign-in prompts,
// failures and endings as the snapshot shows them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "link/link.hpp"
#include "support/rdp_peers.hpp"

namespace {

using namespace std::chrono_literals;
using rdp_engine::SessionConfig;
using rdp_engine::link::LinkEvents;
using rdp_engine::link::LinkFailure;
namespace event = rdp_engine::link::event;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;

rdp_engine::link::Fingerprint print_of(std::uint8_t b) {
    rdp_engine::link::Fingerprint f{};
    f.fill(b);
    return f;
}

// What the scripted link does and what it was told.
struct Script {
    std::function<void(LinkEvents&)> on_start;
    std::function<void(LinkEvents&, bool)> on_trust;
    std::atomic<int> trust_answers{0};
    std::atomic<int> starts{0};
    std::atomic<bool> had_account{false};
};

class ScriptedLink final : public rdp_engine::link::RdpLink {
  public:
    ScriptedLink(std::shared_ptr<LinkEvents> events, std::shared_ptr<Script> script)
        : events_(std::move(events)), script_(std::move(script)) {}
    ~ScriptedLink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void start(int fd, rdp_engine::link::ConnectorSettings settings) override {
        fd_ = fd;
        script_->starts++;
        script_->had_account = settings.has_account;
        if (script_->on_start) script_->on_start(*events_);
    }
    void answer_trust(bool accept) override {
        script_->trust_answers++;
        if (script_->on_trust) script_->on_trust(*events_, accept);
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        events_->push(event::Disconnected{0, true, {}});
        events_->push(event::Stopped{});
    }
    rdp_engine::link::Traffic traffic() override { return {}; }

  private:
    std::shared_ptr<LinkEvents> events_;
    std::shared_ptr<Script> script_;
    int fd_ = -1;
    std::mutex mutex_;
    bool stopped_ = false;
};

class ScriptedLinks final : public rdp_engine::link::LinkFactory {
  public:
    explicit ScriptedLinks(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::unique_ptr<rdp_engine::link::RdpLink> create(std::shared_ptr<LinkEvents> events) override {
        return std::make_unique<ScriptedLink>(std::move(events), script_);
    }

  private:
    std::shared_ptr<Script> script_;
};

event::Connected connected_event() {
    return event::Connected{800, 600, rdp_engine::link::kProtocolHybrid, 0x0029};
}

void fail(LinkEvents& events, std::uint32_t code) {
    LinkFailure f;
    f.connect_error = code;
    events.push(event::Failed{f});
    events.push(event::Stopped{});
}

// A listening loopback socket the actor's TCP connect reaches; the scripted
// link never reads from it.
class ActorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 16), 0);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    void TearDown() override { ::close(listener_); }

    bool spawn(SessionConfig config) {
        rdp_engine::session::SessionEnvironment env;
        env.links = std::make_shared<ScriptedLinks>(script_);
        return session_.spawn(std::move(config), std::move(env));
    }
    SessionConfig config(bool account = true) {
        auto c = SessionConfig::new_for(address_);
        if (account) c = std::move(c).with_account("tester", "pw");
        return c;
    }
    rdp_test::PeerSession::Snapshot final_snapshot() {
        return session_.wait_for([](const auto& s) { return session_core::session::is_final(s.state); }, 5s);
    }

    int listener_ = -1;
    std::string address_;
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    rdp_test::PeerSession session_;
};

void present_then_connect(Script& script, rdp_engine::link::Fingerprint presented) {
    script.on_start = [presented](LinkEvents& e) {
        e.push(event::Certificate{presented, rdp_engine::link::kProtocolHybrid});
    };
    script.on_trust = [](LinkEvents& e, bool accept) {
        if (accept) e.push(connected_event());
        else fail(e, 0x08);
    };
}

TEST_F(ActorTest, AFirstCertificateIsAskedAboutAndBecomesTheRememberedOne) {
    present_then_connect(*script_, print_of(0xAB));
    ASSERT_TRUE(spawn(config()));
    auto prompt = session_.wait_for_state(SessionState::AwaitingTrustDecision, 5s);
    ASSERT_TRUE(prompt);
    ASSERT_TRUE(prompt->details.certificate_prompt);
    EXPECT_FALSE(prompt->details.certificate_prompt->remembered);
    EXPECT_EQ(prompt->details.certificate_prompt->presented, print_of(0xAB));
    EXPECT_EQ(prompt->details.presented_fingerprint, print_of(0xAB));
    EXPECT_EQ(script_->trust_answers, 0);

    // A resize while the prompt waits is kept and does not end the wait.
    session_.send(session_core::session::command::Engine<rdp_engine::session::RdpCommand>{
        rdp_engine::session::rdp_command::DesktopSize{1001, 700}});
    session_.answer_trust(true);
    auto connected = session_.wait_for_state(SessionState::Connected, 5s);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(connected->details.certificate_prompt);
    EXPECT_EQ(connected->security, session_core::session::ConnectionSecurity::RdpHybrid);
    EXPECT_EQ(connected->details.protocol, rdp_engine::session::kProtocolCredSsp);
    EXPECT_TRUE(connected->transport_encrypted);
    EXPECT_EQ(connected->width, 800u);
    EXPECT_EQ(connected->details.desktop_size, (rdp_engine::session::Size16{800, 600}));
    EXPECT_TRUE(connected->connected_at);
    auto closed = session_.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed);
    EXPECT_FALSE(closed->last_error);
}

TEST_F(ActorTest, TheRememberedCertificateIsTrustedWithoutAsking) {
    present_then_connect(*script_, print_of(0x11));
    script_->on_start = [](LinkEvents& e) {
        e.push(event::Certificate{print_of(0x11), rdp_engine::link::kProtocolSsl});
        e.push(connected_event());
    };
    auto c = config();
    c.remembered_fingerprint = print_of(0x11);
    ASSERT_TRUE(spawn(std::move(c)));
    auto connected = session_.wait_for(
        [](const auto& s) { return s.state == SessionState::Connected || s.details.certificate_prompt; }, 5s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->state, SessionState::Connected);
    EXPECT_EQ(connected->security, session_core::session::ConnectionSecurity::RdpTls);
    EXPECT_EQ(script_->trust_answers, 1);
}

TEST_F(ActorTest, RefusingOrLeavingTheTrustPromptEndsTheAttempt) {
    struct Case {
        const char* name;
        std::optional<rdp_engine::link::Fingerprint> remembered;
        std::function<void(rdp_test::PeerSession&)> answer;
        const char* message;
    };
    const Case cases[] = {
        {"changed, refused", print_of(1), [](auto& s) { s.answer_trust(false); },
         "the host's certificate changed and was not accepted"},
        {"changed, disconnect", print_of(1),
         [](auto& s) { s.send(session_core::session::command::Disconnect{}); },
         "the host's certificate changed and was not accepted"},
        {"first use, refused", std::nullopt, [](auto& s) { s.answer_trust(false); },
         "the host's certificate was not accepted"},
    };
    for (const auto& c : cases) {
        rdp_test::PeerSession session;
        auto script = std::make_shared<Script>();
        present_then_connect(*script, print_of(2));
        rdp_engine::session::SessionEnvironment env;
        env.links = std::make_shared<ScriptedLinks>(script);
        auto cfg = config();
        cfg.remembered_fingerprint = c.remembered;
        ASSERT_TRUE(session.spawn(std::move(cfg), std::move(env)));
        auto prompt = session.wait_for_state(SessionState::AwaitingTrustDecision, 5s);
        ASSERT_TRUE(prompt) << c.name;
        EXPECT_EQ(prompt->details.certificate_prompt->remembered, c.remembered) << c.name;
        c.answer(session);
        auto ended = session.wait_for([](const auto& s) { return session_core::session::is_final(s.state); }, 5s);
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(ended->state, SessionState::Failed) << c.name;
        ASSERT_TRUE(ended->last_error) << c.name;
        EXPECT_EQ(ended->last_error->message, c.message) << c.name;
        EXPECT_EQ(ended->last_error->hint->code(), 24) << c.name;
        EXPECT_FALSE(ended->details.certificate_prompt) << c.name;
    }
}

TEST_F(ActorTest, CancellingWhileThePromptWaitsClosesTheSession) {
    present_then_connect(*script_, print_of(3));
    ASSERT_TRUE(spawn(config()));
    ASSERT_TRUE(session_.wait_for_state(SessionState::AwaitingTrustDecision, 5s));
    session_.cancel();
    auto ended = final_snapshot();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, SessionState::Closed);
    EXPECT_FALSE(ended->last_error);
}

TEST_F(ActorTest, AMissingAccountIsAskedForAndTheAnswerIsUsed) {
    script_->on_start = [](LinkEvents& e) { fail(e, 0x1B); };
    auto c = config(false);
    c.ask_for_account = true;
    ASSERT_TRUE(spawn(std::move(c)));
    auto asked = session_.wait_for_state(SessionState::AwaitingCredentials, 5s);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(asked->credential_request);
    EXPECT_EQ(asked->credential_request->offered,
              std::vector{session_core::session::CredentialKind::WindowsAccount});
    EXPECT_EQ(asked->credential_request->text, address_);
    EXPECT_FALSE(asked->credential_request->detail);
    EXPECT_EQ(script_->starts, 0);

    // Another kind of answer is ignored; the request stays.
    session_.send(session_core::session::command::Credentials{
        session_core::session::Credentials::vnc_password(runtime::SecretBuffer::from_text("x"))});
    session_.send(session_core::session::command::Credentials{
        session_core::session::Credentials::windows_account("CORP\\tester",
                                                            runtime::SecretBuffer::from_text("pw"))});
    auto again = session_.wait_for(
        [](const auto& s) { return s.state == SessionState::AwaitingCredentials && s.credential_request &&
                                   s.credential_request->detail; }, 5s);
    ASSERT_TRUE(again);
    EXPECT_EQ(script_->starts, 1);
    EXPECT_TRUE(script_->had_account);
    EXPECT_EQ(*again->credential_request->detail,
              "the host requires an account before the session, and none was given");
    session_.send(session_core::session::command::Disconnect{});
    auto ended = final_snapshot();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, SessionState::Closed);
    EXPECT_FALSE(ended->last_error);
    EXPECT_FALSE(ended->credential_request);
}

TEST_F(ActorTest, FailuresAndHostEndingsReachTheSnapshot) {
    struct Case {
        const char* name;
        std::function<void(LinkEvents&)> script;
        SessionState state;
        std::optional<SessionErrorKind> kind;
        std::optional<std::uint8_t> hint;
    };
    const Case cases[] = {
        {"wrong password", [](LinkEvents& e) { fail(e, 0x15); }, SessionState::Failed,
         SessionErrorKind::AuthenticationRejected, 9},
        {"idle timeout",
         [](LinkEvents& e) {
             e.push(event::Certificate{print_of(9), 2});
             e.push(connected_event());
             e.push(event::Disconnected{0x3, false, "idle"});
             e.push(event::Stopped{});
         },
         SessionState::Failed, SessionErrorKind::EndedByHost, 47},
        {"logged off",
         [](LinkEvents& e) {
             e.push(event::Certificate{print_of(9), 2});
             e.push(connected_event());
             e.push(event::Disconnected{0xC, false, {}});
             e.push(event::Stopped{});
         },
         SessionState::Closed, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        rdp_test::PeerSession session;
        auto script = std::make_shared<Script>();
        script->on_start = c.script;
        rdp_engine::session::SessionEnvironment env;
        env.links = std::make_shared<ScriptedLinks>(script);
        auto cfg = config();
        cfg.remembered_fingerprint = print_of(9);
        ASSERT_TRUE(session.spawn(std::move(cfg), std::move(env)));
        auto ended = session.wait_for([](const auto& s) { return session_core::session::is_final(s.state); }, 5s);
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(ended->state, c.state) << c.name;
        EXPECT_EQ(ended->last_error ? std::optional(ended->last_error->kind) : std::nullopt, c.kind) << c.name;
        EXPECT_EQ(ended->last_error && ended->last_error->hint ? std::optional(ended->last_error->hint->code())
                                                               : std::nullopt,
                  c.hint)
            << c.name;
        if (c.hint == 47) {
            EXPECT_EQ(ended->last_error->hint->value(), 3u);
            EXPECT_EQ(static_cast<int>(ended->last_error->hint->reason()), 2);
            EXPECT_FALSE(ended->last_error->show_detail);
        }
    }
}

}  // namespace
