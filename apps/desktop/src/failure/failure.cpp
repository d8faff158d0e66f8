#include "failure/failure.hpp"

#include <fmt/format.h>

namespace vellicast::failure {

namespace {

using session_core::error::FailureHint;
using session_core::error::HostDisconnectReason;
using session_core::error::SessionErrorKind;

std::uint8_t title_kind(SessionErrorKind kind, bool was_connected) {
    switch (kind) {
        case SessionErrorKind::RuntimeUnavailable:
            return 1;
        case SessionErrorKind::Connect:
            return was_connected ? 3 : 2;
        case SessionErrorKind::Protocol:
            return 4;
        case SessionErrorKind::UnsupportedSecurity:
            return 5;
        case SessionErrorKind::AuthenticationRejected:
            return 6;
        case SessionErrorKind::Decode:
            return 7;
        case SessionErrorKind::Media:
            return 8;
        case SessionErrorKind::InputBackpressure:
            return 9;
        case SessionErrorKind::Renderer:
            return 10;
        case SessionErrorKind::Cancelled:
            return 0;
        case SessionErrorKind::EndedByHost:
            return 11;
    }
    return 0;
}

// The sentence of the host's disconnect reason.
std::uint8_t disconnect_code(HostDisconnectReason reason) {
    switch (reason) {
        case HostDisconnectReason::AdminDisconnect:
            return 48;
        case HostDisconnectReason::AdminLogoff:
            return 49;
        case HostDisconnectReason::IdleTimeout:
            return 50;
        case HostDisconnectReason::SessionTimeLimit:
            return 51;
        case HostDisconnectReason::ReplacedByOtherConnection:
            return 52;
        case HostDisconnectReason::HostOutOfMemory:
            return 53;
        case HostDisconnectReason::HostDenied:
            return 54;
        case HostDisconnectReason::InsufficientPrivileges:
            return 55;
        case HostDisconnectReason::FreshCredentialsRequired:
            return 56;
        case HostDisconnectReason::HostShuttingDown:
            return 57;
        case HostDisconnectReason::HostRestarting:
            return 58;
        case HostDisconnectReason::HostComponentFailed:
            return 59;
        case HostDisconnectReason::LicensingFailed:
            return 60;
        case HostDisconnectReason::BrokerEnded:
            return 61;
        case HostDisconnectReason::HostEnded:
            return 62;
    }
    return 48;
}

bool reason_has_code(HostDisconnectReason reason) {
    return reason == HostDisconnectReason::HostComponentFailed ||
           reason == HostDisconnectReason::LicensingFailed ||
           reason == HostDisconnectReason::BrokerEnded || reason == HostDisconnectReason::HostEnded;
}

}  // namespace

Failure Failure::of(const std::optional<session_core::error::SessionError>& error,
                    bool was_connected) {
    Failure f;
    if (!error) return f;
    f.kind = title_kind(error->kind, was_connected);
    if (!error->hint) {
        f.detail = error->message;
        return f;
    }
    if (error->show_detail) f.detail = error->message;
    const FailureHint hint = *error->hint;
    switch (hint.tag()) {
        case FailureHint::Tag::SignInStatus:
            f.code = 17;
            f.argument = fmt::format("0x{:08x}", hint.value());
            break;
        case FailureHint::Tag::MediaNotRecovered:
            f.code = 41;
            f.argument = fmt::format("{}", hint.value());
            break;
        case FailureHint::Tag::HostDisconnect:
            f.code = disconnect_code(hint.reason());
            if (reason_has_code(hint.reason())) f.argument = fmt::format("0x{:04x}", hint.value());
            break;
        default:
            f.code = static_cast<std::uint8_t>(hint.code() + 1);
            break;
    }
    return f;
}

}  // namespace vellicast::failure
