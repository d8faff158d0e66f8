/*
 * Runs a remote session as a coroutine on its own strand, from spawn_session_on to a final Closed
 * or Failed snapshot. run repeats run_inner, which resolves, connects, negotiates, sizes the
 * framebuffer and enters running_loop; the error that comes back decides between a new sign-in
 * prompt, a delayed reconnect and the end. Outcomes travel as Result values, while observers
 * follow the session through context_.snapshot. Members such as picture_delivered_,
 * attempted_security_ and prompt_memory_ carry what one attempt learned into the next decision.
 * Resolving, connecting and the reconnect delay are raced against cancellation, so a stop does not
 * wait for them.
 */
#include "session/actor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/co_try.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "session/io.hpp"
#include "session_core/reconnect.hpp"
#include "session_core/transport.hpp"

namespace vnc_engine::session {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::ReconnectProgress;
using session_core::session::SessionState;
namespace command = session_core::session::command;

// Result type of the actor's steps: failures come back as values, and the caller must look at them
// before using the content.
template <class T>
using Task = asio::awaitable<runtime::Result<T, SessionError>>;

namespace {

// Lets a Result stand on the losing side of `||` (which needs values it can
// leave empty).
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

std::string addresses_text(const std::vector<tcp::endpoint>& addresses) {
    std::string out = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) out += ", ";
        out += session_core::transport::format_address(addresses[i]);
    }
    return out + "]";
}

std::string delay_text(std::chrono::nanoseconds delay) {
    // Fractions of a millisecond are cut off, so 1.9 ms is logged as 1ms.
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
           "ms";
}

// Without capabilities the answer is false, so a host that sent none gets none of the features
// tested this way. byte is not range-checked here and must lie within the capability bytes.
bool bit(const std::optional<AppleCapabilities>& caps, std::size_t byte, std::uint8_t mask) {
    return caps && (caps->bytes[byte] & mask) != 0;
}

}  // namespace

namespace actor {

// Several initializers read channels_ and env_ rather than the parameters, which have been moved
// from by then. Both members therefore have to be declared before clock_, random_ and context_, as
// members are initialized in declaration order.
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
      context_(std::move(channels_.snapshot), std::move(span)) {
    display_.wanted = config_.desired_size;
}

// Used for each ending that is not a failure, including a cancel and a dismissed prompt, so an
// error or reconnect notice from earlier is cleared before the last publish.
void SessionActor::publish_closed() {
    auto& snap = context_.snapshot;
    snap.state = SessionState::Closed;
    snap.reconnect.reset();
    snap.last_error.reset();
    context_.publish_snapshot();
}

// Clears what belonged to the lost connection. Width, height and server name are kept, so the last
// known values stay in the snapshot meanwhile. Nothing is published here; await_reconnect first
// sets the new state, so observers get both changes together.
void SessionActor::reset_for_reconnect() {
    auto& snap = context_.snapshot;
    snap.security.reset();
    snap.input_encrypted = false;
    // A new connection starts unencrypted until its record layer is on again.
    snap.transport_encrypted = false;
    snap.lazy_clipboard = false;
    snap.pointer_hidden = false;
    snap.credential_request.reset();
    snap.connected_at.reset();
    snap.receive_rate = snap.send_rate = snap.decode_rate = 0;
    auto& d = snap.details;
    d.apple_capabilities.reset();
    d.drag_available = false;
    d.file_transfer_available = false;
    d.remote_drag.reset();
    d.transfers.clear();
    d.misc_status_flag = false;
    d.displays.reset();
    d.remote_user.reset();
    d.session_choice.reset();
    d.media_stats.reset();
    d.media_rates.reset();
    d.recent_encodings.clear();
    remote_user_.reset();
    clipboard_.reset_for_reconnect();
    // run has already torn the media down after the attempt, so on that path this is a second call
    // and teardown_media has to accept it.
    teardown_media();
}

// Loops until the session is over. A clean end, a cancel or a dismissed prompt returns success;
// only the Failed state returns an error. Two counters run side by side: attempts for automatic
// reconnects, and window_count for connect failures shortly after a sign-in.
Task<void> SessionActor::run() {
    std::uint32_t attempts = 0;
    std::optional<Clock::time_point> window;
    std::uint32_t window_count = 0;
    auto& span = context_.span;

    for (;;) {
        auto attempt = co_await run_inner();
        // Runs after each attempt, before its outcome is looked at, so no path below leaves a
        // media task of the dead connection behind.
        teardown_media();
        context_.snapshot.connected_at.reset();
        // An attempt that delivered a picture gives back the full allowance. After three failed
        // retries and one good connection, the next loss counts as attempt 1, not 4.
        if (picture_delivered_) attempts = 0;

        if (attempt) {
            logging::info(span, kActorTarget, "session closed");
            publish_closed();
            co_return runtime::Result<void, SessionError>{};
        }
        SessionError error = std::move(attempt).error();
        std::uint32_t next = 0;

        // Soon after an answered prompt a refused connection is retried without asking for
        // automatic_reconnect, connected_once_ or the attempt limit; the time window alone bounds
        // it. This test must come before the general one below, which could end the session
        // instead.
        if (error.kind == SessionErrorKind::Connect && window && clock_.now() < *window) {
            next = ++window_count;
        } else if (error.kind == SessionErrorKind::AuthenticationRejected &&
                   config_.prompt_for_credentials) {
            logging::warn(span, kActorTarget, "sign-in refused: " + error.message);
            // The refused secrets are dropped at once, so the next attempt cannot send them again;
            // the answer below fills in the new ones.
            config_.password.reset();
            config_.apple_password.reset();
            std::vector<CredentialKind> offered = prompt_memory_.offered;
            // The choice falls back in steps: the kind asked for last, then a VNC password if the
            // classic method was tried, otherwise an Apple account.
            if (offered.empty()) {
                // No prompt was shown yet: ask for what the refused method needs.
                offered.push_back(prompt_memory_.last_kind ? *prompt_memory_.last_kind
                                  : attempted_security_ ==
                                          ConnectionSecurity::ClassicVncAuthentication
                                      ? CredentialKind::VncPassword
                                      : CredentialKind::AppleAccount);
            }
            // Set before the prompt, so the refusal is in the snapshot while the user is asked.
            // The error is moved from here on, which is fine only because both ways out of this
            // branch leave it alone.
            context_.snapshot.last_error = std::move(error);
            Prompt prompt(context_, channels_.commands, cancel_, prompt_memory_);
            auto answer = co_await prompt.credentials(std::move(offered), config_.address);
            if (!answer) {
                publish_closed();
                co_return runtime::Result<void, SessionError>{};
            }
            // Passwords go into config_, where the next negotiation reads them. The two kinds that
            // carry no secret are only noted in prompt_memory_.
            std::visit(
                [&](auto& given) {
                    using T = std::decay_t<decltype(given)>;
                    if constexpr (std::is_same_v<T, Credentials::AppleAccount>) {
                        config_.apple_username = runtime::SecretBuffer::from_text(given.account);
                        config_.apple_password = std::move(given.password);
                    } else if constexpr (std::is_same_v<T, Credentials::VncPassword>) {
                        config_.password = std::move(given.password);
                    } else if constexpr (std::is_same_v<T, Credentials::AskPermission>) {
                        prompt_memory_.remembered = CredentialKind::AskPermission;
                    } else if constexpr (std::is_same_v<T, Credentials::NoSecurity>) {
                        prompt_memory_.remembered = CredentialKind::NoSecurity;
                    }
                },
                answer->value);
            // The window opens when the user has answered, not when the refusal came, so time
            // spent typing does not use it up. The continue skips the reconnect delay and its
            // reset.
            window = clock_.now() + kRepromptWindow;
            window_count = 0;
            continue;
        } else if (error.kind == SessionErrorKind::Cancelled) {
            logging::info(span, kActorTarget, "session cancelled");
            publish_closed();
            co_return runtime::Result<void, SessionError>{};
        } else {
            const bool retryable =
                error.kind == SessionErrorKind::Connect || error.kind == SessionErrorKind::Decode;
            // A retry needs an earlier connection that got as far as Connected, so a wrong address
            // on the first try fails at once. With a limit of N, the Nth retry still runs, and the
            // next failure without a picture between ends the session.
            if (config_.automatic_reconnect && connected_once_ &&
                attempts < kMaxReconnectAttempts && retryable) {
                next = ++attempts;
            } else {
                logging::error(span, kActorTarget, "session failed: " + error.message,
                               logging::field("kind", debug_name(error.kind)));
                auto& snap = context_.snapshot;
                snap.state = SessionState::Failed;
                snap.reconnect.reset();
                // Copied rather than moved, because the same error is returned to the caller two
                // lines on.
                snap.last_error = error;
                context_.publish_snapshot();
                co_return runtime::Err{std::move(error)};
            }
        }

        // next is the number behind the delay and the displayed progress. It comes from
        // window_count or attempts, depending on the branch taken above.
        auto waited = co_await await_reconnect(error, next);
        if (!waited) {
            publish_closed();
            co_return runtime::Result<void, SessionError>{};
        }
    }
}

// Makes one connection attempt and stays in it until the connection ends. Success means that
// running_loop ended without an error; everything else is a Result error for run to classify.
Task<void> SessionActor::run_inner() {
    auto& span = context_.span;
    // Cleared per attempt, as run reads it afterwards to decide whether this one earned a fresh
    // allowance of retries.
    picture_delivered_ = false;
    context_.set_state(SessionState::Resolving);

    auto resolving = session_core::transport::resolve_endpoint(
        runtime_, config_.address, config_.fallback_addresses, env_.transport);
    // Whichever side finishes first cancels the other. Index 0 holds the optional around the
    // resolver's Result, hence the extra dereference below; index 1 means the token was cancelled.
    auto resolved = co_await (optional_of(std::move(resolving)) || cancel_.cancelled());
    if (resolved.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto addresses = std::move(*std::get<0>(resolved));
    VC_CO_TRY(addresses);
    logging::debug(span, kActorTarget, "endpoint resolved",
                   logging::raw_field("addresses", addresses_text(*addresses)));

    context_.set_state(SessionState::Connecting);
    auto connected =
        co_await (optional_of(session_core::transport::connect_first(*addresses, env_.transport)) ||
                  cancel_.cancelled());
    if (connected.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto stream = std::move(*std::get<0>(connected));
    VC_CO_TRY(stream);
    tcp::socket socket = std::move(*stream);

    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return runtime::Err{SessionError::io(SessionErrorKind::Connect, ec)};
    auto peer = socket.remote_endpoint(ec);
    // Emptied first, so a failed lookup leaves no peer from an earlier connection. Not knowing the
    // peer is no reason to give up the connection; the log then says unknown.
    peer_.reset();
    if (!ec) peer_ = peer;
    logging::info(span, kActorTarget, "tcp connected",
                  logging::raw_field("peer", peer_ ? session_core::transport::format_address(*peer_)
                                                   : std::string("unknown")));

    context_.set_state(SessionState::NegotiatingProtocol);
    context_.set_state(SessionState::NegotiatingSecurity);
    Prompt prompt(context_, channels_.commands, cancel_, prompt_memory_);
    // negotiate gets a pointer to this and can fill it even if it fails. run uses it to pick the
    // kind of prompt, so a value from an earlier attempt must not linger.
    attempted_security_.reset();
    auto negotiated = co_await negotiate::negotiate(socket, config_, cancel_, prompt,
                                                    {&random_, &attempted_security_, &runtime_});
    VC_CO_TRY(negotiated);
    auto& session = *negotiated;

    std::optional<AppleCapabilities> apple;
    if (session.apple) apple = AppleCapabilities{session.apple->flags, session.apple->capabilities};
    logging::info(span, kActorTarget, "session established",
                  logging::field("security", debug_name(session.security)),
                  logging::field("encrypted_input", session.input_cipher.has_value()),
                  logging::field("server", session.server_name),
                  logging::field("width", session.width), logging::field("height", session.height),
                  logging::field("apple", apple.has_value()),
                  logging::field("observe_only", apple && (apple->flags & 1) != 0),
                  logging::field("may_control", apple && (apple->flags & 2) != 0),
                  logging::field("commands", actor::advertised_commands(apple)));
    auto& snap = context_.snapshot;
    snap.security = session.security;
    snap.input_encrypted = session.input_cipher.has_value();
    snap.width = session.width;
    snap.height = session.height;
    snap.server_name = session.server_name;
    // Needs the setting and two capability bits. If byte 4 is 0xA0, both 0x80 and 0x20 are set, so
    // file transfer is offered when enabled, and drag as well once byte 1 has 0x02. With 0x20
    // alone only file transfer remains.
    snap.details.drag_available =
        config_.drag_and_drop && bit(apple, 1, 0x02) && bit(apple, 4, 0x80);
    snap.details.file_transfer_available = config_.file_transfer && bit(apple, 4, 0x20);
    snap.lazy_clipboard = bit(apple, 3, 0x01);
    snap.details.apple_capabilities = apple;

    context_.set_state(SessionState::InitializingFramebuffer);
    // A zero dimension leaves the framebuffer at the size it has, which is 1 by 1 on a first
    // connection, and no resize is announced.
    if (session.width != 0 && session.height != 0) {
        std::uint64_t generation = 0;
        {
            auto guard = framebuffer_->write();
            auto resized = guard->resize(session.width, session.height);
            if (!resized) co_return runtime::Err{SessionError::from(resized.error())};
            // Read under the same lock as the resize, so the number belongs to exactly this size.
            // The lock is released at the end of the block, before the mailbox is told.
            generation = guard->generation();
        }
        mailbox_->publish_resize(generation, session.width, session.height);
    }

    // From here on a lost connection may be retried automatically; it is never set back in this
    // attempt or by the reset for a reconnect.
    connected_once_ = true;
    snap.connected_at = clock_.now();
    context_.set_state(SessionState::Connected);
    // Awaited here rather than handed on, because socket and session are locals of this coroutine
    // and must stay alive while the loop uses them.
    co_return co_await running_loop(socket, session);
}

// Listens while no connection exists. Returning is the signal to stop: it wins the race in
// await_reconnect. So commands that should not end the wait have to stay in the loop.
asio::awaitable<void> SessionActor::reconnect_commands() {
    for (;;) {
        const std::size_t ready = co_await runtime::select(runtime::when_cancelled(cancel_),
                                                           runtime::when_recv(channels_.commands));
        if (ready == 0) co_return;
        auto received = channels_.commands.try_recv_result();
        if (!received) {
            // A closed channel means that nobody can command the session any more, so it counts as
            // a disconnect. An empty one only means a wake-up without a command.
            if (received.error() == runtime::TryRecvError::Closed) co_return;
            continue;
        }
        if (std::holds_alternative<command::Disconnect>(*received)) co_return;
        // Kept in config_, so the change applies to the connection that is made after the wait.
        if (auto* view = std::get_if<command::SetViewOnly>(&*received))
            config_.view_only = view->view_only;
        // Everything else is dropped while no connection exists.
    }
}

// Announces the loss, waits out the delay and returns success when it is time to try again. The
// reference to error stays valid because the caller holds it across the await.
Task<void> SessionActor::await_reconnect(const SessionError& error, std::uint32_t attempt) {
    const auto delay = session_core::reconnect::reconnect_delay(attempt, random_);
    logging::warn(context_.span, kActorTarget, "connection lost; reconnecting: " + error.message,
                  logging::field("attempt", attempt),
                  logging::field("max_attempts", kMaxReconnectAttempts),
                  logging::raw_field("delay", delay_text(delay)),
                  logging::field("kind", debug_name(error.kind)));
    reset_for_reconnect();
    auto& snap = context_.snapshot;
    snap.state = SessionState::Reconnecting;
    snap.last_error = error;
    // On the path after a sign-in the attempt number comes from window_count, which is not held to
    // the maximum shown beside it.
    snap.reconnect = ReconnectProgress{delay, attempt, kMaxReconnectAttempts};
    snap.reconnects = session_core::session::saturating_add(snap.reconnects, std::uint32_t{1});
    context_.publish_snapshot();

    auto raced = co_await (clock_.sleep_for(delay) || reconnect_commands());
    // Index 1 means reconnect_commands returned first, by a disconnect, a closed channel or a
    // cancel. run turns this error into Closed and a successful end, not Failed.
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    // The wait is over, so the notice is removed before run starts the next attempt, which begins
    // by setting the state to Resolving.
    snap.last_error.reset();
    snap.reconnect.reset();
    co_return runtime::Result<void, SessionError>{};
}

}  // namespace actor

// ---------------------------------------------------------------- spawning

namespace {

// Owns the actor for its whole life: the actor is a local of this coroutine, and the arguments
// come by value because the spawner returns at once. Only the runtime is a reference and has to
// outlive the session.
asio::awaitable<void> session_task(SessionConfig config,
                                   std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                                   std::shared_ptr<framebuffer::SurfaceMailbox> mailbox,
                                   viewer_core::input::InputGate input,
                                   actor::EngineChannels channels, runtime::CancelToken cancel,
                                   runtime::Runtime& runtime, SessionEnvironment environment,
                                   logging::Span span) {
    actor::SessionActor session(std::move(config), std::move(framebuffer), std::move(mailbox),
                                std::move(input), std::move(channels), std::move(cancel), runtime,
                                std::move(environment), span);
    // run has already put the outcome into the snapshot, so the result is only logged here; there
    // is no caller left to return it to.
    auto result = co_await session.run();
    if (!result) {
        logging::debug(span, kSessionTarget, "session actor finished with an error",
                       logging::field("kind", debug_name(result.error().kind)));
    }
}

}  // namespace

// Builds the parts that the actor and the caller share, starts the actor and returns at once. An
// allocation failure is the only error reported here; connection trouble shows up later through
// the session's snapshot.
runtime::Result<SpawnedSession, SessionError> spawn_session_on(SessionConfig config,
                                                               runtime::Runtime& runtime,
                                                               SessionEnvironment environment) {
    std::shared_ptr<framebuffer::PixelAllocator> allocator = config.pixel_allocator;
    if (!allocator) allocator = std::make_shared<framebuffer::HeapPixelAllocator>();
    // The real size is not known before the negotiation, so a 1 by 1 picture stands in until
    // run_inner resizes it. The surface can thus be handed out right away.
    auto created = framebuffer::Framebuffer::with_allocator(std::move(allocator), 1, 1);
    if (!created) return runtime::Err{SessionError::from(created.error())};
    auto framebuffer = std::make_shared<framebuffer::SharedFramebuffer>(std::move(*created));
    auto mailbox = std::make_shared<framebuffer::SurfaceMailbox>();
    // The two ends of the input path: the gate goes to the actor, the sender to the caller with
    // the surface.
    auto [gate, sender] = viewer_core::input::input_gate();
    runtime::CancelToken cancel;

    // The snapshot shows the configured quality from the start, so that a
    // later SetQuality compares against what the user sees.
    VncDetails details;
    details.quality = config.quality;
    auto channels =
        session_core::session::open_session_channels<VncDetails, VncCommand>(cancel, details);

    // Reads config.address, so like the quality above it has to come before config is moved into
    // the task.
    logging::Span span("session", logging::field("endpoint", config.address));
    // Takes the handle and cursor out of channels, while the engine side goes to the task below.
    // Framebuffer and mailbox are shared pointers, so both sides use the same objects and either
    // may be dropped first.
    SpawnedSession spawned{
        std::move(channels.handle),
        SessionSurface{framebuffer, mailbox, std::move(sender), std::move(channels.cursor)}};
    // A strand of its own keeps the session's handlers from running at the same time, even when
    // the runtime has several threads.
    runtime.spawn(runtime.make_strand(),
                  session_task(std::move(config), framebuffer, mailbox, std::move(gate),
                               std::move(channels.engine), cancel, runtime, std::move(environment),
                               std::move(span)));
    return spawned;
}

}  // namespace vnc_engine::session
