#pragma once
// A VNC session: its commands, the details it publishes in its snapshot,
// and `spawn_session_on`, which starts one session task on a runtime and
// hands back the application's handle and surface at once. Nothing touches
// the network before the call returns.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apple_media/stats.hpp"
#include "rfb_protocol/decoder.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "session_core/error.hpp"
#include "session_core/session.hpp"
#include "session_core/transport.hpp"
#include "vnc_engine/config.hpp"
#include "vnc_engine/transfer.hpp"

namespace runtime {
class Runtime;
}

namespace vnc_engine::session {

using session_core::error::SessionError;

// ---------------------------------------------------------------- commands

enum class SessionChoice : std::uint8_t {
    ShareConsoleAsking = 0,
    ShareConsoleWithoutAsking = 1,
    VirtualDisplay = 2,
};

// The local side of a drop onto the session: file paths and data flavours.
struct DragContents {
    std::vector<std::filesystem::path> paths;
    session_core::session::ClipboardContents contents;
    std::optional<std::vector<std::uint8_t>> image;
    bool operator==(const DragContents&) const = default;
};

namespace vnc_command {
struct ChooseSession {
    SessionChoice choice = SessionChoice::ShareConsoleAsking;
    bool operator==(const ChooseSession&) const = default;
};
struct SetServerScale {
    double factor = 1.0;
    bool operator==(const SetServerScale&) const = default;
};
struct SetQuality {
    SessionQuality quality = SessionQuality::Adaptive;
    bool operator==(const SetQuality&) const = default;
};
struct SetDisplay {
    std::uint32_t mode = 0;
    std::uint32_t display = 0;
    bool operator==(const SetDisplay&) const = default;
};
struct SetDesktopSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t scale = 100;
    bool operator==(const SetDesktopSize&) const = default;
};
struct EnableHighPerformance {
    bool operator==(const EnableHighPerformance&) const = default;
};
struct RequestKeyframe {
    bool operator==(const RequestKeyframe&) const = default;
};
struct SetConsoleVisibility {
    bool visible = true;
    bool operator==(const SetConsoleVisibility&) const = default;
};
struct RequestDrag {
    bool operator==(const RequestDrag&) const = default;
};
struct EndDrag {
    bool operator==(const EndDrag&) const = default;
};
struct DropOnServer {
    DragContents contents;
    double x = 0;
    double y = 0;
    bool operator==(const DropOnServer&) const = default;
};
struct FinishDrop {
    double x = 0;
    double y = 0;
    bool operator==(const FinishDrop&) const = default;
};
struct CancelDrop {
    bool operator==(const CancelDrop&) const = default;
};
struct ReceiveFiles {
    std::vector<std::string> items;
    std::filesystem::path folder;
    bool refuse_existing = false;
    bool operator==(const ReceiveFiles&) const = default;
};
struct CancelTransfer {
    std::uint32_t transfer = 0;
    bool operator==(const CancelTransfer&) const = default;
};
}  // namespace vnc_command

// The engine's own commands, in their index order.
using VncCommand =
    std::variant<vnc_command::ChooseSession, vnc_command::SetServerScale, vnc_command::SetQuality,
                 vnc_command::SetDisplay, vnc_command::SetDesktopSize,
                 vnc_command::EnableHighPerformance, vnc_command::RequestKeyframe,
                 vnc_command::SetConsoleVisibility, vnc_command::RequestDrag, vnc_command::EndDrag,
                 vnc_command::DropOnServer, vnc_command::FinishDrop, vnc_command::CancelDrop,
                 vnc_command::ReceiveFiles, vnc_command::CancelTransfer>;

// ---------------------------------------------------------------- details

struct EncodingTally {
    std::uint64_t count = 0;
    std::int32_t encoding = 0;
    bool operator==(const EncodingTally&) const = default;
};

// One bit of the Apple capability bytes: the byte, counted from 0 among the
// 16, and the bit's value in it.
struct AppleCapability {
    std::uint8_t byte = 0;
    std::uint8_t mask = 0;
};

// The bits the session's commands and the application's toolbar test.
namespace apple_capability {
// The host takes the set-display message (which display, or all).
inline constexpr AppleCapability kDisplayChoice{1, 0x04};
// The host takes the set-scaling message.
inline constexpr AppleCapability kServerScaling{1, 0x80};
// The host takes the console-visibility message: the curtain.
inline constexpr AppleCapability kConsoleVisibility{2, 0x08};
}  // namespace apple_capability

// The 16 capability bytes and the flags word of an Apple ServerInit.
struct AppleCapabilities {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 16> bytes{};
    bool has(AppleCapability bit) const { return (bytes[bit.byte] & bit.mask) != 0; }
    bool operator==(const AppleCapabilities&) const = default;
};

// The High Performance task's statistics.
using apple_media::stats::MediaStats;

struct MediaRates {
    std::uint64_t video_bytes = 0;
    std::uint64_t audio_bytes = 0;
    std::uint64_t frames = 0;
    bool operator==(const MediaRates&) const = default;
};

// What the negotiation asks while it waits in SelectingSession.
struct SessionChoiceRequest {
    std::string console_user;
    bool share_asking = false;
    bool share_without_asking = false;
    bool virtual_display = false;
    bool asking_only = false;
    bool refused_before = false;
    bool operator==(const SessionChoiceRequest&) const = default;
};

struct RemoteUserInfo {
    std::string name;
    std::optional<rfb_protocol::decoder::UserIcon> icon;
    bool operator==(const RemoteUserInfo&) const = default;
};

// A drag that the host offers out of the remote screen: the host's item
// paths (fetched later with ReceiveFiles), the data flavours and the drag
// image it sent, and the drag's id.
struct RemoteDrag {
    std::vector<std::string> items;
    session_core::session::ClipboardContents contents;
    std::optional<std::vector<std::uint8_t>> image;
    std::uint32_t id = 0;
    bool operator==(const RemoteDrag&) const = default;
};

using transfer::TransferStatus;

struct VncDetails {
    std::optional<rfb_protocol::decoder::DisplayLayout> displays;
    std::shared_ptr<const RemoteUserInfo> remote_user;
    std::optional<SessionChoiceRequest> session_choice;
    std::shared_ptr<const RemoteDrag> remote_drag;
    std::vector<TransferStatus> transfers;
    std::vector<EncodingTally> encodings;
    std::vector<EncodingTally> recent_encodings;
    std::optional<AppleCapabilities> apple_capabilities;
    std::optional<MediaStats> media_stats;
    std::optional<MediaRates> media_rates;
    bool misc_status_flag = false;
    bool drag_available = false;
    bool file_transfer_available = false;
    SessionQuality quality = SessionQuality::Adaptive;

    bool operator==(const VncDetails& o) const {
        auto same = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
        return displays == o.displays && same(remote_user, o.remote_user) &&
               session_choice == o.session_choice && same(remote_drag, o.remote_drag) &&
               transfers == o.transfers && encodings == o.encodings &&
               recent_encodings == o.recent_encodings &&
               apple_capabilities == o.apple_capabilities && media_stats == o.media_stats &&
               media_rates == o.media_rates && misc_status_flag == o.misc_status_flag &&
               drag_available == o.drag_available &&
               file_transfer_available == o.file_transfer_available && quality == o.quality;
    }
};

using VncSnapshot = session_core::session::SessionSnapshot<VncDetails>;
using VncSessionCommand = session_core::session::SessionCommand<VncCommand>;
using VncHandle = session_core::session::SessionHandle<VncDetails, VncCommand>;
using session_core::session::SessionSurface;

// ---------------------------------------------------------------- spawning

// What the session takes from its surroundings besides the configuration;
// every part has a production default. Tests replace the clock (the
// reconnect waits and the re-prompt window), the randomness of the
// reconnect spread, the transport's resolver and connector, shorten the
// time the socket writer gets to finish and shrink the receive buffer.
struct SessionEnvironment {
    // Null: the steady clock and real timers.
    std::shared_ptr<runtime::TaskClock> clock;
    // Null: the operating system's source.
    std::shared_ptr<runtime::RandomSource> random;
    session_core::transport::TransportOptions transport;
    // How long the socket writer gets to send what is queued once a
    // connection ends; past it, the writer is aborted.
    std::chrono::steady_clock::duration writer_join = std::chrono::seconds(3);
    // The size of each connection's receive buffer: large enough for most of
    // a full-screen update, so a frame takes a few decode passes (each with
    // its lock, publication and wake), not dozens. Tests make it smaller
    // than one unfinished host message to reach the full-buffer end.
    std::size_t receive_buffer = 4 * 1024 * 1024;
};

struct SpawnedSession {
    VncHandle handle;
    SessionSurface surface;
};

// Creates the framebuffer (1 by 1, from the configured allocator or the
// heap), its mailbox, the input connection, the command channel and the
// watches, then starts the session task, detached, on its own strand of the
// runtime. Fails only when the framebuffer cannot be created; then nothing
// is started.
runtime::Result<SpawnedSession, SessionError> spawn_session_on(SessionConfig config,
                                                               runtime::Runtime& runtime,
                                                               SessionEnvironment environment = {});

}  // namespace vnc_engine::session
