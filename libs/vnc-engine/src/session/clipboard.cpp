/*
 * Carries clipboard and drag contents between the user's side and the host, choosing for text to
 * the host between the Apple pasteboard, the extended clipboard and classic cut text. Bulk
 * messages to the host wait in the one slot `ctx.pending`, which clipboard data and drops share,
 * while short requests and replies go straight into `ctx.staging`. Host clipboard data leaves
 * through the channels in the context; drag results are written to `ctx.details`, with
 * `ctx.publish` set so that the caller announces them. A drop runs from `drop_on_server` to
 * `finish_drop` or `cancel_drop`. What was learned from one connection must be cleared with
 * `reset_for_reconnect` before the next.
 */
#include "session/clipboard.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "rfb_protocol/client.hpp"
#include "rfb_protocol/extclip.hpp"
#include "session/context.hpp"
#include "session/outbox.hpp"

namespace vnc_engine::session::clipboard {

namespace scrap = rfb_protocol::scrap;
namespace extclip = rfb_protocol::extclip;
namespace client = rfb_protocol::client;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The host takes the Apple pasteboard send message.
bool pasteboard_send(const ClipboardContext& ctx) {
    // Capability bits count from the most significant bit of byte 0, so mask 0x01 of byte 3 is bit
    // 3 * 8 + 7 = 31. Without capabilities the answer is no.
    return ctx.capabilities && (ctx.capabilities->bytes[3] & 0x01) != 0;
}

// The host answers Apple pasteboard requests.
bool pasteboard_request(const ClipboardContext& ctx) {
    // Mask 0x10 is the fourth bit from the top of byte 1: 8 + 3 = 11.
    return ctx.capabilities && (ctx.capabilities->bytes[1] & 0x10) != 0;
}

// One limit serves both directions: local contents and drops are measured against it, and it
// bounds the parsing of extended messages from the host.
std::uint64_t limit_of(const ClipboardContext& ctx) {
    return ctx.config.protocol_limits.max_clipboard_bytes;
}

bool holds_drop(const std::optional<PendingClipboard>& pending) {
    return pending && std::holds_alternative<PendingClipboard::Drop>(pending->value);
}

// Tests presence, not size: a text that is there but empty still counts as data and does not take
// the empty-clipboard path.
bool has_data_flavor(const ClipboardContents& c) {
    return c.text || c.png || c.tiff || c.rtf;
}

// Sums the sizes before any compression, as a 64-bit total that can be compared with the
// configured limit.
std::uint64_t total_bytes(const ClipboardContents& c) {
    std::uint64_t total = 0;
    if (c.text) total += c.text->size();
    if (c.png) total += c.png->size();
    if (c.tiff) total += c.tiff->size();
    if (c.rtf) total += c.rtf->size();
    return total;
}

// Turns the buffer's own error into a `SessionError`, so that callers can return the result as it
// is.
Status append(FixedIoBuffer& out, std::span<const std::uint8_t> bytes) {
    if (auto r = out.append(bytes); !r) return runtime::Err{SessionError::from(r.error())};
    return {};
}

SessionError protocol(const char* message) {
    return SessionError::protocol(message);
}

// A scrap of `flavors` wrapped in the pasteboard send message.
runtime::Result<std::vector<std::uint8_t>, SessionError> pasteboard_message(
    std::span<const scrap::ScrapBuildFlavor> flavors, bool offer, const char* failure) {
    // An empty flavor list is valid input: `queue_clipboard` uses it to tell the host that the
    // clipboard was emptied.
    const auto bytes = scrap::apple_scrap(flavors);
    auto message = scrap::encode_apple_clipboard_send(bytes, offer);
    if (!message) return runtime::Err{protocol(failure)};
    return std::move(*message);
}

// Classic ClientCutText: the header and the text bytes.
runtime::Result<std::vector<std::uint8_t>, SessionError> cut_text_message(std::string_view text) {
    // The length goes into a 32-bit field. Without this check the cast below would cut it, the
    // header would announce fewer bytes than follow, and the host would read the rest of the text
    // as new messages. A size of exactly 4294967295 still passes.
    if (text.size() > kU32Max)
        return runtime::Err{protocol("clipboard text exceeds RFB length range")};
    const auto header =
        client::encode_client_cut_text_header(static_cast<std::uint32_t>(text.size()));
    std::vector<std::uint8_t> message;
    message.reserve(header.size() + text.size());
    message.insert(message.end(), header.begin(), header.end());
    message.insert(message.end(), text.begin(), text.end());
    return message;
}

// With the clipboard switched off nothing crosses in either direction.
bool exchange_off(const ClipboardContext& ctx, const char* what) {
    // True tells the caller to stop. Callers then return without an error, since a switched-off
    // clipboard is no reason to end the session.
    if (ctx.config.clipboard) return false;
    logging::debug(ctx.span, kClipboardTarget, "clipboard exchange is off",
                   logging::field("ignored", what));
    return true;
}

}  // namespace

// ---------------------------------------------------------------- drag ids

runtime::Result<ClipboardState::DragSession, SessionError> ClipboardState::DragSession::open(
    runtime::RandomSource& random, bool dropping) {
    std::uint32_t id = 0;
    // Zero is never handed out as a drag id, so a draw of four zero bytes is repeated; starting at
    // 0 makes the first draw happen.
    while (id == 0) {
        std::array<std::uint8_t, 4> b{};
        if (!random.fill(b)) return runtime::Err{protocol("OS random source failed for a drag id")};
        // The first byte is the highest: 00 00 01 02 gives 258. Each byte is widened to 32
        // unsigned bits before its shift, because a plain promoted int would overflow its sign bit
        // for a first byte of 0x80 or more.
        id = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
             std::uint32_t{b[3]};
    }
    return DragSession{id, dropping};
}

// Forgets both stages of a file drop: the paths of one still in the air, and those already
// released for the host to ask for.
void ClipboardState::clear_drop_paths() noexcept {
    dropping_paths_.clear();
    dropped_.clear();
}

// Overwrites whatever waits in the slot, a drop included, so callers must have ruled out a waiting
// drop with `holds_drop` first.
void ClipboardState::hold_clipboard_message(ClipboardContext& ctx, std::vector<std::uint8_t> bytes,
                                            const char* queued) {
    if (ctx.pending) {
        // Only the newest local clipboard matters; the waiting one never
        // reached the host.
        logging::debug(ctx.span, kClipboardTarget,
                       "pending clipboard message replaced by newer contents");
    }
    // Read before the move below, after which the vector's size can no longer be relied on.
    const auto size = bytes.size();
    ctx.pending = PendingClipboard{PendingClipboard::Message{std::move(bytes)}};
    logging::debug(ctx.span, kClipboardTarget, queued, logging::field("bytes", size));
}

// ---------------------------------------------------------------- local side

Status ClipboardState::queue_clipboard(ClipboardContext& ctx, const ClipboardContents& contents) {
    if (exchange_off(ctx, "local contents")) return {};
    // A waiting drop must reach the host as it is; its press follows it.
    if (holds_drop(ctx.pending)) {
        logging::debug(ctx.span, kClipboardTarget, "clipboard contents dropped: a drop is pending");
        return {};
    }

    if (!has_data_flavor(contents)) {
        // Only the pasteboard route has a message for an emptied clipboard; on the others nothing
        // is sent.
        if (!pasteboard_send(ctx)) return {};
        VC_TRY_ASSIGN(auto message, pasteboard_message({}, false, "clipboard failed to compress"));
        hold_clipboard_message(ctx, std::move(message), "empty clipboard queued for the server");
        return {};
    }

    const auto total = total_bytes(contents);
    // Contents over the limit are skipped with a warning, and a message already waiting stays in
    // the slot. A total equal to the limit still goes out.
    if (total > limit_of(ctx)) {
        logging::warn(ctx.span, kClipboardTarget, "local clipboard exceeds configured limit",
                      logging::field("bytes", total), logging::field("limit", limit_of(ctx)));
        return {};
    }

    std::vector<std::uint8_t> message;
    if (pasteboard_send(ctx)) {
        const auto flavors = scrap_flavors(contents);
        // Sending an empty list here would look to the host like an emptied clipboard, the same
        // message as in the branch above.
        if (flavors.empty()) return {};
        VC_TRY_ASSIGN(message, pasteboard_message(flavors, false, "clipboard failed to compress"));
    } else {
        // PNG, TIFF and RTF reach only hosts that take the pasteboard.
        if (!contents.text) return {};
        const std::string& text = *contents.text;
        // `extended_` is empty until the host has sent its capabilities, so text copied before
        // that goes out as cut text.
        if (extended_ && (*extended_ & extclip::kText) != 0 && extended_notify_) {
            // Extended-clipboard hosts take data only in answer to their own
            // request: announce the text, hand it over when asked. Hosts that
            // cannot be notified get classic cut text below, which they all
            // apply (a provide they did not ask for is dropped or worse).
            extended_text_ = text;
            // Carries flags and no text. The copy in `extended_text_` is what
            // `on_extended_clipboard` sends once the host requests it.
            message = extclip::encode_extended_clipboard(extclip::kNotify | extclip::kText, {});
        } else if (ctx.capabilities) {
            // Apple hosts read classic cut text as UTF-8.
            VC_TRY_ASSIGN(message, cut_text_message(text));
        } else {
            // Everyone else reads it as Latin-1.
            VC_TRY_ASSIGN(message, cut_text_message(cut_text_latin1(text)));
        }
    }
    hold_clipboard_message(ctx, std::move(message), "clipboard data queued for the server");
    return {};
}

Status ClipboardState::queue_clipboard_offer(ClipboardContext& ctx, ClipboardFlavors flavors) {
    if (exchange_off(ctx, "local offer")) return {};
    const bool supported = pasteboard_send(ctx);
    // Unlike full contents, promises do not replace a waiting message of either kind; the offer is
    // dropped and the slot left as it is.
    if (!supported || ctx.pending) {
        logging::debug(ctx.span, kClipboardTarget, "clipboard promises dropped",
                       logging::field("supported", supported));
        return {};
    }
    std::vector<scrap::ScrapBuildFlavor> promises;
    // A promise is a flavor name with empty data. The host asks for the data later, which arrives
    // in `on_pasteboard_wanted`.
    if (flavors.text) promises.push_back({scrap::kUtf8PlainText, {}});
    if (flavors.png) promises.push_back({kPngFlavor, {}});
    if (flavors.tiff) promises.push_back({kTiffFlavor, {}});
    if (flavors.rtf) promises.push_back({kRtfFlavor, {}});
    VC_TRY_ASSIGN(auto message,
                  pasteboard_message(promises, true, "clipboard offer failed to compress"));
    // Stored directly, as the check above has shown the slot to be empty.
    ctx.pending = PendingClipboard{PendingClipboard::Message{std::move(message)}};
    logging::debug(ctx.span, kClipboardTarget, "clipboard promises queued for the server",
                   logging::field("flavors", session_core::session::debug_text(flavors)));
    return {};
}

Status ClipboardState::fetch(ClipboardContext& ctx) {
    if (exchange_off(ctx, "fetch")) return {};
    if (!pasteboard_request(ctx)) return {};
    // With a lazy request outstanding the value is 0, otherwise `kFetchRequestValue`. After a lazy
    // request numbered 7, the first fetch sends 0 and a second one sends `kFetchRequestValue`. The
    // `false` below asks for the data itself, where `on_pasteboard_changed` passes its lazy flag.
    const auto value = pending_host_sequence_ == 0 ? kFetchRequestValue : 0u;
    const auto request = client::encode_apple_clipboard_request(false, value);
    VC_TRY(append(ctx.staging, request));
    // From here on `on_pasteboard` marks offers as ready, since no lazy answer is awaited. It is
    // cleared after the append, so a failed append leaves the state unchanged.
    pending_host_sequence_ = 0;
    return {};
}

// ---------------------------------------------------------------- host side

void ClipboardState::on_cut_text(ClipboardContext& ctx, std::string text) {
    if (exchange_off(ctx, "host cut text")) return;
    ctx.clipboard.send(
        std::make_shared<const ClipboardContents>(ClipboardContents::from_text(std::move(text))));
}

// Handles the four extended messages that matter here: capabilities, notify, provide and request.
// One that does not parse is returned as a protocol error, while one past the size limit is only
// dropped.
Status ClipboardState::on_extended_clipboard(
    ClipboardContext& ctx, const rfb_protocol::decoder::ExtendedClipboard& message) {
    if (exchange_off(ctx, "host extended clipboard")) return {};
    if (!message.payload) {
        logging::debug(ctx.span, kClipboardTarget,
                       "extended clipboard message past the clipboard limit dropped");
        return {};
    }
    auto parsed = extclip::parse_extended_clipboard(message.flags, *message.payload, limit_of(ctx));
    if (!parsed) return runtime::Err{SessionError::protocol(parsed.error().text())};

    if (const auto* caps = std::get_if<extclip::Capabilities>(&*parsed)) {
        logging::debug(ctx.span, kClipboardTarget, "server offers the extended clipboard",
                       logging::field("formats", caps->formats));
        extended_ = caps->formats;
        // The notify bit is taken from the raw message flags, not from the parsed formats.
        // `queue_clipboard` needs both this bit and the text format before it announces anything.
        extended_notify_ = (message.flags & extclip::kNotify) != 0;
        // The configured limit has 64 bits and the announced one 32, so it is clamped before the
        // cast: 5368709120 becomes 4294967295 rather than wrapping to 1073741824.
        const auto largest = static_cast<std::uint32_t>(std::min(limit_of(ctx), kU32Max));
        return append(ctx.staging, extclip::encode_extended_clipboard_caps(largest));
    }
    if (const auto* notify = std::get_if<extclip::Notify>(&*parsed)) {
        if ((notify->formats & extclip::kText) == 0) return {};
        // The text is requested at once, whatever `lazy_clipboard` says, and comes back as a
        // provide message handled below.
        return append(ctx.staging, extclip::encode_extended_clipboard_request(extclip::kText));
    }
    if (auto* provide = std::get_if<extclip::Provide>(&*parsed)) {
        if (!provide->text) return {};
        on_cut_text(ctx, std::move(*provide->text));
        return {};
    }
    if (const auto* request = std::get_if<extclip::Request>(&*parsed)) {
        // The stored text is kept after an answer, so the host may request it more than once.
        // Without a stored text the request goes unanswered.
        if ((request->formats & extclip::kText) == 0 || !extended_text_) return {};
        if (holds_drop(ctx.pending)) {
            logging::debug(ctx.span, kClipboardTarget,
                           "clipboard request dropped: a drop is pending");
            return {};
        }
        auto provide = extclip::encode_extended_clipboard_provide_text(*extended_text_);
        if (!provide) return runtime::Err{protocol("clipboard failed to compress")};
        hold_clipboard_message(ctx, std::move(*provide), "clipboard data queued for the server");
    }
    return {};
}

Status ClipboardState::on_pasteboard_changed(ClipboardContext& ctx) {
    if (exchange_off(ctx, "host pasteboard change")) return {};
    logging::debug(ctx.span, kActorTarget, "server pasteboard changed; requesting it");
    if (!pasteboard_request(ctx)) return {};
    // The number goes out with the request, and `on_pasteboard` compares it with the value in the
    // answer. It is remembered as pending only in lazy mode, where 0 means that no answer is
    // awaited.
    sequence_ = next_pasteboard_sequence(sequence_);
    const bool lazy = ctx.config.lazy_clipboard;
    if (lazy) pending_host_sequence_ = sequence_;
    return append(ctx.staging, client::encode_apple_clipboard_request(lazy, sequence_));
}

void ClipboardState::on_pasteboard_wanted(ClipboardContext& ctx) {
    if (exchange_off(ctx, "host pasteboard request")) return;
    logging::debug(ctx.span, kActorTarget, "server wants promised clipboard data");
    // A count rather than a flag, so that a second request changes the value too.
    ctx.demand.send_modify([](std::uint64_t& count) { ++count; });
}

void ClipboardState::on_pasteboard(ClipboardContext& ctx,
                                   const rfb_protocol::decoder::Pasteboard& message) {
    if (exchange_off(ctx, "host pasteboard")) return;
    logging::debug(ctx.span, kActorTarget, "server pasteboard received",
                   logging::field("request_id", message.value),
                   logging::field("bytes", message.payload ? message.payload->size() : 0));
    // A message without a payload publishes nothing, so what was published before stands.
    if (!message.payload) return;
    if (ctx.config.lazy_clipboard) {
        auto offer = remote_offer_from_scrap(*message.payload);
        if (!offer) return;
        // Not ready while this is the answer to our own lazy request: the
        // data comes with the fetch.
        offer->ready = pending_host_sequence_ == 0 || pending_host_sequence_ != message.value;
        ctx.offer.send(std::make_shared<const RemoteClipboardOffer>(std::move(*offer)));
    } else {
        auto contents = remote_clipboard_from_scrap(*message.payload);
        if (!contents) return;
        ctx.clipboard.send(std::make_shared<const ClipboardContents>(std::move(*contents)));
    }
}

void ClipboardState::on_drag_scrap(ClipboardContext& ctx,
                                   const rfb_protocol::decoder::DropPasteboard& message) {
    const auto size = message.payload ? message.payload->size() : 0;
    // Listing the flavors means going through the scrap, so it is done only when the debug line
    // will be written.
    if (logging::enabled(logging::Level::Debug, kClipboardTarget)) {
        const auto flavors =
            message.payload ? describe_scrap_flavors(*message.payload) : std::string();
        if (drag_) {
            logging::debug(ctx.span, kClipboardTarget, "drag scrap from the server",
                           logging::field("session_id", message.value),
                           logging::field("ours", drag_->id), logging::field("bytes", size),
                           logging::field("flavors", flavors));
        } else {
            logging::debug(ctx.span, kClipboardTarget, "drag scrap from the server",
                           logging::field("session_id", message.value),
                           logging::field("bytes", size), logging::field("flavors", flavors));
        }
    }
    // Scraps are taken only for a drag asked for with `request_drag`. While `dropping` is set the
    // drag runs the other way, from the user to the host.
    if (!drag_ || drag_->dropping) {
        logging::debug(ctx.span, kClipboardTarget,
                       "drag scrap without an open drag request dropped");
        return;
    }
    if (!message.payload) return;
    // An empty payload differs from a missing one: empty means that the drag is over and closes
    // the session, while missing leaves it open for the next scrap.
    if (message.payload->empty()) {
        logging::debug(ctx.span, kClipboardTarget, "the drag on the console ended");
        drag_.reset();
        ctx.details.remote_drag.reset();
        ctx.publish = true;
        return;
    }
    auto drag = drag_contents_from_scrap(*message.payload);
    if (!drag) return;
    // The published contents carry the id of our own request.
    drag->id = drag_->id;
    ctx.details.remote_drag = std::make_shared<const RemoteDrag>(std::move(*drag));
    ctx.publish = true;
}

// ---------------------------------------------------------------- drag and drop

Status ClipboardState::request_drag(ClipboardContext& ctx) {
    if (!ctx.details.drag_available || ctx.config.view_only) return {};
    VC_TRY_ASSIGN(auto session, DragSession::open(ctx.random, false));
    // A new request takes the place of any drag or drop session still held, and the details of the
    // earlier drag are cleared with it.
    drag_ = session;
    clear_drop_paths();
    ctx.details.remote_drag.reset();
    ctx.publish = true;
    logging::debug(ctx.span, kClipboardTarget, "drag requested from the server",
                   logging::field("session_id", session.id));
    return append(ctx.staging, client::encode_apple_drag_event(session.id));
}

void ClipboardState::end_drag(ClipboardContext& ctx) {
    // Ends only the drag from the host; a drop under way is left to `finish_drop` or
    // `cancel_drop`. Nothing is sent to the host here.
    if (!drag_ || drag_->dropping) return;
    drag_.reset();
    ctx.details.remote_drag.reset();
    ctx.publish = true;
}

Status ClipboardState::drop_on_server(ClipboardContext& ctx, const DragContents& contents, double x,
                                      double y) {
    // Whatever an earlier drop left is not what the user drops now.
    clear_drop_paths();
    if (!ctx.details.drag_available || ctx.config.view_only) return {};
    if (!has_data_flavor(contents.contents) && contents.paths.empty()) return {};
    // The slot holds one message, so a drop gives way to whatever is waiting instead of replacing
    // it.
    if (ctx.pending) {
        logging::debug(ctx.span, kClipboardTarget, "drop skipped: a clipboard transfer is pending");
        return {};
    }

    std::vector<std::string> urls;
    std::vector<scrap::ScrapBuildFlavor> flavors;
    if (!contents.paths.empty()) {
        // Files only: the data flavours of the same drag are not sent.
        urls.reserve(contents.paths.size());
        for (const auto& path : contents.paths)
            urls.push_back(scrap::file_url_for_path(path.native()));
        // A second loop, because the flavors point into the strings of `urls`. Growing that vector
        // after pointers were taken could move the strings, and `urls` must live until the scrap
        // is built.
        for (const auto& url : urls)
            flavors.push_back(
                {scrap::kFileUrl, {reinterpret_cast<const std::uint8_t*>(url.data()), url.size()}});
    } else {
        flavors = scrap_flavors(contents.contents);
        if (flavors.empty()) return {};
    }
    const auto bytes = scrap::apple_scrap(flavors);
    // Measures the built scrap before it is encoded. For files this is the size of their URLs, not
    // of the files.
    if (bytes.size() > limit_of(ctx)) {
        logging::warn(ctx.span, kClipboardTarget, "drop exceeds configured limit",
                      logging::field("bytes", bytes.size()),
                      logging::field("limit", limit_of(ctx)));
        return {};
    }

    VC_TRY_ASSIGN(auto session, DragSession::open(ctx.random, true));
    auto message = scrap::encode_apple_drop_event(session.id, bytes);
    if (!message) return runtime::Err{protocol("drop failed to compress")};
    // Set only after the message was encoded, so a failure above leaves the previous session in
    // place.
    drag_ = session;
    dropping_paths_ = contents.paths;
    // The release is still open: `finish_drop` fills it in if the drop is waiting at that time.
    ctx.pending = PendingClipboard{PendingClipboard::Drop{x, y, std::move(*message), std::nullopt}};
    return {};
}

Status ClipboardState::finish_drop(ClipboardContext& ctx, double x, double y) {
    // Only now did the user really drop the files: the host may ask for them.
    if (drag_ && drag_->dropping && !dropping_paths_.empty()) {
        dropped_.set_on_finish_drop(std::move(dropping_paths_));
        // A moved-from vector has no guaranteed contents. Clearing it makes sure that a second
        // `finish_drop` does not hand the paths over again.
        dropping_paths_.clear();
    }
    // A drop the outbox has not taken yet has not pressed the button: the
    // release goes with it, or the button would stay down on the host.
    if (ctx.pending) {
        if (auto* drop = std::get_if<PendingClipboard::Drop>(&ctx.pending->value)) {
            drop->release = std::pair{x, y};
            return {};
        }
    }
    // Without an outbox no connection is running, so there is no button to release.
    if (!ctx.outbox) return {};
    return ctx.outbox->release_drop(viewer_core::input::Point{x, y}, ctx.staging);
}

Status ClipboardState::cancel_drop(ClipboardContext& ctx) {
    clear_drop_paths();
    if (!ctx.details.drag_available) return {};
    // A drop still waiting for the outbox would reach the host after the
    // cancel below and press the button for a drag that is already gone.
    if (holds_drop(ctx.pending)) ctx.pending.reset();
    // No point is given, as the drop is being abandoned. This runs before the cancel event is
    // appended, so anything it writes to staging comes first.
    if (ctx.outbox) VC_TRY(ctx.outbox->release_drop(std::nullopt, ctx.staging));
    if (!drag_ || !drag_->dropping) return {};
    // Copied before the reset, because the cancel must name the session being closed.
    const auto id = drag_->id;
    drag_.reset();
    // A drop event with the same id and an empty scrap is the cancel, the counterpart of the empty
    // payload that ends a drag in `on_drag_scrap`.
    auto message = scrap::encode_apple_drop_event(id, {});
    if (!message) return runtime::Err{protocol("drop failed to encode")};
    return append(ctx.staging, *message);
}

void ClipboardState::reset_for_reconnect() {
    // The next host must offer the extended clipboard anew; with old values kept, text would be
    // announced to a host that never offered it. `sequence_` is not reset and counts on. The
    // pending slot needs no clearing here, as it belongs to the connection, which is made new.
    extended_.reset();
    extended_text_.reset();
    extended_notify_ = false;
    // A lazy answer awaited from the old connection never comes.
    pending_host_sequence_ = 0;
    drag_.reset();
    clear_drop_paths();
}

}  // namespace vnc_engine::session::clipboard
