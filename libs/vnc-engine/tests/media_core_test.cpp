// The media task's work on a fake clock: the host's packets are protected
// by libsrtp2, the client's reports opened by it. Adoption, keyframe
// recovery, decoder hand-off, reports, statistics and stalls.

#include <gtest/gtest.h>

#include <map>

#include "apple_media/rtcp.hpp"
#include "logging/capture.hpp"
#include "media/core.hpp"
#include "vnc_engine_testing/media_fakes.hpp"
#include "vnc_engine_testing/srtp_host.hpp"

using namespace vnc_engine::media;
using vnc_test::media::Bytes;
using vnc_test::media::hevc_single;
using vnc_test::media::rtp_packet;
using vnc_test::media::SrtpPeer;
namespace dec = apple_media::decoder;
using apple_media::stats::MediaStall;

namespace {

Bytes blob(std::uint8_t seed) {
    Bytes b(46);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 17 + i);
    return b;
}

class RecordingOutput final : public Output {
  public:
    std::vector<std::pair<Leg, Bytes>> sent;
    bool fail = false;
    bool send(Leg leg, std::span<const std::uint8_t> d, std::string& error) override {
        if (fail) {
            error = "network is unreachable";
            return false;
        }
        sent.emplace_back(leg, Bytes(d.begin(), d.end()));
        return true;
    }
    std::string server(Leg leg) const override {
        return leg == Leg::Audio ? "127.0.0.1:5900" : "127.0.0.1:5901";
    }
};

struct Fixture {
    static constexpr std::uint32_t kVideoSsrc = 0x11110000, kAudioSsrc = 0x22220000;
    MediaKeys keys;
    SrtpPeer host_video{blob(4), true}, host_audio{blob(2), true};
    SrtpPeer client_video{blob(3), false}, client_audio{blob(1), false};
    vnc_test::media::FakeDecoderFactory factory;
    MediaCore::Shared shared{
        std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
        std::make_shared<RestartSlot>(), std::make_shared<std::atomic<std::uint64_t>>(0),
        std::make_shared<std::atomic<bool>>(false)};
    std::optional<runtime::WatchReceiver<MediaStats>> stats;
    RecordingOutput out;
    std::unique_ptr<MediaCore> core;
    std::uint64_t now = 0;
    std::map<std::uint32_t, std::uint16_t> seqs;
    std::uint16_t don = 0;

    explicit Fixture(std::uint32_t tiles = 3, MediaSwitches switches = {}, bool audio = true) {
        for (std::size_t i = 0; i < 4; ++i)
            keys.blobs[i] = runtime::SecretBuffer(blob(static_cast<std::uint8_t>(i + 1)));
        keys.video_ssrc = kVideoSsrc;
        keys.audio_ssrc = kAudioSsrc;
        auto [tx, rx] = runtime::watch(MediaStats{});
        stats.emplace(std::move(rx));
        auto video =
            factory.create_video(dec::CanvasGeometry{1920, 1080, 1920, 1080, tiles}, false);
        auto created = MediaCore::create(
            keys, dec::CanvasGeometry{1920, 1080, 1920, 1080, tiles}, {}, std::move(*video),
            audio ? factory.create_audio() : nullptr, false, switches, shared, std::move(tx), out,
            [] {
                return std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
            });
        EXPECT_TRUE(created);
        core = std::move(*created);
    }
    // One access unit of one packet on an SSRC.
    void frame(std::uint32_t ssrc, std::uint8_t type = 1) {
        const std::uint16_t seq = seqs[ssrc]++;
        Bytes p = host_video.protect(
            rtp_packet(100, ssrc, seq, 9000u * seq, true, hevc_single(type, don++)));
        core->on_video_datagram(p, now);
        core->after_video(now);
    }
    void sender_report() {
        Bytes p = host_video.protect_rtcp(
            apple_media::rtcp::build_empty_sr(10, 0x12345678, 0x9ABC0000, 0));
        core->on_video_datagram(p, now);
    }
    // The client's packets on a leg since the last call, opened.
    std::vector<Bytes> sent(Leg leg) {
        std::vector<Bytes> got;
        for (const auto& [l, d] : out.sent) {
            if (l != leg) continue;
            auto plain = (leg == Leg::Video ? client_video : client_audio).unprotect_rtcp(d);
            EXPECT_TRUE(plain);
            if (plain) got.push_back(*plain);
        }
        out.sent.clear();
        return got;
    }
    static std::size_t count_type(const std::vector<Bytes>& packets, std::uint8_t type,
                                  std::size_t size) {
        return static_cast<std::size_t>(
            std::count_if(packets.begin(), packets.end(),
                          [&](const Bytes& b) { return b.size() == size && b[1] == type; }));
    }
    // The record as it stands; the watch gets it at the next publication.
    MediaStats latest() { return core->stats(); }
};

}  // namespace

TEST(MediaCore, AdoptsTheTileGroupAndMapsTiles) {
    Fixture f(3);
    f.factory.log->present = false;
    for (int i = 0; i < 5; ++i) f.frame(10), f.frame(11);
    for (int i = 0; i < 4; ++i) f.frame(12);
    EXPECT_TRUE(f.core->adopted().empty());
    // Before adoption tiles come from the SSRCs seen, in ascending order.
    {
        std::lock_guard lock(f.factory.log->mutex);
        EXPECT_EQ(f.factory.log->submitted_tiles.back(), 2);
    }
    f.frame(12);
    EXPECT_EQ(f.core->adopted(), (std::vector<std::uint32_t>{10, 11, 12}));
    EXPECT_EQ(f.latest().adoptions, 1u);
    // Every drained packet publishes the record.
    EXPECT_EQ(f.stats->borrow()->video_packets, 15u);
    EXPECT_TRUE(f.shared.pinhole_stop->load());
    // Adoption arms recovery: each tile asked three times in a row.
    const auto video = f.sent(Leg::Video);
    EXPECT_EQ(Fixture::count_type(video, 192, 12), 9u);
    const Bytes expected = {0x80, 192, 0, 2, 0x11, 0x11, 0x00, 0x02, 0x0F, 0x00, 0x02, 0x20};
    EXPECT_TRUE(std::find(video.begin(), video.end(), expected) != video.end());
    // A new group within 2 s of progress is not adopted.
    for (int i = 0; i < 5; ++i) f.frame(20), f.frame(21), f.frame(22);
    EXPECT_EQ(f.core->adopted(), (std::vector<std::uint32_t>{10, 11, 12}));
    EXPECT_GE(f.latest().unmapped_access_units, 15u);
    // After 2 s without progress it is, and the decoder restarts.
    f.now += 2000;
    f.core->tick_fast(f.now);
    EXPECT_EQ(f.core->adopted(), (std::vector<std::uint32_t>{20, 21, 22}));
    std::lock_guard lock(f.factory.log->mutex);
    EXPECT_EQ(f.factory.log->restarts, 1u);
}

TEST(MediaCore, KeyframeRequestsUntilATileShowsAFrame) {
    Fixture f(1);
    f.factory.log->present = false;
    for (int i = 0; i < 5; ++i) f.frame(10);
    ASSERT_EQ(Fixture::count_type(f.sent(Leg::Video), 192, 12), 3u);
    auto requests_at = [&](std::uint64_t t) {
        f.now = t;
        f.core->tick_fast(t);
        return Fixture::count_type(f.sent(Leg::Video), 192, 12) / 3;
    };
    EXPECT_EQ(requests_at(149), 0u);
    EXPECT_EQ(requests_at(150), 1u);
    std::uint64_t t = 150;
    for (int i = 2; i < 20; ++i) EXPECT_EQ(requests_at(t += 150), 1u) << i;
    // Twenty sent: from now on one a second.
    EXPECT_EQ(requests_at(t + 150), 0u);
    EXPECT_EQ(requests_at(t + 1000), 1u);
    EXPECT_EQ(f.latest().keyframe_requests, 21u);
    // A presented frame of the tile ends the recovery.
    f.factory.log->present = true;
    f.frame(10);
    EXPECT_EQ(requests_at(t + 5000), 0u);
    // The actor's keyframe request arms it again.
    f.shared.keyframe_request->store(true);
    EXPECT_EQ(requests_at(t + 5020), 1u);
    EXPECT_FALSE(f.shared.keyframe_request->load());
}

// A decoder that shows every frame at once (concealing what a loss broke)
// still gets the host asked for a keyframe after the loss: the frame that
// follows the gap does not end the recovery it started before one request
// went out; a frame shown after the request does.
TEST(MediaCore, ALossIsRequestedEvenWhenTheNextFrameShowsAtOnce) {
    Fixture f(1);
    // Adopted at the fifth frame, which asks for a keyframe; the sixth,
    // shown, ends that recovery.
    for (int i = 0; i < 6; ++i) f.frame(10);
    f.sent(Leg::Video);
    auto requests = [&] { return Fixture::count_type(f.sent(Leg::Video), 192, 12) / 3; };
    for (std::uint64_t t : {20, 40, 60}) {
        f.now = t;
        f.core->tick_fast(t);
    }
    ASSERT_EQ(requests(), 0u) << "no tile is in recovery";
    // One packet of the tile is lost.
    ++f.seqs[10];
    f.now = 80;
    f.frame(10);
    f.core->tick_fast(f.now);
    EXPECT_EQ(requests(), 1u);
    // The next frame shown ends the recovery: nothing more is asked.
    f.now = 100;
    f.frame(10);
    for (std::uint64_t t = 120; t <= 1500; t += 20) {
        f.now = t;
        f.core->tick_fast(t);
    }
    EXPECT_EQ(requests(), 0u);
}

TEST(MediaCore, CompoundKeyframeRequests) {
    MediaSwitches s;
    s.keyframe_compound = true;
    Fixture f(2, s);
    f.factory.log->present = false;
    for (int i = 0; i < 5; ++i) f.frame(40), f.frame(41);
    const auto video = f.sent(Leg::Video);
    std::vector<Bytes> compounds;
    for (const auto& b : video)
        if (b.size() == 48) compounds.push_back(b);
    ASSERT_EQ(compounds.size(), 2u);
    // One FIR sequence number per run; the media SSRC is the tile's.
    EXPECT_EQ(compounds[0][8 + 16], compounds[1][8 + 16]);
    EXPECT_EQ(Bytes(compounds[1].end() - 4, compounds[1].end()), (Bytes{0, 0, 0, 41}));
}

TEST(MediaCore, ReportsOnTheSlowTick) {
    Fixture f(1);
    for (int i = 0; i < 5; ++i) f.frame(10);
    f.sender_report();
    EXPECT_EQ(f.latest().video_sender_reports, 1u);
    f.sent(Leg::Video);
    f.now += 100;
    f.core->tick_slow(f.now);  // tick 1: the video RR only
    auto video = f.sent(Leg::Video);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(video[0].size(), 8u + 24);
    EXPECT_EQ(video[0][1], 201);
    // The block: SSRC 10, highest sequence 4, LSR from the report, DLSR
    // 100 ms = 6553 units.
    EXPECT_EQ(Bytes(video[0].begin() + 8, video[0].begin() + 12), (Bytes{0, 0, 0, 10}));
    EXPECT_EQ(video[0][19], 4);
    EXPECT_EQ(Bytes(video[0].begin() + 24, video[0].begin() + 28), (Bytes{0x56, 0x78, 0x9A, 0xBC}));
    EXPECT_EQ(Bytes(video[0].begin() + 28, video[0].begin() + 32), (Bytes{0, 0, 0x19, 0x99}));
    EXPECT_TRUE(f.sent(Leg::Audio).empty());
    f.core->tick_slow(f.now);  // tick 2: the audio RR too, without blocks
    EXPECT_EQ(f.sent(Leg::Audio), (std::vector<Bytes>{{0x80, 201, 0, 1, 0x22, 0x22, 0, 0}}));
    for (int i = 3; i <= 10; ++i) f.core->tick_slow(f.now);
    video = f.sent(Leg::Video);
    ASSERT_EQ(video.size(), 8u);
    EXPECT_EQ(video.back().size(), 28u + 32);  // SR then RR
    EXPECT_EQ(video.back()[1], 200);
    EXPECT_EQ(video.back()[28 + 1], 201);
}

TEST(MediaCore, LtrAcknowledgementsAndReceiverControl) {
    Fixture f(1);
    for (int i = 0; i < 5; ++i) f.frame(10);
    auto video = f.sent(Leg::Video);
    // Every presented frame's DONL is acknowledged.
    EXPECT_EQ(Fixture::count_type(video, 208, 16), 5u);
    EXPECT_EQ(f.latest().ltr_acks, 5u);
    // RCTL: the first tick sends one, then every third 20 ms tick.
    std::vector<std::uint64_t> rctl_at;
    for (std::uint64_t t = 20; t <= 200; t += 20) {
        f.now = t;
        f.core->tick_fast(t);
        if (Fixture::count_type(f.sent(Leg::Video), 204, 32) == 1) rctl_at.push_back(t);
    }
    EXPECT_EQ(rctl_at, (std::vector<std::uint64_t>{20, 80, 140, 200}));
    EXPECT_EQ(f.latest().rctl_reports, 4u);
}

TEST(MediaCore, StallsOnAFakeClock) {
    logging::testing::Capture capture;
    {
        // Nothing at all: dead at the first tick at or after 10 s.
        Fixture f(1);
        for (std::uint64_t t = 500; t <= 9500; t += 500) f.core->tick_slow(t);
        EXPECT_FALSE(f.latest().stall);
        f.core->tick_slow(10'000);
        EXPECT_EQ(f.latest().stall, MediaStall::Dead);
        EXPECT_TRUE(f.shared.stall->exchange(false));
        f.core->tick_slow(14'500);
        EXPECT_FALSE(f.shared.stall->load());
        f.core->tick_slow(15'000);
        EXPECT_TRUE(f.shared.stall->load());
        EXPECT_EQ(
            capture.count(kMediaTarget,
                          "media stream dead: no video packet and no host report on the video leg"),
            1u);
    }
    {
        // Packets but no frame: a decode stall; the first frame ends it.
        Fixture f(1);
        f.factory.log->present = false;
        for (f.now = 0; f.now <= 5000; f.now += 100) f.frame(10);
        f.core->tick_slow(5000);
        EXPECT_EQ(f.latest().stall, MediaStall::Decode);
        f.factory.log->present = true;
        f.frame(10);
        f.core->tick_slow(f.now);
        EXPECT_FALSE(f.latest().stall);
    }
    {
        // A still screen: reports go on, packets stop; quiet, no stall.
        Fixture f(1);
        for (int i = 0; i < 5; ++i) f.frame(10);
        for (f.now = 500; f.now <= 6500; f.now += 500) {
            f.sender_report();
            f.core->tick_slow(f.now);
        }
        EXPECT_FALSE(f.latest().stall);
        EXPECT_EQ(f.latest().video_packet_age_ms, 6500u);
        EXPECT_EQ(
            capture.count(
                kMediaTarget,
                "media video quiet: no packets while the host's reports continue (a still screen)"),
            1u);
    }
}

TEST(MediaCore, RestartTakesTheNewCanvas) {
    Fixture f(1);
    for (int i = 0; i < 5; ++i) f.frame(10);
    f.now = 3000;
    f.shared.restart->put(dec::CanvasGeometry{2560, 1440, 2560, 1440, 2});
    f.core->tick_fast(f.now);
    EXPECT_TRUE(f.core->adopted().empty());
    EXPECT_EQ(f.latest().backing_width, 2560u);
    EXPECT_EQ(f.latest().tile_count, 2u);
    f.core->tick_slow(f.now + 500);
    EXPECT_EQ(f.latest().video_packet_age_ms, 500u);  // counted from the restart
    // The retired SSRC is never adopted again, and its packets still in
    // flight are no tile: the new group's first SSRC is tile 0.
    const auto unmapped = f.latest().unmapped_access_units;
    f.frame(10);
    EXPECT_EQ(f.latest().unmapped_access_units, unmapped + 1);
    f.frame(11);
    {
        std::lock_guard lock(f.factory.log->mutex);
        EXPECT_EQ(f.factory.log->submitted_tiles.back(), 0);
    }
    for (int i = 0; i < 4; ++i) f.frame(10), f.frame(11);
    EXPECT_TRUE(f.core->adopted().empty());
    for (int i = 0; i < 5; ++i) f.frame(12);
    EXPECT_EQ(f.core->adopted(), (std::vector<std::uint32_t>{11, 12}));
    std::lock_guard lock(f.factory.log->mutex);
    EXPECT_EQ(f.factory.log->canvases.back().tiles, 2u);
}

// A restart before the first group was adopted: the old group was never
// retired, so its straggler shifts the guessed tiles of the new one. The
// decoder that took the wrong streams starts afresh at adoption; a guess that
// held needs no restart.
TEST(MediaCore, AdoptionRestartsTheDecoderOnlyWhenTheGuessedTilesWereWrong) {
    {
        Fixture f(2);
        for (int i = 0; i < 5; ++i) f.frame(10), f.frame(11);
        std::lock_guard lock(f.factory.log->mutex);
        EXPECT_EQ(f.factory.log->restarts, 0u);
    }
    Fixture f(2);
    for (int i = 0; i < 2; ++i) f.frame(10), f.frame(11);
    f.now = 100;
    f.shared.restart->put(dec::CanvasGeometry{1920, 1080, 1920, 1080, 2});
    f.core->tick_fast(f.now);
    f.frame(11);  // still in flight: tile 0 of the guess
    for (int i = 0; i < 5; ++i) f.frame(0x110), f.frame(0x111);
    EXPECT_EQ(f.core->adopted(), (std::vector<std::uint32_t>{0x110, 0x111}));
    std::lock_guard lock(f.factory.log->mutex);
    EXPECT_EQ(f.factory.log->restarts, 1u);
}

TEST(MediaCore, ParameterSetsAndDecoderFailures) {
    Fixture f(1);
    f.factory.log->fail_configure = 1;
    auto send_unit = [&](std::vector<Bytes> nals) {
        const std::uint16_t seq0 = f.seqs[10];
        for (std::size_t i = 0; i < nals.size(); ++i) {
            Bytes p = f.host_video.protect(rtp_packet(100, 10, static_cast<std::uint16_t>(seq0 + i),
                                                      1000u + seq0, i + 1 == nals.size(), nals[i]));
            f.core->on_video_datagram(p, f.now);
        }
        f.seqs[10] = static_cast<std::uint16_t>(seq0 + nals.size());
    };
    const Bytes vps = hevc_single(32, 1, {1}), sps = hevc_single(33, 1, {2}),
                pps = hevc_single(34, 1, {0xC0});
    send_unit({vps, sps, pps, hevc_single(19, 1)});
    EXPECT_EQ(f.latest().configure_failures, 1u);
    send_unit({vps, sps, pps, hevc_single(1, 2)});  // retried with the next group
    send_unit({vps, sps, pps, hevc_single(1, 3)});  // unchanged: not again
    EXPECT_EQ(f.latest().configure_calls, 2u);
    send_unit({vps, hevc_single(33, 4, {9}), pps, hevc_single(1, 4)});  // a changed SPS: once more
    EXPECT_EQ(f.latest().configure_calls, 3u);
    f.core->tick_slow(f.now);
    EXPECT_TRUE(f.latest().have_vps);
    EXPECT_EQ(f.latest().pps_count, 1u);
    EXPECT_EQ(f.latest().idr_access_units, 1u);
    f.factory.log->fail_submit = 1;
    send_unit({hevc_single(1, 5)});
    EXPECT_EQ(f.latest().decode_failures, 2u);
    EXPECT_STREQ(f.latest().last_decoder_error, "submit refused");
}

TEST(MediaCore, AudioOrderDuplicatesAndReportFailures) {
    logging::testing::Capture capture;
    Fixture f(1);
    auto audio = [&](std::uint16_t seq) {
        Bytes p = f.host_audio.protect(rtp_packet(101, 0xA0, seq, seq * 480u, true, {1, 2, 3}));
        f.core->on_audio_datagram(p, f.now);
        return p;
    };
    audio(11);
    audio(10);  // late
    const Bytes again = audio(12);
    Bytes copy = again;
    f.core->on_audio_datagram(copy, f.now);  // a replay
    const auto s = f.latest();
    EXPECT_EQ(s.audio_packets, 0u + 2);
    EXPECT_EQ(s.audio_late_drops, 1u);
    f.core->tick_slow(0);
    f.core->tick_slow(0);
    EXPECT_EQ(f.latest().audio_auth_failures, 1u);
    const auto rr = f.sent(Leg::Audio);
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].size(), 32u);  // one block for the last accepted SSRC
    std::lock_guard lock(f.factory.log->mutex);
    EXPECT_EQ(f.factory.log->audio.size(), 2u);
}

TEST(MediaCore, FailingReportsAreLoggedOnce) {
    logging::testing::Capture capture;
    Fixture f(1);
    f.out.fail = true;
    for (int i = 0; i < 4; ++i) f.core->tick_slow(0);
    f.out.fail = false;
    f.core->tick_slow(0);
    f.core->tick_slow(0);
    // Once per leg.
    EXPECT_EQ(capture.count(kMediaTarget, "media reports cannot be sent to the host"), 2u);
    EXPECT_EQ(capture.count(kMediaTarget, "media reports reach the host again"), 2u);
}
