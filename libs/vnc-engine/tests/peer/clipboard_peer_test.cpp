// Clipboard text between the engine and a real host, checked on the X side
// with xclip: Xvnc speaks the extended clipboard (UTF-8), announcing changes
// and asking for the data it was told of.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support/peers.hpp"
#include "test_support/xserver.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

using session_core::session::SessionState;
using vnc_engine::SessionConfig;
using vnc_test::eventually;
using vnc_test::x_output;
using vnc_test::x_run;
namespace command = session_core::session::command;

SessionConfig plain_config(const std::string& address) {
    auto config = SessionConfig::new_for(address);
    config.allow_no_security = true;
    config.shared = true;
    return config;
}

// Waits until the session publishes the host's clipboard with `text`.
bool host_clipboard_is(const vnc_test::PeerSession& session, const std::string& text) {
    return eventually([&] {
        auto clip = session.clipboard();
        return clip && clip->text == text;
    });
}

TEST(ClipboardPeer, XvncExchangesUtf8ThroughTheExtendedClipboard) {
    VC_REQUIRE_PROGRAM("Xvnc");
    VC_REQUIRE_PROGRAM("xclip");
    vnc_test::Xvnc server({"-SecurityTypes", "None"});
    ASSERT_TRUE(server.ready());
    vnc_test::PeerSession session;
    auto snap = session.connect(plain_config(server.address()));
    ASSERT_TRUE(snap && snap->state == SessionState::Connected);
    // The host announces its clipboard before its first picture.
    ASSERT_TRUE(session.wait_for([](const auto& s) { return s.rectangles > 0; }));

    const std::string local = "caf\xC3\xA9 \xE2\x82\xAC";
    ASSERT_TRUE(session.send(command::ClipboardText{local}));
    std::string got;
    EXPECT_TRUE(eventually([&] {
        got = x_output(server.display(), "xclip -o -selection clipboard");
        return got == local;
    })) << "X clipboard holds \""
        << got << "\"";

    ASSERT_EQ(x_run(server.display(),
                    "sh -c \"printf 'from Xvnc \\342\\234\\223' | xclip -i -selection clipboard\""),
              0);
    EXPECT_TRUE(host_clipboard_is(session, "from Xvnc \xE2\x9C\x93"));
    session.disconnect();
}

}  // namespace
