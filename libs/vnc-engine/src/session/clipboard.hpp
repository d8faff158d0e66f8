#pragma once
// The session's side of clipboard exchange and of dragging between the local
// desktop and the remote screen. It picks the protocol that carries local
// contents to the host (the Apple pasteboard, the Extended Clipboard or
// classic cut text), keeps at most one clipboard or drop message waiting for
// the outbox, publishes what the host sends on the clipboard watches and runs
// both drag directions.
//
// Everything here runs on the session task. The actor lends its state for
// each call through a ClipboardContext; nothing here does I/O.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/log.hpp"
#include "rfb_protocol/decoder.hpp"
#include "rfb_protocol/scrap.hpp"
#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "runtime/watch.hpp"
#include "session_core/buffer.hpp"
#include "session_core/error.hpp"
#include "session_core/session.hpp"
#include "vnc_engine/config.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine/transfer.hpp"

namespace vnc_engine::session::outbox {
class Outbox;
}

namespace vnc_engine::session::clipboard {

inline constexpr const char* kClipboardTarget = "vnc_engine::session::clipboard";

using session_core::buffer::FixedIoBuffer;
using session_core::error::SessionError;
using session_core::session::ClipboardContents;
using session_core::session::ClipboardFlavors;
using session_core::session::RemoteClipboardOffer;
using Status = runtime::Result<void, SessionError>;

// Pasteboard flavour names (type identifiers) beyond those of the scrap format.
inline constexpr std::string_view kPngFlavor = "public.png";
inline constexpr std::string_view kTiffFlavor = "public.tiff";
inline constexpr std::string_view kRtfFlavor = "public.rtf";
inline constexpr std::string_view kDragImageFlavor = "com.apple.remotedesktop.dragimage-png";

// The value of a pasteboard request that no lazy answer is waiting for.
inline constexpr std::uint32_t kFetchRequestValue = 0x12345678;

// ---- scrap mapping (pure; the host's scraps are untrusted input)

// (name, data) of the flavours present in `contents`, in the order text,
// PNG, TIFF, RTF. The result borrows from `contents`.
std::vector<rfb_protocol::scrap::ScrapBuildFlavor> scrap_flavors(const ClipboardContents& contents);
// A lazy pasteboard: the data the host sent along and the flavours it only
// promised. None when the scrap is malformed or carries nothing at all.
// `ready` is false.
std::optional<RemoteClipboardOffer> remote_offer_from_scrap(std::span<const std::uint8_t> bytes);
// An eager pasteboard: none when the scrap is malformed or no flavour has data.
std::optional<ClipboardContents> remote_clipboard_from_scrap(std::span<const std::uint8_t> bytes);
// A drag scrap: the host's item paths, the data flavours and the drag image
// (`id` is left 0). None when malformed or without data flavours and paths.
std::optional<RemoteDrag> drag_contents_from_scrap(std::span<const std::uint8_t> bytes);
// "name:length" for each flavour, joined with blanks ("?" for a missing
// name); empty for a malformed scrap. For the debug log only.
std::string describe_scrap_flavors(std::span<const std::uint8_t> bytes);

// Classic cut text for hosts that read it as Latin-1: each code point up to
// U+00FF becomes its byte, every other one (and each malformed UTF-8
// sequence) a "?".
std::string cut_text_latin1(std::string_view utf8);
// The pasteboard sequence after `current`; 0 is never used.
constexpr std::uint32_t next_pasteboard_sequence(std::uint32_t current) noexcept {
    return current == 0xFFFFFFFFu ? 1u : current + 1u;
}

// The one clipboard or drop message waiting for the outbox.
struct PendingClipboard {
    // A complete client message.
    struct Message {
        std::vector<std::uint8_t> bytes;
    };
    // A drop message; once the outbox queued it, the left button goes down
    // at (x, y) in remote framebuffer coordinates.
    struct Drop {
        double x = 0;
        double y = 0;
        std::vector<std::uint8_t> bytes;
        // The drop was finished while it still waited here: the button
        // comes up at this position right after the press.
        std::optional<std::pair<double, double>> release;
    };
    std::variant<Message, Drop> value;
};

// What one handler call may look at and change; lent by the actor.
struct ClipboardContext {
    const SessionConfig& config;
    // The host's Apple server-init capabilities, if any.
    const std::optional<AppleCapabilities>& capabilities;
    // drag_available is read, remote_drag is written.
    VncDetails& details;
    // Messages that need no ordering with the pending slot go here.
    FixedIoBuffer& staging;
    std::optional<PendingClipboard>& pending;
    runtime::WatchSender<session_core::session::SharedClipboard>& clipboard;
    runtime::WatchSender<session_core::session::SharedOffer>& offer;
    runtime::WatchSender<std::uint64_t>& demand;
    // The connection's outbox; null while there is none.
    outbox::Outbox* outbox;
    runtime::RandomSource& random;
    const logging::Span& span;
    // Set by a handler when the snapshot changed and should be published.
    bool& publish;
};

class ClipboardState {
  public:
    // ---- local side (session commands)

    // Local contents for the host. Contents over the clipboard limit and
    // contents arriving while a message is pending are logged and dropped;
    // a newer clipboard message replaces a pending one (a pending drop stays).
    Status queue_clipboard(ClipboardContext& ctx, const ClipboardContents& contents);
    // Promises of the local flavours, fetched by the host later (Apple hosts).
    Status queue_clipboard_offer(ClipboardContext& ctx, ClipboardFlavors flavors);
    // Asks an Apple host for its pasteboard.
    Status fetch(ClipboardContext& ctx);

    // ---- host side (decode pass)

    void on_cut_text(ClipboardContext& ctx, std::string text);
    Status on_extended_clipboard(ClipboardContext& ctx,
                                 const rfb_protocol::decoder::ExtendedClipboard& message);
    // Apple status 2: the host's pasteboard changed.
    Status on_pasteboard_changed(ClipboardContext& ctx);
    // Apple status 3: the host wants promised data.
    void on_pasteboard_wanted(ClipboardContext& ctx);
    void on_pasteboard(ClipboardContext& ctx, const rfb_protocol::decoder::Pasteboard& message);
    void on_drag_scrap(ClipboardContext& ctx, const rfb_protocol::decoder::DropPasteboard& message);

    // ---- drag and drop (session commands)

    Status request_drag(ClipboardContext& ctx);
    void end_drag(ClipboardContext& ctx);
    Status drop_on_server(ClipboardContext& ctx, const DragContents& contents, double x, double y);
    Status finish_drop(ClipboardContext& ctx, double x, double y);
    Status cancel_drop(ClipboardContext& ctx);

    // The files of the last finished drop, which the host's next file
    // request may ask for (taken out by that request).
    transfer::DroppedFiles& dropped() noexcept { return dropped_; }

    // A new connection: the host must announce the extended clipboard
    // again; drags and drops in progress are gone.
    void reset_for_reconnect();

    // For tests.
    std::uint32_t pasteboard_sequence() const noexcept { return sequence_; }
    std::optional<std::uint32_t> extended_formats() const noexcept { return extended_; }

  private:
    struct DragSession {
        std::uint32_t id = 0;
        bool dropping = false;
        // A session with a fresh non-zero id.
        static runtime::Result<DragSession, SessionError> open(runtime::RandomSource& random,
                                                               bool dropping);
    };

    // Puts a clipboard message into the slot, replacing a waiting one.
    static void hold_clipboard_message(ClipboardContext& ctx, std::vector<std::uint8_t> bytes,
                                       const char* queued);
    void clear_drop_paths() noexcept;

    std::optional<std::uint32_t> extended_;
    // The local text announced to an extended-clipboard host, provided when
    // the host asks for it.
    std::optional<std::string> extended_text_;
    // The host announced that it takes notifications (and then asks).
    bool extended_notify_ = false;
    std::uint32_t sequence_ = 0;
    std::uint32_t pending_host_sequence_ = 0;
    std::optional<DragSession> drag_;
    // The paths of a drop in progress; they become `dropped_` at FinishDrop.
    std::vector<std::filesystem::path> dropping_paths_;
    transfer::DroppedFiles dropped_;
};

}  // namespace vnc_engine::session::clipboard
