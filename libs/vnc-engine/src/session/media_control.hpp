#pragma once
// MediaControl: the High Performance state machine the session actor runs
// inside its task. It asks the host for a display and a stream, sends the
// offer and reads the answer (again while the host's encoder warms up),
// starts the media task, then supervises it: restarts announced by the
// host, stalls the task reports, display changes and keyframe requests.
// Every failure ends High Performance with a Media-kind SessionError.
//
// The machine does no I/O of its own: each call gets a MediaContext with
// the time, the outbound buffer and what it needs of the actor, and the
// ports and tasks come from a MediaRuntime (the real one binds UDP sockets
// and spawns tasks, tests bring their own).

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "apple_media/offer.hpp"
#include "logging/log.hpp"
#include "media/transport.hpp"
#include "runtime/random.hpp"
#include "session_core/buffer.hpp"
#include "session_core/session.hpp"
#include "vnc_engine/config.hpp"
#include "vnc_engine/session.hpp"

namespace vnc_engine::session::sink {
struct UpdateRequests;
}

namespace vnc_engine::session::media_control {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Status = runtime::Result<void, SessionError>;
using apple_media::offer::MediaOffer;
using apple_media::offer::OfferedCodec;
using media::MediaSockets;
using media::MediaTaskHandle;

inline constexpr const char* kMediaControlTarget = "vnc_engine::session::media_control";

inline constexpr auto kStartDeadline = std::chrono::seconds(10);
inline constexpr auto kAnswerDeadline = std::chrono::seconds(5);
inline constexpr auto kReofferDelay = std::chrono::milliseconds(200);
inline constexpr std::uint32_t kWarmUpAnswers = 15;
inline constexpr auto kRestartDeadline = std::chrono::seconds(5);
inline constexpr auto kDisplayRequestDeadline = std::chrono::seconds(2);
inline constexpr std::uint32_t kStallRestarts = 3;
// What a host's answer may ask for: more tiles than the picture has decoder
// slots, or a canvas beyond the framebuffer limits, is refused as unreadable.
inline constexpr std::uint32_t kMaxMediaTiles = 8;
// Offers sent again (warm-ups, restarts, stalls) within a minute, past which
// the host is taken to be looping rather than restarting.
inline constexpr std::size_t kMaxReoffersPerMinute = 60;

// ---- display requests ----

// One mode of a display configuration request.
struct DisplayRequest {
    std::uint32_t width = 0, height = 0;
    std::uint32_t points_width = 0, points_height = 0;
    bool operator==(const DisplayRequest&) const = default;
};

// The display size asked of the host for a window of w × h at scale s
// (percent).
DisplayRequest display_request(std::uint32_t w, std::uint32_t h, std::uint16_t scale);

// The wanted size (survives reconnects) and the last display asked for.
struct DisplayState {
    std::optional<DesiredSize> wanted;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> asked;
};

// The Apple display-configuration message for the wanted size, else for
// the framebuffer size (points = pixels).
runtime::Result<Bytes, SessionError> media_display_configuration(
    const std::optional<DesiredSize>& wanted, std::uint32_t fb_width, std::uint32_t fb_height);

// The 16 encodings of the preface's SetEncodings.
std::span<const std::int32_t> media_encodings();

// ---- offer and answer ----

OfferedCodec effective_media_codec(const SessionConfig& config);
runtime::Result<MediaOffer, SessionError> build_media_offer(const SessionConfig& config,
                                                            runtime::RandomSource& random);
// The failure for a refusal payload (00 03 ...).
SessionError media_refusal(std::span<const std::uint8_t> payload, const logging::Span& span);

// ---- the machine ----

using media::MediaRuntime;

struct MediaContext {
    const SessionConfig& config;
    session_core::buffer::FixedIoBuffer& staging;
    Clock::time_point now;
    runtime::RandomSource& random;
    const logging::Span& span;
    MediaRuntime& runtime;
    DisplayState& display;
    // The host's socket address; absent when unknown.
    std::optional<boost::asio::ip::tcp::endpoint> host;
    const std::optional<AppleCapabilities>& capabilities;
    // The record layer of an Apple account sign-in is installed.
    bool record_layer_installed = false;
    // The host's desktop size from its display information.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> host_desktop;
    std::pair<std::uint32_t, std::uint32_t> framebuffer;
    std::function<void(session_core::session::SessionState)> set_state;
    // The High Performance summary of the session details.
    std::optional<MediaStats>& summary;
    // The connection's update-request bookkeeping; may be absent.
    sink::UpdateRequests* requests = nullptr;
};

class MediaControl {
  public:
    struct Disabled {};
    struct Requested {};
    struct AwaitingStart {
        std::optional<Bytes> pending;
        Clock::time_point deadline;
        std::optional<MediaSockets> sockets;
        MediaOffer offer;
    };
    struct AwaitingAnswer {
        std::optional<Bytes> pending;
        Clock::time_point deadline;
        std::optional<Clock::time_point> reoffer_at;
        std::optional<MediaSockets> sockets;
        MediaOffer offer;
        std::uint32_t warm_ups = 0;
    };
    struct Active {
        std::optional<std::uint64_t> progress_mark;
        std::optional<Bytes> pending;
        std::optional<DesiredSize> queued_display;
        std::optional<Clock::time_point> reoffer_sent_at;
        std::optional<Clock::time_point> reoffer_again_at;
        std::uint32_t restart_warm_ups = 0;
        std::optional<Clock::time_point> display_asked_at;
        MediaTaskHandle task;
        MediaOffer offer;
        std::uint32_t restarts = 0;
    };
    using State = std::variant<Disabled, Requested, AwaitingStart, AwaitingAnswer, Active>;

    const State& state() const { return state_; }
    const char* state_name() const;
    bool is_idle() const { return std::holds_alternative<Disabled>(state_); }
    bool is_active() const { return std::holds_alternative<Active>(state_); }

    // At the start of every running loop: Requested with the flag and a
    // factory (the host must offer High Performance), else Disabled.
    Status enter(const SessionConfig& config, const std::optional<AppleCapabilities>& caps);
    // VncCommand::EnableHighPerformance.
    void enable(const SessionConfig& config);
    // VncCommand::RequestKeyframe.
    void request_keyframe();
    // A media-init payload from the host.
    void on_media_info(std::span<const std::uint8_t> payload, const logging::Span& span);
    std::optional<Clock::time_point> next_wake() const;
    // The drive step of the reading loop; on error media is torn down.
    Status drive(MediaContext& ctx);
    // VncCommand::SetDesktopSize.
    Status set_desktop_size(MediaContext& ctx, std::uint32_t w, std::uint32_t h,
                            std::uint16_t scale);
    // Ends High Performance from any state.
    void teardown();

  private:
    Status start(MediaContext& ctx);
    Status advance_start(MediaContext& ctx, AwaitingStart& s);
    Status answer_timers(MediaContext& ctx, AwaitingAnswer& s);
    Status handle_answer(MediaContext& ctx, AwaitingAnswer& s);
    Status drive_active(MediaContext& ctx, Active& s);
    Status append_preface(MediaContext& ctx);
    Status fail(SessionError error);
    // A failure when the answer's canvas or tile count is beyond the limits.
    std::optional<SessionError> refuse_canvas(const MediaContext& ctx,
                                              const apple_media::offer::MediaAnswer& answer) const;
    // Notes an offer sent again; a failure once too many went out within a
    // minute.
    std::optional<SessionError> note_reoffer(const MediaContext& ctx);

    State state_;
    std::deque<Clock::time_point> reoffers_;
};

}  // namespace vnc_engine::session::media_control
