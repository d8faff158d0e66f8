// The running phase of one connection: the outbox and its writer task, and
// the reading loop, the session task's single event loop. It reads what the
// host sends (straight into the framebuffer where it can), has it decoded
// (intake.cpp), carries out commands, feeds file transfers and clipboard
// messages to the outbox and publishes a snapshot once a second. It never
// blocks: all waiting happens in one prioritised select.

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <thread>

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

namespace {

// The Apple command that turns on automatic updates, as the host's
// capabilities list it.
constexpr unsigned kAutomaticUpdatesCommand = 9;

using Automatic = sink::UpdateRequests::Automatic;

}  // namespace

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
    // The tick's timer stays armed from one wait to the next. A tick that
    // finds nothing woke the loop since the last one and no counter moved
    // publishes the rates (all zero by then) and stops: a still session
    // wakes no thread until something does, which starts the tick again.
    // While it is stopped the loop also hears the writer (the outbox's
    // space, raised when the writer takes bytes and after each write), as
    // the window's input goes out without the loop.
    runtime::Alarm tick(co_await asio::this_coro::executor);
    tick.set(Clock::now());
    bool quiet_since_tick = true;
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
            runtime::when_enabled(want_space || !tick.deadline(),
                                  runtime::when_notified(outbox_->space())),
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
        if (ready != kTicked) {
            quiet_since_tick = false;
            if (!tick.deadline()) {
                meter.resume();
                tick.set(Clock::now() + kTick);
            }
        }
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
            case kTicked: {
                const std::uint64_t sent = context_.sent_bytes->load(std::memory_order_relaxed);
                const bool moved = meter.measure(snap, sent);
                context_.publish_snapshot();
                tick.set(Clock::now() + kTick);
                if (quiet_since_tick && !moved && media_.is_idle()) {
                    // A permit left from writes the tick already counted goes;
                    // a write since the counter was read raises it again.
                    (void)outbox_->space().try_take();
                    if (context_.sent_bytes->load(std::memory_order_relaxed) == sent) tick.clear();
                }
                quiet_since_tick = true;
                break;
            }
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
        return runtime::Err{SessionError::from(committed.error())};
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
            return runtime::Err{SessionError::from(committed.error())};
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
        random_,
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
                                       random_,
                                       context_.span,
                                       publish};
}
}  // namespace actor
}  // namespace vnc_engine::session
