// The intake of what the host sends while a connection runs: a pass of the
// decoder over the received bytes, each host message taken to the part of
// the session it concerns (the update requests, the clipboard, media,
// transfers, the record layer), and what a pass leaves for the snapshot,
// the cursor and the mailbox.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "rfb_protocol/client.hpp"
#include "runtime/co_try.hpp"
#include "session/actor.hpp"

namespace vnc_engine::session {

namespace dec = rfb_protocol::decoder;

namespace actor {

void dump_media_init_payload(const std::string& prefix, std::span<const std::uint8_t> payload) {
    static std::atomic<std::uint32_t> counter{0};
    if (prefix.empty()) return;
    const std::uint32_t n = counter++;
    const std::string path = prefix + "." + std::to_string(n);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(payload.data()),
                  static_cast<std::streamsize>(payload.size()));
    if (!out) {
        logging::warn(kActorTarget,
                      "media-init dump to " + path + " failed: " + std::strerror(errno));
        return;
    }
    logging::info(kActorTarget, "media-init rectangle " + std::to_string(n) + ": " +
                                    std::to_string(payload.size()) + " bytes -> " + path);
}

namespace {

constexpr unsigned kMaxIdleSteps = 64;

// The codes of the Apple status message that mean something here; the
// others are ignored.
namespace misc_status {
constexpr std::uint16_t kSessionEnded = 1;
constexpr std::uint16_t kPasteboardChanged = 2;
constexpr std::uint16_t kPasteboardWanted = 3;
constexpr std::uint16_t kFlagSet = 5;
constexpr std::uint16_t kFlagCleared = 6;
constexpr std::uint16_t kPointerHidden = 11;
constexpr std::uint16_t kPointerShown = 12;
}  // namespace misc_status

using Automatic = sink::UpdateRequests::Automatic;

// What a host message counts against a pass's budget besides its bytes on
// the wire: the work it makes here (texts copied, clipboard payloads
// inflated, up to the clipboard limit; file chunks queued).
std::uint64_t message_charge(const dec::ServerMessage& message, const dec::ProtocolLimits& limits) {
    return kRectangleCharge +
           std::visit(
               [&](const auto& m) -> std::uint64_t {
                   using M = std::decay_t<decltype(m)>;
                   if constexpr (std::is_same_v<M, dec::CutText>) {
                       return m.text.size();
                   } else if constexpr (std::is_same_v<M, dec::ExtendedClipboard>) {
                       return m.payload ? limits.max_clipboard_bytes : 0;
                   } else if constexpr (std::is_same_v<M, dec::Pasteboard> ||
                                        std::is_same_v<M, dec::DropPasteboard>) {
                       return m.payload ? m.payload->size() : 0;
                   } else if constexpr (std::is_same_v<M, dec::FileCopy>) {
                       return m.payload.size();
                   } else {
                       return 0;
                   }
               },
               message);
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

// Session-wide tallies: what earlier connections counted plus this one's.
std::vector<EncodingTally> merged_tallies(const std::vector<EncodingTally>& base,
                                          const std::vector<dec::EncodingCount>& current) {
    std::vector<EncodingTally> out = base;
    for (const auto& c : current) {
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const EncodingTally& t) { return t.encoding == c.encoding; });
        if (it != out.end()) {
            it->count = session_core::session::saturating_add(it->count, c.count);
        } else if (out.size() < dec::DecodeSink::kMaxTalliedEncodings) {
            out.push_back({c.count, c.encoding});
        }
    }
    return out;
}

}  // namespace

SessionActor::Status SessionActor::decode_available(Connection& conn) {
    const auto start = std::chrono::steady_clock::now();
    conn.sink.begin_pass();
    conn.encryption_info.reset();
    const bool began_empty = conn.receive.empty() && conn.received_in_place == 0;
    bool stepped = false;
    unsigned idle_steps = 0;
    std::uint64_t written = 0;
    std::uint64_t rectangles_before = conn.sink.rectangles_seen();
    const std::uint64_t quota = std::max<std::uint64_t>(
        kPassOutputQuota, 2ull * conn.decoder->width() * conn.decoder->height() * 4);
    // When the bytes run out a pass that began with some reads on, a piece
    // at a time, so that a whole update is one pass (one that began with
    // none leaves the first read to the loop's wait, after the outbox got
    // what was queued). What it may read is bounded like what it may write,
    // so that a host that sends without end cannot hold it.
    const std::uint64_t read_quota =
        conn.receive.capacity() + std::uint64_t{conn.decoder->width()} * conn.decoder->height() * 4;
    std::uint64_t read = 0;
    // Input the decoder took; with what was read and written, whether the
    // pass did any work.
    std::uint64_t taken = 0;
    // The clock is looked at after every rectangle, and after every step
    // that did as much work as one: whatever the host's bytes ask for, a
    // pass stays short enough for a cancel or a command to be taken soon.
    std::uint64_t timed = 0;
    auto out_of_time = [&] {
        if (written - timed < kRectangleCharge) return false;
        timed = written;
        return std::chrono::steady_clock::now() - start >= kPassTime;
    };
    auto refill = [&](std::uint64_t wanted) {
        if (began_empty || !conn.socket || conn.read_error || read >= read_quota ||
            (transfers_ && transfers_->receive_backlogged()))
            return false;
        // The rest of a pixel cut by a read into the framebuffer is read
        // alone, so that the pixels after it go straight to their rows too.
        const bool cut_pixel = !conn.opener && conn.decoder->raw_in_place(0).has_value();
        auto got =
            receive_some(*conn.socket, conn,
                         static_cast<std::size_t>(
                             cut_pixel ? wanted : std::max<std::uint64_t>(kReadChunk, wanted)));
        if (!got) {
            conn.read_error = std::move(got.error());
            return false;
        }
        read += *got;
        return *got != 0;
    };
    Status result{};
    for (;;) {
        dec::StepResult step = dec::DecodeStep::budget_spent();
        if (conn.received_in_place != 0) {
            // Pixels read into the framebuffer come before any byte after them.
            taken += conn.received_in_place * 4;
            step = conn.decoder->took_raw_in_place(std::exchange(conn.received_in_place, 0),
                                                   conn.sink);
        } else {
            if (conn.receive.empty() && !conn.decoder->can_progress_without_input()) {
                if (refill(0)) continue;
                if (!stepped && began_empty) conn.needs_input = true;
                break;
            }
            auto budget = dec::DecodeBudget::unlimited();
            conn.sink.note_step_input(conn.receive.len());
            step = conn.decoder->step(conn.receive.readable(), conn.sink, *conn.scratch, budget);
        }
        conn.sink.end_step();
        stepped = true;
        conn.needs_input = false;
        if (!step) {
            result = runtime::Err{negotiate::decode_error(step.error())};
            break;
        }
        if (step->kind == dec::DecodeStep::Kind::NeedBytes) {
            if (refill(step->needed)) continue;
            conn.needs_input = true;
            break;
        }
        if (step->kind == dec::DecodeStep::Kind::BudgetSpent) {
            result = runtime::Err{
                SessionError::protocol("decoder reported an exhausted budget without one")};
            break;
        }
        taken += step->input;
        if (auto consumed = conn.receive.consume(step->input); !consumed) {
            result = runtime::Err{SessionError::from(consumed.error())};
            break;
        }
        const std::uint64_t rectangles = conn.sink.rectangles_seen();
        written += step->output + conn.sink.take_charge() +
                   (rectangles - std::exchange(rectangles_before, rectangles)) * kRectangleCharge;
        if (step->kind == dec::DecodeStep::Kind::Consumed) {
            if (written >= quota || out_of_time()) break;
            // Steps that move nothing are state changes (a rectangle ends,
            // the next header is due); the decoder answers NeedBytes when it
            // truly waits. Only a long run of them means it is stuck.
            idle_steps = step->input == 0 && step->output == 0 ? idle_steps + 1 : 0;
            if (idle_steps > kMaxIdleSteps) {
                conn.needs_input = true;
                break;
            }
            continue;
        }
        idle_steps = 0;
        if (!step->message) continue;
        bool end = false;
        written += message_charge(*step->message, config_.protocol_limits);
        result = handle_server_message(conn, *step->message, end);
        if (!result || end || written >= quota) break;
        if (transfers_ && transfers_->receive_backlogged()) break;
        if (out_of_time()) break;
    }
    // Only a pass that read, decoded or wrote something counts as decoding
    // time: the loop makes a pass at every wake, and the few microseconds of
    // one with nothing to do (after the statistics tick, say) would make a
    // still session's decoding rate never reach zero.
    auto& snap = context_.snapshot;
    if (read != 0 || taken != 0 || written != 0)
        snap.decode_micros =
            session_core::session::saturating_add(snap.decode_micros, micros_since(start));
    if (!result) {
        // Pixels already written stay; the damage of a failed pass is not
        // published.
        conn.sink.begin_pass();
        return result;
    }
    return finish_pass(conn);
}

SessionActor::Status SessionActor::handle_server_message(Connection& conn,
                                                         dec::ServerMessage& message,
                                                         bool& end_pass) {
    auto& details = context_.snapshot.details;
    bool publish = false;
    Status result{};
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, dec::UpdateDone>) {
                end_pass = true;
                conn.sink.update_done();
                result = on_update_done(conn);
            } else if constexpr (std::is_same_v<M, dec::CutText>) {
                auto ctx = clipboard_context(conn, publish);
                clipboard_.on_cut_text(ctx, std::move(m.text));
            } else if constexpr (std::is_same_v<M, dec::ExtendedClipboard>) {
                auto ctx = clipboard_context(conn, publish);
                result = clipboard_.on_extended_clipboard(ctx, m);
            } else if constexpr (std::is_same_v<M, dec::EncryptionInfo>) {
                end_pass = true;
                conn.encryption_info = m.bytes;
            } else if constexpr (std::is_same_v<M, dec::MediaInfo>) {
                dump_media_init_payload(config_.media_switches.init_dump_prefix, m.payload);
                media_.on_media_info(m.payload, context_.span);
            } else if constexpr (std::is_same_v<M, dec::MiscStatus>) {
                switch (m.first) {
                    case misc_status::kSessionEnded:
                        logging::info(context_.span, kActorTarget, "the host ended the session");
                        cancel_.cancel();
                        end_pass = true;
                        break;
                    case misc_status::kPasteboardChanged: {
                        logging::debug(context_.span, kActorTarget,
                                       "server pasteboard changed; requesting it");
                        auto ctx = clipboard_context(conn, publish);
                        result = clipboard_.on_pasteboard_changed(ctx);
                        break;
                    }
                    case misc_status::kPasteboardWanted: {
                        auto ctx = clipboard_context(conn, publish);
                        clipboard_.on_pasteboard_wanted(ctx);
                        break;
                    }
                    case misc_status::kFlagSet:
                    case misc_status::kFlagCleared:
                        if (details.misc_status_flag != (m.first == misc_status::kFlagSet)) {
                            details.misc_status_flag = m.first == misc_status::kFlagSet;
                            publish = true;
                        }
                        break;
                    case misc_status::kPointerHidden:
                    case misc_status::kPointerShown:
                        if (context_.snapshot.pointer_hidden !=
                            (m.first == misc_status::kPointerHidden)) {
                            context_.snapshot.pointer_hidden =
                                m.first == misc_status::kPointerHidden;
                            publish = true;
                        }
                        break;
                    default:
                        break;
                }
            } else if constexpr (std::is_same_v<M, dec::Pasteboard>) {
                auto ctx = clipboard_context(conn, publish);
                clipboard_.on_pasteboard(ctx, m);
            } else if constexpr (std::is_same_v<M, dec::DropPasteboard>) {
                auto ctx = clipboard_context(conn, publish);
                clipboard_.on_drag_scrap(ctx, m);
            } else if constexpr (std::is_same_v<M, dec::FileRequest>) {
                // Only a finished drop's files go; the list is used once.
                if (transfers_ && details.file_transfer_available)
                    transfers_->send_files(clipboard_.dropped(), m.path);
                else
                    clipboard_.dropped().clear();
            } else if constexpr (std::is_same_v<M, dec::FileCopy>) {
                if (transfers_) transfers_->route(m.transfer_id, m.command, m.payload);
            }
            // Bell, colour maps and other media info need nothing here.
        },
        message);
    if (publish) context_.publish_snapshot();
    return result;
}

SessionActor::Status SessionActor::on_update_done(Connection& conn) {
    // An update is whole once the images and tile rows done elsewhere are in.
    if (auto settled = conn.sink.settle_decoding(); !settled)
        return runtime::Err{negotiate::decode_error(settled.error())};
    picture_delivered_ = true;
    VC_TRY_ASSIGN(auto size, framebuffer_dimensions());
    auto [width, height] = size;
    if (width >= 65536)
        return runtime::Err{SessionError::protocol("framebuffer width exceeds RFB range")};
    if (height >= 65536)
        return runtime::Err{SessionError::protocol("framebuffer height exceeds RFB range")};
    auto& req = conn.requests;
    if (req.pixels_changed) req.incremental = true;
    req.pixels_changed = false;
    if (req.suppressed) return {};
    const rfb_protocol::types::Rect whole{0, 0, static_cast<std::uint16_t>(width),
                                          static_cast<std::uint16_t>(height)};
    auto append = [&](std::span<const std::uint8_t> bytes) -> Status {
        if (auto r = conn.staging.append(bytes); !r)
            return runtime::Err{SessionError::from(r.error())};
        return {};
    };
    switch (req.automatic_phase) {
        case Automatic::Unused:
            return append(
                rfb_protocol::client::encode_framebuffer_update_request(whole, req.incremental));
        case Automatic::ToStart:
            req.automatic_phase = Automatic::Running;
            if (req.pixel_format_again)
                VC_TRY(append(rfb_protocol::client::encode_set_pixel_format(
                    rfb_protocol::types::WirePixelFormat{})));
            VC_TRY(append(rfb_protocol::client::encode_apple_auto_framebuffer_update(whole, true)));
            return append(rfb_protocol::client::encode_framebuffer_update_request(whole, false));
        case Automatic::Running:
            return {};
    }
    return {};
}

SessionActor::Status SessionActor::finish_pass(Connection& conn) {
    auto& snap = context_.snapshot;
    auto& details = snap.details;
    bool publish = false;

    // Counters and tallies the decoder kept for this connection.
    snap.rectangles = session_core::session::saturating_add(
        snap.rectangles, conn.sink.rectangles_seen() - conn.counted_rectangles);
    snap.pixels = session_core::session::saturating_add(
        snap.pixels, conn.sink.pixels_seen() - conn.counted_pixels);
    conn.counted_rectangles = conn.sink.rectangles_seen();
    conn.counted_pixels = conn.sink.pixels_seen();
    details.encodings = merged_tallies(conn.encodings_base, conn.sink.encoding_tally());
    if (conn.sink.tally_changed()) {
        conn.sink.clear_tally_changed();
        publish = true;
    }

    const auto resized = conn.sink.resized();
    auto layout = conn.sink.take_layout();
    auto cursor = conn.sink.take_cursor();
    auto user = conn.sink.take_remote_user();
    auto pointer = conn.sink.pointer_position();
    conn.sink.clear_pointer_position();
    // The tile rows taken are waited for, and images decoded meanwhile on the
    // decoding threads join the pass's damage.
    if (auto collected = conn.sink.collect_decoded(); !collected)
        return runtime::Err{negotiate::decode_error(collected.error())};
    // Publishes the resize or the damage through the mailbox.
    conn.sink.end_pass();

    if (layout) {
        logging::debug(context_.span, kActorTarget, "display layout from the host",
                       logging::field("desktop_width", layout->desktop_width),
                       logging::field("desktop_height", layout->desktop_height),
                       logging::field("transmitted_width", layout->transmitted_width),
                       logging::field("transmitted_height", layout->transmitted_height),
                       logging::field("current_display", layout->current_display.value_or(0)),
                       logging::field("obscured", layout->obscured),
                       logging::field("displays", layout->displays.size()));
        if (outbox_)
            outbox_->set_geometry(
                input::DisplayGeometry{layout->desktop_width, layout->desktop_height,
                                       layout->transmitted_width, layout->transmitted_height});
        if (details.displays != layout) {
            details.displays = std::move(layout);
            if (!resized) publish = true;
        }
    }
    if (resized) {
        snap.width = resized->first;
        snap.height = resized->second;
        publish = true;
        // The decoder has widened the scratch's rows itself; the scratch
        // stays, for its inflate streams go on with the server's.
    }
    if (cursor) {
        session_core::session::SharedCursor shared;
        if (*cursor) shared = remote_cursor(std::move(**cursor));
        channels_.cursor.send(std::move(shared));
    }
    if (pointer) mailbox_->publish_pointer_position((*pointer)[0], (*pointer)[1]);
    if (user) {
        RemoteUserInfo info{std::move(user->name), std::move(user->icon)};
        if (!remote_user_ || !(*remote_user_ == info)) {
            logging::info(context_.span, kActorTarget, "server named its console user",
                          logging::field("user", info.name),
                          logging::field("icon", info.icon.has_value()));
            remote_user_ = std::make_shared<const RemoteUserInfo>(std::move(info));
            details.remote_user = remote_user_;
            publish = true;
        }
    }
    if (publish) context_.publish_snapshot();
    return {};
}

session_core::session::SharedCursor SessionActor::remote_cursor(dec::CursorImage image) {
    // Images the decoder dropped from its cache cannot come again.
    std::erase_if(made_cursors_, [](const MadeCursor& m) { return m.image.expired(); });
    const auto watch = image.bgra.watch();
    for (const MadeCursor& m : made_cursors_) {
        const auto& c = *m.cursor;
        const bool same_bytes = !m.image.owner_before(watch) && !watch.owner_before(m.image);
        if (same_bytes && c.width == image.width && c.height == image.height &&
            c.hot_x == image.hotspot_x && c.hot_y == image.hotspot_y && c.scaled == image.scaled)
            return m.cursor;
    }
    auto remote = std::make_shared<session_core::session::RemoteCursor>();
    remote->width = image.width;
    remote->height = image.height;
    remote->hot_x = image.hotspot_x;
    remote->hot_y = image.hotspot_y;
    remote->scaled = image.scaled;
    // Moved out when only this image held the bytes; copied when the
    // decoder's cache keeps them too.
    remote->pixels = std::move(image.bgra).take();
    session_core::session::SharedCursor shared = std::move(remote);
    if (!watch.expired()) made_cursors_.push_back(MadeCursor{watch, shared});
    return shared;
}

SessionActor::Status SessionActor::install_record_layer(Connection& conn) {
    const auto info = *conn.encryption_info;
    conn.encryption_info.reset();
    if (!conn.wrapping)
        return runtime::Err{SessionError::protocol(
            "server rekeyed a session that never established a wrapping key")};
    // Messages staged before the switch go out ahead of it when they fit;
    // otherwise they wait and travel inside records.
    VC_TRY(hand_off(conn));
    std::span<const std::uint8_t, 32> material(info.data() + 4, 32);
    const auto unwrap = apple_record::unwrap_with(*conn.wrapping);
    auto layer = apple_record::install_record_layer(material, unwrap);
    VC_TRY(outbox_->rekey(apple_record::kSwitchMessage,
                          apple_record::AppleRecordSealer(std::move(layer.writer))));
    VC_TRY(outbox_->set_input_cipher(apple_record::record_input_cipher(material, unwrap)));
    context_.snapshot.input_encrypted = true;
    logging::debug(context_.span, kActorTarget, "input events encrypted under the record key");

    // Everything after the announcement is already ciphertext.
    apple_record::AppleRecordOpener opener(std::move(layer.reader));
    opener.push(conn.receive.readable());
    (void)conn.receive.consume(conn.receive.len());
    VC_TRY(opener.drain(conn.receive));
    conn.opener.emplace(std::move(opener));
    context_.snapshot.transport_encrypted = true;
    context_.publish_snapshot();
    return {};
}
}  // namespace actor
}  // namespace vnc_engine::session
