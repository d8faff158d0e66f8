// Weston's RDP backend draws with surface commands alone, which this client
// does not advertise and does not draw: the session connects, and its
// snapshot says that nothing it can draw has come, so that the picture is
// not taken for a working one.

#include <gtest/gtest.h>

#include "rdp_engine/compositor.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"
#include "rdp_engine_testing/weston_server.hpp"
#include "test_support/peers.hpp"

namespace {

using rdp_engine::SessionConfig;
using session_core::session::SessionState;

TEST(WestonPeer, AHostThatDrawsOnlyWithSurfaceCommandsIsSaidToShowNothing) {
    VC_REQUIRE_PROGRAM("weston");
    VC_REQUIRE_PROGRAM("winpr-makecert");
    rdp_test::WestonServer server(1024, 768);
    ASSERT_TRUE(server.ready()) << server.log_tail();
    // With the Graphics Pipeline offered and without: weston uses neither.
    for (const bool pipeline : {false, true}) {
        SCOPED_TRACE(pipeline ? "graphics pipeline" : "classic");
        auto config = SessionConfig::new_for(server.address());
        if (pipeline) {
            config = std::move(config).with_compositor(
                std::make_unique<rdp_engine::compositor::SoftwareCompositor>(
                    std::make_shared<rdp_engine::compositor::SoftwareOutput>()));
        }
        config.desktop_width = 1024;
        config.desktop_height = 768;
        rdp_test::PeerSession session;
        ASSERT_TRUE(session.spawn(std::move(config)));
        auto prompt = session.wait_for([](const auto& s) {
            return s.state == SessionState::AwaitingTrustDecision ||
                   session_core::session::is_final(s.state);
        });
        ASSERT_TRUE(prompt);
        ASSERT_EQ(prompt->state, SessionState::AwaitingTrustDecision)
            << rdp_test::describe(*prompt) << server.log_tail();
        session.answer_trust(true);
        auto told = session.wait_for([](const auto& s) {
            return s.details.surface_commands_only || session_core::session::is_final(s.state);
        });
        ASSERT_TRUE(told) << rdp_test::describe(*session.latest()) << server.log_tail();
        EXPECT_EQ(told->state, SessionState::Connected) << rdp_test::describe(*told);
        EXPECT_TRUE(told->details.surface_commands_only);
        EXPECT_EQ(told->width, 1024u);
        EXPECT_EQ(told->rectangles, 0u);
        auto closed = session.disconnect();
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->state, SessionState::Closed) << rdp_test::describe(*closed);
        EXPECT_FALSE(closed->details.surface_commands_only);
    }
}

}  // namespace
