// The quality setting on a non-Apple host, against a real TigerVNC Xvnc
// showing a photo-like picture: the encodings the engine advertises for
// Adaptive bring JPEG inside Tight, those for Highest bring none.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "session/negotiate.hpp"
#include "test_support/peers.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"
#include "vnc_engine_testing/raw_client.hpp"

namespace {

using namespace vnc_engine;
using session_core::session::SessionState;

constexpr std::uint32_t kW = 320, kH = 200;

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// An X window dump (version 7, ZPixmap, 32 bits per pixel, least
// significant byte first) of a smooth, grainy picture: many colours, the
// kind a Tight encoder sends as JPEG when the client names a quality.
std::vector<std::uint8_t> photo_xwd() {
    static const char kName[] = "photo";
    std::vector<std::uint8_t> d;
    const std::uint32_t header = 100 + sizeof kName;
    for (std::uint32_t v :
         {header, 7u,        2u,      24u,   kW, kH,   0u, 0u, 32u, 0u, 32u, 32u, kW * 4,
          4u,     0xFF0000u, 0xFF00u, 0xFFu, 8u, 256u, 0u, kW, kH,  0u, 0u,  0u})
        put32(d, v);
    d.insert(d.end(), kName, kName + sizeof kName);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            const double v =
                std::sin(x * 0.05) * std::cos(y * 0.07) + 0.3 * std::sin((x + y) * 0.2);
            const auto grain = static_cast<int>((x * 2654435761u ^ y * 40503u) >> 29);
            auto c = [](double f) {
                return static_cast<std::uint8_t>(f < 0 ? 0 : f > 255 ? 255 : f);
            };
            d.push_back(c(90 + 60 * v + grain));                // blue
            d.push_back(c(120 + 50 * v - grain));               // green
            d.push_back(c(140 + 70 * std::cos(v + x * 0.01)));  // red
            d.push_back(0);
        }
    return d;
}

class XvncQuality : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("Xvnc");
        VC_REQUIRE_PROGRAM("xwud");
        VC_REQUIRE_PROGRAM("xwd");
        server_ = std::make_unique<vnc_test::Xvnc>(
            std::vector<std::string>{"-SecurityTypes", "None"}, kW, kH);
        ASSERT_TRUE(server_->ready());
        const auto file = dir_.path() / "photo.xwd";
        {
            const auto bytes = photo_xwd();
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        ASSERT_TRUE(viewer_.start({"xwud", "-display", server_->display(), "-in", file.string()},
                                  dir_.path() / "xwud.log"));
        // The picture is up once the screen shows many colours.
        ASSERT_TRUE(vnc_test::eventually([&] {
            const auto screen = vnc_test::capture_root(server_->display());
            if (!screen) return false;
            int changes = 0;
            for (std::size_t i = 4; i < screen->bgrx.size(); i += 4)
                if (screen->bgrx[i] != screen->bgrx[i - 4]) ++changes;
            return changes > int(kW * kH / 4);
        }));
    }
    void TearDown() override { viewer_.stop(); }

    // JPEG rectangles in the whole-screen update Xvnc sends for the list the
    // engine advertises at this quality.
    unsigned jpeg_rectangles(SessionQuality quality) {
        auto config = SessionConfig::new_for(server_->address());
        config.quality = quality;
        const auto list = session::negotiate::advertised_encodings(config, false);
        vnc_test::RawClient client;
        std::string error;
        EXPECT_TRUE(client.connect(server_->port(), list, error)) << error;
        EXPECT_TRUE(client.request_update(false));
        const auto update = client.read_update(error);
        EXPECT_TRUE(update) << error;
        return update ? update->jpeg_rectangles : 0;
    }

    vnc_test::ScratchDir dir_{"quality"};
    std::unique_ptr<vnc_test::Xvnc> server_;
    vnc_test::Process viewer_;
};

TEST_F(XvncQuality, AdaptiveBringsJpegAndHighestNone) {
    EXPECT_GT(jpeg_rectangles(SessionQuality::Adaptive), 0u);
    EXPECT_EQ(jpeg_rectangles(SessionQuality::Highest), 0u);
}

TEST_F(XvncQuality, TheEngineDecodesTheAdaptivePicture) {
    vnc_test::PeerSession session;
    auto config = SessionConfig::new_for(server_->address());
    config.allow_no_security = true;
    config.quality = SessionQuality::Adaptive;
    auto snap = session.connect(std::move(config));
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->state, SessionState::Connected);
    const auto screen = vnc_test::capture_root(server_->display());
    ASSERT_TRUE(screen);
    // JPEG is close, not exact (the server may refresh it losslessly later).
    EXPECT_TRUE(vnc_test::eventually([&] {
        auto fb = session.framebuffer().read();
        if (fb->width() != kW || fb->height() != kH) return false;
        const auto pixels = fb->pixels();
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int got = pixels[y * fb->stride() + x * 4 + c];
                    const int want = screen->bgrx[(std::size_t{y} * kW + x) * 4 + c];
                    if (std::abs(got - want) > 40) return false;
                }
        return true;
    }));
    // The tallies reach the snapshot at the session's next publication,
    // which may come after the pixels.
    EXPECT_TRUE(vnc_test::eventually([&] {
        const auto latest = session.latest();
        return latest && vnc_test::tally_of(*latest, 7) > 0;
    })) << (session.latest() ? vnc_test::tallies_text(*session.latest())
                             : std::string("no snapshot"));
    (void)session.disconnect();
}

}  // namespace
