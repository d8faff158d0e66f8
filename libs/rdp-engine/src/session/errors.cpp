#include "session/errors.hpp"

#include <fmt/format.h>

namespace rdp_engine::session {

using session_core::error::FailureHint;
using session_core::error::HostDisconnectReason;
using session_core::error::SessionErrorKind;
using Tag = FailureHint::Tag;

namespace {

SessionError rejected(std::string message, std::optional<FailureHint> hint, bool detail = false) {
    return {SessionErrorKind::AuthenticationRejected, std::move(message), hint, detail};
}

SessionError refused_status(std::uint32_t status) {
    return rejected(fmt::format("the host refused the sign-in (NTSTATUS 0x{:08x})", status),
                    FailureHint::sign_in_status(status));
}

std::string described(const link::LinkFailure& f) {
    return f.description.empty() ? std::string("no reason given") : f.description;
}

}  // namespace

SessionError negotiation_failed(std::uint32_t code) {
    std::string message;
    switch (code) {
        case 1:
            message = "server requires Enhanced RDP Security with TLS or CredSSP";
            break;
        case 2:
            message = "server only supports Standard RDP Security";
            break;
        case 3:
            message = "server lacks valid authentication certificate";
            break;
        case 4:
            message = "inconsistent security protocol flags";
            break;
        case 5:
            message = "server requires Enhanced RDP Security with CredSSP";
            break;
        case 6:
            message = "server requires Enhanced RDP Security with TLS and client certificate";
            break;
        case 7:
            message = "server requires Enhanced RDP Security with Microsoft Entra authentication";
            break;
        default:
            message = fmt::format("unknown negotiation failure (code: 0x{:08x})", code);
            break;
    }
    return {SessionErrorKind::UnsupportedSecurity, std::move(message), Tag::SecurityNotAgreed,
            true};
}

SessionError connector_error(const link::LinkFailure& f, bool reconnecting) {
    namespace ce = connect_error;
    if (f.cancelled) return SessionError::cancelled();
    if (f.plain_security) return standard_security_refused();
    if (f.negotiation_failure) return negotiation_failed(*f.negotiation_failure);
    // The host said why it ended the connection on the way in (its Set Error
    // Info): that reason ends the session, rather than what the library made
    // of the closed connection, which would be tried again.
    if (f.error_info != 0) {
        if (auto reason = host_disconnect(f.error_info, described(f)))
            return ended_by_host(*reason);
    }
    switch (f.connect_error) {
        case ce::kCancelled:
            return SessionError::cancelled();
        case ce::kNoCredentials:
            return rejected("the host requires an account before the session, and none was given",
                            Tag::AccountRequired);
        case ce::kWrongPassword:
        case ce::kLogonFailure:
            return rejected("the host rejected the account or password", Tag::BadCredentials);
        case ce::kAccountRestriction:
        case ce::kLogonTypeNotGranted:
            return rejected("the account is not allowed to sign in to this host",
                            Tag::RemoteSignInDenied);
        case ce::kPasswordExpired:
        case ce::kPasswordCertainlyExpired:
            return rejected("the account's password has expired", Tag::PasswordExpired);
        case ce::kAccountDisabled:
            return rejected("the account is disabled", Tag::AccountDisabled);
        case ce::kAccountLockedOut:
            return rejected("the account is locked out", Tag::AccountLockedOut);
        // The library keeps only its own code for these refusals; each stands
        // for exactly one status, which is given back.
        case ce::kPasswordMustChange:
            return refused_status(0xC0000224);
        case ce::kAccountExpired:
            return refused_status(0xC0000193);
        // Both a refused early authorization and a refused status map here;
        // the meaning "this account is not let in" holds for both.
        case ce::kAccessDenied:
        case ce::kInsufficientPrivileges:
            return rejected("the host refused this account", Tag::AccountNotAdmitted);
        case ce::kAuthenticationFailed:
        case ce::kClientRevoked:
        case ce::kKdcUnreachable:
            return rejected("sign-in failed: " + described(f), Tag::SignInIncomplete, true);
        case ce::kSecurityNegotiation:
            return {SessionErrorKind::UnsupportedSecurity,
                    "the host and this client found no common security: " + described(f),
                    Tag::SecurityNotAgreed, true};
        case ce::kConnectFailed:
            // What fails before the certificate is the negotiation: the host
            // chose a security this client does not offer (standard RDP
            // security among them).
            // On a reconnection the host agreed to this client's security
            // before, so a failure there is the connection's.
            if (f.during_negotiation && !reconnecting) {
                return {SessionErrorKind::UnsupportedSecurity,
                        "the host chose a security this client does not offer",
                        Tag::SecurityNotAgreed, true};
            }
            return {SessionErrorKind::Connect, "the connection failed: " + described(f)};
        case ce::kTlsFailed:
            return {SessionErrorKind::Connect, "TLS handshake failed: " + described(f), Tag::Tls,
                    true};
        case ce::kTransportFailed:
            // Hosts close the connection both when the sign-in was refused and
            // when it broke. On a first connection the refusal is the likelier
            // cause and lets the user try another account; a reconnection
            // signs in with an account the host took before, so there it is
            // a lost connection, tried again (the attempts are bounded).
            if (f.during_sign_in && !reconnecting) {
                return rejected("sign-in failed: the host closed the connection during the sign-in",
                                Tag::SignInIncomplete, true);
            }
            if (f.during_sign_in) {
                return {SessionErrorKind::Connect,
                        "the host closed the connection during the sign-in", Tag::Closed};
            }
            return {SessionErrorKind::Connect, "the host closed the connection", Tag::Closed};
        default:
            break;
    }
    return SessionError::protocol("[connect] " + described(f));
}

SessionError standard_security_refused() {
    return {SessionErrorKind::UnsupportedSecurity,
            "the host offers only standard RDP security, which leaves the connection unprotected",
            Tag::SecurityNotAgreed, true};
}

SessionError certificate_refused(bool changed) {
    return {SessionErrorKind::UnsupportedSecurity,
            changed ? "the host's certificate changed and was not accepted"
                    : "the host's certificate was not accepted",
            Tag::CertificateRejected};
}

std::optional<HostReason> host_disconnect(std::uint32_t code, std::string text) {
    std::uint8_t sub = 14;
    switch (code) {
        // No Set Error Info (a plain disconnect), the user disconnected or
        // the user logged off.
        case 0x0:
        case 0xB:
        case 0xC:
            return std::nullopt;
        case 0x1:
            sub = 0;
            break;
        case 0x2:
            sub = 1;
            break;
        case 0x3:
            sub = 2;
            break;
        case 0x4:
            sub = 3;
            break;
        case 0x5:
            sub = 4;
            break;
        case 0x6:
            sub = 5;
            break;
        case 0x7:
            sub = 6;
            break;
        case 0x9:
            sub = 7;
            break;
        case 0xA:
            sub = 8;
            break;
        case 0xF:
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x17:
        case 0x18:
            sub = 9;
            break;
        case 0x19:
            sub = 10;
            break;
        case 0x1A:
            sub = 11;
            break;
        default:
            if (code >= 0x100 && code <= 0x1FF)
                sub = 12;
            else if (code >= 0x400 && code <= 0x4FF)
                sub = 13;
            break;
    }
    return HostReason{std::move(text), code, sub};
}

SessionError ended_by_host(const HostReason& r) {
    const bool detail = r.sub_kind == 9 || r.sub_kind == 12 || r.sub_kind == 13 || r.sub_kind == 14;
    return {SessionErrorKind::EndedByHost, r.text,
            FailureHint::host_disconnect(static_cast<HostDisconnectReason>(r.sub_kind), r.code),
            detail};
}

}  // namespace rdp_engine::session
