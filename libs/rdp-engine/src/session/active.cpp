// The active phase: the link runs the library's event loop; the session
// task serves commands, publishes statistics every second and turns the end
// of the connection into an ending or an error.

#include "runtime/select.hpp"
#include "session/actor.hpp"
#include "session/attempt.hpp"

namespace rdp_engine::session {

namespace asio = boost::asio;
using session_core::session::SessionState;
namespace command = session_core::session::command;

void SessionActor::measure() {
    auto& snap = context_.snapshot;
    const auto at = now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - sample_.at);
    const std::uint64_t micros = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    snap.receive_rate = session_core::session::per_second_rate(sample_.received, snap.bytes_received, micros);
    const std::uint64_t sent = context_.sent_before + context_.sent_now;
    snap.send_rate = session_core::session::per_second_rate(sample_.sent, sent, micros);
    snap.decode_rate = session_core::session::per_second_rate(sample_.frames, snap.decode_micros, micros);
    codec_pixels_.since(sample_.codecs, snap.details.codec_tallies);
    sample_ = Sample{codec_pixels_, snap.bytes_received, sent, snap.decode_micros, at};
}

Task<Ended> SessionActor::stream_session(Attempt& attempt, const link::event::Connected& connected) {
    auto& span = context_.span;
    auto& snap = context_.snapshot;
    logging::info(span, kSessionTarget, "host input", logging::field("flags", connected.input_flags),
                  logging::field("fast_path", (connected.input_flags & 0x0028) != 0));
    // The counters run over the whole session: this connection adds to them.
    const std::uint64_t received_before = snap.bytes_received;
    auto traffic = [&] {
        const auto t = attempt.link->traffic();
        snap.bytes_received = received_before + t.received;
        context_.sent_now = t.sent;
    };
    traffic();
    measure();
    auto next_tick = std::chrono::steady_clock::now() + kTick;

    constexpr std::size_t kCancelled = 0, kTicked = 1, kLinkEvent = 2, kCommand = 3;
    for (;;) {
        const std::size_t ready = co_await runtime::select(
            runtime::when_cancelled(cancel_), runtime::when_deadline(next_tick),
            runtime::when_notified(attempt.events->wake()), runtime::when_recv(channels_.commands));
        if (ready == kCancelled) co_return runtime::Err{SessionError::cancelled()};
        if (ready == kTicked) {
            next_tick += kTick;
            traffic();
            measure();
            context_.publish();
            continue;
        }
        if (ready == kLinkEvent) {
            while (auto e = attempt.events->pop()) {
                if (std::holds_alternative<link::event::Stopped>(*e)) attempt.stopped = true;
                if (auto* failed = std::get_if<link::event::Failed>(&*e)) {
                    traffic();
                    co_return runtime::Err{connector_error(failed->failure)};
                }
                if (auto* gone = std::get_if<link::event::Disconnected>(&*e)) {
                    traffic();
                    if (gone->local) co_return Ended{};
                    auto reason = host_disconnect(gone->error_info, gone->description);
                    if (!reason) {
                        logging::debug(span, kSessionTarget, "MCS disconnect",
                                       logging::field("reason", gone->error_info));
                        co_return Ended{Ended::How::ByHost, {}};
                    }
                    co_return Ended{Ended::How::ByHostWithReason, std::move(*reason)};
                }
                if (attempt.stopped) co_return runtime::Err{SessionError::protocol("the connection ended without a reason")};
            }
            continue;
        }
        if (ready == kCommand) {
            auto received = channels_.commands.try_recv_result();
            if (!received) {
                if (received.error() == runtime::TryRecvError::Closed) co_return Ended{};
                continue;
            }
            auto& cmd = *received;
            if (std::holds_alternative<command::Disconnect>(cmd)) co_return Ended{};
            if (auto* view = std::get_if<command::SetViewOnly>(&cmd)) {
                config_.view_only = view->view_only;
            } else if (auto* engine = std::get_if<command::Engine<RdpCommand>>(&cmd)) {
                if (auto* size = std::get_if<rdp_command::DesktopSize>(&engine->command)) {
                    store_desktop_size(size->width, size->height);
                    pending_desktop_size_ = std::pair{size->width, size->height};
                } else if (auto* kb = std::get_if<rdp_command::SetKeyboard>(&engine->command)) {
                    config_.keyboard_mode = kb->mode;
                }
            }
        }
    }
}

}  // namespace rdp_engine::session
