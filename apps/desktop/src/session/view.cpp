/*
 * Maps session enums and protocol data to the codes and short labels a tab shows. The functions
 * are pure and independent of each other: each takes values from a snapshot and returns a result
 * without keeping state. The enum switches have no default branch, which lets the compiler warn
 * when an enumerator is added; the return after each switch covers values outside the enum.
 */
#include "session/view.hpp"

#include <fmt/format.h>

namespace vellicast::session {

using session_core::session::ConnectionSecurity;
using session_core::session::CredentialKind;
using session_core::session::SessionState;
using vellicast_ui::codes::SecurityCode;
using vellicast_ui::codes::SignInMethod;
using vellicast_ui::codes::StatusCode;

std::string fingerprint_text(const Fingerprint& fingerprint) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // 32 bytes make 64 digits in 16 groups with 15 spaces between them, 79 characters in all.
    text.reserve(79);
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        // A space goes before every second byte except the first, so bytes AB CD 01 23 become
        // "ABCD 0123" with no space at either end.
        if (i > 0 && i % 2 == 0) text.push_back(' ');
        text.push_back(kDigits[fingerprint[i] >> 4]);
        text.push_back(kDigits[fingerprint[i] & 0x0F]);
    }
    return text;
}

SignInMethod method_of(CredentialKind kind) {
    switch (kind) {
        case CredentialKind::AppleAccount:
        case CredentialKind::WindowsAccount:
            return SignInMethod::Account;
        case CredentialKind::VncPassword:
            return SignInMethod::VncPassword;
        case CredentialKind::AskPermission:
            return SignInMethod::AskPermission;
        case CredentialKind::NoSecurity:
            return SignInMethod::NoSecurity;
    }
    return SignInMethod::Account;
}

// An empty result and StatusCode::None differ: Closed has a definite code, None, while an empty
// optional leaves the choice to the caller. Idle already reads as Resolving.
std::optional<StatusCode> status_of(SessionState state) {
    switch (state) {
        case SessionState::Idle:
        case SessionState::Resolving:
            return StatusCode::Resolving;
        case SessionState::Connecting:
            return StatusCode::Connecting;
        case SessionState::NegotiatingProtocol:
        case SessionState::NegotiatingSecurity:
            return StatusCode::Negotiating;
        case SessionState::AwaitingCredentials:
            return StatusCode::WaitingForSignIn;
        case SessionState::Authenticating:
            return StatusCode::SigningIn;
        case SessionState::AwaitingTrustDecision:
            return StatusCode::CertificateChanged;
        case SessionState::ReceivingServerInit:
        case SessionState::InitializingFramebuffer:
            return StatusCode::PreparingDesktop;
        case SessionState::SelectingSession:
            return StatusCode::ChoosingJoin;
        case SessionState::Disconnecting:
            return StatusCode::Disconnecting;
        case SessionState::Closed:
            return StatusCode::None;
        case SessionState::Failed:
            return StatusCode::Failed;
        case SessionState::Connected:
        case SessionState::NegotiatingMedia:
        case SessionState::MediaActive:
        case SessionState::Reconnecting:
            return std::nullopt;
    }
    return std::nullopt;
}

SecurityCode security_code(SessionState state, std::optional<ConnectionSecurity> security,
                           bool input_encrypted, bool transport_encrypted) {
    // Checked before the kind of security: an encrypted transport hides the code even for kinds
    // that would read NotEncrypted, and so does a failed session. The test for a missing value
    // must also come before the dereference below.
    if (transport_encrypted || state == SessionState::Failed || !security) {
        return SecurityCode::Hidden;
    }
    switch (*security) {
        case ConnectionSecurity::None:
            return SecurityCode::NotEncrypted;
        case ConnectionSecurity::ClassicVncAuthentication:
            return SecurityCode::VncPassword;
        case ConnectionSecurity::AppleDiffieHellman:
        case ConnectionSecurity::AppleAskObserve:
        case ConnectionSecurity::AppleAskControl:
            // Input encryption matters only for these three kinds; for None or the VNC password
            // the flag changes nothing.
            return input_encrypted ? SecurityCode::EncryptedInputOnly : SecurityCode::AppleLogin;
        case ConnectionSecurity::AppleSrp:
            return SecurityCode::AppleSrp;
        case ConnectionSecurity::RdpHybrid:
        case ConnectionSecurity::RdpTls:
            return SecurityCode::Hidden;
        case ConnectionSecurity::RdpPlain:
            return SecurityCode::NotEncrypted;
    }
    return SecurityCode::Hidden;
}

// The label is the display's position counted from 1, while the id is the host's own and need not
// follow that order. A layout without displays gives an empty list.
std::vector<DisplayChoice> display_choices(const rfb_protocol::decoder::DisplayLayout& layout) {
    std::vector<DisplayChoice> out;
    out.reserve(layout.displays.size());
    for (std::size_t i = 0; i < layout.displays.size(); ++i) {
        const auto& d = layout.displays[i];
        out.push_back(
            {d.is_main ? fmt::format("{} (main)", i + 1) : fmt::format("{}", i + 1), d.id});
    }
    return out;
}

}  // namespace vellicast::session
