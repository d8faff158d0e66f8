// Input against real servers: keys, typed text, the pointer, buttons and
// wheels reach the server's X display; a key held while the outgoing queue
// is full is still released; a restarted server is reconnected to.

#include <gtest/gtest.h>
#include <signal.h>
#include <chrono>
#include <thread>

#include "rdp_engine_testing/rdp_peers.hpp"
#include "rdp_engine_testing/x_observer.hpp"
#include "test_support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using rdp_engine::SessionConfig;
using rdp_test::DisplayEvent;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;
using viewer_core::key::Key;
namespace vi = viewer_core::input;

// Final states count as well, so a wait for, say, Connected stops as soon as the session fails
// instead of running to its timeout. A caller therefore has to check which state it got.
bool final_or(const rdp_engine::session::RdpSnapshot& s, SessionState state) {
    return s.state == state || session_core::session::is_final(s.state);
}

// Connects, accepting the certificate on first use, and waits until input
// reaches the session.
::testing::AssertionResult connect(rdp_test::PeerSession& session, SessionConfig config) {
    if (!session.spawn(std::move(config))) return ::testing::AssertionFailure() << "not spawned";
    // Connected is accepted beside the prompt, because a session that has no question to ask goes
    // straight there. A final state also ends the wait and is reported by the check after the
    // second wait.
    auto prompt = session.wait_for([](const auto& s) {
        return final_or(s, SessionState::AwaitingTrustDecision) ||
               s.state == SessionState::Connected;
    });
    if (!prompt) return ::testing::AssertionFailure() << "no prompt";
    if (prompt->state == SessionState::AwaitingTrustDecision) session.answer_trust(true);
    auto connected =
        session.wait_for([](const auto& s) { return final_or(s, SessionState::Connected); });
    if (!connected || connected->state != SessionState::Connected)
        return ::testing::AssertionFailure()
               << (connected ? rdp_test::describe(*connected) : "no snapshot");
    // Connected does not yet mean that input is taken, so a harmless motion is repeated until it
    // is accepted, for up to 30 s. The probe leaves the pointer at 0,0; tests that check the
    // pointer must aim elsewhere, as they do with 100,120 and 200,210.
    if (!test_support::eventually(
            [&] {
                return session.input().send_motion(vi::Motion{0, 0, 0}).is_ok();
            },
            30s))
        return ::testing::AssertionFailure() << "input never opened";
    return ::testing::AssertionSuccess();
}

// A null text matches whatever text the event carries, so a release can be looked up by code
// alone. The whole list is searched and order is ignored: finding a press and a release does not
// show which came first.
bool has_key(const std::vector<DisplayEvent>& events, DisplayEvent::Kind kind, unsigned code,
             const char* text = nullptr) {
    for (const auto& e : events)
        if (e.kind == kind && e.code == code && (!text || e.text == text)) return true;
    return false;
}
bool has_button(const std::vector<DisplayEvent>& events, DisplayEvent::Kind kind, unsigned button) {
    // For button events the code field holds the X button number, the same field that holds the
    // keycode for keys.
    for (const auto& e : events)
        if (e.kind == kind && e.code == button) return true;
    return false;
}

vi::Scroll wheel(double x, double y) {
    vi::Scroll s;
    s.delta_x = x;
    s.delta_y = y;
    return s;
}

// One server on its own display with a watcher on that display.
struct Peer {
    // The fixture owns its server through a pointer to Peer, so the destructor must be virtual for
    // the real server to be torn down.
    virtual ~Peer() = default;
    virtual bool ready() const = 0;
    virtual std::string address() const = 0;
    virtual SessionConfig config() const = 0;
    virtual std::string log_tail() const = 0;
};

struct ShadowPeer final : Peer {
    explicit ShadowPeer(const std::string& display) : server(display, "nla") {}
    bool ready() const override { return server.ready(); }
    std::string address() const override { return server.address(); }
    SessionConfig config() const override {
        // With "nla" the server checks this account during sign-in, before the session is up, so a
        // wrong value here shows as a failed connect() and not as lost input.
        return SessionConfig::new_for(address()).with_account("tester", "Secret123");
    }
    std::string log_tail() const override { return server.log_tail(); }
    rdp_test::ShadowServer server;
};

struct XrdpPeer final : Peer {
    explicit XrdpPeer(const std::string& display) : server(display) {}
    bool ready() const override { return server.ready(); }
    std::string address() const override { return server.address(); }
    SessionConfig config() const override {
        return SessionConfig::new_for(address()).with_account("na", "na");
    }
    std::string log_tail() const override { return server.log_tail(); }
    rdp_test::XrdpServer server;
};

// The test parameter. It decides which programs are required, which Peer is built and what the
// test instance is called, so a new value needs a branch in all three places.
enum class Server { Shadow, Xrdp };

// A display of its own and a watcher on it.
struct WatchedDisplay {
    ::testing::AssertionResult start() {
        // The display has to be up first, since the watcher attaches to it by name. A failure
        // comes back as a result, so that the fixture can wrap it in ASSERT_TRUE and stop its own
        // SetUp.
        display = std::make_unique<rdp_test::Display>(640, 480);
        if (!display->ready()) return ::testing::AssertionFailure() << "no display";
        observer = std::make_unique<rdp_test::XObserver>(display->name());
        if (!observer->ready()) return ::testing::AssertionFailure() << "no watcher";
        return ::testing::AssertionSuccess();
    }
    // Members are destroyed in reverse order: the watcher goes first, while the display it is
    // attached to still exists.
    std::unique_ptr<rdp_test::Display> display;
    std::unique_ptr<rdp_test::XObserver> observer;
};

// The do/while wrapper turns the three checks into one statement that takes a semicolon, so the
// macro can stand in a branch as it does in InputPeer::SetUp.
#define REQUIRE_SHADOW_PEERS()                    \
    do {                                          \
        VC_REQUIRE_PROGRAM("Xvfb");               \
        VC_REQUIRE_PROGRAM("freerdp-shadow-cli"); \
        VC_REQUIRE_PROGRAM("winpr-hash");         \
    } while (0)

class InputPeer : public ::testing::TestWithParam<Server> {
  protected:
    void SetUp() override {
        if (GetParam() == Server::Shadow) {
            REQUIRE_SHADOW_PEERS();
        } else {
            VC_REQUIRE_PROGRAM("Xvfb");
            VC_REQUIRE_PROGRAM("x11vnc");
            VC_REQUIRE_PROGRAM("xrdp");
        }
        // The display and watcher start before the server, which is given the display's name. The
        // watcher is thus in place before any input can arrive.
        ASSERT_TRUE(watched_.start());
        // Plain shortcuts into watched_, which keeps ownership; they are valid as long as the
        // fixture is.
        display_ = watched_.display.get();
        observer_ = watched_.observer.get();
        if (GetParam() == Server::Shadow)
            peer_ = std::make_unique<ShadowPeer>(display_->name());
        else
            peer_ = std::make_unique<XrdpPeer>(display_->name());
        ASSERT_TRUE(peer_->ready()) << peer_->log_tail();
    }

    WatchedDisplay watched_;
    rdp_test::Display* display_ = nullptr;
    rdp_test::XObserver* observer_ = nullptr;
    // Declared after watched_ and so destroyed before it: the server is gone by the time its
    // display is taken down.
    std::unique_ptr<Peer> peer_;
};

TEST_P(InputPeer, KeysTextPointerAndWheelReachTheDisplay) {
    rdp_test::PeerSession session;
    ASSERT_TRUE(connect(session, peer_->config())) << peer_->log_tail();
    const auto& input = session.input();

    ASSERT_TRUE(input.send_motion(vi::Motion{100, 120, 0}));
    ASSERT_TRUE(test_support::eventually(
        [&] {
            return observer_->pointer() == std::pair{100, 120};
        },
        20s))
        << peer_->log_tail();

    // Keycodes belong to the display's keyboard mapping, so they are asked for and not written as
    // constants.
    const unsigned a = observer_->keycode_of("a");
    ASSERT_TRUE(input.send(vi::KeyInput{Key::KeyA, true, false, U'a'}));
    ASSERT_TRUE(input.send(vi::KeyInput{Key::KeyA, false, false, U'a'}));
    // The press must carry both the keycode and the text "a", which shows that no modifier changed
    // it. For the release the keycode is enough.
    EXPECT_TRUE(observer_->wait_for([&](const auto& e) {
        return has_key(e, DisplayEvent::KeyDown, a, "a") && has_key(e, DisplayEvent::KeyUp, a);
    }));

    // A typed capital without Shift held arrives as one.
    ASSERT_TRUE(input.send(vi::Text{U'Q'}));
    // The capital sits on the same key as the small letter, so the keycode is looked up for "q"
    // while the event's text must be "Q". Together they show that the shifted state was supplied
    // on the way.
    const unsigned q = observer_->keycode_of("q");
    EXPECT_TRUE(observer_->wait_for(
        [&](const auto& e) { return has_key(e, DisplayEvent::KeyDown, q, "Q"); }));

    // A click at 30,40 with no motion sent before it. The button event carries its own position,
    // so the pointer has to leave 100,120 for the check further down to pass.
    ASSERT_TRUE(input.send(vi::Button{30, 40, 0, 0, 0x01, true}));
    ASSERT_TRUE(input.send(vi::Button{30, 40, 0, 0, 0x00, false}));
    EXPECT_TRUE(observer_->wait_for([](const auto& e) {
        return has_button(e, DisplayEvent::ButtonDown, 1) &&
               has_button(e, DisplayEvent::ButtonUp, 1);
    }));
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return observer_->pointer() == std::pair{30, 40};
        },
        20s));

    // Up and down: buttons 4 and 5.
    ASSERT_TRUE(input.send(wheel(0, 1)));
    ASSERT_TRUE(input.send(wheel(0, -1)));
    // X reports a wheel step as a button press and release; the presses are enough to tell the two
    // directions apart.
    EXPECT_TRUE(observer_->wait_for([](const auto& e) {
        return has_button(e, DisplayEvent::ButtonDown, 4) &&
               has_button(e, DisplayEvent::ButtonDown, 5);
    }));

    if (GetParam() == Server::Xrdp) {
        // This host takes Unicode key events (it types what its layout
        // has; its VNC side drops the horizontal wheel and the X buttons).
        session.send(session_core::session::command::Engine<rdp_engine::session::RdpCommand>{
            rdp_engine::session::rdp_command::SetKeyboard{rdp_engine::KeyboardMode::Local}});
        // No earlier step typed a z, so a match can only come from the loop below.
        const unsigned z = observer_->keycode_of("z");
        // The mode takes effect once the session has read the command.
        EXPECT_TRUE(test_support::eventually(
            [&] {
                (void)input.send(vi::Text{U'z'});
                // Each round types another z and watches for one second, so letters sent before
                // the mode changed do no harm. Within 20 s one of them has to show up as a real
                // key press.
                return observer_->wait_for(
                    [&](const auto& e) { return has_key(e, DisplayEvent::KeyDown, z, "z"); }, 1s);
            },
            20s));
    }
    // EXPECT failures let the test run on to here, so the server's log is printed once for all of
    // them, before the session is closed.
    if (HasFailure()) std::cerr << peer_->log_tail() << "\n";

    auto closed = session.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
}

INSTANTIATE_TEST_SUITE_P(Servers, InputPeer, ::testing::Values(Server::Shadow, Server::Xrdp),
                         [](const auto& info) {
                             // Gives the instances readable names; without it they would be
                             // numbered 0 and 1.
                             return info.param == Server::Shadow ? "Shadow" : "Xrdp";
                         });

// Holds the ShadowServer itself and not a Peer, because these tests stop, restart and signal the
// server, which Peer does not offer.
class ShadowInput : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_SHADOW_PEERS();
        ASSERT_TRUE(watched_.start());
        observer_ = watched_.observer.get();
        server_ = std::make_unique<rdp_test::ShadowServer>(watched_.display->name(), "nla");
        ASSERT_TRUE(server_->ready()) << server_->log_tail();
    }
    SessionConfig config() const {
        return SessionConfig::new_for(server_->address()).with_account("tester", "Secret123");
    }

    WatchedDisplay watched_;
    rdp_test::XObserver* observer_ = nullptr;
    std::unique_ptr<rdp_test::ShadowServer> server_;
};

TEST_F(ShadowInput, AKeyHeldWhileTheQueueIsFullIsStillReleased) {
    rdp_test::PeerSession session;
    ASSERT_TRUE(connect(session, config())) << server_->log_tail();
    const auto& input = session.input();
    const unsigned a = observer_->keycode_of("a");
    ASSERT_TRUE(input.send(vi::KeyInput{Key::KeyA, true, false, U'a'}));
    // The press must be seen on the display before the server is frozen. Otherwise the key might
    // never go down, and the later check for its release would pass without proving anything.
    ASSERT_TRUE(test_support::eventually([&] { return observer_->key_down(a); }, 20s));

    // The server stops reading: the socket fills, then the queue.
    server_->signal(SIGSTOP);
    bool refused = false;
    // The count is only an upper bound, so the test ends even if no send is ever refused. F13 is
    // used to fill the queue because it leaves the state of the A key alone.
    for (int i = 0; i < 4'000'000 && !refused; ++i) {
        refused = !input.send(vi::KeyInput{Key::F13, true, false, std::nullopt});
        (void)input.send(vi::KeyInput{Key::F13, false, false, std::nullopt});
    }
    ASSERT_TRUE(refused);
    // The user lets go of the key while nothing can be sent.
    EXPECT_TRUE(input.send(vi::KeyInput{Key::KeyA, false, false, U'a'}));
    // The release was accepted although a press had just been refused. The server can read again
    // from here on, and the key comes up on the display only if that release is really delivered.
    server_->signal(SIGCONT);

    // The stopped server still holds a socket's worth of queued key events
    // and injects them all before the release; on a loaded machine that takes
    // minutes. The wait lasts as long as they still come.
    std::size_t injected = observer_->events().size();
    auto progress = std::chrono::steady_clock::now();
    bool released = false;
    // The 180 s run from the last new event, not from the start. If the count last grows at 170 s,
    // the loop may go on until 350 s; if nothing arrives at all, it gives up after 180 s.
    while (!(released = !observer_->key_down(a)) &&
           std::chrono::steady_clock::now() < progress + 180s) {
        std::this_thread::sleep_for(2s);
        if (const auto now = observer_->events().size(); now != injected) {
            injected = now;
            progress = std::chrono::steady_clock::now();
        }
    }
    EXPECT_TRUE(released) << "the key is still down 180 s after the last of the " << injected
                          << " key events the server injected";
    // Releasing the key does not save the session: the overfull queue is an error that ends it,
    // and the snapshot must name that cause and not a lost connection.
    auto ended = session.wait_for(
        [](const auto& s) { return session_core::session::is_final(s.state); }, 180s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, SessionState::Failed) << rdp_test::describe(*ended);
    ASSERT_TRUE(ended->last_error);
    EXPECT_EQ(ended->last_error->kind, SessionErrorKind::InputBackpressure);
}

TEST_F(ShadowInput, ARestartedServerIsReconnectedToAndDisconnectCloses) {
    rdp_test::PeerSession session;
    auto cfg = config();
    // Needed for the wait below, which expects Reconnecting after the server is stopped.
    cfg.automatic_reconnect = true;
    ASSERT_TRUE(connect(session, std::move(cfg))) << server_->log_tail();

    // Kept for the restart: the session goes back to the address it was given, so the server must
    // listen on the same port again.
    const auto port = server_->port();
    server_->stop();
    auto waiting =
        session.wait_for([](const auto& s) { return final_or(s, SessionState::Reconnecting); });
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->state, SessionState::Reconnecting) << rdp_test::describe(*waiting);
    EXPECT_EQ(waiting->last_error->kind, SessionErrorKind::Connect);
    ASSERT_TRUE(server_->start(port)) << server_->log_tail();

    // The certificate was remembered: no prompt on the way back.
    auto again = session.wait_for(
        [](const auto& s) {
            // The last two conditions rule out a snapshot of the first connection or of an attempt
            // still under way. Nobody answers a prompt here, so if the session asked about the
            // certificate again, this wait would run out after 60 s.
            return final_or(s, SessionState::Connected) && s.reconnects >= 1 && !s.reconnect;
        },
        60s);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->state, SessionState::Connected)
        << rdp_test::describe(*again) << server_->log_tail();
    // A successful reconnect clears the error that the drop had left in the snapshot.
    EXPECT_FALSE(again->last_error);
    // Input goes to the new connection.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            // Input opens anew for the new connection, so the motion is retried as in connect().
            // The position differs from the 0,0 sent there, so the pointer check cannot be met by
            // the old connection's input.
            return session.input().send_motion(vi::Motion{200, 210, 0}).is_ok();
        },
        30s));
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return observer_->pointer() == std::pair{200, 210};
        },
        20s));

    auto closed = session.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed);
    EXPECT_FALSE(closed->last_error);
}

}  // namespace
