// The active phase: the link runs the library's event loop and sends the
// outbox's records; the session task opens the input gate onto the outbox,
// serves commands, follows the link's events, publishes statistics every
// second and turns the end of the connection into an ending or an error.

#include "input/input.hpp"
#include "runtime/select.hpp"
#include "session/actor.hpp"
#include "session/attempt.hpp"
#include "session/effects.hpp"

namespace rdp_engine::session {

namespace asio = boost::asio;
using session_core::session::SessionState;
namespace command = session_core::session::command;
namespace rec = outbound::record;

// Turns running totals into rates since the last sample, then makes the current totals the next
// baseline. The traffic counters must be refreshed before the call, and the caller publishes the
// snapshot.
void SessionActor::measure() {
    auto& snap = context_.snapshot;
    const auto at = clock_.now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - sample_.at);
    // A negative interval is clamped to 0, since the cast to unsigned would turn it into an
    // enormous one.
    const std::uint64_t micros =
        elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    snap.receive_rate =
        session_core::session::per_second_rate(sample_.received, snap.bytes_received, micros);
    // sent_now covers this connection alone; with sent_before added, the total stays comparable
    // with the one kept in the sample.
    const std::uint64_t sent = context_.sent_before + context_.sent_now;
    snap.send_rate = session_core::session::per_second_rate(sample_.sent, sent, micros);
    // The sample's `frames` is compared with decode_micros, so this rate is decoding time per
    // second and not a count of frames.
    snap.decode_rate =
        session_core::session::per_second_rate(sample_.frames, snap.decode_micros, micros);
    // Works against the old sample's codecs, so it has to run before sample_ is replaced below.
    codec_pixels_.since(sample_.codecs, snap.details.codec_tallies);
    snap.details.audio_format = playing_->get();
    sample_ = Sample{codec_pixels_, snap.bytes_received, sent, snap.decode_micros, at};
}

void SessionActor::log_host_input(std::uint16_t flags) {
    logging::info(context_.span, kSessionTarget, "host input", logging::field("flags", flags),
                  logging::field("fast_path",
                                 (flags & (input::kInputFastPath | input::kInputFastPath2)) != 0));
}

// With no desktop size known yet, or a zero side, nothing is sent and the call still succeeds; an
// error can come only from the outbox.
runtime::Result<void, SessionError> SessionActor::request_refresh(Attempt& attempt) {
    const auto& size = context_.snapshot.details.desktop_size;
    if (!size || size->width == 0 || size->height == 0) return {};
    logging::debug(context_.span, kSessionTarget, "refresh requested");
    return attempt.outbox->append(rec::Refresh{size->width, size->height});
}

// Sends the pending size once both a size and display control are there. It is called when either
// of them arrives, so their order does not matter, and a size that comes too early simply stays
// pending.
runtime::Result<void, SessionError> SessionActor::send_desktop_size(Attempt& attempt,
                                                                    bool display_ready) {
    if (!pending_desktop_size_ || !display_ready) return {};
    const auto [width, height] =
        adjust_monitor_size(pending_desktop_size_->first, pending_desktop_size_->second);
    if (auto r = attempt.outbox->append(
            rec::MonitorLayout{width, height, config_.desktop_scale.value_or(0)});
        !r)
        return r;
    // Cleared only after the outbox took the record, so that a later display control event does
    // not send the same size again.
    pending_desktop_size_.reset();
    logging::info(context_.span, kSessionTarget, "desktop size asked of the host",
                  logging::field("width", width), logging::field("height", height));
    return {};
}

// Takes the commands that the loop in stream_session does not handle itself. One that matches no
// clipboard type is ignored and counts as success. The text is moved out of `cmd`, so the caller
// must not use it afterwards.
runtime::Result<void, SessionError> SessionActor::clipboard_command(Attempt& attempt,
                                                                    RdpSessionCommand& cmd) {
    auto& outbox = *attempt.outbox;
    if (auto* text = std::get_if<command::ClipboardText>(&cmd))
        return clipboard_.send(
            session_core::session::ClipboardContents::from_text(std::move(text->text)), outbox);
    if (auto* contents = std::get_if<command::ClipboardContents>(&cmd))
        return clipboard_.send(contents->contents, outbox);
    if (auto* offer = std::get_if<command::ClipboardOffer>(&cmd))
        return clipboard_.offer(offer->flavors, outbox);
    if (std::holds_alternative<command::FetchClipboard>(cmd)) return clipboard_.fetch(outbox);
    return {};
}

// Needs attempt.frames to be set; the loop calls it only while a frame is held, which implies
// that. The acknowledgements are queued in the order they were returned, and the first one refused
// ends the phase with the outbox's error.
runtime::Result<void, SessionError> SessionActor::retry_frames(Attempt& attempt) {
    auto acks = attempt.frames->retry();
    if (!acks) {
        logging::warn(context_.span, kSessionTarget, "end of frame failed",
                      logging::field("error", acks.error().debug_text()));
        return runtime::Err{SessionError::protocol("EndFrame: " + acks.error().text())};
    }
    for (const auto& ack : *acks) {
        if (auto r = attempt.outbox->append(ack); !r) return r;
    }
    return {};
}

// Sets up the outbox and the counters, then waits on several sources at once and handles one per
// turn until something ends the connection. An ending by the user or the host comes back as Ended;
// cancellation and failures come back as errors.
Task<Ended> SessionActor::stream_session(Attempt& attempt,
                                         const link::event::Connected& connected) {
    auto& span = context_.span;
    auto& snap = context_.snapshot;
    log_host_input(connected.input_flags);

    // From now on the UI's input goes straight into the outbox, and the
    // link's thread sends it.
    attempt.outbox = std::make_shared<outbound::Outbox>(
        input::InputState(connected.input_flags, config_.keyboard_mode, config_.modifier_map),
        config_.view_only);
    // The link gets the outbox before the gate opens, so the first input already has a consumer.
    attempt.link->attach(attempt.outbox);
    input_.open(attempt.outbox);
    // Closes the gate on every way out of the coroutine, of which the loop below has many, so no
    // return has to remember it.
    struct CloseGate {
        viewer_core::input::InputGate& gate;
        ~CloseGate() { gate.close(); }
    } close_gate{input_};

    // These PDUs came before there was an outbox to answer into. They are handled before the loop
    // pops newer ones, which keeps the order of arrival.
    for (auto& pdu : attempt.early_clipboard) {
        if (auto r = clipboard_.receive(pdu, *attempt.outbox); !r)
            co_return runtime::Err{std::move(r).error()};
    }
    attempt.early_clipboard.clear();

    bool display_ready = false;
    // Readiness belongs to one connection: a value left from an earlier one is cleared, and
    // published only if it was set.
    if (snap.details.display_control_ready) {
        snap.details.display_control_ready = false;
        context_.publish();
    }

    // The counters run over the whole session: this connection adds to them.
    const std::uint64_t received_before = snap.bytes_received;
    // Assigns instead of adding, so it can be called at any time without counting twice: with 1000
    // bytes before this connection and 500 on it, the total is 1500 after each call.
    auto traffic = [&] {
        const auto t = attempt.link->traffic();
        snap.bytes_received = received_before + t.received;
        context_.sent_now = t.sent;
    };
    traffic();
    // Sets a fresh baseline, so the rates of the first tick cover only the time since this point.
    measure();
    auto next_tick = std::chrono::steady_clock::now() + kTick;
    auto next_retry = std::chrono::steady_clock::now();

    // Whether this connection drew anything yet.
    bool drawn = false;
    snap.details.surface_commands_only = false;

    // Without a compositor nothing is ever held; the wake is then never told.
    runtime::Notify no_frames;
    runtime::Notify& frames_held = attempt.frames ? attempt.frames->held() : no_frames;

    // These are the positions of the waits in the select call below; the two lists must keep the
    // same order.
    constexpr std::size_t kCancelled = 0, kLinkEvent = 1, kCommand = 2, kTicked = 3,
                          kHeldFrames = 4, kFramesHeld = 5, kGraphics = 6;
    for (;;) {
        // Worked out anew on each turn, because the retry deadline may count only while a frame is
        // held.
        const bool holding = attempt.frames && attempt.frames->holding();
        const std::size_t ready = co_await runtime::select(
            runtime::when_cancelled(cancel_), runtime::when_notified(attempt.events->wake()),
            runtime::when_recv(channels_.commands), runtime::when_deadline(next_tick),
            runtime::when_enabled(holding, runtime::when_deadline(next_retry)),
            runtime::when_notified(frames_held), runtime::when_notified(*graphics_ready_));
        // A frame has just been held: its first retry is set one full interval ahead. next_retry
        // may lie in the past by now, and the timer would otherwise fire at once.
        if (ready == kFramesHeld) {
            next_retry = std::chrono::steady_clock::now() + kFrameRetry;
            continue;
        }
        if (ready == kCancelled) co_return runtime::Err{SessionError::cancelled()};
        if (ready == kGraphics) {
            const GraphicsOutlets outlets{*framebuffer_, *mailbox_, channels_.cursor, snap,
                                          codec_pixels_};
            auto effects = classic_->take();
            auto tallies = attempt.link->take_graphics_tallies();
            // A host that sends only surface commands leaves the picture
            // black: the snapshot says so until something is drawn.
            if (effects.rectangles > 0 || tallies.rectangles > 0) drawn = true;
            // Once set, the state stays on in later turns even if no further surface commands are
            // reported. The first rectangle clears it, and as `drawn` never goes back to false, it
            // cannot return on this connection.
            const bool undrawn =
                !drawn && (snap.details.surface_commands_only || effects.ignored_surface_commands);
            bool publish = undrawn != snap.details.surface_commands_only;
            snap.details.surface_commands_only = undrawn;
            // `|=` always evaluates its right side, so the effects are applied even when a publish
            // is already due; `||` would skip them.
            publish |= publish_effects(effects, outlets);
            // Copied now because the tallies are moved away on the next line.
            const auto output = tallies.output_size;
            publish |= publish_tallies(std::move(tallies), outlets);
            // The pipeline's output is the remote desktop: a host that
            // changes its size with ResetGraphics alone (no reactivation)
            // has a desktop of that size, which the picture and the
            // pointer follow.
            if (output && (output->first != snap.width || output->second != snap.height)) {
                if (auto r = resize_desktop(static_cast<std::uint16_t>(output->first),
                                            static_cast<std::uint16_t>(output->second));
                    !r)
                    co_return runtime::Err{std::move(r).error()};
                publish = true;
            }
            if (publish) context_.publish();
            continue;
        }
        if (ready == kTicked) {
            // Counts from the previous deadline and not from now, so a tick handled late does not
            // shift the ones after it.
            next_tick += kTick;
            traffic();
            measure();
            context_.publish();
            continue;
        }
        if (ready == kHeldFrames) {
            // Moved on before the retry, so that a frame still held afterwards is tried again
            // after an interval and not in a tight loop.
            next_retry = std::chrono::steady_clock::now() + kFrameRetry;
            if (auto r = retry_frames(attempt); !r) co_return runtime::Err{std::move(r).error()};
            continue;
        }
        if (ready == kLinkEvent) {
            // One wake may stand for several events, so the queue is emptied before waiting again.
            while (auto e = attempt.events->pop()) {
                // The events that carry a reason return as soon as they are popped, so reaching
                // this one means that none came before it.
                if (std::holds_alternative<link::event::Stopped>(*e)) {
                    attempt.stopped = true;
                    co_return runtime::Err{
                        SessionError::protocol("the connection ended without a reason")};
                }
                if (auto* failed = std::get_if<link::event::Failed>(&*e)) {
                    // The counters are otherwise read only once per tick; this takes in the bytes
                    // moved since the last one before the phase ends.
                    traffic();
                    co_return runtime::Err{connector_error(failed->failure)};
                }
                if (auto* writer = std::get_if<link::event::WriterFailed>(&*e)) {
                    traffic();
                    co_return runtime::Err{std::move(writer->error)};
                }
                if (auto* channel = std::get_if<link::event::ChannelFailed>(&*e)) {
                    traffic();
                    co_return runtime::Err{std::move(channel->error)};
                }
                if (auto* gone = std::get_if<link::event::Disconnected>(&*e)) {
                    traffic();
                    // Three outcomes: a disconnect from this side is a plain end, one by the host
                    // without a reason to show is ByHost, and one with a reason carries its text.
                    if (gone->local) co_return Ended{};
                    auto reason = host_disconnect(gone->error_info, gone->description);
                    if (!reason) {
                        logging::debug(span, kSessionTarget, "MCS disconnect",
                                       logging::field("reason", gone->error_info));
                        co_return Ended{Ended::How::ByHost, {}};
                    }
                    co_return Ended{Ended::How::ByHostWithReason, std::move(*reason)};
                }
                if (std::holds_alternative<link::event::DisplayControl>(*e)) {
                    // The event may come more than once. It is logged and published only the first
                    // time, but a pending size is tried each time.
                    if (!display_ready) {
                        display_ready = true;
                        snap.details.display_control_ready = true;
                        logging::info(span, kSessionTarget, "display control ready");
                        context_.publish();
                    }
                    if (auto r = send_desktop_size(attempt, display_ready); !r)
                        co_return runtime::Err{std::move(r).error()};
                } else if (auto* resized = std::get_if<link::event::Resized>(&*e)) {
                    log_host_input(resized->input_flags);
                    attempt.outbox->set_host_flags(resized->input_flags);
                    // Compared before resize_desktop changes the desktop. A reactivation at the
                    // same size still goes through the resize but asks for no refresh.
                    const bool changed =
                        resized->width != snap.width || resized->height != snap.height;
                    if (auto r = resize_desktop(resized->width, resized->height); !r)
                        co_return runtime::Err{std::move(r).error()};
                    // The resize cleared the framebuffer: the whole desktop
                    // is asked for again, for hosts that redraw only what
                    // changes.
                    if (changed) {
                        if (auto r = request_refresh(attempt); !r)
                            co_return runtime::Err{std::move(r).error()};
                    }
                    context_.publish();
                } else if (auto* pdu = std::get_if<link::event::ClipboardPdu>(&*e)) {
                    if (auto r = clipboard_.receive(pdu->pdu, *attempt.outbox); !r)
                        co_return runtime::Err{std::move(r).error()};
                } else if (auto* cookie = std::get_if<link::event::Cookie>(&*e)) {
                    // Kept in the actor and not in the attempt, so it outlives this connection.
                    cookie_ = cookie->cookie;
                    logging::debug(span, kSessionTarget, "auto-reconnect cookie received");
                }
            }
            continue;
        }
        if (ready != kCommand) continue;
        // A wake without a command is no error and the loop just waits again. A closed channel
        // means nobody can command the session any more, and it ends as if disconnected.
        auto received = channels_.commands.try_recv_result();
        if (!received) {
            if (received.error() == runtime::TryRecvError::Closed) co_return Ended{};
            continue;
        }
        auto& cmd = *received;
        runtime::Result<void, SessionError> done{};
        if (std::holds_alternative<command::Disconnect>(cmd)) {
            co_return Ended{};
        } else if (std::holds_alternative<command::Refresh>(cmd)) {
            done = request_refresh(attempt);
        } else if (auto* view = std::get_if<command::SetViewOnly>(&cmd)) {
            // Stored in the configuration as well as the live outbox, because the outbox of a
            // later connection is built from the configuration. The keyboard mode below is handled
            // the same way.
            config_.view_only = view->view_only;
            attempt.outbox->set_view_only(view->view_only);
        } else if (auto* engine = std::get_if<command::Engine<RdpCommand>>(&cmd)) {
            if (auto* size = std::get_if<rdp_command::DesktopSize>(&engine->command)) {
                store_desktop_size(size->width, size->height);
                // Replaces a size still waiting, so only the latest one is sent when display
                // control becomes ready.
                pending_desktop_size_ = std::pair{size->width, size->height};
                done = send_desktop_size(attempt, display_ready);
            } else if (auto* kb = std::get_if<rdp_command::SetKeyboard>(&engine->command)) {
                config_.keyboard_mode = kb->mode;
                attempt.outbox->set_keyboard_mode(kb->mode);
            }
            // A trust answer waits for no one here.
        } else {
            done = clipboard_command(attempt, cmd);
        }
        // Credentials are not asked for here.
        if (!done) co_return runtime::Err{std::move(done).error()};
    }
}

}  // namespace rdp_engine::session
