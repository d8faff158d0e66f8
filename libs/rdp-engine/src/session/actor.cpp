/*
 * Runs one RDP session from its creation to its final state. spawn_session_on builds the
 * framebuffer, mailbox, input gate and channels, keeps one end for the caller and moves the other
 * into a coroutine that owns the SessionActor. There run() calls connect_once in a loop and
 * decides from each outcome whether to end, ask for another account, or wait and connect again.
 * The steps share context_.snapshot: they change its fields first and then call set_state, so a
 * new field belongs before that call.
 */
#include "session/actor.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "session/attempt.hpp"
#include "session_core/reconnect.hpp"

namespace rdp_engine::session {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session_core::error::SessionErrorKind;
using session_core::session::ReconnectProgress;
using session_core::session::SessionState;
namespace command = session_core::session::command;

// The initializers depend on the member order in the class: clock_, random_ and links_ read env_,
// and context_ and clipboard_ take their parts out of channels_, so env_ and channels_ must be
// declared before them. The command receiver stays in channels_ for the waiting steps.
SessionActor::SessionActor(SessionConfig config,
                           std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                           std::shared_ptr<framebuffer::SurfaceMailbox> mailbox,
                           viewer_core::input::InputGate input, EngineChannels channels,
                           runtime::CancelToken cancel, runtime::Runtime& runtime,
                           SessionEnvironment environment, logging::Span span)
    : config_(std::move(config)),
      framebuffer_(std::move(framebuffer)),
      mailbox_(std::move(mailbox)),
      input_(std::move(input)),
      channels_(std::move(channels)),
      cancel_(std::move(cancel)),
      runtime_(runtime),
      env_(std::move(environment)),
      clock_(runtime::clock_or_steady(env_.clock.get())),
      random_(runtime::random_or_os(env_.random.get())),
      context_(std::move(channels_.snapshot), std::move(span)),
      clipboard_(std::move(channels_.offer), std::move(channels_.clipboard_demand)),
      links_(env_.links ? env_.links : link::library_links()),
      classic_(std::make_shared<graphics::ClassicOutput>(framebuffer_)) {
    // The callback holds its own reference to the notifier instead of `this`, so it stays valid
    // even if it is called after the actor is gone.
    classic_->set_wake([ready = graphics_ready_] { ready->notify_one(); });
}

asio::awaitable<void> SessionActor::run() {
    auto& span = context_.span;
    // The account lives in this coroutine from here on. The reset is needed because an optional
    // that was moved from still counts as holding a value.
    std::optional<Account> account = std::move(config_.account);
    config_.account.reset();
    if (!account && config_.ask_for_account) {
        auto answer = co_await prompt_account(std::nullopt);
        if (!answer) {
            end_session(runtime::Err{std::move(answer).error()});
            co_return;
        }
        // An empty answer means the user disconnected or the command channel closed. A default
        // Ended is ClosedLocally, so the session ends as Closed without an error.
        if (!*answer) {
            end_session(Ended{});
            co_return;
        }
        account = std::move(**answer);
    }

    std::uint32_t attempts = 0;
    for (;;) {
        // Cleared for each attempt, so that one failing before Connected is not measured against
        // the start of an earlier connection below.
        connected_since_.reset();
        // The pointer refers to the local above, which outlives the awaited attempt; null means
        // that there is no account to sign in with.
        auto outcome = co_await connect_once(account ? &*account : nullptr);
        clipboard_.disconnected();
        auto& snap = context_.snapshot;
        snap.connected_at.reset();
        snap.receive_rate = snap.send_rate = snap.decode_rate = 0;
        snap.details.codec_tallies.clear();
        snap.details.audio_format.reset();
        playing_->set(std::nullopt);
        // The next connection opens its own display-control channel.
        snap.details.display_control_ready = false;
        snap.details.surface_commands_only = false;
        // After five attempts, a connection that stood 61 seconds makes the next loss attempt 1
        // again; one that stood 50 seconds makes it attempt 6.
        if (connected_since_ && clock_.now() - *connected_since_ >= kSteadyConnection) attempts = 0;

        if (outcome) {
            end_session(std::move(outcome));
            co_return;
        }
        SessionError error = std::move(outcome).error();
        // Once connected, a refusal means the account changed meanwhile: the
        // session ends rather than asking on every reconnect.
        if (error.kind == SessionErrorKind::AuthenticationRejected && config_.ask_for_account &&
            !connected_once_) {
            logging::warn(span, kSessionTarget, "sign-in refused: " + error.message);
            auto answer = co_await prompt_account(error.message);
            if (!answer) {
                end_session(runtime::Err{std::move(answer).error()});
                co_return;
            }
            if (!*answer) {
                end_session(Ended{});
                co_return;
            }
            account = std::move(**answer);
            attempts = 0;
            continue;
        }
        // A first connection that fails is not retried, nor is any other kind of error. With a
        // limit of 8, the eighth loss in a row still waits and tries again, and the ninth ends the
        // session.
        if (error.kind == SessionErrorKind::Connect && config_.automatic_reconnect &&
            connected_once_ && attempts < kMaxReconnectAttempts) {
            ++attempts;
            auto waited = co_await await_reconnect(error, attempts);
            if (!waited) {
                end_session(runtime::Err{std::move(waited).error()});
                co_return;
            }
            continue;
        }
        end_session(runtime::Err{std::move(error)});
        co_return;
    }
}

// Turns the outcome into the final snapshot. Both a local close and a cancellation end as Closed
// with no error; a reason given by the host ends as Failed even though it arrives as a success
// value.
void SessionActor::end_session(runtime::Result<Ended, SessionError> outcome) {
    auto& span = context_.span;
    auto& snap = context_.snapshot;
    // A prompt or reconnect wait that was cancelled returns before clearing its own fields, so
    // they are cleared here for every way out.
    snap.credential_request.reset();
    snap.details.certificate_prompt.reset();
    snap.details.unprotected_prompt = false;
    snap.connected_at.reset();
    snap.reconnect.reset();
    SessionState state = SessionState::Closed;
    if (outcome) {
        switch (outcome->how) {
            case Ended::How::ClosedLocally:
                snap.last_error.reset();
                break;
            case Ended::How::ByHost:
                logging::info(span, kSessionTarget, "the host ended the session");
                snap.last_error.reset();
                break;
            case Ended::How::ByHostWithReason:
                logging::info(
                    span, kSessionTarget, "the host ended the session",
                    logging::raw_field("code", fmt::format("0x{:x}", outcome->reason.code)));
                snap.last_error = ended_by_host(outcome->reason);
                state = SessionState::Failed;
                break;
        }
    } else if (outcome.error().kind == SessionErrorKind::Cancelled) {
        snap.last_error.reset();
    } else {
        // Logged before the error is moved into the snapshot on the next line.
        logging::warn(span, kSessionTarget, "session failed",
                      logging::field("error", outcome.error().text()));
        snap.last_error = std::move(outcome).error();
        state = SessionState::Failed;
    }
    context_.set_state(state);
}

// Finishing is the signal: this returns on a disconnect, a closed channel or a cancellation, and
// handles other commands without ending the delay.
asio::awaitable<void> SessionActor::reconnect_commands() {
    for (;;) {
        auto received = co_await next_waiting_command();
        if (!received || !*received) co_return;
        waiting_command(**received);
    }
}

Task<void> SessionActor::await_reconnect(const SessionError& error, std::uint32_t attempt) {
    const auto delay = session_core::reconnect::reconnect_delay(attempt, random_);
    logging::warn(
        context_.span, kSessionTarget, "connection lost; reconnecting",
        logging::field("attempt", attempt),
        logging::raw_field(
            "delay",
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
                "ms"),
        logging::field("error", error.text()));
    auto& snap = context_.snapshot;
    // These fields describe the lost connection and must not be shown as facts about the next one.
    snap.transport_encrypted = false;
    snap.pointer_hidden = false;
    snap.security.reset();
    snap.credential_request.reset();
    snap.details.protocol = kProtocolUnknown;
    snap.details.presented_fingerprint.reset();
    snap.details.certificate_prompt.reset();
    snap.last_error = error;
    snap.reconnect = ReconnectProgress{delay, attempt, kMaxReconnectAttempts};
    // Counts over the whole session, while the attempt number can start again; it stops at its
    // maximum instead of wrapping to zero.
    snap.reconnects = session_core::session::saturating_add(snap.reconnects, std::uint32_t{1});
    context_.set_state(SessionState::Reconnecting);

    // The first to finish cancels the other. Index 1 means the command side ended the wait, which
    // is reported as a cancellation so that the session closes without an error.
    auto raced = co_await (clock_.sleep_for(delay) || reconnect_commands());
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    snap.reconnect.reset();
    snap.last_error.reset();
    co_return runtime::Result<void, SessionError>{};
}

void SessionActor::store_desktop_size(std::uint32_t width, std::uint32_t height) {
    const auto [w, h] = adjust_monitor_size(width, height);
    // Limited before narrowing: a width of 70000 would otherwise wrap to 4464.
    config_.desktop_width = static_cast<std::uint16_t>(std::min<std::uint32_t>(w, 65535));
    config_.desktop_height = static_cast<std::uint16_t>(std::min<std::uint32_t>(h, 65535));
}

// Called when a connection reports its size. An unchanged size keeps the existing framebuffer, but
// the mailbox is still told.
runtime::Result<void, SessionError> SessionActor::resize_desktop(std::uint16_t width,
                                                                 std::uint16_t height) {
    std::uint64_t generation = 0;
    {
        auto guard = framebuffer_->write();
        if (guard->width() != width || guard->height() != height) {
            auto resized = guard->resize(width, height);
            if (!resized) return runtime::Err{SessionError::from(resized.error())};
        }
        // Read under the same lock as the resize, so that the generation belongs to this size; the
        // lock is released before publishing.
        generation = guard->generation();
    }
    mailbox_->publish_resize(generation, width, height);
    auto& snap = context_.snapshot;
    snap.width = width;
    snap.height = height;
    snap.details.desktop_size = Size16{width, height};
    logging::info(context_.span, kSessionTarget, "desktop size", logging::field("width", width),
                  logging::field("height", height));
    return {};
}

// ---------------------------------------------------------------- spawning

namespace {

// The parameters are taken by value because the coroutine may run after its caller returned. The
// runtime is only referenced and must outlive the session.
asio::awaitable<void> session_task(SessionConfig config,
                                   std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                                   std::shared_ptr<framebuffer::SurfaceMailbox> mailbox,
                                   viewer_core::input::InputGate input, EngineChannels channels,
                                   runtime::CancelToken cancel, runtime::Runtime& runtime,
                                   SessionEnvironment environment, logging::Span span) {
    SessionActor actor(std::move(config), std::move(framebuffer), std::move(mailbox),
                       std::move(input), std::move(channels), std::move(cancel), runtime,
                       std::move(environment), std::move(span));
    co_await actor.run();
}

}  // namespace

runtime::Result<SpawnedSession, SessionError> spawn_session_on(SessionConfig config,
                                                               runtime::Runtime& runtime,
                                                               SessionEnvironment environment) {
    std::shared_ptr<framebuffer::PixelAllocator> allocator = config.pixel_allocator;
    if (!allocator) allocator = std::make_shared<framebuffer::HeapPixelAllocator>();
    // A 1x1 placeholder, so that the surface can be handed out before the host's desktop size is
    // known; resize_desktop replaces it on connecting.
    auto created = framebuffer::Framebuffer::with_allocator(std::move(allocator), 1, 1);
    if (!created) return runtime::Err{SessionError::from(created.error())};
    auto framebuffer = std::make_shared<framebuffer::SharedFramebuffer>(std::move(*created));
    auto mailbox = std::make_shared<framebuffer::SurfaceMailbox>();
    auto [gate, sender] = viewer_core::input::input_gate();
    runtime::CancelToken cancel;

    auto channels = session_core::session::open_session_channels<RdpDetails, RdpCommand>(cancel);
    {
        // The first snapshot: lazy clipboard offers are taken from the start.
        auto first = *channels.engine.snapshot.borrow();
        first.lazy_clipboard = true;
        channels.engine.snapshot.send(std::move(first));
    }

    // Reads the host while config is still whole; it is moved into the task below.
    logging::Span span("rdp", logging::field("endpoint", config.host));
    SpawnedSession spawned{
        std::move(channels.handle),
        SessionSurface{framebuffer, mailbox, std::move(sender), std::move(channels.cursor)}};
    auto task = session_task(std::move(config), framebuffer, mailbox, std::move(gate),
                             std::move(channels.engine), cancel, runtime, std::move(environment),
                             std::move(span));
    // The strand keeps the session's steps from running at the same time as each other, even on a
    // runtime with several threads.
    runtime.spawn(runtime.make_strand(), std::move(task));
    return spawned;
}

}  // namespace rdp_engine::session
