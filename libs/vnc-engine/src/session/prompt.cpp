/*
 * Runs a sign-in prompt as a round trip through shared session state: a request goes into the
 * context's snapshot, the coroutine waits on the command channel, and the request is taken out
 * again before the result is returned. The prompt memory outlives each call, so one prompt's
 * choice steers the preselection of the next. Snapshot changes become visible only through
 * publish_snapshot, so fields are filled in first.
 */
#include "session/prompt.hpp"

#include <algorithm>

#include "runtime/select.hpp"

namespace vnc_engine::session {

using session_core::error::SessionErrorKind;
using session_core::session::CredentialRequest;
using session_core::session::SessionState;
namespace command = session_core::session::command;

boost::asio::awaitable<runtime::Result<Credentials, SessionError>> Prompt::credentials(
    std::vector<CredentialKind> offered, std::string text) {
    // Checked first because the preselection below falls back to offered.front(), which needs at
    // least one element.
    if (offered.empty()) {
        co_return runtime::Err{
            SessionError(SessionErrorKind::Protocol, "a sign-in prompt with nothing to offer")};
    }
    auto is_offered = [&](CredentialKind k) {
        return std::find(offered.begin(), offered.end(), k) != offered.end();
    };
    // With kinds A and B offered, a remembered B is preselected; a remembered C is not on offer,
    // so A is.
    const CredentialKind preselected =
        memory_.last_kind && is_offered(*memory_.last_kind) ? *memory_.last_kind : offered.front();
    // Stored before the wait, so a cancelled prompt still leaves its preselection behind.
    memory_.last_kind = preselected;
    memory_.offered = offered;

    auto& snap = context_.snapshot;
    snap.state = SessionState::AwaitingCredentials;
    std::optional<std::string> detail;
    // The last error moves into the request as its detail and is cleared, so a later prompt won't
    // show it again.
    if (snap.last_error) {
        detail = std::move(snap.last_error->message);
        snap.last_error.reset();
    }
    const bool after_rejection = detail.has_value();
    logging::info(context_.span, kNegotiateTarget, "waiting for sign-in",
                  logging::field("kind", session_core::session::debug_name(preselected)),
                  logging::field("offered", session_core::session::debug_text(offered)),
                  logging::field("after_rejection", after_rejection));
    // The list is copied, not moved, because is_offered still searches it in the loop below.
    snap.credential_request =
        CredentialRequest{offered, preselected, std::move(text), std::move(detail)};
    context_.publish_snapshot();

    std::optional<Credentials> answer;
    for (;;) {
        const std::size_t ready = co_await runtime::select(runtime::when_cancelled(cancel_),
                                                           runtime::when_recv(commands_));
        if (ready == 0) break;
        auto received = commands_.try_recv_result();
        if (!received) {
            if (received.error() == runtime::TryRecvError::Closed) break;  // as Disconnect
            // A wake-up without a command just waits again.
            continue;
        }
        auto& cmd = *received;
        if (std::holds_alternative<command::Disconnect>(cmd)) break;
        if (auto* given = std::get_if<command::Credentials>(&cmd)) {
            const CredentialKind kind = given->credentials.kind();
            // An answer of a kind not on offer is dropped and the prompt stays open.
            if (!is_offered(kind)) continue;
            memory_.last_kind = kind;
            answer = std::move(given->credentials);
            break;
        }
        // Anything else is not for a waiting prompt.
    }

    // Reached with or without an answer, so the request never outlasts the wait.
    snap.credential_request.reset();
    snap.state = SessionState::Authenticating;
    context_.publish_snapshot();
    logging::debug(context_.span, kNegotiateTarget, "sign-in prompt closed",
                   logging::field("answered", answer.has_value()));
    if (!answer) co_return runtime::Err{SessionError::cancelled()};
    co_return std::move(*answer);
}

boost::asio::awaitable<runtime::Result<Credentials, SessionError>> Prompt::account(
    std::string text) {
    std::vector<CredentialKind> offered{CredentialKind::AppleAccount};
    co_return co_await credentials(std::move(offered), std::move(text));
}

void Prompt::publish(SessionState state, std::optional<SessionChoiceRequest> choice) {
    context_.snapshot.state = state;
    context_.snapshot.details.session_choice = std::move(choice);
    context_.publish_snapshot();
}

}  // namespace vnc_engine::session
