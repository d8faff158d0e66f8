// The decisions of the handshake that need no socket.
#include <algorithm>

#include "session/negotiate.hpp"

namespace vnc_engine::session::negotiate {

using session_core::error::FailureHint;
using session_core::error::SessionErrorKind;
using Tag = FailureHint::Tag;

SessionError decode_error(const rfb_protocol::ProtocolError& error) {
    return SessionError(SessionErrorKind::Decode, error.text());
}

// The major number must be exactly 3, so 4.0 is refused just as 3.2 is. A server at 3.889 passes
// the minor >= 8 test and gives 3.8, while 3.5 falls through to 3.3.
runtime::Result<RfbVersion, SessionError> negotiated_version(RfbVersion server) {
    if (server.major == 3 && server.minor >= 3) {
        if (server.minor >= 8) return RfbVersion{3, 8};
        if (server.minor == 7) return RfbVersion{3, 7};
        return RfbVersion{3, 3};
    }
    auto error =
        rfb_protocol::ProtocolError::of(rfb_protocol::ProtocolErrorKind::UnsupportedVersion);
    // Set before decode_error runs, because the SessionError it builds takes over the text of this
    // error and not its version field.
    error.version = server;
    return runtime::Err{decode_error(error)};
}

std::array<std::uint8_t, 12> client_banner(RfbVersion server, RfbVersion negotiated) {
    // For this server the banner and the negotiated version differ: negotiated_version gives 3.8,
    // but 3.889 is what goes out.
    if (server == RfbVersion{3, 889}) return RfbVersion::banner(3, 889);
    return RfbVersion::banner(negotiated.major, negotiated.minor);
}

namespace {

// Both halves must be present; a name without a password counts as no credentials. Presence is all
// that is tested, so an empty string counts as given.
bool has_apple_credentials(const SessionConfig& c) {
    return c.apple_username.has_value() && c.apple_password.has_value();
}

SessionError join_mode_mismatch() {
    return SessionError(
        SessionErrorKind::UnsupportedSecurity,
        "server selected an Apple ask mode that conflicts with the requested access mode",
        Tag::JoinModeMismatch);
}

}  // namespace

// The server has already picked the one type here, so the question is whether the configuration
// can go along with it. A missing password is no obstacle while prompt_for_credentials allows
// asking for it later. Type 33 ends in the default branch, although offered_methods accepts it
// from a list.
runtime::Result<ConnectionSecurity, SessionError> security_33(std::uint32_t type,
                                                              const SessionConfig& config) {
    switch (type) {
        case 1:
            if (config.allow_no_security) return ConnectionSecurity::None;
            return runtime::Err{SessionError(
                SessionErrorKind::UnsupportedSecurity,
                "server offered unauthenticated access but this profile does not permit it",
                Tag::NoSignInForbidden)};
        case 2:
            if (config.password || config.prompt_for_credentials)
                return ConnectionSecurity::ClassicVncAuthentication;
            return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                             "server requires a classic VNC password",
                                             Tag::PasswordRequired)};
        case 30:
            if (has_apple_credentials(config) || config.prompt_for_credentials)
                return ConnectionSecurity::AppleDiffieHellman;
            return runtime::Err{SessionError(SessionErrorKind::AuthenticationRejected,
                                             "server requires Apple DH credentials",
                                             Tag::NameAndPasswordRequired)};
        case 31:
            // The ask modes are tied to the access mode: 31 needs view_only and 32 needs it off. A
            // view-only session that meets type 32 fails with JoinModeMismatch instead of gaining
            // control.
            if (config.view_only) return ConnectionSecurity::AppleAskObserve;
            return runtime::Err{join_mode_mismatch()};
        case 32:
            if (!config.view_only) return ConnectionSecurity::AppleAskControl;
            return runtime::Err{join_mode_mismatch()};
        default:
            return runtime::Err{SessionError(SessionErrorKind::UnsupportedSecurity,
                                             "server selected an unsupported RFB 3.3 security type",
                                             Tag::UnsupportedSecurityType)};
    }
}

// Each block adds at most one entry, so the order of the blocks is the order of preference that
// choose_without_prompt relies on. The order and any repeats in `types` have no effect: {2, 33,
// 30} with prompting allowed gives AppleAccount with SRP, then VncPassword.
std::vector<OfferedMethod> offered_methods(std::span<const std::uint8_t> types,
                                           const SessionConfig& config) {
    auto offered = [&](std::uint8_t t) {
        return std::find(types.begin(), types.end(), t) != types.end();
    };
    std::vector<OfferedMethod> methods;
    const bool dh = offered(30), srp = offered(33);
    if ((dh || srp) && (has_apple_credentials(config) || config.prompt_for_credentials)) {
        ConnectionSecurity security = ConnectionSecurity::AppleSrp;
        // SRP wins when both are offered, unless prefer_apple_dh is set. The preference cannot
        // rule SRP out: with 33 alone on offer it is still used.
        if (!srp || (dh && config.prefer_apple_dh))
            security = ConnectionSecurity::AppleDiffieHellman;
        methods.push_back({CredentialKind::AppleAccount, security});
    }
    if (offered(2) && (config.password || config.prompt_for_credentials))
        methods.push_back(
            {CredentialKind::VncPassword, ConnectionSecurity::ClassicVncAuthentication});
    if (config.view_only && offered(31))
        methods.push_back({CredentialKind::AskPermission, ConnectionSecurity::AppleAskObserve});
    else if (!config.view_only && offered(32))
        methods.push_back({CredentialKind::AskPermission, ConnectionSecurity::AppleAskControl});
    if (config.allow_no_security && offered(1))
        methods.push_back({CredentialKind::NoSecurity, ConnectionSecurity::None});
    return methods;
}

// Stored credentials win, then a remembered choice, then the prompt setting decides. The caller
// must pass at least one method, since the last return gives index 0 without looking at the list.
std::variant<std::monostate, std::size_t> choose_without_prompt(
    std::span<const OfferedMethod> methods, const SessionConfig& config,
    std::optional<CredentialKind>& remembered) {
    auto first_of = [&](CredentialKind kind) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < methods.size(); ++i)
            if (methods[i].kind == kind) return i;
        return std::nullopt;
    };
    if (has_apple_credentials(config))
        if (auto i = first_of(CredentialKind::AppleAccount)) return *i;
    if (config.password)
        if (auto i = first_of(CredentialKind::VncPassword)) return *i;
    // The remembered kind is spent here even if it matches nothing, so it steers one attempt at
    // most. The two returns above leave it in place.
    const auto taken = std::exchange(remembered, std::nullopt);
    // These two kinds need no secret, so they can be repeated silently. A remembered account or
    // password kind is dropped, because the rules above found no stored credentials to go with it.
    if (taken && (*taken == CredentialKind::AskPermission || *taken == CredentialKind::NoSecurity))
        if (auto i = first_of(*taken)) return *i;
    if (config.prompt_for_credentials) {
        // A single method leaves nothing to choose, so a lone VncPassword gives index 0. A lone
        // AskPermission still goes to the user.
        if (methods.size() == 1 && methods[0].kind != CredentialKind::AskPermission)
            return std::size_t{0};
        return std::monostate{};
    }
    for (std::size_t i = 0; i < methods.size(); ++i)
        if (methods[i].kind == CredentialKind::AskPermission ||
            methods[i].kind == CredentialKind::NoSecurity)
            return i;
    return std::size_t{0};
}

// The inverse of the type numbers accepted by security_33 and offered_methods. The 0 of the
// default branch is not a type that either of them turns into a method.
std::uint8_t wire_type(ConnectionSecurity security) noexcept {
    switch (security) {
        case ConnectionSecurity::None:
            return 1;
        case ConnectionSecurity::ClassicVncAuthentication:
            return 2;
        case ConnectionSecurity::AppleDiffieHellman:
            return 30;
        case ConnectionSecurity::AppleAskObserve:
            return 31;
        case ConnectionSecurity::AppleAskControl:
            return 32;
        case ConnectionSecurity::AppleSrp:
            return 33;
        default:
            return 0;
    }
}

// Before 3.8 a server sends no result when there was no sign-in, so waiting for one would stall
// the handshake. None at 3.7 gives false; None at 3.8 and a VNC password at 3.3 both give true.
bool reads_security_result(ConnectionSecurity security, RfbVersion negotiated) noexcept {
    return !(security == ConnectionSecurity::None && negotiated.minor < 8);
}

// The server's own version is needed as well, because 3.889 also negotiates to 3.8 but is treated
// as sending no reason. Reading one there would wait for bytes that are not expected.
bool result_has_reason(RfbVersion negotiated, RfbVersion server) noexcept {
    return negotiated == RfbVersion{3, 8} && !(server == RfbVersion{3, 889});
}

SessionError security_result_error(std::uint32_t result, std::optional<std::string> reason,
                                   ConnectionSecurity security) {
    std::optional<FailureHint> hint;
    // Result 2 outranks the sign-in type, and the type outranks the reason. The hint and the text
    // are chosen separately: a failed VNC password with a reason keeps the server's text but has
    // the hint BadPassword. Apple SRP without a reason gets no hint unless the result is 2.
    if (result == 2) {
        hint = Tag::TooManyAttempts;
    } else if (security == ConnectionSecurity::ClassicVncAuthentication) {
        hint = Tag::BadPassword;
    } else if (security == ConnectionSecurity::AppleDiffieHellman) {
        hint = Tag::BadCredentials;
    } else if (reason) {
        hint = Tag::ServerReason;
    }
    if (reason) {
        return SessionError(SessionErrorKind::AuthenticationRejected, std::move(*reason), hint,
                            true);
    }
    return SessionError(
        SessionErrorKind::AuthenticationRejected,
        result == 2 ? "too many authentication attempts" : "authentication rejected", hint);
}

// The kind is UnsupportedSecurity and not AuthenticationRejected, since no sign-in has been tried
// at this point.
SessionError server_reason_error(std::string reason) {
    return SessionError(SessionErrorKind::UnsupportedSecurity, std::move(reason), Tag::ServerReason,
                        true);
}

}  // namespace vnc_engine::session::negotiate
