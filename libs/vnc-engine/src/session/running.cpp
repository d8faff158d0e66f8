// The running phase of one connection: the outbox and its writer task, and
// the reading loop, the session task's single event loop. It decodes what
// the host sends straight into the framebuffer, carries out commands, feeds
// file transfers and clipboard messages to the outbox and publishes a
// snapshot once a second. It never blocks: all waiting happens in one
// prioritised select.

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "rfb_protocol/client.hpp"
#include "runtime/alarm.hpp"
#include "runtime/co_try.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "session/actor.hpp"
#include "session/io.hpp"
#include "session/writer.hpp"
#include "vnc_engine/session/rates.hpp"

namespace vnc_engine::session {

namespace asio = boost::asio;
namespace dec = rfb_protocol::decoder;
using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using session_core::session::SessionState;

namespace actor {

bool advertises(const std::optional<AppleCapabilities>& caps, unsigned command) {
    if (!caps || command >= 128) return false;
    return (caps->bytes[command / 8] & (0x80u >> (command % 8))) != 0;
}

std::string advertised_commands(const std::optional<AppleCapabilities>& caps) {
    std::string out;
    for (unsigned n = 0; n < 128; ++n) {
        if (!advertises(caps, n)) continue;
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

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

SessionError buffer_error(session_core::buffer::BufferError error) {
    return SessionError::from(error);
}

constexpr unsigned kMaxIdleSteps = 64;

// The Apple command that turns on automatic updates, as the host's
// capabilities list it.
constexpr unsigned kAutomaticUpdatesCommand = 9;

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

// ---------------------------------------------------------------- running

asio::awaitable<SessionActor::Status> SessionActor::running_loop(
    tcp::socket& socket, negotiate::NegotiatedSession& session) {
    // Everything the client sends goes through one outbox per connection,
    // drained by its writer task; the outbox takes the window's input.
    input::InputSettings settings;
    settings.apple_host = session.apple.has_value();
    settings.gestures = session.apple && (session.apple->capabilities[2] & 0x01) != 0;
    settings.roles = {config_.command_role, config_.option_role, config_.control_role};
    input::MonotonicClock input_clock;
    if (env_.clock)
        input_clock = input::MonotonicClock([clock = env_.clock] { return clock->now(); });
    auto out = std::make_shared<outbox::Outbox>(
        input::InputState(session.input_cipher, settings, std::move(input_clock)),
        config_.view_only);

    // The socket is shared with the writer task: an aborted writer that has
    // not unwound yet still holds it after this loop has ended.
    auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
    const runtime::CancelToken writer_token = cancel_.child();
    auto writer = std::make_shared<outbox::OutboundWriter>(*shared_socket, out, writer_token,
                                                           context_.sent_bytes);
    const auto executor = co_await asio::this_coro::executor;
    outbox::WriterTask::Body body = [writer] { return writer->run(); };
    auto task = outbox::WriterTask::spawn(executor, std::move(body), shared_socket);
    input_.open(out);
    outbox_ = out;

    Connection connection(session, framebuffer_, mailbox_, env_.receive_buffer);
    connection.sink.decode_on_threads(decoding::threads_for(std::thread::hardware_concurrency()),
                                      [done = connection.decode_done] { done->notify_one(); });
    transfer::TransferOptions transfer_options;
    transfer_options.max_download_entries = config_.max_download_entries;
    transfers_ = std::make_unique<transfer::TransferManager>(transfer::blocking_pool(runtime_),
                                                             transfer_options);
    transfers_->set_output_ready([ready = connection.transfer_ready] { ready->notify_one(); });

    auto reading_task = reading_loop(*shared_socket, connection, *task);
    Status reading = co_await std::move(reading_task);
    // Its readiness wait goes before the socket does.
    connection.readiness.reset();

    input_.close();
    outbox_.reset();
    // Upload threads stop at their next message; nothing more goes out.
    transfers_->cancel_all();

    std::optional<SessionError> writer_error;
    if (!task->joined()) {
        // The writer hands over what is queued (and the releases of whatever
        // the host still sees pressed), then ends; past its limit it is
        // aborted.
        out->close();
        auto joining = task->join(env_.writer_join, writer_token);
        writer_error = co_await std::move(joining);
    }
    boost::system::error_code ignored;
    shared_socket->close(ignored);

    if (reading) {
        if (writer_error) co_return runtime::Err{std::move(*writer_error)};
        co_return Status{};
    }
    if (reading.error().kind == SessionErrorKind::Connect && writer_error)
        co_return runtime::Err{std::move(*writer_error)};
    co_return reading;
}

asio::awaitable<SessionActor::Status> SessionActor::reading_loop(tcp::socket& socket,
                                                                 Connection& conn,
                                                                 outbox::WriterTask& writer) {
    auto& snap = context_.snapshot;
    const auto& caps = snap.details.apple_capabilities;
    {
        auto created = dec::ServerDecoder::create(rfb_protocol::types::WirePixelFormat{},
                                                  snap.width, snap.height, config_.protocol_limits);
        if (!created) co_return runtime::Err{negotiate::decode_error(created.error())};
        conn.decoder.emplace(std::move(*created));
        conn.scratch.emplace(snap.width);
    }
    conn.encodings_base = snap.details.encodings;
    conn.socket = &socket;
    conn.readiness.emplace(socket);
    conn.requests.automatic_phase =
        advertises(caps, kAutomaticUpdatesCommand) ? Automatic::ToStart : Automatic::Unused;
    media_runtime_ =
        media::session_media_runtime(runtime_, co_await asio::this_coro::executor, cancel_);
    VC_CO_TRY(media_.enter(config_, caps));
    // High Performance will carry the picture: completed updates (the
    // encryption info among them) ask for nothing until media runs.
    conn.requests.suppressed = !media_.is_idle();

    rates::RateMeter meter(snap, context_.sent_bytes->load(std::memory_order_relaxed));
    // The tick's timer stays armed from one wait to the next.
    runtime::Alarm tick(co_await asio::this_coro::executor);
    tick.set(Clock::now());
    std::uint64_t busy_cycles = 0;

    for (;;) {
        if (cancel_.is_cancelled()) {
            context_.set_state(SessionState::Disconnecting);
            co_return runtime::Err{SessionError::cancelled()};
        }
        VC_CO_TRY(decode_available(conn));
        // A read that failed after bytes ends the session once those bytes
        // are decoded and published.
        if (conn.read_error) co_return runtime::Err{std::move(*conn.read_error)};
        if (conn.opener) {
            // Records that did not fit before the pass may fit now; what they
            // bring is decoded before the loop waits.
            const std::size_t before = conn.receive.len();
            VC_CO_TRY(conn.opener->drain(conn.receive));
            if (conn.receive.len() != before) conn.needs_input = false;
        }
        if (conn.encryption_info) {
            VC_CO_TRY(install_record_layer(conn));
            // The bytes after the announcement are opened and decoded before
            // anything else happens.
            continue;
        }
        VC_CO_TRY(drive_media(conn));
        VC_CO_TRY(feed_outbox(conn));
        VC_CO_TRY(hand_off(conn));
        // Bytes left to decode (a pass ended at an update, or reads on)
        // still go through the select without waiting in it, so that
        // commands and cancellation get through a host that never stops
        // sending.
        // Downloads whose disk work fell behind hold the host back: nothing
        // more is read or decoded until their jobs have caught up.
        const bool backlogged = transfers_ && transfers_->receive_backlogged();
        // Messages the outbox could not take yet hold decoding back too, so
        // that a host sending many small updates waits for the writer
        // rather than filling the staging buffer.
        const bool decode_on =
            !conn.needs_input && !backlogged && conn.staging.empty() &&
            (!conn.receive.empty() || conn.decoder->can_progress_without_input());

        // Unread bytes move to the front only when that costs no more than
        // what was consumed before them, unless the decoder waits for bytes
        // that cannot fit otherwise: tiny messages from a full buffer must
        // not each cost a move of the whole buffer.
        auto tail = conn.needs_input ? conn.receive.writable(kReceiveTail)
                                     : conn.receive.read_tail(kReceiveTail);
        if (tail.empty() && conn.needs_input)
            co_return runtime::Err{SessionError::protocol(
                "incremental decoder requested input while the fixed receive buffer was full")};
        const bool want_space = !conn.staging.empty() || conn.pending_clipboard.has_value() ||
                                conn.pending_chunk.has_value();
        const auto media_wake = media_.next_wake();
        // The select's sources, in the order of its priority.
        constexpr std::size_t kCancelled = 0, kMediaDeadline = 1, kOutboxSpace = 2,
                              kTransferOutput = 3, kCommand = 4, kWriterEnded = 5, kTicked = 6,
                              kDecodedImages = 7, kSocketReadable = 8, kDecodeOn = 9;
        const std::size_t ready = co_await runtime::select(
            runtime::when_cancelled(cancel_),
            runtime::when_enabled(media_wake.has_value(),
                                  runtime::when_deadline(media_wake.value_or(Clock::time_point{}))),
            runtime::when_enabled(want_space, runtime::when_notified(outbox_->space())),
            runtime::when_enabled(!conn.pending_chunk.has_value() || backlogged,
                                  runtime::when_notified(*conn.transfer_ready)),
            runtime::when_recv(channels_.commands),
            runtime::when_enabled(!writer.joined(), runtime::when_notified(writer.done())),
            runtime::when_alarm(tick),
            runtime::when_enabled(conn.sink.decoding_in_flight(),
                                  runtime::when_notified(*conn.decode_done)),
            runtime::when_enabled(
                !backlogged && !tail.empty() && (tail.size() >= kReceiveTail || !decode_on),
                io::when_readable(*conn.readiness)),
            runtime::when_enabled(decode_on, runtime::when_deadline(Clock::time_point::min())));
        switch (ready) {
            case kCancelled:
            case kMediaDeadline:
            case kOutboxSpace:
                // Looked at by the loop's next round.
                break;
            case kTransferOutput:
                on_transfer_output(conn);
                break;
            case kCommand: {
                auto received = channels_.commands.try_recv_result();
                bool stop = false;
                if (!received) {
                    if (received.error() != runtime::TryRecvError::Closed) break;
                    stop = true;
                } else {
                    auto processed = process_command(std::move(*received), conn);
                    if (!processed) co_return runtime::Err{std::move(processed.error())};
                    stop = *processed;
                }
                if (stop) {
                    context_.set_state(SessionState::Disconnecting);
                    co_return hand_off(conn);
                }
                break;
            }
            case kWriterEnded:
                co_return runtime::Err{writer.take_early_end()};
            case kTicked:
                meter.measure(snap, context_.sent_bytes->load(std::memory_order_relaxed));
                context_.publish_snapshot();
                tick.set(Clock::now() + kTick);
                break;
            case kDecodedImages:
                // Decoded images are copied in and published by the next pass.
                break;
            case kDecodeOn:
                // Decoding on without waiting for anything: now and then the
                // other tasks of the runtime (the writer among them) get
                // their turn.
                if (++busy_cycles % kBusyCyclesPerYield == 0)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                break;
            case kSocketReadable: {
                // The first piece; the pass reads the rest as it decodes.
                auto read = receive_some(socket, conn, kReadChunk);
                if (!read) co_return runtime::Err{std::move(read.error())};
                break;
            }
        }
    }
}

runtime::Result<std::size_t, SessionError> SessionActor::receive_some(tcp::socket& socket,
                                                                      Connection& conn,
                                                                      std::size_t limit) {
    if (auto run = in_place_run(conn)) return receive_in_place(socket, conn, *run);
    // A short rest moves to the front first, so that the reads keep landing
    // on the same bytes of the buffer and a large read finds room.
    constexpr std::size_t kShortRest = 64 * 1024;
    auto& receive = conn.receive;
    auto tail = receive.read_tail(receive.len() <= kShortRest ? receive.capacity() - receive.len()
                                                              : kReceiveTail);
    if (tail.empty()) return std::size_t{0};
    tail = tail.first(std::min(tail.size(), limit));
    const asio::mutable_buffer piece(tail.data(), tail.size());
    VC_TRY_ASSIGN(const std::size_t n, read_counted(socket, conn, std::span(&piece, 1)));
    if (n == 0) return n;  // nothing more for now (or stale readiness)
    if (conn.opener) {
        conn.opener->push(tail.first(n));
        VC_TRY(conn.opener->drain(conn.receive));
    } else if (auto committed = conn.receive.commit(n); !committed) {
        return runtime::Err{buffer_error(committed.error())};
    }
    return n;
}

runtime::Result<std::size_t, SessionError> SessionActor::read_counted(
    tcp::socket& socket, Connection& conn, std::span<const asio::mutable_buffer> pieces) {
    VC_TRY_ASSIGN(const auto read, io::read_available(socket, pieces));
    if (conn.readiness) conn.readiness->after_read();
    const std::size_t n = read.value_or(0);
    auto& snap = context_.snapshot;
    snap.bytes_received =
        session_core::session::saturating_add(snap.bytes_received, static_cast<std::uint64_t>(n));
    return n;
}

std::optional<rfb_protocol::types::Rect> SessionActor::in_place_run(const Connection& conn) const {
    // Through the record layer every byte is opened in the receive buffer;
    // bytes there, or pixels not yet handed to the decoder, come first.
    if (conn.opener || !conn.receive.empty() || conn.received_in_place != 0 || !conn.decoder)
        return std::nullopt;
    return conn.decoder->raw_in_place(kInPlaceChunk);
}

runtime::Result<std::size_t, SessionError> SessionActor::receive_in_place(
    tcp::socket& socket, Connection& conn, rfb_protocol::types::Rect run) {
    auto rows = conn.sink.rows_to_receive(run);
    if (!rows) return runtime::Err{negotiate::decode_error(rows.error())};
    const std::size_t row_bytes = std::size_t{run.width} * 4;
    // One piece for rows that follow each other, else a piece a row.
    std::array<asio::mutable_buffer, 64> pieces;
    std::size_t count = 0;
    if (rows->stride == row_bytes || run.height == 1) {
        pieces[count++] = asio::mutable_buffer(rows->data, row_bytes * run.height);
    } else {
        for (; count < pieces.size() && count < run.height; ++count)
            pieces[count] = asio::mutable_buffer(rows->data + count * rows->stride, row_bytes);
    }
    VC_TRY_ASSIGN(const std::size_t n, read_counted(socket, conn, std::span(pieces.data(), count)));
    // The bytes of a pixel the read cut go to the receive buffer (empty
    // here), where the decoder finds the rest of that pixel after them.
    const std::size_t whole = n / 4 * 4;
    if (const std::size_t rest = n - whole; rest != 0) {
        const std::uint8_t* from =
            rows->data + whole / row_bytes * rows->stride + whole % row_bytes;
        auto tail = conn.receive.writable(rest);
        std::memcpy(tail.data(), from, rest);
        if (auto committed = conn.receive.commit(rest); !committed)
            return runtime::Err{buffer_error(committed.error())};
    }
    conn.received_in_place = whole / 4;
    return n;
}

SessionActor::Status SessionActor::hand_off(Connection& conn) {
    if (conn.staging.empty() || !outbox_) return {};
    auto queued = outbox_->append(conn.staging.readable());
    if (!queued) return runtime::Err{std::move(queued.error())};
    if (*queued) (void)conn.staging.consume(conn.staging.len());
    return {};
}

SessionActor::Status SessionActor::feed_outbox(Connection& conn) {
    if (!outbox_) return {};
    if (conn.pending_clipboard) {
        auto pending = std::move(*conn.pending_clipboard);
        conn.pending_clipboard.reset();
        std::vector<std::uint8_t> bytes;
        std::optional<viewer_core::input::Point> press;
        if (auto* drop = std::get_if<clipboard::PendingClipboard::Drop>(&pending.value)) {
            bytes = std::move(drop->bytes);
            press = viewer_core::input::Point{drop->x, drop->y};
        } else {
            bytes = std::move(std::get<clipboard::PendingClipboard::Message>(pending.value).bytes);
        }
        auto sent = outbox_->send_drop(std::move(bytes), press);
        if (!sent) return runtime::Err{std::move(sent.error())};
        auto* drop = std::get_if<clipboard::PendingClipboard::Drop>(&pending.value);
        if (!*sent && drop && drop->release) {
            VC_TRY(outbox_->release_drop(
                viewer_core::input::Point{drop->release->first, drop->release->second},
                conn.staging));
        }
        if (*sent) {
            // Handed back: the outbox still holds another message.
            if (auto* drop = std::get_if<clipboard::PendingClipboard::Drop>(&pending.value))
                drop->bytes = std::move(**sent);
            else
                std::get<clipboard::PendingClipboard::Message>(pending.value).bytes =
                    std::move(**sent);
            conn.pending_clipboard = std::move(pending);
        }
    }
    if (transfers_) {
        for (;;) {
            std::optional<std::vector<std::uint8_t>> chunk = std::move(conn.pending_chunk);
            conn.pending_chunk.reset();
            if (!chunk) chunk = transfers_->next_chunk();
            if (!chunk) break;
            auto sent = outbox_->send_chunk(std::move(*chunk));
            if (!sent) return runtime::Err{std::move(sent.error())};
            if (*sent) {
                conn.pending_chunk = std::move(*sent);
                break;
            }
        }
        publish_transfers();
    }
    return {};
}

void SessionActor::on_transfer_output(Connection& conn) {
    // The transfer manager routes its threads' outputs itself; what comes out
    // for the host waits in the pending chunk until the outbox takes it.
    if (!transfers_ || conn.pending_chunk) return;
    conn.pending_chunk = transfers_->next_chunk();
    publish_transfers();
}

void SessionActor::publish_transfers() {
    if (!transfers_ || !transfers_->take_rows_changed()) return;
    context_.snapshot.details.transfers = transfers_->rows();
    context_.publish_snapshot();
}

// ---------------------------------------------------------------- intake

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
        if (auto consumed = conn.receive.consume(step->input); !consumed) {
            result = runtime::Err{buffer_error(consumed.error())};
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
    auto& snap = context_.snapshot;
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
        if (auto r = conn.staging.append(bytes); !r) return runtime::Err{buffer_error(r.error())};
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

media_control::MediaContext SessionActor::media_context(Connection& conn) {
    auto& snap = context_.snapshot;
    const auto security = snap.security;
    const bool apple_account =
        security == session_core::session::ConnectionSecurity::AppleSrp ||
        security == session_core::session::ConnectionSecurity::AppleDiffieHellman;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> desktop;
    if (snap.details.displays)
        desktop = std::pair<std::uint32_t, std::uint32_t>{snap.details.displays->desktop_width,
                                                          snap.details.displays->desktop_height};
    auto read = framebuffer_->read();
    return media_control::MediaContext{
        config_,
        conn.staging,
        // The reading loop waits for media deadlines on the steady clock.
        std::chrono::steady_clock::now(),
        random(),
        context_.span,
        *media_runtime_,
        display_,
        peer_,
        snap.details.apple_capabilities,
        apple_account && conn.opener.has_value(),
        desktop,
        {read->width(), read->height()},
        [this](SessionState state) { context_.set_state(state); },
        snap.details.media_stats,
        &conn.requests,
    };
}

SessionActor::Status SessionActor::drive_media(Connection& conn) {
    if (media_.is_idle()) return {};
    auto ctx = media_context(conn);
    return media_.drive(ctx);
}

runtime::Result<std::pair<std::uint32_t, std::uint32_t>, SessionError>
SessionActor::framebuffer_dimensions() const {
    auto read = framebuffer_->read();
    return std::pair<std::uint32_t, std::uint32_t>{read->width(), read->height()};
}

clipboard::ClipboardContext SessionActor::clipboard_context(Connection& conn, bool& publish) {
    return clipboard::ClipboardContext{config_,
                                       context_.snapshot.details.apple_capabilities,
                                       context_.snapshot.details,
                                       conn.staging,
                                       conn.pending_clipboard,
                                       channels_.clipboard,
                                       channels_.offer,
                                       channels_.clipboard_demand,
                                       outbox_.get(),
                                       random(),
                                       context_.span,
                                       publish};
}

}  // namespace actor
}  // namespace vnc_engine::session
