/*
 * Turns session failures into text at two levels: short diagnostic wording for logs and messages,
 * and full sentences that explain a FailureHint. Kinds, hints and disconnect reasons are looked up
 * in constant tables by their enum value, and a number carried by a hint is put into its sentence.
 * Socket errors first pass through one classification, from which both the message and the hint
 * are chosen, so the two agree. The SessionError factories join these parts for I/O, buffer and
 * framebuffer failures.
 */
#include "session_core/error.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <cstdio>

#include "framebuffer/framebuffer.hpp"

namespace session_core::error {

namespace {

struct KindEntry {
    const char* name;
    const char* text;
};

// Indexed by the numeric value of SessionErrorKind, so the rows must stay in the order of its
// enumerators; swapping two rows compiles and gives wrong texts. The first string serves
// debug_name, the second to_string.
constexpr std::array<KindEntry, 11> kKinds{{
    {"RuntimeUnavailable", "async runtime unavailable"},
    {"Connect", "connection failed"},
    {"Protocol", "protocol error"},
    {"UnsupportedSecurity", "unsupported security"},
    {"AuthenticationRejected", "authentication rejected"},
    {"Decode", "framebuffer decode failed"},
    {"Media", "High Performance failed"},
    {"InputBackpressure", "input backpressure"},
    {"Renderer", "renderer error"},
    {"Cancelled", "cancelled"},
    {"EndedByHost", "session ended by the host"},
}};

struct HintEntry {
    const char* name;
    // "{}" marks where a payload goes.
    const char* sentence;
};

// Rows follow the order of FailureHint::Tag, whose value is the index. A surplus row does not
// compile, but a missing one does: the array would end in null pointers, so a new tag needs its
// row in the same place. A sentence with "{}" also needs its own case in FailureHint::text, or the
// braces are shown as they are.
constexpr std::array<HintEntry, FailureHint::kTagCount> kHints{{
    {"NameNotFound", "The host name could not be found."},
    {"NoAddress", "The host name has no address."},
    {"NoneReachable", "None of the host's addresses could be reached."},
    {"Refused",
     "The host refused the connection. Check that remote access is turned on there and that "
     "the port is right."},
    {"Unreachable", "The host cannot be reached. Check the network and that the host is on."},
    {"TimedOut", "The host did not answer in time."},
    {"Reset", "The connection was reset."},
    {"Closed", "The host closed the connection."},
    {"Tls", "The secure connection (TLS) could not be set up."},
    {"BadCredentials", "The account name or the password is wrong."},
    {"BadPassword", "The password is wrong."},
    {"AccountNotAdmitted", "The host does not let this account in."},
    {"PasswordExpired", "The account's password has expired."},
    {"AccountDisabled", "The account is disabled."},
    {"AccountLockedOut", "The account is locked out."},
    {"RemoteSignInDenied", "The account is not allowed to sign in to this host remotely."},
    {"SignInStatus", "The host refused the sign-in (status {})."},
    {"SignInIncomplete", "The sign-in could not be completed."},
    {"AccountRequired",
     "The host asks for an account before the session starts, and none was given."},
    {"PasswordRequired", "The server asks for a password."},
    {"NameAndPasswordRequired", "The server asks for a name and a password."},
    {"TooManyAttempts", "Too many sign-in attempts. Try again later."},
    {"ServerProofFailed",
     "The server could not prove that it knows the password. The password may be wrong, or "
     "something else answers in the server's place."},
    {"CredentialsTooLong",
     "The name and the password must each be 63 bytes or shorter for this sign-in method."},
    {"CertificateRejected", "The host's certificate changed and was not accepted."},
    {"NoSignInForbidden",
     "The server asks for no sign-in, which is not allowed for this connection."},
    {"JoinModeMismatch", "The server chose a different way of joining than the one asked for."},
    {"UnsupportedSecurityType", "The server uses a security type this app does not support."},
    {"NoAllowedSecurityType", "The server offers no security type this connection allows."},
    {"SecurityNotAgreed", "The host and the app could not agree on security."},
    {"ServerReason", "The server gave this reason:"},
    {"MediaNotOffered", "The host does not offer High Performance."},
    {"MediaBusy", "The host already has a High Performance session and allows one at a time."},
    {"MediaRefused", "The host refused High Performance."},
    {"MediaRequestTimeout", "The host did not answer the High Performance request in time."},
    {"MediaDisplayTimeout", "The host did not start a High Performance display in time."},
    {"MediaRestartTimeout", "The host did not answer the High Performance restart in time."},
    {"MediaAnswerUnreadable", "The host's High Performance answer could not be read."},
    {"EncoderFailed", "The host's video encoder did not start."},
    {"MediaStreamEnded", "The High Performance stream ended."},
    {"MediaNotRecovered",
     "The High Performance stream did not recover after {} restarts in a row."},
    {"MediaPortsUnavailable",
     "The network ports for High Performance are unavailable on this computer."},
    {"MediaPortsLost", "The network ports for High Performance were lost."},
    {"MediaRequestUnprepared", "The High Performance request could not be prepared."},
    {"DecoderFailed", "The High Performance video decoder could not start."},
    {"NoDecoder", "This computer has no video decoder for High Performance."},
    {"AddressUnknown", "The host's address is unknown."},
    {"HostDisconnect", nullptr},  // by reason, below
}};

// Reasons whose sentence carries the code show it with at least four hex
// digits.
constexpr std::array<HintEntry, kHostDisconnectReasonCount> kReasons{{
    {"AdminDisconnect", "An administrator disconnected the session."},
    {"AdminLogoff", "An administrator signed the session out."},
    {"IdleTimeout", "The session was idle longer than the host allows."},
    {"SessionTimeLimit", "The session ran longer than the host allows."},
    {"ReplacedByOtherConnection",
     "Another user connected to the host, and this session was disconnected."},
    {"HostOutOfMemory", "The host ran out of memory."},
    {"HostDenied", "The host denied the connection."},
    {"InsufficientPrivileges", "This account has no permission to connect to the host remotely."},
    {"FreshCredentialsRequired",
     "The host does not accept saved credentials and asks for them at every connection."},
    {"HostComponentFailed", "A component of the host failed (code {})."},
    {"HostShuttingDown", "The host is shutting down."},
    {"HostRestarting", "The host is restarting."},
    {"LicensingFailed", "Remote Desktop licensing on the host failed (code {})."},
    {"BrokerEnded", "The host's connection broker ended the session (code {})."},
    {"HostEnded", "The host ended the session (code {})."},
}};

// How fill writes the payload: 5 becomes "5", "0x00000005" or "0x0005". The hex widths are
// minimums, so Hex4 writes 0x12345 in full rather than cutting it.
enum class Number { Decimal, Hex8, Hex4 };

// Replaces the first "{}" of the sentence with the number and returns a sentence without one
// unchanged, so callers need not know whether a row shows its code. The longest result, "0x" with
// eight digits and the terminator, takes 11 of the 16 bytes. The sentence must not be null.
std::string fill(const char* sentence, std::uint32_t value, Number style) {
    char digits[16];
    const auto v = static_cast<unsigned>(value);
    switch (style) {
        case Number::Decimal:
            std::snprintf(digits, sizeof digits, "%u", v);
            break;
        case Number::Hex8:
            std::snprintf(digits, sizeof digits, "0x%08x", v);
            break;
        case Number::Hex4:
            std::snprintf(digits, sizeof digits, "0x%04x", v);
            break;
    }
    std::string out = sentence;
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, digits);
    return out;
}

}  // namespace

const char* to_string(SessionErrorKind kind) noexcept {
    // The bound check covers values cast from an integer that name no enumerator; they get a
    // fallback text instead of a read past the table.
    const auto i = static_cast<std::size_t>(kind);
    return i < kKinds.size() ? kKinds[i].text : "unknown session error";
}

const char* debug_name(SessionErrorKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKinds.size() ? kKinds[i].name : "Unknown";
}

// A reason beyond the table is reported as "Unknown" here, while FailureHint::text shows such a
// reason with the HostEnded sentence.
const char* debug_name(HostDisconnectReason reason) noexcept {
    const auto i = static_cast<std::size_t>(reason);
    return i < kReasons.size() ? kReasons[i].name : "Unknown";
}

const char* debug_name(FailureHint::Tag tag) noexcept {
    const auto i = static_cast<std::size_t>(tag);
    return i < kHints.size() ? kHints[i].name : "Unknown";
}

const char* FailureHint::name() const noexcept {
    return debug_name(tag_);
}

// Three tags carry a number and are handled first, each with its own number style. HostDisconnect
// must not reach the general lookup, because its row in kHints holds a null sentence; its wording
// comes from kReasons instead. For example, reason HostEnded with value 3 gives "The host ended
// the session (code 0x0003)."
std::string FailureHint::text() const {
    switch (tag_) {
        case Tag::SignInStatus:
            return fill(kHints[code()].sentence, value_, Number::Hex8);
        case Tag::MediaNotRecovered:
            return fill(kHints[code()].sentence, value_, Number::Decimal);
        case Tag::HostDisconnect: {
            auto i = static_cast<std::size_t>(reason_);
            // A reason byte from a newer peer than this table: the generic
            // sentence that still shows the code.
            if (i >= kReasons.size()) i = static_cast<std::size_t>(HostDisconnectReason::HostEnded);
            return fill(kReasons[i].sentence, value_, Number::Hex4);
        }
        default:
            break;
    }
    const auto i = static_cast<std::size_t>(tag_);
    // The remaining sentences are returned as stored. That of ServerReason ends in a colon, and
    // the reason itself is not added here. A tag beyond the table gives an empty string.
    return i < kHints.size() ? kHints[i].sentence : std::string();
}

namespace {

// The shared classes behind describe_io and io_reason; a new class needs a case in both switches.
enum class IoCategory { Refused, Unreachable, Reset, TimedOut, UnexpectedEof, Other };

// Comparing with std::errc tests for equivalence rather than for one exact number and category, so
// a code from another category matches too if that category maps it to the same condition. A
// dropped connection can surface as reset, aborted or broken pipe, depending on the operation
// under way, and all three count as Reset.
IoCategory categorise(const std::error_code& error) {
    // The standard translation of an OS error number; Asio's own codes for
    // these are the same numbers in the system category.
    if (error == std::errc::connection_refused) return IoCategory::Refused;
    if (error == std::errc::host_unreachable || error == std::errc::network_unreachable)
        return IoCategory::Unreachable;
    if (error == std::errc::connection_reset || error == std::errc::connection_aborted ||
        error == std::errc::broken_pipe)
        return IoCategory::Reset;
    if (error == std::errc::timed_out) return IoCategory::TimedOut;
    // What a read reports when the peer closed before the expected bytes.
    static const std::error_code eof = boost::system::error_code(boost::asio::error::eof);
    // End of file is Asio's own code with no std::errc counterpart, so it is compared exactly, by
    // value and category. The static converts it to a std::error_code once.
    if (error == eof) return IoCategory::UnexpectedEof;
    return IoCategory::Other;
}

}  // namespace

// Gives fixed wording to the classified errors, so their text does not depend on the platform's
// messages. Anything else keeps the message of its own category.
std::string describe_io(const std::error_code& error) {
    switch (categorise(error)) {
        case IoCategory::Refused:
            return "the server refused the connection";
        case IoCategory::Unreachable:
            return "the host cannot be reached";
        case IoCategory::Reset:
            return "the connection was reset";
        case IoCategory::TimedOut:
            return "the server did not answer in time";
        case IoCategory::UnexpectedEof:
            return "the server closed the connection";
        case IoCategory::Other:
            break;
    }
    std::string text = error.message();
    const auto cut = text.find(" (os error ");
    // Drops a trailing number note: "Permission denied (os error 13)" becomes "Permission denied".
    // A message without the note stays whole.
    if (cut != std::string::npos) text.resize(cut);
    return text;
}

// The hint for the same class that describe_io words; end of file becomes Closed. An unclassified
// error has no hint, and its caller is left with the message alone. In a SharedReason, such a
// failure makes the common reason mixed.
std::optional<FailureHint> io_reason(const std::error_code& error) {
    switch (categorise(error)) {
        case IoCategory::Refused:
            return FailureHint::Tag::Refused;
        case IoCategory::Unreachable:
            return FailureHint::Tag::Unreachable;
        case IoCategory::TimedOut:
            return FailureHint::Tag::TimedOut;
        case IoCategory::Reset:
            return FailureHint::Tag::Reset;
        case IoCategory::UnexpectedEof:
            return FailureHint::Tag::Closed;
        case IoCategory::Other:
            break;
    }
    return std::nullopt;
}

// The caller chooses the kind, since the same socket error can occur while connecting or later;
// message and hint follow from the error code.
SessionError SessionError::io(SessionErrorKind kind, const std::error_code& error) {
    return {kind, describe_io(error), io_reason(error)};
}

// A full buffer means data arrives faster than it is drained, hence InputBackpressure. The other
// two errors report a byte count beyond what the buffer holds or can take, and become Protocol. No
// hint is given for either.
SessionError SessionError::from(buffer::BufferError error) {
    const auto kind = error == buffer::BufferError::Full ? SessionErrorKind::InputBackpressure
                                                         : SessionErrorKind::Protocol;
    return {kind, buffer::to_string(error)};
}

SessionError SessionError::from(framebuffer::FramebufferError error) {
    return {SessionErrorKind::Renderer, std::string(framebuffer::error_text(error))};
}

// Joins kind and message, as in "connection failed: the server refused the connection". The hint's
// sentence is not included; it has to be asked for through FailureHint::text.
std::string SessionError::text() const {
    std::string out = to_string(kind);
    out += ": ";
    out += message;
    return out;
}

}  // namespace session_core::error
