// The sound channel against a real server: the library plays through the
// engine's device.

#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.hpp"
#include "rdp_engine/audio.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"
#include "test_support/peers.hpp"

namespace {

using rdp_engine::SessionConfig;
using session_core::session::SessionState;
using namespace std::chrono_literals;

// Acts as a machine without any sound output: every open yields null, whatever is asked for. The
// test therefore needs no audio hardware and checks how the channel is set up, not what is heard.
class NoOutputs final : public rdp_engine::audio::AudioOutputFactory {
  public:
    std::unique_ptr<rdp_engine::audio::AudioOutput> open(std::uint32_t, std::uint16_t) override {
        return nullptr;
    }
};

TEST(ShadowSound, TheSoundChannelPlaysThroughTheEnginesDevice) {
    VC_REQUIRE_PROGRAM("Xvfb");
    VC_REQUIRE_PROGRAM("freerdp-shadow-cli");
    VC_REQUIRE_PROGRAM("winpr-hash");
    // Created before the server and the session, so that messages logged while the channel starts
    // are captured too.
    logging::testing::Capture capture;
    rdp_test::Display display;
    ASSERT_TRUE(display.ready());
    rdp_test::ShadowServer server(display.name(), "tls");
    ASSERT_TRUE(server.ready()) << server.log_tail();
    rdp_test::PeerSession session;
    auto config =
        SessionConfig::new_for(server.address()).with_audio(std::make_shared<NoOutputs>());
    ASSERT_TRUE(session.spawn(std::move(config)));
    // Final states are accepted as well, so a failed connection ends the wait early; the wait for
    // Connected below then reports it.
    auto prompt = session.wait_for([](const auto& s) {
        return s.state == SessionState::AwaitingTrustDecision ||
               session_core::session::is_final(s.state);
    });
    ASSERT_TRUE(prompt);
    session.answer_trust(true);
    auto connected = session.wait_for_state(SessionState::Connected);
    ASSERT_TRUE(connected) << server.log_tail();
    // The sound channel may come up after the session is Connected, so the log is polled for up to
    // 30 seconds. Running out of time is not an error here; the expectation after the loop
    // decides.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!capture.contains(logging::Level::Debug, "rdp_engine::audio", "sound device ready") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The library loaded the engine's device for the channel, not its own.
    EXPECT_TRUE(capture.contains(logging::Level::Debug, "rdp_engine::audio", "sound device ready"));
    EXPECT_FALSE(capture.contains(logging::Level::Warn, "rdp_engine::audio",
                                  "the sound channel has no player"));
    // Having no output to play on must not end the session.
    EXPECT_EQ(session.latest()->state, SessionState::Connected);
    auto closed = session.disconnect();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
}

}  // namespace
