#pragma once
// MediaCore: everything the media task does with a datagram or a tick,
// without sockets or timers. It authenticates and parses what the host
// sends, reorders and assembles the video, adopts the tile SSRCs, feeds
// the decoders, asks for keyframes, sends the reports and keeps the
// statistics. Times are milliseconds since the task started; what goes
// out leaves through the Output, so tests drive the core on their own
// clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apple_media/decoder.hpp"
#include "apple_media/reorder.hpp"
#include "apple_media/srtp.hpp"
#include "apple_media/stats.hpp"
#include "media/transport.hpp"
#include "runtime/watch.hpp"

namespace vnc_engine::media {

enum class Leg : std::uint8_t { Audio = 0, Video = 1 };

class Output {
  public:
    virtual ~Output() = default;
    // Sends one datagram to the host's port of the leg; false on failure
    // with the error's text.
    virtual bool send(Leg leg, std::span<const std::uint8_t> datagram, std::string& error) = 0;
    // The host's address of the leg, for log lines.
    virtual std::string server(Leg leg) const = 0;
};

// One leg's RTCP: the host's sender reports, the SRTCP of both directions.
struct MediaLeg {
    struct SenderEntry {
        std::uint32_t ssrc;
        std::uint32_t lsr;
        std::uint64_t arrival;
    };
    Leg leg;
    std::uint32_t client_ssrc = 0;
    std::vector<SenderEntry> reports;
    std::optional<apple_media::srtp::SrtcpSender> sender;
    std::optional<apple_media::srtp::SrtcpReceiver> receiver;
    bool failing = false;

    static runtime::Result<MediaLeg, apple_media::MediaError> create(
        Leg leg, std::uint32_t client_ssrc, std::span<const std::uint8_t> sender_blob,
        std::span<const std::uint8_t> receiver_blob);
    // The number of sender reports in an authenticated compound.
    std::size_t receive_rtcp(std::span<std::uint8_t> datagram, std::uint64_t arrival);
    bool send_rtcp(Output& out, std::span<const std::uint8_t> compound);
    // LSR and DLSR for a source; zeros without a report.
    std::pair<std::uint32_t, std::uint32_t> lsr_dlsr(std::uint32_t ssrc, std::uint64_t now) const;
};

class MediaCore {
  public:
    struct Shared {
        std::shared_ptr<std::atomic<bool>> keyframe_request;
        std::shared_ptr<std::atomic<bool>> stall;
        std::shared_ptr<RestartSlot> restart;
        std::shared_ptr<std::atomic<std::uint64_t>> pinhole_sends;
        std::shared_ptr<std::atomic<bool>> pinhole_stop;
    };
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Fails with the key blob's error; the legs take X and Y (audio), Z and
    // W (video).
    static runtime::Result<std::unique_ptr<MediaCore>, apple_media::MediaError> create(
        const MediaKeys& keys, const CanvasGeometry& geometry,
        const apple_media::MediaLimits& limits,
        std::unique_ptr<apple_media::decoder::HevcTileDecoder> video,
        std::unique_ptr<apple_media::decoder::AudioDecoder> audio, bool h264,
        MediaSwitches switches, Shared shared, runtime::WatchSender<MediaStats> stats,
        Output& output, WallClock wall = {});
    ~MediaCore();

    void on_video_datagram(std::span<std::uint8_t> datagram, std::uint64_t now);
    void on_audio_datagram(std::span<std::uint8_t> datagram, std::uint64_t now);
    // The 20 ms tick: restart, drain, adoption, keyframes, LTR, RCTL.
    void tick_fast(std::uint64_t now);
    // The 500 ms tick: statistics, then the reports.
    void tick_slow(std::uint64_t now);
    // The keyframe and LTR services that follow every video datagram.
    void after_video(std::uint64_t now);

    const MediaStats& stats() const;
    const std::vector<std::uint32_t>& adopted() const;

  private:
    struct State;
    explicit MediaCore(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace vnc_engine::media
