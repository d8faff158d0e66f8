// Session commands while a connection runs: each changes the actor's state,
// stages client messages for the outbox, or goes to the clipboard, drag or
// transfer code. Commands that do not apply to this host are ignored.

#include <cmath>

#include "rfb_protocol/client.hpp"
#include "session/actor.hpp"

namespace vnc_engine::session::actor {

namespace {

constexpr const char* kCommandsTarget = "vnc_engine::session::commands";

using session_core::buffer::FixedIoBuffer;
namespace command = session_core::session::command;

// Also false when the host sent no Apple capabilities, so callers need no separate test for other
// hosts.
bool capability(const std::optional<AppleCapabilities>& caps, AppleCapability bit) {
    return caps && caps->has(bit);
}

// Turns the buffer's own error into a SessionError, so the helpers below can return the result as
// it is.
SessionActor::Status append(FixedIoBuffer& staging, std::span<const std::uint8_t> bytes) {
    if (auto r = staging.append(bytes); !r) return runtime::Err{SessionError::from(r.error())};
    return {};
}

}  // namespace

// The value tells the caller whether the session should stop: true after Disconnect, false after
// any other command that succeeds. An error from a handler comes back in place of the value. The
// command is taken by value so that the visitor can move text and nested commands out of it.
runtime::Result<bool, SessionError> SessionActor::process_command(VncSessionCommand received,
                                                                  Connection& conn) {
    // The clipboard context is built with this flag, and a handler sets it through the context
    // when it has changed the snapshot. It has to outlive the visit, since it is read only
    // afterwards.
    bool publish = false;
    Status result{};
    bool stop = false;
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, command::Refresh>) {
                result = request_whole_update(conn.staging);
            } else if constexpr (std::is_same_v<C, command::ClipboardText>) {
                auto ctx = clipboard_context(conn, publish);
                // Plain text is wrapped as contents with a text flavour, so both clipboard
                // commands share the same path and the same rules in queue_clipboard.
                result = clipboard_.queue_clipboard(
                    ctx, session_core::session::ClipboardContents::from_text(std::move(c.text)));
            } else if constexpr (std::is_same_v<C, command::ClipboardContents>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.queue_clipboard(ctx, c.contents);
            } else if constexpr (std::is_same_v<C, command::ClipboardOffer>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.queue_clipboard_offer(ctx, c.flavors);
            } else if constexpr (std::is_same_v<C, command::FetchClipboard>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.fetch(ctx);
            } else if constexpr (std::is_same_v<C, command::SetViewOnly>) {
                // The setting is stored even while there is no outbox; an existing outbox is told
                // as well, so that both agree.
                config_.view_only = c.view_only;
                if (outbox_) outbox_->set_view_only(c.view_only);
            } else if constexpr (std::is_same_v<C, command::Disconnect>) {
                stop = true;
            } else if constexpr (std::is_same_v<C, command::Engine<VncCommand>>) {
                result = process_vnc_command(std::move(c.command), conn);
            }
            // Credentials are read only by the sign-in prompt.
        },
        received);
    // Published before the result is checked, so a snapshot change made by a handler that then
    // failed is still shown.
    if (publish) context_.publish_snapshot();
    if (!result) return runtime::Err{std::move(result.error())};
    return stop;
}

// Runs the engine's own commands for process_command. It keeps its own publish flag and publishes
// before returning, so the caller's flag stays untouched by these commands.
SessionActor::Status SessionActor::process_vnc_command(VncCommand received, Connection& conn) {
    bool publish = false;
    Status result{};
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, vnc_command::SetServerScale>) {
                result = set_server_scale(c.factor, conn.staging);
            } else if constexpr (std::is_same_v<C, vnc_command::SetQuality>) {
                result = set_quality(c.quality, conn.staging);
            } else if constexpr (std::is_same_v<C, vnc_command::SetDisplay>) {
                result = set_display(c.mode, c.display, conn.staging);
            } else if constexpr (std::is_same_v<C, vnc_command::SetDesktopSize>) {
                // Only High Performance changes the host's desktop size.
                config_.desired_size = DesiredSize{c.width, c.height, c.scale};
                auto ctx = media_context(conn);
                // The wanted size is already in the configuration at this point, so it is kept
                // even when this call returns an error.
                result = media_.set_desktop_size(ctx, c.width, c.height, c.scale);
            } else if constexpr (std::is_same_v<C, vnc_command::EnableHighPerformance>) {
                media_.enable(config_);
            } else if constexpr (std::is_same_v<C, vnc_command::RequestKeyframe>) {
                media_.request_keyframe();
            } else if constexpr (std::is_same_v<C, vnc_command::SetConsoleVisibility>) {
                result = set_console_visibility(c.visible, conn.staging);
            } else if constexpr (std::is_same_v<C, vnc_command::RequestDrag>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.request_drag(ctx);
            } else if constexpr (std::is_same_v<C, vnc_command::EndDrag>) {
                auto ctx = clipboard_context(conn, publish);
                clipboard_.end_drag(ctx);
            } else if constexpr (std::is_same_v<C, vnc_command::DropOnServer>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.drop_on_server(ctx, c.contents, c.x, c.y);
            } else if constexpr (std::is_same_v<C, vnc_command::FinishDrop>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.finish_drop(ctx, c.x, c.y);
            } else if constexpr (std::is_same_v<C, vnc_command::CancelDrop>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.cancel_drop(ctx);
            } else if constexpr (std::is_same_v<C, vnc_command::ReceiveFiles>) {
                // Both conditions are needed: the connection must have a transfer object and the
                // details must say that file transfer is available. Otherwise the request is
                // dropped and the result stays a success.
                if (transfers_ && context_.snapshot.details.file_transfer_available) {
                    transfers_->receive_files(c.items, c.folder, c.refuse_existing);
                    publish_transfers();
                }
            } else if constexpr (std::is_same_v<C, vnc_command::CancelTransfer>) {
                logging::debug(context_.span, kCommandsTarget, "transfer cancel received",
                               logging::field("session_id", c.transfer));
                // A cancel without a transfer object is only logged. It is not an error, so the
                // command still succeeds.
                if (!transfers_) {
                    logging::warn(context_.span, kCommandsTarget,
                                  "the connection has no transfers to cancel",
                                  logging::field("session_id", c.transfer));
                } else {
                    transfers_->cancel(c.transfer);
                    publish_transfers();
                }
            }
            // ChooseSession is read only while the negotiation waits for it.
        },
        received);
    if (publish) context_.publish_snapshot();
    return result;
}

SessionActor::Status SessionActor::request_whole_update(FixedIoBuffer& staging) {
    VC_TRY_ASSIGN(auto size, framebuffer_dimensions());
    // The request carries 16-bit sizes. 65535 still fits, while 65536 would be cut to 0 by the
    // casts below, so larger sizes end in a protocol error instead.
    if (size.first >= 65536)
        return runtime::Err{SessionError::protocol("framebuffer width exceeds RFB range")};
    if (size.second >= 65536)
        return runtime::Err{SessionError::protocol("framebuffer height exceeds RFB range")};
    // The final false marks the request as not incremental: the host is asked for the full area
    // from (0, 0), not just for what changed.
    return append(staging, rfb_protocol::client::encode_framebuffer_update_request(
                               {0, 0, static_cast<std::uint16_t>(size.first),
                                static_cast<std::uint16_t>(size.second)},
                               false));
}

SessionActor::Status SessionActor::set_quality(SessionQuality quality, FixedIoBuffer& staging) {
    // Repeating the current quality sends nothing and publishes nothing, which spares the host a
    // needless full update.
    if (quality == config_.quality) return {};
    config_.quality = quality;
    context_.snapshot.details.quality = quality;
    logging::info(context_.span, kCommandsTarget, "quality changed",
                  logging::field("quality", to_string(quality)));
    // The host gets a new encoding list only while the media side is idle. In any other state the
    // new quality is just recorded and published. The configuration was updated above because
    // advertised_encodings reads it.
    if (media_.is_idle()) {
        const auto encodings = negotiate::advertised_encodings(
            config_, context_.snapshot.details.apple_capabilities.has_value());
        // A SetEncodings message takes 4 bytes plus 4 for each encoding, so 96 bytes hold up to 23
        // encodings. Check this size when the advertised list grows.
        std::array<std::uint8_t, 96> encoded{};
        auto n = rfb_protocol::client::encode_set_encodings(encodings, encoded);
        if (!n) return runtime::Err{negotiate::decode_error(n.error())};
        VC_TRY(append(staging, std::span<const std::uint8_t>(encoded).first(*n)));
        // Staged after the encoding list, because the host handles messages in order and should
        // answer this request with the new encodings.
        VC_TRY(request_whole_update(staging));
    }
    context_.publish_snapshot();
    return {};
}

// Only the lowest bit of `mode` matters: 1 and 3 select the single display `identifier`, while 0
// and 2 send the message without an identifier, whatever was passed. A command that does not apply
// returns success without staging anything.
SessionActor::Status SessionActor::set_display(std::uint32_t mode, std::uint32_t identifier,
                                               FixedIoBuffer& staging) {
    const auto& details = context_.snapshot.details;
    const auto& caps = details.apple_capabilities;
    if (!caps) return {};
    const bool one_display = (mode & 1u) != 0;
    if (one_display) {
        if (!details.displays) return {};
        const auto& list = details.displays->displays;
        // The identifier must be one the host has listed. An unknown one, or a host that has sent
        // no display list, makes the command a no-op, so a stale choice never reaches the host.
        if (std::none_of(list.begin(), list.end(),
                         [&](const auto& d) { return d.id == identifier; }))
            return {};
    }
    if (!capability(caps, apple_capability::kDisplayChoice)) return {};
    return append(staging,
                  rfb_protocol::client::encode_apple_set_display(
                      one_display ? std::optional<std::uint32_t>(identifier) : std::nullopt));
}

SessionActor::Status SessionActor::set_server_scale(double factor, FixedIoBuffer& staging) {
    if (!capability(context_.snapshot.details.apple_capabilities, apple_capability::kServerScaling))
        return {};
    // This test has to come before the clamp. Infinity would otherwise become 1.0 there, and NaN
    // would slip through, since every comparison with it is false.
    if (!std::isfinite(factor) || factor <= 0) return {};
    // Everything above 0.95 is sent as full size: 0.96 and 2.0 both become 1.0, while 0.95 itself
    // and smaller factors go out unchanged.
    if (factor > 0.95) factor = 1.0;
    return append(staging, rfb_protocol::client::encode_apple_set_server_scaling(factor));
}

SessionActor::Status SessionActor::set_console_visibility(bool visible, FixedIoBuffer& staging) {
    if (!capability(context_.snapshot.details.apple_capabilities,
                    apple_capability::kConsoleVisibility))
        return {};
    // Only the last byte depends on the argument, 1 for visible and 0 for hidden; the other seven
    // are the same in every message.
    const std::array<std::uint8_t, 8> message = {
        0x14, 0, 0, 4, 0, 0, 0, static_cast<std::uint8_t>(visible ? 1 : 0)};
    return append(staging, message);
}

}  // namespace vnc_engine::session::actor
