#pragma once
// The media of a High Performance host for tests, built apart from the
// engine's media code: HEVC tiles encoded here with libx265 (through
// libavcodec) from frames that change every frame, AAC-ELD frames written
// bit by bit (Debian's FFmpeg has no ELD encoder), SRTP and SRTCP from
// libsrtp2, sent from the host's RFB port P (audio) and P + 1 (video) to the
// ports the client primed them from. It reads the client's SRTCP, answers
// keyframe requests (the tile request, PLI and FIR) with IDR pictures, and
// starts a new group of SSRCs on every restart.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vnc_test::hp {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
struct Yuv {
    std::uint8_t y = 0, cb = 0, cr = 0;
};
// Full-range BT.601, as the encoder labels the frames.
Yuv yuv_of(Rgb c);

// Each tile is a flat background with a white square moving along its top
// rows, so that every frame differs from the one before.
inline constexpr std::uint32_t kSquare = 16;
// The default backgrounds, one per tile (the last repeats).
std::vector<Rgb> default_backgrounds();

// One frame of the host's ELD stream (48 kHz, stereo, 480 samples): a tone
// of 2000 Hz on the left channel, silence on the right.
Bytes eld_tone_frame();

// One tile's encoder: libx265, zero latency, no B-frames, a new IDR only when
// asked for; VPS, SPS and PPS come with every IDR.
class TileEncoder {
  public:
    TileEncoder(std::uint32_t width, std::uint32_t height);
    ~TileEncoder();
    TileEncoder(const TileEncoder&) = delete;
    TileEncoder& operator=(const TileEncoder&) = delete;
    bool ok() const { return ok_; }
    // The NAL units of the next frame, without start codes; empty when the
    // encoder failed.
    std::vector<Bytes> encode(Rgb background, std::uint32_t square_x, bool idr);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool ok_ = false;
};

struct StreamReport {
    // Both of the client's ports were heard from (its pinhole).
    bool client_seen = false;
    bool streaming = false;
    std::uint64_t frames = 0;  // tile pictures sent
    std::uint64_t idr_frames = 0;
    std::uint64_t video_packets = 0;
    std::uint64_t audio_packets = 0;
    std::uint64_t dropped_packets = 0;  // lost on purpose
    std::uint64_t sender_reports = 0;
    // Datagrams of the client carrying a keyframe request of any kind, and
    // the tiles they asked for (a request for every tile adds each).
    std::uint64_t keyframe_requests = 0;
    std::vector<std::uint32_t> requested_tiles;
    std::uint64_t ltr_acks = 0;
    std::uint64_t receiver_reports = 0;
    std::uint64_t rctl_reports = 0;
    std::uint64_t rtcp_auth_failures = 0;
    std::uint64_t forged_datagrams = 0;
    std::uint32_t restarts = 0;
    std::uint32_t ssrc_base = 0;
    std::uint32_t tiles = 0;
};

class MediaStreamer {
  public:
    // Binds UDP P and P + 1 on the address of `rfb_local` (the host's end of
    // the RFB connection, port P) and starts its thread; nothing is sent
    // before `start`.
    explicit MediaStreamer(const sockaddr_in& rfb_local);
    ~MediaStreamer();
    MediaStreamer(const MediaStreamer&) = delete;
    MediaStreamer& operator=(const MediaStreamer&) = delete;
    bool bound() const { return audio_fd_ >= 0 && video_fd_ >= 0; }

    // Starts streaming with the offer's key blobs (X, Y, Z, W) and the
    // answered canvas, or restarts under a new group of SSRCs with fresh
    // encoders (each begins with an IDR).
    void start(const std::array<Bytes, 4>& keys, std::uint32_t width, std::uint32_t height,
               std::uint32_t tiles);
    // No more packets or reports: the stream ends (the client is still read).
    void stop();
    // From the next frame on, `tile` shows `background`, and the next
    // `packets` video packets of that tile are not sent.
    void change_and_lose(std::uint32_t tile, Rgb background, unsigned packets);
    Rgb background(std::uint32_t tile) const;
    // VPS, SPS and PPS are left out: nothing the client gets can be decoded.
    void leave_out_parameter_sets(bool on);
    // Besides the stream, datagrams that look like RTP of the stream's
    // payload type but open under no key go to both of the client's ports
    // as fast as the loop turns (a few thousand a second each).
    void flood_forgeries(bool on);

    StreamReport report() const;
    bool wait_for(const std::function<bool(const StreamReport&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  private:
    struct Leg;
    struct Stream;
    void run();
    void receive(Leg& leg, bool video);
    void on_client_rtcp(const Bytes& plain, bool video);
    void send_frame();
    void send_audio();
    void send_reports();
    void apply_start();

    int audio_fd_ = -1;
    int video_fd_ = -1;
    std::unique_ptr<Leg> audio_;
    std::unique_ptr<Leg> video_;
    std::unique_ptr<Stream> stream_;

    mutable std::mutex mutex_;
    StreamReport report_;
    struct StartRequest {
        std::array<Bytes, 4> keys;
        std::uint32_t width = 0, height = 0, tiles = 1;
    };
    std::optional<StartRequest> pending_start_;
    bool stop_requested_ = false;
    std::vector<Rgb> backgrounds_;
    // (tile, packets) losses waiting for the next frame.
    std::vector<std::pair<std::uint32_t, unsigned>> pending_losses_;
    std::vector<bool> wanted_idr_;
    std::optional<std::uint32_t> client_video_ssrc_;
    bool no_parameter_sets_ = false;
    std::atomic<bool> forgeries_{false};
    std::uint64_t forged_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace vnc_test::hp
