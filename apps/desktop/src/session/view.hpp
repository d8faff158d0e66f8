// What a tab shows, derived from its session's latest snapshot: the status
// line, reconnect figures, toolbar controls, security code, the card to show
// and the tab's dot tone. Codes, not sentences: the UI words them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session/connect.hpp"
#include "session_core/error.hpp"
#include "session_core/session.hpp"
#include "vellicast_ui/codes.hpp"
#include "vnc_engine/session.hpp"

namespace vellicast::session {

struct DisplayChoice {
    std::string label;
    std::uint32_t id = 0;
    bool operator==(const DisplayChoice&) const = default;
};

namespace prompt {
struct None {
    bool operator==(const None&) const = default;
};
struct SignIn {
    std::string title;
    std::string text;
    std::string account;
    std::string detail;
    vellicast_ui::codes::SignInMethod method = vellicast_ui::codes::SignInMethod::Account;
    bool offers_account = false;
    bool offers_password = false;
    bool offers_ask = false;
    bool offers_none = false;
    // The tab can save a sign-in.
    bool can_save = false;
    bool operator==(const SignIn&) const = default;
};
struct JoinChoice {
    std::string title;
    std::string console_user;
    bool share_asking = false;
    bool share_taking = false;
    bool virtual_display = false;
    bool console_occupied = false;
    bool declined = false;
    bool operator==(const JoinChoice&) const = default;
};
struct Certificate {
    std::string title;
    std::string known;
    std::string presented;
    // The question is not about a certificate: whether to go on over
    // standard RDP security, which protects nothing (no fingerprints then).
    bool unprotected = false;
    bool operator==(const Certificate&) const = default;
};
struct Failure {
    std::optional<session_core::error::SessionError> error;
    bool was_connected = false;
    bool operator==(const Failure&) const = default;
};
}  // namespace prompt

using Prompt = std::variant<prompt::None, prompt::SignIn, prompt::JoinChoice, prompt::Certificate,
                            prompt::Failure>;

// The toolbar's curtain switch: offered by the host or not, and whether the
// host's console is curtained.
enum class Curtain : std::uint8_t { Off, On, NotOffered };

struct TabView {
    std::string host;
    std::uint32_t retry_seconds = 0;
    std::uint32_t attempt = 0;
    std::uint32_t attempts = 0;
    vellicast_ui::codes::StatusCode status = vellicast_ui::codes::StatusCode::None;
    // While reconnecting, why the connection was lost: a sentence code for
    // Texts.failure_text with its argument, else the error's own message.
    vellicast_ui::codes::FailureSentence reason_code = vellicast_ui::codes::FailureSentence::None;
    std::string reason_argument;
    std::string reason_detail;
    std::vector<DisplayChoice> displays;
    std::uint32_t display_mode = 0;
    std::uint32_t display_id = 0;
    bool view_only = false;
    bool quality_offered = false;
    bool controls_enabled = false;
    bool ctrl_alt_del_offered = false;
    Curtain curtain = Curtain::NotOffered;
    // The picture quality the session asks of the host (the Quality menu).
    vnc_engine::SessionQuality quality = vnc_engine::SessionQuality::Adaptive;
    vellicast_ui::codes::SecurityCode security = vellicast_ui::codes::SecurityCode::Hidden;
    Prompt prompt;
    // Connecting, Connected, Waiting (for the user) or Trouble (failed).
    vellicast_ui::codes::Tone tone = vellicast_ui::codes::Tone::Connecting;
    bool operator==(const TabView&) const = default;
};

// The 32 bytes as 16 groups of four upper-case hexadecimal digits.
std::string fingerprint_text(const Fingerprint& fingerprint);

// The card's method of a credential kind.
vellicast_ui::codes::SignInMethod method_of(session_core::session::CredentialKind kind);

// The status line of a session state, where the state alone decides it;
// none for the states whose line depends on more (connected, reconnecting).
std::optional<vellicast_ui::codes::StatusCode> status_of(session_core::session::SessionState state);

// The security code for Texts.security.
vellicast_ui::codes::SecurityCode security_code(
    session_core::session::SessionState state,
    std::optional<session_core::session::ConnectionSecurity> security, bool input_encrypted,
    bool transport_encrypted);

// The Display list entries of a host's displays: "1", "2 (main)", ...
std::vector<DisplayChoice> display_choices(const rfb_protocol::decoder::DisplayLayout& layout);

}  // namespace vellicast::session
