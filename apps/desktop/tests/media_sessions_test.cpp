// A High Performance session from the App: its configuration carries the
// tab's decoders, decoded media reaches the tab's row, and the end of the
// stream brings the framebuffer back.

#include "logging/log.hpp"

#include <gtest/gtest.h>

#include <map>

#include "media_linux/yuv_picture.hpp"
#include "picture/gpu.hpp"
#include "platform/linux_media.hpp"
#include "support/app_fixture.hpp"

namespace vellicast::app {
namespace {

using connection_store::Protocol;
using session_core::session::SessionState;
using vnc_engine::session::VncSnapshot;

class MediaSessions : public vellicast::testing::AppFixture {};

TEST_F(MediaSessions, DecodedTilesReachTheTabAndTheStreamEndBringsTheFramebufferBack) {
    std::map<std::string, std::string> env{{"RFB_HIGH_PERFORMANCE", "1"}};
    AppParts parts;
    // The tab's picture draws the decoded tiles; it needs a device.
    gpu_probe::Device device;
    device.limits.max_texture_size = 8192;
    parts.gpu = std::make_shared<gpu::Gpu>(std::move(device));
    parts.environment = [&](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
    };
    make_app(true, std::move(parts));
    app_->connect_target(hosts::EndpointTarget{"10.0.0.9:5900", std::nullopt, Protocol::Vnc});
    ASSERT_EQ(engine_.count(), 1u);
    const auto& config = engine_.session(0)->config();
    EXPECT_TRUE(config.high_performance);
    EXPECT_TRUE(config.audio) << "the host's sound comes with the stream";
    auto* decoders =
        dynamic_cast<platform::linux_media::Decoders*>(config.media_decoder_factory.get());
    ASSERT_NE(decoders, nullptr);
    engine_.session(0)->publish([](VncSnapshot& s) { s.state = SessionState::Connected; });
    ASSERT_TRUE(until([&] { return row(0).status == 0; }));

    // A tile decoder made for the stream presents a picture: the tab shows
    // that media is starting (no statistics yet).
    const apple_media::decoder::CanvasGeometry geometry{64, 32, 64, 32, 1};
    auto decoder = decoders->create_video(geometry, false);
    ASSERT_TRUE(decoder);
    decoders->store()->present_tile(
        0, media_linux::YuvPicture::allocate(64, 32, media_linux::Chroma::Yuv420, true), geometry);
    EXPECT_TRUE(until([&] { return row(0).status == 1; }));

    // The decoder goes with the stream: the store is cleared and the wake
    // reaches the tab, which is back on its framebuffer.
    decoder->reset();
    EXPECT_TRUE(until([&] { return row(0).status == 0; }));
    EXPECT_FALSE(decoders->store()->scene());

    // RFB_NO_AUDIO keeps the sound off.
    env["RFB_NO_AUDIO"] = "1";
    app_->connect_target(hosts::EndpointTarget{"10.0.0.11:5900", std::nullopt, Protocol::Vnc});
    ASSERT_EQ(engine_.count(), 2u);
    EXPECT_TRUE(engine_.session(1)->config().high_performance);
    EXPECT_FALSE(engine_.session(1)->config().audio);

    // The developer switches reach the session's configuration.
    env["RFB_MEDIA_H264"] = "";
    env["RFB_MEDIA_RES_F3"] = "720";
    env["RFB_MEDIA_INIT_DUMP"] = "/tmp/init";
    app_->connect_target(hosts::EndpointTarget{"10.0.0.12:5900", std::nullopt, Protocol::Vnc});
    ASSERT_EQ(engine_.count(), 3u);
    EXPECT_TRUE(engine_.session(2)->config().h264);
    EXPECT_EQ(engine_.session(2)->config().media_switches.resolution_field3, 720u);
    EXPECT_EQ(engine_.session(2)->config().media_switches.init_dump_prefix, "/tmp/init");
    EXPECT_FALSE(engine_.session(0)->config().h264);

    // Other sessions get no decoders.
    env.clear();
    app_->connect_target(hosts::EndpointTarget{"10.0.0.10:5900", std::nullopt, Protocol::Vnc});
    ASSERT_EQ(engine_.count(), 4u);
    EXPECT_FALSE(engine_.session(3)->config().media_decoder_factory);
    EXPECT_FALSE(engine_.session(3)->config().high_performance);
    EXPECT_FALSE(engine_.session(3)->config().audio);
}

}  // namespace
}  // namespace vellicast::app
