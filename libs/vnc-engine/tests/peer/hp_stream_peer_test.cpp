// A whole High Performance session against the scripted Apple host: the
// SRP sign-in and the record layer, the offer and its answer, then HEVC
// tiles from libx265 and ELD audio over SRTP, decoded by the real tile
// decoder into a frame store. The host needs the client's RFB port for its
// own UDP ports, so host and client live in two network namespaces of the
// test joined by a veth pair.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "media_linux/audio_decoder.hpp"
#include "media_linux/frame_store.hpp"
#include "media_linux/tile_decoder.hpp"
#include "runtime/runtime.hpp"
#include "test_support/netns.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/apple_host.hpp"
#include "vnc_engine_testing/bounds.hpp"
#include "vnc_engine_testing/script_server.hpp"

namespace {

using namespace vnc_engine;
using namespace vnc_engine::session;
using session_core::session::SessionState;
using vnc_test::ScriptServer;
using vnc_test::apple::AppleHost;
using vnc_test::apple::HostOptions;
using vnc_test::hp::Rgb;
using vnc_test::hp::StreamReport;
namespace dec = apple_media::decoder;
namespace command = session_core::session::command;

constexpr auto kLimit = std::chrono::seconds(30);
constexpr std::uint32_t kWidth = 256, kHeight = 128, kTiles = 2;

// What reached the audio decoder, decoded with the real ELD decoder.
struct ToneLog {
    std::mutex mutex;
    std::uint64_t units = 0;
    std::uint64_t failures = 0;
    int loudest_left = 0;
    int loudest_right = 0;
};

class ToneRecorder final : public dec::AudioDecoder {
  public:
    explicit ToneRecorder(std::shared_ptr<ToneLog> log)
        : log_(std::move(log)), decoder_(media_linux::EldDecoder::create()) {}
    dec::Status submit(std::span<const std::uint8_t> unit) override {
        std::lock_guard lock(log_->mutex);
        ++log_->units;
        if (!decoder_) return {};
        auto pcm = decoder_->decode(unit);
        if (!pcm) {
            ++log_->failures;
            return runtime::Err{pcm.error()};
        }
        for (std::size_t i = 0; i + 1 < pcm->size(); i += 2) {
            log_->loudest_left = std::max(log_->loudest_left, std::abs(int{(*pcm)[i]}));
            log_->loudest_right = std::max(log_->loudest_right, std::abs(int{(*pcm)[i + 1]}));
        }
        return {};
    }

  private:
    std::shared_ptr<ToneLog> log_;
    std::unique_ptr<media_linux::EldDecoder> decoder_;
};

// The application's factory as a test makes it: the Linux tile decoder
// over one frame store.
class StoreFactory final : public dec::MediaDecoderFactory {
  public:
    std::shared_ptr<media_linux::MediaFrameStore> store = media_linux::MediaFrameStore::create();
    std::shared_ptr<ToneLog> tone = std::make_shared<ToneLog>();

    runtime::Result<std::unique_ptr<dec::HevcTileDecoder>, std::string> create(
        const dec::CanvasGeometry& g) override {
        return create_video(g, false);
    }
    runtime::Result<std::unique_ptr<dec::HevcTileDecoder>, std::string> create_video(
        const dec::CanvasGeometry& g, bool h264) override {
        return h264 ? media_linux::create_h264_media_decoder(store, g)
                    : media_linux::create_media_decoder(store, g);
    }
    std::unique_ptr<dec::AudioDecoder> create_audio() override {
        return std::make_unique<ToneRecorder>(tone);
    }
};

// Within 10 of the colour's Y'CbCr at the middle of the tile's lower rows
// (the moving square stays in the top rows).
bool tile_shows(const media_linux::MediaScene& scene, std::uint32_t tile, Rgb colour) {
    const auto& frame = scene.frames[tile];
    if (!frame) return false;
    const auto want = vnc_test::hp::yuv_of(colour);
    const auto y = frame->plane(0), cb = frame->plane(1), cr = frame->plane(2);
    if (y.height < 8 || cb.height < 4) return false;
    auto near = [](std::uint8_t got, std::uint8_t want) {
        return std::abs(int{got} - int{want}) <= 10;
    };
    const std::size_t luma = (y.height - 4) * y.stride + y.width / 2;
    const std::size_t chroma = (cb.height - 2) * cb.stride + cb.width / 2;
    return near(y.data[luma], want.y) && near(cb.data[chroma], want.cb) &&
           near(cr.data[chroma], want.cr);
}

class HighPerformanceStream : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_NETNS();
        client_ns_ = test_support::NetNamespace::create("hpc");
        host_ns_ = test_support::NetNamespace::create("hph");
        ASSERT_TRUE(client_ns_ && host_ns_);
        ASSERT_TRUE(test_support::veth_pair(*client_ns_, "vchpc", *host_ns_, "vchph"));
        ASSERT_EQ(host_ns_->exec({"ip", "addr", "add", "192.0.2.1/24", "dev", "vchph"}), 0);
        ASSERT_EQ(client_ns_->exec({"ip", "addr", "add", "192.0.2.2/24", "dev", "vchpc"}), 0);
    }

    void TearDown() override {
        if (host_) host_->end_connection();
        if (handle_) handle_->cancel.cancel();
        if (rt_) rt_->shutdown(std::chrono::seconds(2));
        handle_.reset();
        surface_.reset();
        rt_.reset();
        server_.reset();
        host_.reset();
    }

    void start(bool undecodable = false) {
        HostOptions o;
        o.security = 33;
        o.offered = {33};
        o.capabilities[1] = 0x40;
        o.capabilities[3] = 0x0C;
        o.media = vnc_test::apple::MediaHostOptions{};
        o.media->canvas_width = kWidth;
        o.media->canvas_height = kHeight;
        o.media->tiles = kTiles;
        o.media->stream = true;
        o.media->undecodable = undecodable;
        host_ = std::make_unique<AppleHost>(std::move(o));
        {
            auto inside = host_ns_->enter();
            ASSERT_TRUE(inside.ok());
            server_ = std::make_unique<ScriptServer>(
                std::vector<ScriptServer::Script>{host_->script()}, "192.0.2.1");
        }
        auto config = SessionConfig::new_for(server_->address())
                          .with_apple_credentials(host_->options().srp.account,
                                                  host_->options().srp.password);
        config.prompt_for_credentials = false;
        config.audio = true;
        config = std::move(config).with_media_decoder_factory(factory_);
        auto inside = client_ns_->enter();
        ASSERT_TRUE(inside.ok());
        // The runtime's threads, and so every socket of the session, stay in
        // the client's namespace.
        rt_ = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2});
        auto spawned = spawn_session_on(std::move(config), *rt_);
        ASSERT_TRUE(spawned);
        handle_.emplace(std::move(spawned->handle));
        surface_.emplace(std::move(spawned->surface));
    }

    std::shared_ptr<const VncSnapshot> snapshot() { return handle_->snapshot.borrow(); }
    apple_media::stats::MediaStats stats() {
        auto snap = snapshot();
        return snap->details.media_stats ? *snap->details.media_stats
                                         : apple_media::stats::MediaStats{};
    }

    template <class Pred>
    bool eventually(Pred pred, std::chrono::seconds limit = kLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    // The store's scene shows every tile's current background.
    bool store_shows_backgrounds() {
        auto scene = factory_->store->scene();
        if (!scene || scene->tiles != kTiles || scene->canvas_width != kWidth) return false;
        auto streamer = host_->streamer();
        for (std::uint32_t t = 0; t < kTiles; ++t)
            if (!tile_shows(*scene, t, streamer->background(t))) return false;
        return true;
    }

    std::string describe() {
        auto snap = snapshot();
        const auto s = stats();
        const StreamReport r = host_->streamer() ? host_->streamer()->report() : StreamReport{};
        return "state " + std::string(session_core::session::debug_name(snap->state)) + ", error " +
               (snap->last_error ? snap->last_error->message : std::string("none")) +
               "; client: packets " + std::to_string(s.video_packets) + ", auth failures " +
               std::to_string(s.video_auth_failures) + ", decoded " +
               std::to_string(s.access_units_decoded) + ", presented " +
               std::to_string(s.frames_presented) + ", decode failures " +
               std::to_string(s.decode_failures) + ", keyframe requests " +
               std::to_string(s.keyframe_requests) + ", adoptions " + std::to_string(s.adoptions) +
               "; host: client seen " + std::to_string(r.client_seen) + ", packets " +
               std::to_string(r.video_packets) + ", requests " +
               std::to_string(r.keyframe_requests) + ", idr " + std::to_string(r.idr_frames) +
               ", restarts " + std::to_string(r.restarts);
    }

    std::optional<test_support::NetNamespace> client_ns_, host_ns_;
    std::shared_ptr<StoreFactory> factory_ = std::make_shared<StoreFactory>();
    std::unique_ptr<AppleHost> host_;
    std::unique_ptr<ScriptServer> server_;
    std::unique_ptr<runtime::Runtime> rt_;
    std::optional<VncHandle> handle_;
    std::optional<SessionSurface> surface_;
};

TEST_F(HighPerformanceStream, TilesAndSoundArriveAndALossIsRepairedByAKeyframe) {
    start();
    ASSERT_TRUE(eventually([&] { return snapshot()->state == SessionState::MediaActive; }))
        << describe();
    ASSERT_TRUE(eventually([&] {
        return store_shows_backgrounds() && stats().frames_presented >= 20;
    })) << describe();
    const auto first = stats();
    EXPECT_EQ(first.backing_width, kWidth);
    EXPECT_EQ(first.tile_count, kTiles);
    EXPECT_EQ(first.video_auth_failures, 0u);
    EXPECT_GE(first.adoptions, 1u);
    EXPECT_GE(first.configure_calls, 1u);
    auto streamer = host_->streamer();
    ASSERT_TRUE(streamer);
    // The client acknowledged presented frames and reported on both legs.
    EXPECT_TRUE(streamer->wait_for([](const StreamReport& r) {
        return r.ltr_acks >= 10 && r.receiver_reports >= 2 && r.rctl_reports >= 1;
    })) << describe();

    // The tone made it through SRTP and the ELD decoder: loud on the left,
    // silent on the right.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(factory_->tone->mutex);
        return factory_->tone->units >= 20 && factory_->tone->loudest_left > 1000;
    })) << describe();
    {
        std::lock_guard lock(factory_->tone->mutex);
        EXPECT_EQ(factory_->tone->failures, 0u);
        EXPECT_LT(factory_->tone->loudest_right, 64);
    }
    EXPECT_GE(stats().audio_packets, 20u);

    // The first frames of a new colour on tile 0 are lost: the later
    // P-frames build on a picture the client never had, so only a keyframe
    // brings the new colour. Tile 1 goes on untouched.
    const StreamReport before = streamer->report();
    const Rgb green{30, 200, 90};
    streamer->change_and_lose(0, green, 2);
    ASSERT_TRUE(streamer->wait_for([&](const StreamReport& r) { return r.dropped_packets >= 2; }));
    ASSERT_TRUE(streamer->wait_for([&](const StreamReport& r) {
        const bool tile0 =
            std::count(r.requested_tiles.begin() +
                           static_cast<std::ptrdiff_t>(before.requested_tiles.size()),
                       r.requested_tiles.end(), 0u) > 0;
        return tile0 && r.idr_frames > before.idr_frames;
    })) << describe();
    ASSERT_TRUE(eventually([&] { return store_shows_backgrounds(); })) << describe();
    // The session's statistics follow at its next tick.
    EXPECT_TRUE(eventually([&] {
        const auto after = stats();
        return after.keyframe_requests > first.keyframe_requests &&
               after.frames_presented > first.frames_presented;
    })) << describe();
    EXPECT_TRUE(server_->failures().empty()) << server_->failures().front();
}

TEST_F(HighPerformanceStream, ARestartAdoptsTheNewGroupAndTheEndOfTheSessionClearsTheStore) {
    start();
    ASSERT_TRUE(eventually([&] { return store_shows_backgrounds(); })) << describe();
    auto streamer = host_->streamer();
    const std::uint32_t old_group = streamer->report().ssrc_base;
    const auto before = stats();

    // The host announces a restart; the client offers again, the host
    // answers and streams under new SSRCs from fresh encoders.
    ASSERT_TRUE(host_->announce_restart());
    ASSERT_TRUE(streamer->wait_for([](const StreamReport& r) { return r.restarts == 1; }))
        << describe();
    EXPECT_NE(streamer->report().ssrc_base, old_group);
    ASSERT_TRUE(eventually([&] {
        const auto s = stats();
        return s.adoptions > before.adoptions && s.frames_presented > before.frames_presented + 10;
    })) << describe();
    EXPECT_EQ(host_->report().offers.size(), 2u);
    EXPECT_EQ(snapshot()->state, SessionState::MediaActive);
    const Rgb yellow{230, 220, 40};
    streamer->change_and_lose(1, yellow, 0);
    ASSERT_TRUE(eventually([&] { return store_shows_backgrounds(); })) << describe();

    // The host goes away: the session ends, the media task with it, and the
    // store no longer holds a picture, so the tab shows its other picture.
    server_->stop();
    host_->end_connection();
    ASSERT_TRUE(eventually([&] { return session_core::session::is_final(snapshot()->state); }))
        << describe();
    ASSERT_TRUE(eventually([&] { return !factory_->store->scene().has_value(); })) << describe();
}

// A host that floods both media ports with datagrams no key opens while
// it streams: the client counts and drops them, the picture goes on, and
// Disconnect ends the session at once.
TEST_F(HighPerformanceStream, ForgedDatagramsAreDroppedAndDisconnectIsPrompt) {
    start();
    ASSERT_TRUE(eventually([&] {
        return store_shows_backgrounds() && stats().frames_presented >= 10;
    })) << describe();
    auto streamer = host_->streamer();
    streamer->flood_forgeries(true);
    ASSERT_TRUE(streamer->wait_for([](const StreamReport& r) {
        return r.forged_datagrams >= 20000;
    })) << describe();
    const auto flooded = stats();
    EXPECT_TRUE(eventually([&] {
        const auto s = stats();
        return s.video_auth_failures >= 1000 && s.frames_presented > flooded.frames_presented + 10;
    })) << describe();
    EXPECT_EQ(snapshot()->state, SessionState::MediaActive) << describe();

    ASSERT_TRUE(handle_->commands.try_send(command::Disconnect{}));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return session_core::session::is_final(snapshot()->state); },
                           vnc_test::kDisconnectBound))
        << "still " << describe() << " " << vnc_test::kDisconnectBound.count()
        << " s after Disconnect";
    std::printf("[ figure ] forged media flood: %llu datagrams, closed %lld ms after Disconnect\n",
                static_cast<unsigned long long>(streamer->report().forged_datagrams),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    EXPECT_EQ(snapshot()->state, SessionState::Closed);
    streamer->flood_forgeries(false);
}

// Packets flow but nothing decodes: each stall restarts the host's encoder
// under new SSRCs, and the fourth stall in a row ends High Performance.
TEST_F(HighPerformanceStream, AStreamThatNeverDecodesFailsAfterThreeRestarts) {
    start(true);
    ASSERT_TRUE(eventually([&] { return snapshot()->state == SessionState::MediaActive; }))
        << describe();
    ASSERT_TRUE(eventually([&] { return session_core::session::is_final(snapshot()->state); },
                           std::chrono::seconds(90)))
        << describe();
    const auto end = snapshot();
    ASSERT_TRUE(end->last_error);
    EXPECT_EQ(end->last_error->message,
              "the High Performance stream did not recover after 3 restarts in a row");
    EXPECT_EQ(end->last_error->hint, session_core::error::FailureHint::media_not_recovered(3));
    EXPECT_EQ(host_->streamer()->report().restarts, 3u);
    EXPECT_EQ(stats().frames_presented, 0u);
}

}  // namespace
