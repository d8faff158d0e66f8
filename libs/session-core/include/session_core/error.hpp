#pragma once
// SessionError: the one error every session operation reports. The message
// is English for logs and detail lines; the kind picks the title of the
// failure card; the optional FailureHint says precisely what went wrong so
// that the application can show its own translated sentence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "session_core/buffer.hpp"

namespace framebuffer {
enum class FramebufferError : std::uint8_t;
}

namespace session_core::error {

enum class SessionErrorKind : std::uint8_t {
    RuntimeUnavailable = 0,
    Connect = 1,
    Protocol = 2,
    UnsupportedSecurity = 3,
    AuthenticationRejected = 4,
    Decode = 5,
    Media = 6,
    InputBackpressure = 7,
    Renderer = 8,
    Cancelled = 9,
    EndedByHost = 10,
};

// The fixed display text ("connection failed").
const char* to_string(SessionErrorKind kind) noexcept;
// The variant name ("Connect").
const char* debug_name(SessionErrorKind kind) noexcept;

// The reason byte of FailureHint::Tag::HostDisconnect.
enum class HostDisconnectReason : std::uint8_t {
    AdminDisconnect = 0,
    AdminLogoff = 1,
    IdleTimeout = 2,
    SessionTimeLimit = 3,
    ReplacedByOtherConnection = 4,
    HostOutOfMemory = 5,
    HostDenied = 6,
    InsufficientPrivileges = 7,
    FreshCredentialsRequired = 8,
    HostComponentFailed = 9,
    HostShuttingDown = 10,
    HostRestarting = 11,
    LicensingFailed = 12,
    BrokerEnded = 13,
    HostEnded = 14,
};
inline constexpr std::uint8_t kHostDisconnectReasonCount = 15;

const char* debug_name(HostDisconnectReason reason) noexcept;

// A small code that names what went wrong. Three tags carry a payload:
// SignInStatus (a status), MediaNotRecovered (a restart count) and
// HostDisconnect (a reason and a code). Two hints are equal when their tags
// are, and for those three tags their payloads too.
class FailureHint {
  public:
    enum class Tag : std::uint8_t {
        NameNotFound = 0,
        NoAddress = 1,
        NoneReachable = 2,
        Refused = 3,
        Unreachable = 4,
        TimedOut = 5,
        Reset = 6,
        Closed = 7,
        Tls = 8,
        BadCredentials = 9,
        BadPassword = 10,
        AccountNotAdmitted = 11,
        PasswordExpired = 12,
        AccountDisabled = 13,
        AccountLockedOut = 14,
        RemoteSignInDenied = 15,
        SignInStatus = 16,
        SignInIncomplete = 17,
        AccountRequired = 18,
        PasswordRequired = 19,
        NameAndPasswordRequired = 20,
        TooManyAttempts = 21,
        ServerProofFailed = 22,
        CredentialsTooLong = 23,
        CertificateRejected = 24,
        NoSignInForbidden = 25,
        JoinModeMismatch = 26,
        UnsupportedSecurityType = 27,
        NoAllowedSecurityType = 28,
        SecurityNotAgreed = 29,
        ServerReason = 30,
        MediaNotOffered = 31,
        MediaBusy = 32,
        MediaRefused = 33,
        MediaRequestTimeout = 34,
        MediaDisplayTimeout = 35,
        MediaRestartTimeout = 36,
        MediaAnswerUnreadable = 37,
        EncoderFailed = 38,
        MediaStreamEnded = 39,
        MediaNotRecovered = 40,
        MediaPortsUnavailable = 41,
        MediaPortsLost = 42,
        MediaRequestUnprepared = 43,
        DecoderFailed = 44,
        NoDecoder = 45,
        AddressUnknown = 46,
        HostDisconnect = 47,
    };
    static constexpr std::uint8_t kTagCount = 48;

    // A hint by its tag; the payload of SignInStatus, MediaNotRecovered and
    // HostDisconnect is then zero (use the factories below for those).
    // Implicit, so that `std::optional<FailureHint> hint = Tag::Refused;` reads well.
    constexpr FailureHint(Tag tag) noexcept : tag_(tag) {}

    static constexpr FailureHint sign_in_status(std::uint32_t status) noexcept {
        FailureHint h(Tag::SignInStatus);
        h.value_ = status;
        return h;
    }
    static constexpr FailureHint media_not_recovered(std::uint32_t restarts) noexcept {
        FailureHint h(Tag::MediaNotRecovered);
        h.value_ = restarts;
        return h;
    }
    static constexpr FailureHint host_disconnect(HostDisconnectReason reason,
                                                 std::uint32_t code) noexcept {
        FailureHint h(Tag::HostDisconnect);
        h.reason_ = reason;
        h.value_ = code;
        return h;
    }

    constexpr Tag tag() const noexcept { return tag_; }
    constexpr std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(tag_); }
    constexpr bool has_payload() const noexcept {
        return tag_ == Tag::SignInStatus || tag_ == Tag::MediaNotRecovered ||
               tag_ == Tag::HostDisconnect;
    }
    // The u32 payload: the status of SignInStatus, the restart count of
    // MediaNotRecovered, the code of HostDisconnect; 0 for other tags.
    constexpr std::uint32_t value() const noexcept { return has_payload() ? value_ : 0; }
    // The reason of HostDisconnect; AdminDisconnect (0) for other tags.
    constexpr HostDisconnectReason reason() const noexcept {
        return tag_ == Tag::HostDisconnect ? reason_ : HostDisconnectReason::AdminDisconnect;
    }

    // The English sentence the application shows, with the payload
    // formatted in. ServerReason's sentence is an introduction: the host's
    // own words, the error's message, are shown after it.
    std::string text() const;
    // The tag's name ("Refused").
    const char* name() const noexcept;

    constexpr bool operator==(const FailureHint& other) const noexcept {
        return tag_ == other.tag_ && value() == other.value() && reason() == other.reason();
    }

  private:
    Tag tag_;
    HostDisconnectReason reason_ = HostDisconnectReason::AdminDisconnect;
    std::uint32_t value_ = 0;
};

const char* debug_name(FailureHint::Tag tag) noexcept;

// The user-facing wording of an operating-system or Asio I/O error.
std::string describe_io(const std::error_code& error);
// The hint for an I/O error's category, if it has one.
std::optional<FailureHint> io_reason(const std::error_code& error);

struct SessionError {
    // English, lower case, no final full stop.
    std::string message;
    std::optional<FailureHint> hint;
    // The message carries what the hint's sentence lacks (the host's own
    // words, the failures of several connection attempts): show it as a
    // detail line.
    bool show_detail = false;
    SessionErrorKind kind = SessionErrorKind::Protocol;

    SessionError() = default;
    SessionError(SessionErrorKind kind, std::string message)
        : message(std::move(message)), kind(kind) {}
    SessionError(SessionErrorKind kind, std::string message, std::optional<FailureHint> hint,
                 bool show_detail = false)
        : message(std::move(message)), hint(hint), show_detail(show_detail), kind(kind) {}

    static SessionError protocol(std::string message) {
        return {SessionErrorKind::Protocol, std::move(message)};
    }
    static SessionError media(std::string message) {
        return {SessionErrorKind::Media, std::move(message)};
    }
    // Message from describe_io, hint from io_reason.
    static SessionError io(SessionErrorKind kind, const std::error_code& error);
    static SessionError cancelled() { return {SessionErrorKind::Cancelled, "session cancelled"}; }
    static SessionError input_backpressure() {
        return {SessionErrorKind::InputBackpressure,
                "the server stopped reading; input has nowhere to go"};
    }
    // A full buffer is input backpressure; a bad commit or consume is a
    // protocol-level fault of the caller.
    static SessionError from(buffer::BufferError error);
    // Kind Renderer with the framebuffer error's text.
    static SessionError from(framebuffer::FramebufferError error);

    // "<kind text>: <message>".
    std::string text() const;

    bool operator==(const SessionError&) const = default;
};

}  // namespace session_core::error
