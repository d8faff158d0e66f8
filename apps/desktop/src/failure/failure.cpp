/*
 * Turns the last error of a session into the title kind, sentence code, argument and detail line
 * that a failure card shows. Failure::of is the entry point: it picks the title from the error's
 * kind, then lets the optional hint decide the sentence. Most hint tags translate one to one
 * through a switch, while a disconnect by the host takes a second step through its reason. Two
 * tags and some disconnect reasons also fill the argument with a formatted number. The code holds
 * no state and builds no user-visible wording itself; it hands on codes, and the error's own
 * message is the one free text that passes through.
 */
#include "failure/failure.hpp"

#include <fmt/format.h>

namespace vellicast::failure {

namespace {

using session_core::error::FailureHint;
using session_core::error::HostDisconnectReason;
using session_core::error::SessionErrorKind;
using vellicast_ui::codes::FailureKind;
using vellicast_ui::codes::FailureSentence;

// Works from the error's kind alone, so an error has a title even when it carries no hint. The
// switch has no default on purpose of coverage: compilers that warn about unhandled enumerators
// can then point here when SessionErrorKind grows.
FailureKind title_kind(SessionErrorKind kind, bool was_connected) {
    switch (kind) {
        case SessionErrorKind::RuntimeUnavailable:
            return FailureKind::RuntimeUnavailable;
        // The one kind whose title depends on was_connected: the same connect error reads as
        // ConnectionLost for a tab that had been connected before and as Connect for a first
        // attempt.
        case SessionErrorKind::Connect:
            return was_connected ? FailureKind::ConnectionLost : FailureKind::Connect;
        case SessionErrorKind::Protocol:
            return FailureKind::Protocol;
        case SessionErrorKind::UnsupportedSecurity:
            return FailureKind::Security;
        case SessionErrorKind::AuthenticationRejected:
            return FailureKind::SignIn;
        case SessionErrorKind::Decode:
            return FailureKind::Decode;
        case SessionErrorKind::Media:
            return FailureKind::HighPerformance;
        case SessionErrorKind::InputBackpressure:
            return FailureKind::InputBehind;
        case SessionErrorKind::Renderer:
            return FailureKind::Renderer;
        // A cancelled session gets the same neutral title as no error at all, because General is
        // also the default of Failure::kind.
        case SessionErrorKind::Cancelled:
            return FailureKind::General;
        case SessionErrorKind::EndedByHost:
            return FailureKind::Interrupted;
    }
    // Reached just for a value outside the listed enumerators; it also gives the function a return
    // on every path.
    return FailureKind::General;
}

// The sentence of a hint's tag; a host's disconnect is worded by its reason.
FailureSentence hint_sentence(FailureHint::Tag tag) {
    using Tag = FailureHint::Tag;
    // Every tag except HostDisconnect maps to the sentence of the same name. There is no default
    // label, so a new tag can be reported by the compiler instead of silently showing no sentence.
    switch (tag) {
        case Tag::NameNotFound:
            return FailureSentence::NameNotFound;
        case Tag::NoAddress:
            return FailureSentence::NoAddress;
        case Tag::NoneReachable:
            return FailureSentence::NoneReachable;
        case Tag::Refused:
            return FailureSentence::Refused;
        case Tag::Unreachable:
            return FailureSentence::Unreachable;
        case Tag::TimedOut:
            return FailureSentence::TimedOut;
        case Tag::Reset:
            return FailureSentence::Reset;
        case Tag::Closed:
            return FailureSentence::Closed;
        case Tag::Tls:
            return FailureSentence::Tls;
        case Tag::BadCredentials:
            return FailureSentence::BadCredentials;
        case Tag::BadPassword:
            return FailureSentence::BadPassword;
        case Tag::AccountNotAdmitted:
            return FailureSentence::AccountNotAdmitted;
        case Tag::PasswordExpired:
            return FailureSentence::PasswordExpired;
        case Tag::AccountDisabled:
            return FailureSentence::AccountDisabled;
        case Tag::AccountLockedOut:
            return FailureSentence::AccountLockedOut;
        case Tag::RemoteSignInDenied:
            return FailureSentence::RemoteSignInDenied;
        // Failure::of handles this tag and MediaNotRecovered itself, because their sentences need
        // an argument. The entries here keep the mapping complete, but they supply the code
        // without the number.
        case Tag::SignInStatus:
            return FailureSentence::SignInStatus;
        case Tag::SignInIncomplete:
            return FailureSentence::SignInIncomplete;
        case Tag::AccountRequired:
            return FailureSentence::AccountRequired;
        case Tag::PasswordRequired:
            return FailureSentence::PasswordRequired;
        case Tag::NameAndPasswordRequired:
            return FailureSentence::NameAndPasswordRequired;
        case Tag::TooManyAttempts:
            return FailureSentence::TooManyAttempts;
        case Tag::ServerProofFailed:
            return FailureSentence::ServerProofFailed;
        case Tag::CredentialsTooLong:
            return FailureSentence::CredentialsTooLong;
        case Tag::CertificateRejected:
            return FailureSentence::CertificateRejected;
        case Tag::NoSignInForbidden:
            return FailureSentence::NoSignInForbidden;
        case Tag::JoinModeMismatch:
            return FailureSentence::JoinModeMismatch;
        case Tag::UnsupportedSecurityType:
            return FailureSentence::UnsupportedSecurityType;
        case Tag::NoAllowedSecurityType:
            return FailureSentence::NoAllowedSecurityType;
        case Tag::SecurityNotAgreed:
            return FailureSentence::SecurityNotAgreed;
        case Tag::ServerReason:
            return FailureSentence::ServerReason;
        case Tag::MediaNotOffered:
            return FailureSentence::MediaNotOffered;
        case Tag::MediaBusy:
            return FailureSentence::MediaBusy;
        case Tag::MediaRefused:
            return FailureSentence::MediaRefused;
        case Tag::MediaRequestTimeout:
            return FailureSentence::MediaRequestTimeout;
        case Tag::MediaDisplayTimeout:
            return FailureSentence::MediaDisplayTimeout;
        case Tag::MediaRestartTimeout:
            return FailureSentence::MediaRestartTimeout;
        case Tag::MediaAnswerUnreadable:
            return FailureSentence::MediaAnswerUnreadable;
        case Tag::EncoderFailed:
            return FailureSentence::EncoderFailed;
        case Tag::MediaStreamEnded:
            return FailureSentence::MediaStreamEnded;
        case Tag::MediaNotRecovered:
            return FailureSentence::MediaNotRecovered;
        case Tag::MediaPortsUnavailable:
            return FailureSentence::MediaPortsUnavailable;
        case Tag::MediaPortsLost:
            return FailureSentence::MediaPortsLost;
        case Tag::MediaRequestUnprepared:
            return FailureSentence::MediaRequestUnprepared;
        case Tag::DecoderFailed:
            return FailureSentence::DecoderFailed;
        case Tag::NoDecoder:
            return FailureSentence::NoDecoder;
        case Tag::AddressUnknown:
            return FailureSentence::AddressUnknown;
        // The tag does not say why the host disconnected, so there is no sentence to give from it.
        // Failure::of sends this tag to disconnect_sentence before it could get here.
        case Tag::HostDisconnect:
            break;
    }
    return FailureSentence::None;
}

// The sentence of the host's disconnect reason.
FailureSentence disconnect_sentence(HostDisconnectReason reason) {
    // The reason selects the sentence by itself; the number that may go with it is decided
    // separately by reason_has_code. A new reason therefore needs a look at both functions.
    switch (reason) {
        case HostDisconnectReason::AdminDisconnect:
            return FailureSentence::AdminDisconnect;
        case HostDisconnectReason::AdminLogoff:
            return FailureSentence::AdminLogoff;
        case HostDisconnectReason::IdleTimeout:
            return FailureSentence::IdleTimeout;
        case HostDisconnectReason::SessionTimeLimit:
            return FailureSentence::SessionTimeLimit;
        case HostDisconnectReason::ReplacedByOtherConnection:
            return FailureSentence::ReplacedByOtherConnection;
        case HostDisconnectReason::HostOutOfMemory:
            return FailureSentence::HostOutOfMemory;
        case HostDisconnectReason::HostDenied:
            return FailureSentence::HostDenied;
        case HostDisconnectReason::InsufficientPrivileges:
            return FailureSentence::InsufficientPrivileges;
        case HostDisconnectReason::FreshCredentialsRequired:
            return FailureSentence::FreshCredentialsRequired;
        case HostDisconnectReason::HostShuttingDown:
            return FailureSentence::HostShuttingDown;
        case HostDisconnectReason::HostRestarting:
            return FailureSentence::HostRestarting;
        case HostDisconnectReason::HostComponentFailed:
            return FailureSentence::HostComponentFailed;
        case HostDisconnectReason::LicensingFailed:
            return FailureSentence::LicensingFailed;
        case HostDisconnectReason::BrokerEnded:
            return FailureSentence::BrokerEnded;
        case HostDisconnectReason::HostEnded:
            return FailureSentence::HostEnded;
    }
    return FailureSentence::AdminDisconnect;
}

// Tells which disconnect sentences are given the host's number as argument. These four reasons
// each cover a broad group of causes, so the number narrows them down; for the other reasons
// Failure::of leaves the argument empty. The list must agree with the texts: a sentence that
// expects an argument needs its reason here.
bool reason_has_code(HostDisconnectReason reason) {
    return reason == HostDisconnectReason::HostComponentFailed ||
           reason == HostDisconnectReason::LicensingFailed ||
           reason == HostDisconnectReason::BrokerEnded || reason == HostDisconnectReason::HostEnded;
}

}  // namespace

// Fills a default Failure step by step: title first, then detail, then sentence and argument. The
// steps depend on whether there is an error and whether it has a hint, so both optionals are
// tested before they are read.
Failure Failure::of(const std::optional<session_core::error::SessionError>& error,
                    bool was_connected) {
    Failure f;
    // Without an error the result is the default Failure: General, None and two empty strings. It
    // compares equal to a freshly constructed one.
    if (!error) return f;
    f.kind = title_kind(error->kind, was_connected);
    // Without a hint there is no sentence, so the message is shown as the detail whatever
    // show_detail says. Otherwise the card would have nothing but its title.
    if (!error->hint) {
        f.detail = error->message;
        return f;
    }
    // With a hint the sentence already explains the failure, so the raw message is added just when
    // the error asks for it.
    if (error->show_detail) f.detail = error->message;
    const FailureHint hint = *error->hint;
    // The tag decides how the hint's number is read: as a status in hexadecimal, as a plain
    // decimal, or as a code that depends on the reason. Keep value() and reason() behind the
    // matching case.
    switch (hint.tag()) {
        case FailureHint::Tag::SignInStatus:
            f.code = FailureSentence::SignInStatus;
            // Eight hex digits, padded with zeros, in lower case: a value of 5 gives "0x00000005".
            // The width is a minimum, so a longer number is not cut.
            f.argument = fmt::format("0x{:08x}", hint.value());
            break;
        case FailureHint::Tag::MediaNotRecovered:
            f.code = FailureSentence::MediaNotRecovered;
            // Decimal, without prefix or padding: 12 gives "12".
            f.argument = fmt::format("{}", hint.value());
            break;
        case FailureHint::Tag::HostDisconnect:
            f.code = disconnect_sentence(hint.reason());
            // Padded to four hex digits here, not eight: 0x10c gives "0x010c". For reasons without
            // a code the argument stays empty, even if the hint carries a number.
            if (reason_has_code(hint.reason())) f.argument = fmt::format("0x{:04x}", hint.value());
            break;
        // The remaining tags need no argument, so the tag alone settles the sentence.
        default:
            f.code = hint_sentence(hint.tag());
            break;
    }
    return f;
}

}  // namespace vellicast::failure
