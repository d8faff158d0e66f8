/*
 * Pins down the wording, numbering and equality of the error values a session reports. Two tables
 * list failure hints with their expected name and sentence; the first test walks both and gathers
 * the tag codes in one set, so only the tables together prove that no tag was forgotten. The later
 * tests use tables of their own to check how a session error joins kind, message, optional hint
 * and detail flag, and how system, Asio and framebuffer errors are turned into one. Sentences are
 * compared whole, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <set>
#include <string>
#include <system_error>

#include "framebuffer/framebuffer.hpp"
#include "session_core/error.hpp"

using session_core::error::describe_io;
using session_core::error::FailureHint;
using session_core::error::HostDisconnectReason;
using session_core::error::io_reason;
using session_core::error::SessionError;
using session_core::error::SessionErrorKind;
using Tag = FailureHint::Tag;

namespace {

// One expected row, shared by both tables. Several rows may repeat a name, because a payload
// changes the sentence but not the tag's name.
struct HintCase {
    // A bare Tag converts to a FailureHint by itself, which lets the rows mix plain tags with
    // hints from the factory functions.
    FailureHint hint;
    const char* name;
    const char* text;
};

// Holds a row for each tag except HostDisconnect, which has its own table below. The order of the
// rows is not checked. Tags with a number appear twice to fix its format: the sign-in status is
// padded to eight lower-case hex digits, so 255 becomes 0x000000ff, while the restart count is
// plain unsigned decimal, so 4294967295 must not come out as -1.
const HintCase kHintCases[] = {
    {Tag::NameNotFound, "NameNotFound", "The host name could not be found."},
    {Tag::NoAddress, "NoAddress", "The host name has no address."},
    {Tag::NoneReachable, "NoneReachable", "None of the host's addresses could be reached."},
    {Tag::Refused, "Refused",
     "The host refused the connection. Check that remote access is turned on there and that "
     "the port is right."},
    {Tag::Unreachable, "Unreachable",
     "The host cannot be reached. Check the network and that the host is on."},
    {Tag::TimedOut, "TimedOut", "The host did not answer in time."},
    {Tag::Reset, "Reset", "The connection was reset."},
    {Tag::Closed, "Closed", "The host closed the connection."},
    {Tag::Tls, "Tls", "The secure connection (TLS) could not be set up."},
    {Tag::BadCredentials, "BadCredentials", "The account name or the password is wrong."},
    {Tag::BadPassword, "BadPassword", "The password is wrong."},
    {Tag::AccountNotAdmitted, "AccountNotAdmitted", "The host does not let this account in."},
    {Tag::PasswordExpired, "PasswordExpired", "The account's password has expired."},
    {Tag::AccountDisabled, "AccountDisabled", "The account is disabled."},
    {Tag::AccountLockedOut, "AccountLockedOut", "The account is locked out."},
    {Tag::RemoteSignInDenied, "RemoteSignInDenied",
     "The account is not allowed to sign in to this host remotely."},
    {FailureHint::sign_in_status(255), "SignInStatus",
     "The host refused the sign-in (status 0x000000ff)."},
    {FailureHint::sign_in_status(0xC000006Du), "SignInStatus",
     "The host refused the sign-in (status 0xc000006d)."},
    {Tag::SignInIncomplete, "SignInIncomplete", "The sign-in could not be completed."},
    {Tag::AccountRequired, "AccountRequired",
     "The host asks for an account before the session starts, and none was given."},
    {Tag::PasswordRequired, "PasswordRequired", "The server asks for a password."},
    {Tag::NameAndPasswordRequired, "NameAndPasswordRequired",
     "The server asks for a name and a password."},
    {Tag::TooManyAttempts, "TooManyAttempts", "Too many sign-in attempts. Try again later."},
    {Tag::ServerProofFailed, "ServerProofFailed",
     "The server could not prove that it knows the password. The password may be wrong, or "
     "something else answers in the server's place."},
    {Tag::CredentialsTooLong, "CredentialsTooLong",
     "The name and the password must each be 63 bytes or shorter for this sign-in method."},
    {Tag::CertificateRejected, "CertificateRejected",
     "The host's certificate changed and was not accepted."},
    {Tag::NoSignInForbidden, "NoSignInForbidden",
     "The server asks for no sign-in, which is not allowed for this connection."},
    {Tag::JoinModeMismatch, "JoinModeMismatch",
     "The server chose a different way of joining than the one asked for."},
    {Tag::UnsupportedSecurityType, "UnsupportedSecurityType",
     "The server uses a security type this app does not support."},
    {Tag::NoAllowedSecurityType, "NoAllowedSecurityType",
     "The server offers no security type this connection allows."},
    {Tag::SecurityNotAgreed, "SecurityNotAgreed",
     "The host and the app could not agree on security."},
    {Tag::ServerReason, "ServerReason", "The server gave this reason:"},
    {Tag::MediaNotOffered, "MediaNotOffered", "The host does not offer High Performance."},
    {Tag::MediaBusy, "MediaBusy",
     "The host already has a High Performance session and allows one at a time."},
    {Tag::MediaRefused, "MediaRefused", "The host refused High Performance."},
    {Tag::MediaRequestTimeout, "MediaRequestTimeout",
     "The host did not answer the High Performance request in time."},
    {Tag::MediaDisplayTimeout, "MediaDisplayTimeout",
     "The host did not start a High Performance display in time."},
    {Tag::MediaRestartTimeout, "MediaRestartTimeout",
     "The host did not answer the High Performance restart in time."},
    {Tag::MediaAnswerUnreadable, "MediaAnswerUnreadable",
     "The host's High Performance answer could not be read."},
    {Tag::EncoderFailed, "EncoderFailed", "The host's video encoder did not start."},
    {Tag::MediaStreamEnded, "MediaStreamEnded", "The High Performance stream ended."},
    {FailureHint::media_not_recovered(3), "MediaNotRecovered",
     "The High Performance stream did not recover after 3 restarts in a row."},
    {FailureHint::media_not_recovered(4294967295u), "MediaNotRecovered",
     "The High Performance stream did not recover after 4294967295 restarts in a row."},
    {Tag::MediaPortsUnavailable, "MediaPortsUnavailable",
     "The network ports for High Performance are unavailable on this computer."},
    {Tag::MediaPortsLost, "MediaPortsLost", "The network ports for High Performance were lost."},
    {Tag::MediaRequestUnprepared, "MediaRequestUnprepared",
     "The High Performance request could not be prepared."},
    {Tag::DecoderFailed, "DecoderFailed", "The High Performance video decoder could not start."},
    {Tag::NoDecoder, "NoDecoder", "This computer has no video decoder for High Performance."},
    {Tag::AddressUnknown, "AddressUnknown", "The host's address is unknown."},
};

using R = HostDisconnectReason;
// Every row carries a code, but only the sentences for a failed component, licensing, the broker
// and HostEnded print it. There the code has at least four lower-case hex digits and grows when
// needed: 4 gives 0x0004, 0x100 gives 0x0100 and 0x12345 keeps its five digits. This differs from
// the eight fixed digits of a sign-in status. All rows share one tag, so together they add a
// single code to the set in the first test.
const HintCase kReasonCases[] = {
    {FailureHint::host_disconnect(R::AdminDisconnect, 1), "HostDisconnect",
     "An administrator disconnected the session."},
    {FailureHint::host_disconnect(R::AdminLogoff, 2), "HostDisconnect",
     "An administrator signed the session out."},
    {FailureHint::host_disconnect(R::IdleTimeout, 3), "HostDisconnect",
     "The session was idle longer than the host allows."},
    {FailureHint::host_disconnect(R::SessionTimeLimit, 4), "HostDisconnect",
     "The session ran longer than the host allows."},
    {FailureHint::host_disconnect(R::ReplacedByOtherConnection, 5), "HostDisconnect",
     "Another user connected to the host, and this session was disconnected."},
    {FailureHint::host_disconnect(R::HostOutOfMemory, 6), "HostDisconnect",
     "The host ran out of memory."},
    {FailureHint::host_disconnect(R::HostDenied, 7), "HostDisconnect",
     "The host denied the connection."},
    {FailureHint::host_disconnect(R::InsufficientPrivileges, 9), "HostDisconnect",
     "This account has no permission to connect to the host remotely."},
    {FailureHint::host_disconnect(R::FreshCredentialsRequired, 10), "HostDisconnect",
     "The host does not accept saved credentials and asks for them at every connection."},
    {FailureHint::host_disconnect(R::HostComponentFailed, 0x10c9), "HostDisconnect",
     "A component of the host failed (code 0x10c9)."},
    {FailureHint::host_disconnect(R::HostShuttingDown, 11), "HostDisconnect",
     "The host is shutting down."},
    {FailureHint::host_disconnect(R::HostRestarting, 12), "HostDisconnect",
     "The host is restarting."},
    {FailureHint::host_disconnect(R::LicensingFailed, 0x100), "HostDisconnect",
     "Remote Desktop licensing on the host failed (code 0x0100)."},
    {FailureHint::host_disconnect(R::BrokerEnded, 0xABCDEF01u), "HostDisconnect",
     "The host's connection broker ended the session (code 0xabcdef01)."},
    {FailureHint::host_disconnect(R::HostEnded, 4), "HostDisconnect",
     "The host ended the session (code 0x0004)."},
    {FailureHint::host_disconnect(R::HostEnded, 0x12345), "HostDisconnect",
     "The host ended the session (code 0x12345)."},
};

}  // namespace

// Compares each row and collects its code. Repeated codes collapse in the set, so the two
// SignInStatus rows count once. A tag that is counted in kTagCount but has no row leaves the set
// too small, which is how a new tag without a sentence here is noticed.
TEST(FailureHint, EveryTagHasItsNameAndSentence) {
    std::set<std::uint8_t> seen;
    for (const auto& c : kHintCases) {
        EXPECT_EQ(c.hint.text(), c.text) << c.name;
        // The name is a C string, so EXPECT_STREQ is needed to compare the characters; EXPECT_EQ
        // would compare two pointers.
        EXPECT_STREQ(c.hint.name(), c.name);
        seen.insert(c.hint.code());
    }
    for (const auto& c : kReasonCases) {
        // The name is the same in all these rows, so the failure message prints the reason to tell
        // them apart.
        EXPECT_EQ(c.hint.text(), c.text) << session_core::error::debug_name(c.hint.reason());
        EXPECT_STREQ(c.hint.name(), c.name);
        seen.insert(c.hint.code());
    }
    // The tables above cover the tags 0 to 47 and every disconnect reason.
    EXPECT_EQ(seen.size(), FailureHint::kTagCount);
    // The set is sorted, so its last element is the highest code. With AddressUnknown at 46, the
    // one code left for HostDisconnect is 47.
    EXPECT_EQ(*seen.rbegin(), 47);
    // Two fixed points inside the range guard the numbering itself. The size and the maximum would
    // stay the same if two tags swapped their codes; a swap that touches either of these tags
    // fails here.
    EXPECT_EQ(FailureHint(Tag::AddressUnknown).code(), 46);
    EXPECT_EQ(FailureHint(Tag::ServerReason).code(), 30);
}

// Two hints are equal when the tag and everything it carries are equal. The three carriers are the
// sign-in status, the restart count and the host's disconnect reason with its code.
TEST(FailureHint, EqualityComparesPayloadsOfTheThreeCarriers) {
    struct Case {
        FailureHint a, b;
        bool equal;
    };
    // Unequal rows mostly differ in one part, so a comparison that skips that part fails on its
    // own row. The number 5 under two different tags is unequal, and a disconnect hint differs by
    // reason alone as well as by code alone. The last row fixes what a bare HostDisconnect tag
    // means: it equals the reason AdminDisconnect with code 0.
    const Case cases[] = {
        {Tag::Refused, Tag::Refused, true},
        {Tag::Refused, Tag::Reset, false},
        {FailureHint::sign_in_status(5), FailureHint::sign_in_status(5), true},
        {FailureHint::sign_in_status(5), FailureHint::sign_in_status(6), false},
        {FailureHint::sign_in_status(5), FailureHint::media_not_recovered(5), false},
        {FailureHint::media_not_recovered(2), FailureHint::media_not_recovered(2), true},
        {FailureHint::media_not_recovered(2), FailureHint::media_not_recovered(3), false},
        {FailureHint::host_disconnect(R::HostEnded, 4),
         FailureHint::host_disconnect(R::HostEnded, 4), true},
        {FailureHint::host_disconnect(R::HostEnded, 4),
         FailureHint::host_disconnect(R::BrokerEnded, 4), false},
        {FailureHint::host_disconnect(R::HostEnded, 4),
         FailureHint::host_disconnect(R::HostEnded, 5), false},
        {FailureHint::host_disconnect(R::AdminDisconnect, 0), Tag::HostDisconnect, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.text() << " / " << c.b.text();
        // The swapped order checks that the comparison is symmetric, which matters most for the
        // row that pairs a factory hint with a bare tag.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
    // A disconnect hint keeps two things at once, and both must come back unchanged: the reason
    // through reason() and the code through value(). The sign-in status is read through the same
    // value(), while a tag such as Tls reports that it carries nothing.
    const auto h = FailureHint::host_disconnect(R::LicensingFailed, 0x1234);
    EXPECT_EQ(h.reason(), R::LicensingFailed);
    EXPECT_EQ(h.value(), 0x1234u);
    EXPECT_EQ(FailureHint::sign_in_status(9).value(), 9u);
    EXPECT_FALSE(FailureHint(Tag::Tls).has_payload());
}

// Each kind has two strings: to_string gives the words shown in front of a message, and debug_name
// gives the enumerator's name. Nothing here counts the kinds, so a new one needs its row added by
// hand.
TEST(SessionError, KindTextsAndDisplay) {
    struct Case {
        SessionErrorKind kind;
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {SessionErrorKind::RuntimeUnavailable, "async runtime unavailable", "RuntimeUnavailable"},
        {SessionErrorKind::Connect, "connection failed", "Connect"},
        {SessionErrorKind::Protocol, "protocol error", "Protocol"},
        {SessionErrorKind::UnsupportedSecurity, "unsupported security", "UnsupportedSecurity"},
        {SessionErrorKind::AuthenticationRejected, "authentication rejected",
         "AuthenticationRejected"},
        {SessionErrorKind::Decode, "framebuffer decode failed", "Decode"},
        {SessionErrorKind::Media, "High Performance failed", "Media"},
        {SessionErrorKind::InputBackpressure, "input backpressure", "InputBackpressure"},
        {SessionErrorKind::Renderer, "renderer error", "Renderer"},
        {SessionErrorKind::Cancelled, "cancelled", "Cancelled"},
        {SessionErrorKind::EndedByHost, "session ended by the host", "EndedByHost"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(session_core::error::to_string(c.kind), c.text);
        EXPECT_STREQ(session_core::error::debug_name(c.kind), c.name);
        // The display form is the kind's words, a colon with a space, and the message: Connect
        // with "x" reads "connection failed: x". The std::string is needed because two C strings
        // cannot be added.
        EXPECT_EQ(SessionError(c.kind, "x").text(), std::string(c.text) + ": x");
    }
}

// The named factories fix the kind, and cancelled() and input_backpressure() fix the message too,
// while protocol() and media() take it from the caller.
TEST(SessionError, Constructors) {
    const auto cancelled = SessionError::cancelled();
    EXPECT_EQ(cancelled.text(), "cancelled: session cancelled");
    EXPECT_EQ(cancelled.kind, SessionErrorKind::Cancelled);
    EXPECT_FALSE(cancelled.hint);

    const auto backpressure = SessionError::input_backpressure();
    EXPECT_EQ(backpressure.text(),
              "input backpressure: the server stopped reading; input has nowhere to go");

    EXPECT_EQ(SessionError::protocol("bad banner").text(), "protocol error: bad banner");
    EXPECT_EQ(SessionError::media("no decoder").kind, SessionErrorKind::Media);

    // Without a third argument the hint stays empty and the detail flag is off, so a caller must
    // ask for either one explicitly.
    const SessionError plain(SessionErrorKind::EndedByHost, "bye");
    EXPECT_FALSE(plain.hint);
    EXPECT_FALSE(plain.show_detail);

    // Hints and the detail flag take part in equality.
    SessionError a(SessionErrorKind::Connect, "m", FailureHint::sign_in_status(1));
    // The copy starts out equal and then changes in one field at a time. Kind and message stay the
    // same throughout, so each inequality can only come from the field just changed.
    SessionError b = a;
    EXPECT_EQ(a, b);
    b.hint = FailureHint::sign_in_status(2);
    EXPECT_NE(a, b);
    // Undoes the hint change first; otherwise the different hint alone would satisfy the next
    // check and the flag would go untested.
    b = a;
    b.show_detail = true;
    EXPECT_NE(a, b);
}

// The same failure can arrive under different error categories, and each form must lead to the
// same message and hint. Codes that are not recognised keep the system's own text and get no hint.
TEST(SessionError, IoErrorsByCategory) {
    // The parameter type turns an Asio enumerator into a Boost error code, and Boost's own
    // conversion then makes the standard one, which keeps a category that wraps Boost's.
    auto asio = [](boost::system::error_code ec) { return std::error_code(ec); };
    // On POSIX systems the system category holds errno values, so the errno constants can be used
    // as raw codes.
    auto sys = [](int e) { return std::error_code(e, std::system_category()); };
    struct Case {
        std::error_code error;
        const char* message;
        // An empty optional means that no hint is expected, which is different from expecting some
        // general one.
        std::optional<FailureHint> hint;
    };
    // Refusal appears in the system, Asio and generic categories. Several codes fold into one
    // result: ECONNRESET, ECONNABORTED and EPIPE all count as a reset, and an unreachable host and
    // an unreachable network share one text. End of file is Asio's own code without an errno
    // value. The last two rows fall through, so their literals are the platform's wording.
    const Case cases[] = {
        {sys(ECONNREFUSED), "the server refused the connection", Tag::Refused},
        {asio(boost::asio::error::connection_refused), "the server refused the connection",
         Tag::Refused},
        {std::make_error_code(std::errc::connection_refused), "the server refused the connection",
         Tag::Refused},
        {sys(EHOSTUNREACH), "the host cannot be reached", Tag::Unreachable},
        {sys(ENETUNREACH), "the host cannot be reached", Tag::Unreachable},
        {sys(ECONNRESET), "the connection was reset", Tag::Reset},
        {sys(ECONNABORTED), "the connection was reset", Tag::Reset},
        {sys(EPIPE), "the connection was reset", Tag::Reset},
        {asio(boost::asio::error::timed_out), "the server did not answer in time", Tag::TimedOut},
        {asio(boost::asio::error::eof), "the server closed the connection", Tag::Closed},
        {sys(EACCES), "Permission denied", std::nullopt},
        {asio(boost::asio::error::operation_aborted), "Operation canceled", std::nullopt},
    };
    for (const auto& c : cases) {
        // The checks below print no context of their own, so the trace adds the original error
        // text to any failure and shows which row it came from.
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(describe_io(c.error), c.message);
        EXPECT_EQ(io_reason(c.error), c.hint);
        // The kind is the caller's choice, while message and hint must match what describe_io and
        // io_reason give for the same error.
        const auto e = SessionError::io(SessionErrorKind::Connect, c.error);
        EXPECT_EQ(e.kind, SessionErrorKind::Connect);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.hint, c.hint);
        EXPECT_FALSE(e.show_detail);
    }
}

namespace {
// An error whose own text carries the operating system's number.
class NumberedCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "numbered"; }
    // The value picks the shape of the text: 1 has words before the suffix, 2 has nothing but the
    // suffix, and other values have no suffix.
    std::string message(int value) const override {
        if (value == 1) return "Permission denied (os error 13)";
        if (value == 2) return " (os error 13)";
        return "no number here";
    }
};
// An error code keeps a pointer to its category, and categories compare by address, so one object
// that outlives the codes serves them all.
const NumberedCategory kNumbered;
}  // namespace

// The cut takes the space before the bracket as well, so no trailing blank remains. A text made
// only of the suffix becomes empty, and one without it passes unchanged. There is no hint for code
// 1: its category is unrelated to the errno ones, and the words "Permission denied" are not used
// to find one.
TEST(SessionError, DescribeIoCutsTheOsErrorSuffix) {
    EXPECT_EQ(describe_io(std::error_code(1, kNumbered)), "Permission denied");
    EXPECT_EQ(describe_io(std::error_code(2, kNumbered)), "");
    EXPECT_EQ(describe_io(std::error_code(3, kNumbered)), "no number here");
    EXPECT_FALSE(io_reason(std::error_code(1, kNumbered)));
}

// Every framebuffer error becomes a Renderer error without hint or detail flag.
TEST(SessionError, FromFramebufferErrorKeepsItsText) {
    using framebuffer::FramebufferError;
    for (auto fe : {FramebufferError::DimensionsOverflow, FramebufferError::RectOutside,
                    FramebufferError::StorageUnavailable}) {
        const auto e = SessionError::from(fe);
        EXPECT_EQ(e.kind, SessionErrorKind::Renderer);
        EXPECT_EQ(e.message, framebuffer::error_text(fe));
        EXPECT_FALSE(e.hint);
        EXPECT_FALSE(e.show_detail);
    }
    // The loop takes its expected text from error_text itself and would accept any new wording
    // there; this literal fixes one sentence, with the prefix of the kind.
    EXPECT_EQ(SessionError::from(FramebufferError::RectOutside).text(),
              "renderer error: rectangle is outside the framebuffer");
}
