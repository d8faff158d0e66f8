#pragma once
// Prompt: asks the user for a sign-in through the snapshot and waits for the
// answer on the command channel.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "session/context.hpp"

namespace vnc_engine::session {

using session_core::session::CredentialKind;
using session_core::session::Credentials;

// What the actor remembers of its prompts for the whole session.
struct PromptMemory {
    // The offered kinds of the current (or last) prompt.
    std::vector<CredentialKind> offered;
    // The kind preselected or answered in the last prompt.
    std::optional<CredentialKind> last_kind;
    // Set when the answer to a re-prompt was AskPermission or NoSecurity; taken
    // by the next negotiation that reaches its third choice rule.
    std::optional<CredentialKind> remembered;
};

class Prompt {
  public:
    Prompt(SessionContext& context, runtime::Receiver<VncSessionCommand>& commands,
           runtime::CancelToken cancel, PromptMemory& memory)
        : context_(context), commands_(commands), cancel_(std::move(cancel)), memory_(memory) {}

    // Publishes the request and waits for a Credentials command of an
    // offered kind; cancellation, Disconnect and a closed channel give the
    // Cancelled error.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<Credentials, SessionError>> credentials(
        std::vector<CredentialKind> offered, std::string text);
    // The same for the single kind AppleAccount.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<Credentials, SessionError>> account(
        std::string text);

    // Stores the state and the session-choice request, then publishes.
    void publish(session_core::session::SessionState state,
                 std::optional<SessionChoiceRequest> choice);

    PromptMemory& memory() noexcept { return memory_; }
    SessionContext& context() noexcept { return context_; }
    runtime::Receiver<VncSessionCommand>& commands() noexcept { return commands_; }
    const runtime::CancelToken& cancel() const noexcept { return cancel_; }

  private:
    SessionContext& context_;
    runtime::Receiver<VncSessionCommand>& commands_;
    runtime::CancelToken cancel_;
    PromptMemory& memory_;
};

}  // namespace vnc_engine::session
