// The session's life against scripted servers: closing, failing, asking
// again after a rejection and reconnecting, with the reconnect waits on an
// injected clock.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "session/negotiate.hpp"
#include "session_core/reconnect.hpp"
#include "test_support/fake_clock.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::CredentialKind;
using session_core::session::Credentials;
using session_core::session::SessionState;
namespace command = session_core::session::command;
using vnc_test::Bytes;
using vnc_test::bytes;
using vnc_test::concat;
using vnc_test::Peer;
using vnc_test::ScriptServer;
using vnc_test::u32;

using test_support::FakeClock;

// Both sides of the handshake use this value: the scripts send it as the server's banner and
// expect the identical twelve bytes back as the client's reply.
const Bytes k38 = bytes("RFB 003.008\n");

// ClientInit read, then a 4x4 ServerInit named "t" (32-bit true colour).
void server_init(Peer& peer) {
    // ClientInit is a single byte, the shared flag; its value does not matter to these tests, but
    // it has to be taken off the stream before ServerInit is sent.
    peer.read(1);
    // Width and height come first as big-endian 16-bit values, then the 16-byte pixel format
    // (maxima of 255, shifts 16, 8 and 0, three bytes of padding), then the name's length and the
    // name: 4 + 16 + 4 + 1 = 25 bytes.
    peer.send(concat({{0, 4, 0, 4, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
                      u32(1),
                      bytes("t")}));
}

// RFB 3.8 without security, then the connection is dropped.
void none_then_drop(Peer& peer) {
    peer.send(k38);
    // A mismatch ends the script here, because the steps after it would run against a stream that
    // is out of step.
    if (!peer.expect(k38)) return;
    // One security type is offered, number 1, which is None; the client answers with the number it
    // picked.
    peer.send({1, 1});
    if (!peer.expect({1})) return;
    // RFB 3.8 sends a SecurityResult even after None, and zero means success. Without these four
    // bytes the client would take the start of ServerInit for the result.
    peer.send(u32(0));
    server_init(peer);
}

// RFB 3.8 without security, then held until the client leaves.
void none_then_hold(Peer& peer) {
    // The drop in none_then_drop is nothing but the script's return, so calling it and then
    // draining gives the same handshake on a connection that stays open.
    none_then_drop(peer);
    peer.drain();
}

// A test configures a ScriptServer, calls spawn and then follows the session through its
// snapshots. The handle is empty until spawn has run, so wait and send must come after it.
class Session : public ::testing::Test {
  protected:
    // The session gets the fake clock and a random source with a fixed seed, so reconnect waits
    // take no real time and their jitter is the same on each run. The return type is void because
    // ASSERT_TRUE leaves a function with a plain return.
    void spawn(SessionConfig config) {
        SessionEnvironment env;
        env.clock = clock;
        env.random = std::make_shared<runtime::SeededRandom>(7);
        auto spawned = spawn_session_on(std::move(config), rt, env);
        ASSERT_TRUE(spawned);
        handle.emplace(std::move(spawned->handle));
    }

    // Polls the latest snapshot once a millisecond. A state that comes and goes between two polls
    // goes unnoticed, so tests should wait for states that the script or the clock holds, or for a
    // final one.
    template <class Pred>
    std::shared_ptr<const VncSnapshot> wait(Pred pred,
                                            std::chrono::seconds limit = std::chrono::seconds(10)) {
        // The limit runs on the real clock: the fake one belongs to the session and would not
        // bound a test that hangs.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto snap = handle->snapshot.borrow();
            if (pred(*snap)) return snap;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "state never reached; last "
                      << session_core::session::debug_name(handle->snapshot.borrow()->state);
        // Callers have to assert on the result before they look into it, since a timeout gives
        // them a null pointer.
        return nullptr;
    }
    std::shared_ptr<const VncSnapshot> wait_state(SessionState s) {
        return wait([s](const VncSnapshot& v) { return v.state == s; });
    }
    std::shared_ptr<const VncSnapshot> wait_final() {
        return wait([](const VncSnapshot& v) { return session_core::session::is_final(v.state); });
    }
    // A command that the queue does not take fails the test here, instead of showing up later as a
    // state that was never reached.
    void send(VncSessionCommand cmd) { ASSERT_TRUE(handle->commands.try_send(std::move(cmd))); }

    // Cancelling comes first because the token is part of the handle that the next statement
    // destroys. The handle may already be empty, as in the test that drops it on purpose. The
    // shutdown limit keeps a stuck session from blocking the run.
    void TearDown() override {
        if (handle) handle->cancel.cancel();
        handle.reset();
        rt.shutdown(std::chrono::seconds(2));
    }

    // Reconnecting is switched on even for tests that expect none, so that a count of zero
    // reconnects shows the session's own decision and not a disabled feature. Without
    // allow_no_security the scripts' security type None would not be acceptable.
    SessionConfig none_config(const std::string& address) {
        auto c = SessionConfig::new_for(address);
        c.allow_no_security = true;
        c.automatic_reconnect = true;
        return c;
    }

    // The filter lets the engine's debug events through, which the tests read to check reconnect
    // attempts and refused sign-ins. Declared first, the capture is built before the runtime and
    // destroyed after it.
    logging::testing::Capture capture{"warn,vnc_engine=debug"};
    runtime::Runtime rt{runtime::RuntimeOptions{2}};
    // Records the length of each requested sleep; with hold set, a sleep does not end by itself,
    // which freezes the session in its reconnect wait.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::optional<VncHandle> handle;
};

TEST_F(Session, SnapshotShowsTheConfiguredQualityFromTheStart) {
    // Nothing listens on an unused port, so the session ends quickly without a server; the quality
    // has to be right in the first snapshot and still there in the last.
    auto c = SessionConfig::new_for("127.0.0.1:" + std::to_string(vnc_test::unused_port()));
    c.quality = SessionQuality::Highest;
    spawn(std::move(c));
    EXPECT_EQ(handle->snapshot.borrow()->details.quality, SessionQuality::Highest);
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->details.quality, SessionQuality::Highest);
}

TEST_F(Session, FirstConnectionRefusedFailsWithoutReconnecting) {
    spawn(none_config("127.0.0.1:" + std::to_string(vnc_test::unused_port())));
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Connect);
    EXPECT_EQ(end->last_error->hint, FailureHint::Tag::Refused);
    EXPECT_EQ(end->reconnects, 0u);
    // An empty list shows that the session did not even begin a reconnect wait, which the counter
    // alone would not tell.
    EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(Session, NineLossesWithoutAPictureEndTheSession) {
    // The one script serves all nine connections: the first and the eight reconnects. Each gets
    // through the handshake but shows no picture, and so the attempt counter is not set back.
    ScriptServer server({none_then_drop});
    spawn(none_config(server.address()));
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Connect);
    EXPECT_FALSE(end->reconnect);
    EXPECT_EQ(end->reconnects, 8u);
    EXPECT_EQ(server.accepted(), 9);

    const auto sleeps = clock->sleeps();
    ASSERT_EQ(sleeps.size(), 8u);
    // The attempt numbers are visible only in the log by now, since the final snapshot no longer
    // carries a reconnect entry.
    std::vector<std::string> attempts;
    for (const auto& e : capture.events())
        if (e.message.rfind("connection lost; reconnecting: ", 0) == 0)
            attempts.push_back(*e.field("attempt") + "/" + *e.field("max_attempts"));
    EXPECT_EQ(attempts,
              (std::vector<std::string>{"1/8", "2/8", "3/8", "4/8", "5/8", "6/8", "7/8", "8/8"}));
    // Jitter may shorten a wait to half its base but not lengthen it. Attempts count from 1 and
    // the list from 0, so attempt 1 is checked against sleeps[0].
    for (std::uint32_t n = 1; n <= 8; ++n) {
        const auto base = session_core::reconnect::reconnect_base(n);
        EXPECT_GE(sleeps[n - 1], base / 2);
        EXPECT_LE(sleeps[n - 1], base);
    }
}

TEST_F(Session, DecodeErrorsReconnectProtocolErrorsFail) {
    // The banner has the right length of twelve bytes, but an x stands where a digit belongs. The
    // session treats this as a lost connection and tries again.
    auto bad_banner = [](Peer& peer) { peer.send(bytes("RFB 003.00x\n")); };
    auto bad_reason = [](Peer& peer) {
        peer.send(k38);
        peer.read(12);
        // Zero security types means a refusal, followed by a reason with its length. The one-byte
        // reason 0xff can't occur in UTF-8, and this error ends the session.
        peer.send(concat({{0}, u32(1), {0xff}}));
    };
    ScriptServer server({none_then_drop, bad_banner, bad_reason});
    spawn(none_config(server.address()));
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->kind, SessionErrorKind::Protocol);
    EXPECT_EQ(end->last_error->message, "server reason is not valid UTF-8");
    // The three scripts are used in turn: a drop after the handshake, a bad banner, a bad reason.
    // The first two each cause a reconnect, the third does not, hence three connections and two
    // reconnects.
    EXPECT_EQ(server.accepted(), 3);
    EXPECT_EQ(end->reconnects, 2u);
}

TEST_F(Session, DisconnectDuringTheReconnectWaitClosesAtOnce) {
    // Has to be set before the session starts; otherwise the fake sleep would be over at once and
    // Reconnecting could pass between two polls.
    clock->hold = true;
    ScriptServer server({none_then_drop});
    spawn(none_config(server.address()));
    auto waiting = wait_state(SessionState::Reconnecting);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(waiting->reconnect);
    EXPECT_EQ(waiting->reconnect->attempt, 1u);
    EXPECT_EQ(waiting->reconnect->max_attempts, 8u);
    EXPECT_GE(waiting->reconnect->delay, std::chrono::milliseconds(250));
    EXPECT_LE(waiting->reconnect->delay, std::chrono::milliseconds(500));
    ASSERT_TRUE(waiting->last_error);
    EXPECT_EQ(waiting->last_error->kind, SessionErrorKind::Connect);
    EXPECT_FALSE(waiting->security);

    // Refresh goes first to show that a command which needs a connection neither ends the wait nor
    // the session; the Disconnect behind it does.
    send(command::Refresh{});
    send(command::Disconnect{});
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    // The snapshot during the wait did carry the connect error, so a requested close has to clear
    // it.
    EXPECT_FALSE(end->last_error);
    EXPECT_FALSE(end->reconnect);
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(Session, DisconnectWhileConnectedCloses) {
    ScriptServer server({none_then_hold});
    spawn(none_config(server.address()));
    auto connected = wait_state(SessionState::Connected);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->security, ConnectionSecurity::None);
    EXPECT_TRUE(connected->connected_at);
    send(command::Disconnect{});
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
    EXPECT_FALSE(end->connected_at);
}

TEST_F(Session, DroppingEverySenderEndsTheSessionAsDisconnect) {
    ScriptServer server({none_then_hold});
    spawn(none_config(server.address()));
    ASSERT_TRUE(wait_state(SessionState::Connected));
    // The copy must be taken before the handle goes, because it is the one way left to see the
    // snapshot. For the same reason the loop below stands in for wait_final, which reads through
    // the handle.
    auto watcher = handle->snapshot;
    handle.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until &&
           !session_core::session::is_final(watcher.borrow()->state))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(watcher.borrow()->state, SessionState::Closed);
    EXPECT_FALSE(watcher.borrow()->last_error);
}

TEST_F(Session, CancellingWhileNegotiatingCloses) {
    // The host never sends its banner, so the session stays in NegotiatingSecurity until the token
    // is cancelled.
    ScriptServer server({[](Peer& peer) { peer.drain(); }});
    spawn(none_config(server.address()));
    ASSERT_TRUE(wait_state(SessionState::NegotiatingSecurity));
    handle->cancel.cancel();
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error);
}

// VNC Authentication that refuses the first answer with a reason and takes
// the second if it is the password "right".
struct RefusingServer {
    // A constant challenge, sixteen equal bytes, lets accept_right work out the expected answer
    // beforehand.
    static constexpr std::uint8_t kChallenge = 0x33;
    static void refuse(Peer& peer) {
        peer.send(k38);
        peer.read(12);
        // One offered type, number 2, which is VNC Authentication.
        peer.send({1, 2});
        peer.read(1);
        peer.send(Bytes(16, kChallenge));
        peer.read(16);
        // Result 1 is a failure, and 14 is the length of the reason that follows.
        peer.send(concat({u32(1), u32(14), bytes("wrong password")}));
    }
    static void accept_right(Peer& peer) {
        peer.send(k38);
        peer.read(12);
        peer.send({1, 2});
        peer.read(1);
        peer.send(Bytes(16, kChallenge));
        std::array<std::uint8_t, 16> challenge;
        challenge.fill(kChallenge);
        const std::string right = "right";
        // The expected answer comes from the engine's own cipher function, so this script checks
        // which password was used, not the cipher itself.
        auto answer = auth::encrypt_vnc_challenge(
            challenge, {reinterpret_cast<const std::uint8_t*>(right.data()), right.size()});
        if (!peer.expect(Bytes(answer->begin(), answer->end()), "answer")) return;
        peer.send(u32(0));
        server_init(peer);
        peer.drain();
    }
};

SessionConfig prompting_config(const std::string& address) {
    // The refusing script turns down whatever it is given, so the value "bad" only has to exist:
    // with a password configured, the session tries it before it asks.
    auto c = SessionConfig::new_for(address).with_password("bad");
    c.prompt_for_credentials = true;
    c.automatic_reconnect = true;
    return c;
}

TEST_F(Session, RefusedPasswordIsAskedForAgain) {
    // The answer to the prompt travels on a new connection: the first script ends with the
    // refusal, the second expects "right".
    ScriptServer server({RefusingServer::refuse, RefusingServer::accept_right});
    spawn(prompting_config(server.address()));
    auto asking = wait_state(SessionState::AwaitingCredentials);
    ASSERT_TRUE(asking);
    ASSERT_TRUE(asking->credential_request);
    EXPECT_EQ(asking->credential_request->offered,
              std::vector<CredentialKind>{CredentialKind::VncPassword});
    EXPECT_EQ(asking->credential_request->detail, "wrong password");
    EXPECT_EQ(asking->credential_request->text, server.address());
    // A refused password that can still be corrected is a question, not an error, so it appears in
    // the request's detail and not in last_error.
    EXPECT_FALSE(asking->last_error);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, "vnc_engine::session::actor",
                                 "sign-in refused: wrong password"));

    send(
        command::Credentials{Credentials::vnc_password(runtime::SecretBuffer::from_text("right"))});
    auto connected = wait_state(SessionState::Connected);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->security, ConnectionSecurity::ClassicVncAuthentication);
    send(command::Disconnect{});
    ASSERT_TRUE(wait_final());
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
}

TEST_F(Session, ConnectFailuresAfterARepromptAreRetriedWithinTheWindow) {
    ScriptServer server({RefusingServer::refuse});
    spawn(prompting_config(server.address()));
    ASSERT_TRUE(wait_state(SessionState::AwaitingCredentials));
    // Stopping the server while the session waits for the user means that the next connection,
    // made with the new password, is refused by the system.
    server.stop();
    send(command::Credentials{Credentials::vnc_password(runtime::SecretBuffer::from_text("x"))});
    // Never connected, yet refused connections are retried until the
    // window of 90 seconds (on the session's clock) has passed.
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Failed);
    EXPECT_EQ(end->last_error->hint, FailureHint::Tag::Refused);
    const auto sleeps = clock->sleeps();
    ASSERT_GE(sleeps.size(), 5u);
    std::chrono::steady_clock::duration total{};
    // Adds up all sleeps but the last. That sum must lie below 90 seconds and reach it with the
    // last one added, so the session stopped at the first wait that crossed the window.
    for (std::size_t i = 0; i + 1 < sleeps.size(); ++i) total += sleeps[i];
    EXPECT_LT(total, std::chrono::seconds(90));
    EXPECT_GE(total + sleeps.back(), std::chrono::seconds(90));
}

TEST_F(Session, CancellingTheRepromptCloses) {
    ScriptServer server({RefusingServer::refuse});
    spawn(prompting_config(server.address()));
    ASSERT_TRUE(wait_state(SessionState::AwaitingCredentials));
    send(command::Disconnect{});
    auto end = wait_final();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    // The password refused earlier does not count as the reason for the end, because the user left
    // the prompt on purpose.
    EXPECT_FALSE(end->last_error);
}

}  // namespace
