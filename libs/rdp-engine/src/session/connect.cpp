// One connection attempt: resolve, connect, hand the socket to the link and
// follow the connection sequence through its events, with the trust and
// account prompts.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "runtime/co_try.hpp"
#include "runtime/select.hpp"
#include "session/actor.hpp"
#include "session/attempt.hpp"
#include "session/connector.hpp"
#include "session_core/transport.hpp"

namespace rdp_engine::session {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::ip::tcp;
using session_core::error::SessionErrorKind;
using session_core::session::ConnectionSecurity;
using session_core::session::CredentialKind;
using session_core::session::CredentialRequest;
using session_core::session::SessionState;
namespace command = session_core::session::command;

namespace {

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

bool uses_credssp(std::uint32_t selected) {
    return (selected & (link::kProtocolHybrid | link::kProtocolHybridEx)) != 0;
}

// The host answered the offer of TLS and CredSSP with standard RDP security,
// or refused the offer because it speaks only that (SSL_NOT_ALLOWED_BY_SERVER).
bool wants_standard_security(const link::LinkFailure& f) {
    return !f.cancelled && (f.plain_security || f.negotiation_failure == 2u);
}

}  // namespace

asio::awaitable<std::optional<link::LinkEvent>> SessionActor::next_event(Attempt& attempt) {
    for (;;) {
        if (auto e = attempt.events->pop()) {
            if (std::holds_alternative<link::event::Stopped>(*e)) attempt.stopped = true;
            co_return e;
        }
        const std::size_t ready = co_await runtime::select(
            runtime::when_cancelled(cancel_), runtime::when_notified(attempt.events->wake()));
        if (ready == 0) co_return std::nullopt;
    }
}

asio::awaitable<bool> SessionActor::wait_stopped(Attempt& attempt, Clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!attempt.stopped) {
        if (auto e = attempt.events->pop()) {
            if (std::holds_alternative<link::event::Stopped>(*e)) attempt.stopped = true;
            continue;
        }
        const std::size_t ready = co_await runtime::select(
            runtime::when_notified(attempt.events->wake()), runtime::when_deadline(deadline));
        if (ready == 1) break;
    }
    co_return attempt.stopped;
}

asio::awaitable<void> SessionActor::stop_link(Attempt& attempt) {
    if (!attempt.link) co_return;
    // A connected link ends by itself once its outbox is closed: it releases
    // what the host still sees pressed and disconnects. A link that does not
    // (a host that stopped reading) is cut off.
    bool stopped = attempt.stopped;
    if (attempt.outbox && !stopped) {
        attempt.outbox->close();
        stopped = co_await wait_stopped(attempt, kLinkStop);
    }
    if (!stopped) {
        attempt.link->cancel();
        stopped = co_await wait_stopped(attempt, kLinkStop);
    }
    context_.sent_before += context_.sent_now;
    context_.sent_now = 0;
    if (stopped) {
        attempt.link.reset();
    } else {
        // The library did not let go in time: its thread is left to finish
        // on its own.
        logging::warn(context_.span, kSessionTarget, "the connection did not stop in time");
        std::thread([l = std::move(attempt.link)]() mutable { l.reset(); }).detach();
    }
}

// The first address that takes the connection, raced against cancellation,
// ready for the link: no delay, and the local address for the host.
struct SessionActor::Opened {
    tcp::socket socket;
    std::string local_address;
};

Task<SessionActor::Opened> SessionActor::open_socket(const std::vector<tcp::endpoint>& addresses) {
    auto connecting = session_core::transport::connect_first(addresses, env_.transport);
    auto connected = co_await (optional_of(std::move(connecting)) || cancel_.cancelled());
    if (connected.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto stream = std::move(*std::get<0>(connected));
    VC_CO_TRY(stream);
    Opened opened{std::move(*stream), {}};
    boost::system::error_code ec;
    opened.socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return runtime::Err{SessionError::io(SessionErrorKind::Connect, ec)};
    const auto local = opened.socket.local_endpoint(ec);
    if (ec) co_return runtime::Err{SessionError::io(SessionErrorKind::Connect, ec)};
    opened.local_address = local.address().to_string();
    co_return opened;
}

void SessionActor::start_link(Attempt& attempt, Opened opened, const Account* account,
                              bool standard_security) {
    auto settings = connector_config(config_, account, std::move(opened.local_address), cookie_);
    settings.graphics_version_limit = env_.graphics_version_limit;
    if (standard_security) settings.requested_protocols = 0;
    attempt.link = links_->create(attempt.events);
    link::LinkHooks hooks;
    hooks.classic = classic_;
    hooks.graphics_wake = [ready = graphics_ready_] { ready->notify_one(); };
    if (config_.compositor) {
        attempt.frames = std::make_shared<egfx::FrameAcknowledgements>(config_.compositor);
        hooks.frames = attempt.frames;
        hooks.compositor = config_.compositor;
    }
    if (config_.audio_output)
        hooks.sound = std::make_shared<audio::SoundPlayer>(config_.audio_output, playing_);
    boost::system::error_code ec;
    attempt.link->start(opened.socket.release(ec), std::move(settings), std::move(hooks));
}

Task<Ended> SessionActor::connect_once(const Account* account) {
    auto& span = context_.span;
    auto& snap = context_.snapshot;
    context_.set_state(SessionState::Resolving);
    auto resolving = session_core::transport::resolve_endpoint(runtime_, config_.host,
                                                               config_.addresses, env_.transport);
    auto resolved = co_await (optional_of(std::move(resolving)) || cancel_.cancelled());
    if (resolved.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto addresses = std::move(*std::get<0>(resolved));
    VC_CO_TRY(addresses);

    context_.set_state(SessionState::Connecting);
    auto opened = co_await open_socket(*addresses);
    VC_CO_TRY(opened);
    Attempt attempt;
    context_.set_state(SessionState::NegotiatingProtocol);
    start_link(attempt, std::move(*opened), account, false);
    // The link of this attempt asks for standard RDP security alone.
    bool standard = false;

    std::optional<SessionError> refused;
    for (;;) {
        auto next = co_await next_event(attempt);
        if (!next) {
            co_await stop_link(attempt);
            co_return runtime::Err{SessionError::cancelled()};
        }
        if (auto* stage = std::get_if<link::event::Stage>(&*next)) {
            context_.set_state(stage->state);
        } else if (auto* cert = std::get_if<link::event::Certificate>(&*next)) {
            snap.details.presented_fingerprint = cert->fingerprint;
            context_.set_state(SessionState::NegotiatingSecurity);
            auto trusted = co_await prompt_trust(cert->fingerprint);
            if (!trusted) {
                attempt.link->answer_trust(false);
                co_await stop_link(attempt);
                co_return runtime::Err{std::move(trusted).error()};
            }
            attempt.link->answer_trust(true);
            const bool hybrid = uses_credssp(cert->selected_protocol);
            snap.transport_encrypted = true;
            snap.security = hybrid ? ConnectionSecurity::RdpHybrid : ConnectionSecurity::RdpTls;
            snap.details.protocol = hybrid ? kProtocolCredSsp : kProtocolTls;
            context_.set_state(hybrid ? SessionState::Authenticating
                                      : SessionState::NegotiatingSecurity);
        } else if (auto* done = std::get_if<link::event::Connected>(&*next)) {
            // The library runs the rest of the sequence in one step and tells
            // only its end.
            if (snap.state != SessionState::ReceivingServerInit)
                context_.set_state(SessionState::ReceivingServerInit);
            context_.set_state(SessionState::InitializingFramebuffer);
            auto resized = resize_desktop(done->width, done->height);
            if (!resized) {
                co_await stop_link(attempt);
                co_return runtime::Err{std::move(resized).error()};
            }
            if (snap.details.presented_fingerprint)
                config_.remembered_fingerprint = snap.details.presented_fingerprint;
            connected_once_ = true;
            connected_since_ = clock_.now();
            snap.connected_at = connected_since_;
            context_.set_state(SessionState::Connected);
            auto ended = co_await stream_session(attempt, *done);
            co_await stop_link(attempt);
            co_return ended;
        } else if (auto* failed = std::get_if<link::event::Failed>(&*next)) {
            co_await stop_link(attempt);
            if (refused) co_return runtime::Err{std::move(*refused)};
            if (!standard && wants_standard_security(failed->failure)) {
                // The host takes standard RDP security only. The link stopped
                // right after the negotiation; nothing else went to the host.
                // With the user's consent a second connection asks for it
                // alone, so that the library cannot end up anywhere else.
                auto consented = co_await consent_to_standard_security();
                VC_CO_TRY(consented);
                logging::info(span, kSessionTarget,
                              "the host chose standard RDP security: nothing on this connection "
                              "is encrypted");
                snap.transport_encrypted = false;
                snap.security = ConnectionSecurity::RdpPlain;
                snap.details.protocol = kProtocolRdp;
                context_.set_state(SessionState::NegotiatingProtocol);
                auto again = co_await open_socket(*addresses);
                VC_CO_TRY(again);
                attempt = Attempt{};
                standard = true;
                start_link(attempt, std::move(*again), account, true);
                continue;
            }
            logging::debug(span, kSessionTarget, "connection failed",
                           logging::field("code", failed->failure.connect_error),
                           logging::field("description", failed->failure.description));
            co_return runtime::Err{connector_error(failed->failure, connected_once_)};
        } else if (auto* pdu = std::get_if<link::event::ClipboardPdu>(&*next)) {
            // The channel may start before the sequence reports its end.
            attempt.early_clipboard.push_back(std::move(pdu->pdu));
        } else if (std::holds_alternative<link::event::Stopped>(*next)) {
            co_return runtime::Err{SessionError::protocol("the connection ended without a result")};
        }
    }
}

// ---------------------------------------------------------------- prompts

void SessionActor::waiting_command(RdpSessionCommand& cmd) {
    if (auto* view = std::get_if<command::SetViewOnly>(&cmd)) {
        config_.view_only = view->view_only;
    } else if (auto* offer = std::get_if<command::ClipboardOffer>(&cmd)) {
        clipboard_.keep_offer(offer->flavors);
    } else if (std::holds_alternative<command::FetchClipboard>(cmd)) {
        clipboard_.answer_fetch({});
    } else if (auto* engine = std::get_if<command::Engine<RdpCommand>>(&cmd)) {
        if (auto* size = std::get_if<rdp_command::DesktopSize>(&engine->command))
            store_desktop_size(size->width, size->height);
        else if (auto* kb = std::get_if<rdp_command::SetKeyboard>(&engine->command))
            config_.keyboard_mode = kb->mode;
    } else if (auto* creds = std::get_if<command::Credentials>(&cmd)) {
        (void)creds;  // not waited for here; its secrets are wiped with it
    }
    // Refresh and clipboard contents wait for no one and are dropped; a
    // clipboard offer or fetch is kept for the clipboard channel once it
    // exists.
}

Task<std::optional<RdpSessionCommand>> SessionActor::next_waiting_command() {
    for (;;) {
        const std::size_t ready = co_await runtime::select(runtime::when_cancelled(cancel_),
                                                           runtime::when_recv(channels_.commands));
        if (ready == 0) co_return runtime::Err{SessionError::cancelled()};
        auto received = channels_.commands.try_recv_result();
        if (!received) {
            if (received.error() != runtime::TryRecvError::Closed) continue;
            co_return std::optional<RdpSessionCommand>{};
        }
        if (std::holds_alternative<command::Disconnect>(*received))
            co_return std::optional<RdpSessionCommand>{};
        co_return std::optional<RdpSessionCommand>{std::move(*received)};
    }
}

Task<bool> SessionActor::await_trust_answer() {
    for (;;) {
        auto received = co_await next_waiting_command();
        VC_CO_TRY(received);
        if (!*received) co_return false;
        auto& cmd = **received;
        if (auto* engine = std::get_if<command::Engine<RdpCommand>>(&cmd)) {
            if (auto* answer = std::get_if<rdp_command::AnswerTrust>(&engine->command))
                co_return answer->accept;
        }
        waiting_command(cmd);
    }
}

Task<void> SessionActor::prompt_trust(const Fingerprint& presented) {
    auto& snap = context_.snapshot;
    const auto& remembered = config_.remembered_fingerprint;
    if (remembered && *remembered == presented) co_return runtime::Result<void, SessionError>{};
    // The user accepted this certificate in this session already, in an
    // attempt that did not reach Connected (a refused sign-in asked for
    // another account): the same certificate is not asked about again.
    if (accepted_fingerprint_ == presented) co_return runtime::Result<void, SessionError>{};
    // A host seen for the first time is asked about as a changed one is:
    // nothing on the network may pick the certificate this client trusts.
    snap.details.certificate_prompt = CertificatePrompt{remembered, presented};
    context_.set_state(SessionState::AwaitingTrustDecision);
    auto accepted = co_await await_trust_answer();
    VC_CO_TRY(accepted);
    snap.details.certificate_prompt.reset();
    if (!*accepted) {
        context_.publish();
        co_return runtime::Err{certificate_refused(remembered.has_value())};
    }
    accepted_fingerprint_ = presented;
    context_.set_state(SessionState::NegotiatingSecurity);
    co_return runtime::Result<void, SessionError>{};
}

Task<void> SessionActor::consent_to_standard_security() {
    // Once agreed to, for this host (a saved host remembers it) or earlier in
    // this session, it is not asked again.
    if (config_.standard_security_accepted) co_return runtime::Result<void, SessionError>{};
    auto& snap = context_.snapshot;
    snap.details.unprotected_prompt = true;
    context_.set_state(SessionState::AwaitingTrustDecision);
    auto accepted = co_await await_trust_answer();
    VC_CO_TRY(accepted);
    snap.details.unprotected_prompt = false;
    if (!*accepted) {
        context_.publish();
        co_return runtime::Err{standard_security_refused()};
    }
    config_.standard_security_accepted = true;
    co_return runtime::Result<void, SessionError>{};
}

Task<std::optional<Account>> SessionActor::prompt_account(std::optional<std::string> reason) {
    auto& snap = context_.snapshot;
    snap.credential_request = CredentialRequest{
        {CredentialKind::WindowsAccount}, CredentialKind::WindowsAccount, config_.host, reason};
    context_.set_state(SessionState::AwaitingCredentials);
    for (;;) {
        auto received = co_await next_waiting_command();
        VC_CO_TRY(received);
        if (!*received) {
            snap.credential_request.reset();
            co_return std::optional<Account>{};
        }
        auto& cmd = **received;
        if (auto* creds = std::get_if<command::Credentials>(&cmd)) {
            auto* windows = std::get_if<session_core::session::Credentials::WindowsAccount>(
                &creds->credentials.value);
            if (!windows) continue;  // another kind: dropped, its secrets wiped with it
            auto split = split_account(windows->account);
            Account account{std::move(split.user), std::move(split.domain),
                            std::move(windows->password)};
            snap.credential_request.reset();
            co_return std::optional<Account>{std::move(account)};
        }
        waiting_command(cmd);
    }
}

}  // namespace rdp_engine::session
