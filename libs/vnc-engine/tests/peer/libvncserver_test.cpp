// The engine against our libvncserver program: the old protocol versions,
// a colour-map server that must translate to the true colour the engine
// asks for, and CopyRect.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "servers/pattern.hpp"
#include "test_support/peers.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"

namespace {

using session_core::error::FailureHint;
using session_core::session::ConnectionSecurity;
using session_core::session::SessionState;
using vnc_engine::SessionConfig;
using vnc_test::eventually;
namespace pattern = vnc_test::pattern;

// The test picture as the screen the framebuffer must show.
template <class IndexAt>
vnc_test::ScreenImage picture(IndexAt index_at) {
    // Builds the expected screen by asking `index_at(x, y)` for a palette index at every pixel, so
    // one function serves both the starting pattern and the pattern after the copy.
    vnc_test::ScreenImage image;
    image.width = pattern::kWidth;
    image.height = pattern::kHeight;
    // `width` is widened to `std::size_t` first so the product is computed in that type. `resize`
    // zero-fills, and the loop leaves each pixel's fourth byte at 0.
    image.bgrx.resize(std::size_t{image.width} * image.height * 4);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const auto c = pattern::kPalette[index_at(x, y)];
            // Rows are packed without padding: the pixel at x = 3, y = 1 starts at byte (width +
            // 3) * 4.
            auto* p = image.bgrx.data() + (std::size_t{y} * image.width + x) * 4;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
    return image;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own `session_`.
class LibVncServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (vnc_test::TestServer::program().empty())
            VC_PEER_MISSING("vnc-test-server (built only with libvncserver-dev)");
    }

    // Waits until the framebuffer shows `image`.
    void expect_picture(const vnc_test::ScreenImage& image, const char* what) {
        // Declared outside the lambda so that the last mismatch survives the wait and can be
        // printed. An empty value means the images agree and ends the polling.
        std::optional<std::string> diff;
        EXPECT_TRUE(eventually(
            [&] {
                diff = vnc_test::difference(session_.framebuffer(), image);
                return !diff;
            },
            std::chrono::seconds(5)))
            << what << ": " << diff.value_or("") << "\n"
            << vnc_test::counters_text(*session_.latest());
    }

    // `expect_picture` dereferences `latest()` when it fails, so tests first assert that `connect`
    // returned a snapshot.
    vnc_test::PeerSession session_;
};

// `name` becomes both the test's suffix and part of the server's desktop name, so it must be
// unique and hold only characters GoogleTest accepts in test names.
struct ServerCase {
    const char* name;
    std::vector<std::string> args;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ServerCase& c, std::ostream* os) {
    *os << c.name;
}

// Kept apart from `LibVncServer` because the `TEST_F` tests below take no parameter.
class LibVncServerKinds : public LibVncServer, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(LibVncServerKinds, SignsInAndShowsThePicture) {
    const auto& param = GetParam();
    // A copy, since `GetParam` returns a const reference and the name has to be appended.
    auto args = param.args;
    // The case "Rfb33" starts a server called "peer Rfb33", and the snapshot must report that same
    // name.
    args.insert(args.end(), {"--name", std::string("peer ") + param.name});
    vnc_test::TestServer server(args);
    ASSERT_TRUE(server.ready()) << server.log_tail();
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    auto snap = session_.connect(std::move(config));
    ASSERT_TRUE(snap) << "no snapshot in time\n" << server.log_tail();
    ASSERT_EQ(snap->state, SessionState::Connected)
        << (snap->last_error ? snap->last_error->message : "") << "\n"
        << server.log_tail();
    EXPECT_EQ(snap->security, ConnectionSecurity::None);
    EXPECT_EQ(snap->server_name, std::string("peer ") + param.name);
    EXPECT_EQ(snap->width, pattern::kWidth);
    EXPECT_EQ(snap->height, pattern::kHeight);
    // The colour-map cases are held to the same true-colour picture as the others.
    expect_picture(picture(pattern::index_at), "first update");

    auto end = session_.disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
    EXPECT_FALSE(end->last_error) << end->last_error->message;
}

INSTANTIATE_TEST_SUITE_P(Servers, LibVncServerKinds,
                         ::testing::Values(ServerCase{"Rfb33", {"--version", "3.3"}},
                                           ServerCase{"Rfb37", {"--version", "3.7"}},
                                           ServerCase{"Rfb38", {"--version", "3.8"}},
                                           ServerCase{"ColourMap", {"--colour-map"}},
                                           ServerCase{"ColourMapRfb33",
                                                      {"--colour-map", "--version", "3.3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 3.3 server decides the security type itself; None must still be
// refused unless the profile allows it, with its own hint.
TEST_F(LibVncServer, Rfb33WithoutSecurityIsRefusedWhenNotAllowed) {
    vnc_test::TestServer server({"--version", "3.3"});
    ASSERT_TRUE(server.ready()) << server.log_tail();
    // The configuration keeps its default here, without `allow_no_security`, so the attempt must
    // end in `Failed`.
    auto snap = session_.connect(SessionConfig::new_for(server.address()));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, SessionState::Failed);
    ASSERT_TRUE(snap->last_error);
    EXPECT_EQ(snap->last_error->kind, session_core::error::SessionErrorKind::UnsupportedSecurity);
    EXPECT_EQ(snap->last_error->hint, FailureHint::Tag::NoSignInForbidden)
        << snap->last_error->message;
}

TEST_F(LibVncServer, CopyRectMovesPixelsAlreadyThere) {
    vnc_test::TestServer server(std::vector<std::string>{});
    ASSERT_TRUE(server.ready()) << server.log_tail();
    auto config = SessionConfig::new_for(server.address());
    config.allow_no_security = true;
    // Encoding 1 is CopyRect in the RFB protocol.
    config.encodings = {1};
    auto snap = session_.connect(std::move(config));
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->state, SessionState::Connected)
        << (snap->last_error ? snap->last_error->message : "");
    expect_picture(picture(pattern::index_at), "first update");
    // `expect_picture` reports only non-fatal failures, so this stops the test before a copy is
    // judged on top of a wrong starting picture.
    ASSERT_FALSE(HasFailure());

    server.copy_left_half();
    expect_picture(picture(pattern::index_after_copy), "after the copy");
    // Matching pixels alone would not show how they arrived, as another encoding could give the
    // same picture. The tally for encoding 1 does, and it gets its own wait.
    auto tallied = session_.wait_for([](const auto& s) { return vnc_test::tally_of(s, 1) > 0; },
                                     std::chrono::seconds(5));
    EXPECT_TRUE(tallied) << "no CopyRect tallied; " << vnc_test::counters_text(*session_.latest());
    auto end = session_.disconnect();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->state, SessionState::Closed);
}

}  // namespace
