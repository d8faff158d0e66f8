// The media task on loopback against a scripted host: SRTP from libsrtp2,
// packets reordered, lost, duplicated and sent from the wrong port; the
// client's feedback read back on the host's sockets.

#include <gtest/gtest.h>

#include <thread>

#include "apple_media/rtcp.hpp"
#include "media/transport.hpp"
#include "runtime/runtime.hpp"
#include "vnc_engine_testing/media_fakes.hpp"
#include "vnc_engine_testing/srtp_host.hpp"

using namespace vnc_engine::media;
using vnc_test::media::Bytes;
using vnc_test::media::hevc_single;
using vnc_test::media::rtp_packet;
using vnc_test::media::SrtpPeer;
namespace asio = boost::asio;

namespace {

// For what comes at once or on the task's next ticks: far above what a
// loaded machine makes of it.
constexpr auto kLimit = std::chrono::seconds(30);

Bytes blob(std::uint8_t seed) {
    Bytes b(46);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 29 + i);
    return b;
}

// The host's two sockets on consecutive loopback ports.
struct HostPorts {
    asio::io_context io;
    udp::socket audio{io}, video{io};
    std::uint16_t port = 0;
    bool open() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            boost::system::error_code ec;
            audio = udp::socket(io);
            video = udp::socket(io);
            audio.open(udp::v4());
            audio.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
            if (ec) continue;
            port = audio.local_endpoint().port();
            if (port == 65535) continue;
            video.open(udp::v4());
            video.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                     static_cast<std::uint16_t>(port + 1)),
                       ec);
            if (!ec) return true;
        }
        return false;
    }
    // What arrived on a socket within `limit`.
    std::vector<Bytes> drain(udp::socket& s, std::chrono::milliseconds limit) {
        std::vector<Bytes> got;
        s.non_blocking(true);
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            Bytes buf(2048);
            udp::endpoint from;
            boost::system::error_code ec;
            const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            buf.resize(n);
            got.push_back(std::move(buf));
        }
        return got;
    }
};

}  // namespace

TEST(MediaTask, StreamsOverLoopbackAndAnswersWithFeedback) {
    HostPorts host;
    ASSERT_TRUE(host.open());
    runtime::Runtime rt(runtime::RuntimeOptions{2});
    auto strand = rt.make_strand();
    const udp::endpoint host_audio(asio::ip::make_address("127.0.0.1"), host.port);
    auto audio = bind_udp(strand, host_audio, 0);
    auto video = bind_udp(strand, host_audio, 0);
    ASSERT_TRUE(audio && video);

    MediaTaskParams params;
    params.sockets.host = host_audio;
    params.sockets.audio = *audio;
    params.sockets.video = *video;
    for (std::size_t i = 0; i < 4; ++i)
        params.keys.blobs[i] = runtime::SecretBuffer(blob(static_cast<std::uint8_t>(i)));
    params.keys.video_ssrc = 0x5000;
    params.keys.audio_ssrc = 0x6000;
    params.geometry = {1280, 720, 1280, 720, 1};
    auto factory = std::make_shared<vnc_test::media::FakeDecoderFactory>();
    params.factory = factory;
    params.audio = factory->create_audio();
    const auto pinhole_stop = params.sockets.pinhole_stop;
    const udp::endpoint client_video((*video)->local_endpoint().address().is_unspecified()
                                         ? asio::ip::make_address("127.0.0.1")
                                         : (*video)->local_endpoint().address(),
                                     (*video)->local_endpoint().port());
    const udp::endpoint client_audio(asio::ip::make_address("127.0.0.1"),
                                     (*audio)->local_endpoint().port());

    auto handle = spawn_media_task(std::move(params), rt, strand);
    ASSERT_TRUE(handle);

    SrtpPeer host_video_tx(blob(3), true), host_audio_tx(blob(1), true);
    SrtpPeer client_video_rx(blob(2), false), client_audio_rx(blob(0), false);
    // Twelve one-packet frames of SSRC 77: 3 and 4 swapped, 6 lost, 8 twice.
    std::vector<std::uint16_t> order = {0, 1, 2, 4, 3, 5, 7, 8, 8, 9, 10, 11};
    for (auto seq : order) {
        const Bytes packet =
            host_video_tx.protect(rtp_packet(100, 77, seq, 3000u * seq, true, hevc_single(1, seq)));
        host.video.send_to(asio::buffer(packet), client_video);
        if (seq == 2) {
            // The same host from its other port is not the video leg.
            const Bytes stray =
                host_video_tx.protect(rtp_packet(100, 77, 100, 1, true, hevc_single(1, 100)));
            host.audio.send_to(asio::buffer(stray), client_video);
        }
    }
    const Bytes sound = host_audio_tx.protect(rtp_packet(101, 88, 1, 480, true, {1, 2, 3, 4}));
    host.audio.send_to(asio::buffer(sound), client_audio);
    const Bytes report = host_video_tx.protect_rtcp(apple_media::rtcp::build_empty_sr(77, 1, 2, 3));
    host.video.send_to(asio::buffer(report), client_video);

    auto stats = handle->stats;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
        const auto s = *stats.borrow();
        if (s.frames_presented >= 11 && s.audio_packets >= 1 && s.video_sender_reports >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto s = *stats.borrow();
    EXPECT_EQ(s.video_packets, 11u);  // the duplicate is a replay, the stray is not the video leg's
    EXPECT_EQ(s.video_auth_failures, 1u);
    EXPECT_EQ(s.frames_presented, 11u);
    EXPECT_EQ(s.audio_packets, 1u);
    EXPECT_EQ(s.video_sender_reports, 1u);
    EXPECT_TRUE(pinhole_stop->load());
    {
        std::lock_guard lock(factory->log->mutex);
        EXPECT_EQ(factory->log->submitted.size(), 11u);
        ASSERT_EQ(factory->log->audio.size(), 1u);
        EXPECT_EQ(factory->log->audio[0], (Bytes{1, 2, 3, 4}));
    }

    // Feedback on the video leg: LTR acknowledgements, receiver reports
    // with a block for SSRC 77 (every 500 ms), receiver control once video
    // flowed. Read until all of it came (the task's ticks come late on a
    // loaded machine), then a while longer: one acknowledgement per frame.
    std::size_t rr = 0, ltr = 0, rctl = 0, unreadable = 0;
    auto count = [&](const std::vector<Bytes>& received) {
        for (const auto& d : received) {
            auto plain = client_video_rx.unprotect_rtcp(d);
            if (!plain) {
                ++unreadable;
                continue;
            }
            if ((*plain)[1] == 201 && plain->size() == 32) ++rr;
            if ((*plain)[1] == 208) ++ltr;
            if ((*plain)[1] == 204 && plain->size() == 32) ++rctl;
        }
    };
    const auto feedback_by = std::chrono::steady_clock::now() + kLimit;
    while ((rr < 1 || ltr < 11 || rctl < 1) && std::chrono::steady_clock::now() < feedback_by)
        count(host.drain(host.video, std::chrono::milliseconds(100)));
    count(host.drain(host.video, std::chrono::milliseconds(700)));
    EXPECT_EQ(unreadable, 0u);
    EXPECT_GE(rr, 1u);
    EXPECT_EQ(ltr, 11u);
    EXPECT_GE(rctl, 1u);
    // An audio report every second.
    std::vector<Bytes> audio_reports;
    const auto audio_by = std::chrono::steady_clock::now() + kLimit;
    while (audio_reports.empty() && std::chrono::steady_clock::now() < audio_by)
        audio_reports = host.drain(host.audio, std::chrono::milliseconds(100));
    ASSERT_FALSE(audio_reports.empty());
    auto first = client_audio_rx.unprotect_rtcp(audio_reports.front());
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[1], 201);

    // Cancelling ends the task and closes the watch.
    handle->token.cancel();
    const auto closed_by = std::chrono::steady_clock::now() + kLimit;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < closed_by) {
        (void)stats.borrow_and_update();
        closed = !stats.has_changed();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(closed);
    rt.shutdown(std::chrono::seconds(2));
}
