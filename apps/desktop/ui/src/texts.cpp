/*
 * Words the codes and values of the interface as text in the current language. Code tables are
 * checked for order and reduced to arrays of English strings at compile time; a method then picks
 * a string by code and hands it to the translator, which uses that English as its key. Rewording a
 * string here without the same change in the catalog therefore leaves it untranslated.
 * Placeholders are filled by the translator in the order the arguments are given.
 */
#include "vellicast_ui/texts.hpp"

#include <array>
#include <vector>

namespace vellicast_ui {

namespace {

// A table of texts by code, each entry naming the code it words; the lookups
// index the texts by code, so the entries must stand in code order.
template <class Code>
struct Entry {
    Code code;
    const char* english;
};

// Compares each code with its position: with entries 2 and 3 swapped, position 2 holds code 3 and
// the result is false. Duplicates and gaps in the middle fail too. Entries missing at the end do
// not, so a code appended to an enum needs its text added by hand.
template <class Code, std::size_t N>
constexpr bool in_code_order(const Entry<Code> (&table)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(table[i].code) != i) return false;
    }
    return true;
}

// Drops the codes, so from here on only the position tells which text belongs to which code. That
// is why each table is asserted before it is converted.
template <class Code, std::size_t N>
constexpr std::array<const char*, N> englishes(const Entry<Code> (&table)[N]) {
    std::array<const char*, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = table[i].english;
    return out;
}

// The first entry doubles as the fallback title for kinds outside the table.
constexpr Entry<codes::FailureKind> kFailureTitleEntries[] = {
    {codes::FailureKind::General, "The session failed"},
    {codes::FailureKind::RuntimeUnavailable, "The app's runtime is unavailable"},
    {codes::FailureKind::Connect, "Could not connect"},
    {codes::FailureKind::ConnectionLost, "Connection lost"},
    {codes::FailureKind::Protocol, "The server broke the protocol"},
    {codes::FailureKind::Security, "Security could not be agreed"},
    {codes::FailureKind::SignIn, "Sign-in failed"},
    {codes::FailureKind::Decode, "The picture could not be decoded"},
    {codes::FailureKind::HighPerformance, "High Performance failed"},
    {codes::FailureKind::InputBehind, "Input fell behind"},
    {codes::FailureKind::Renderer, "The renderer failed"},
    {codes::FailureKind::Interrupted, "Session interrupted"},
};
// Stops the build on a misplaced entry, which at run time would show the wrong title without any
// error.
static_assert(in_code_order(kFailureTitleEntries));
constexpr auto kFailureTitles = englishes(kFailureTitleEntries);

// The sentences with "{}" insert the detail.
constexpr Entry<codes::FailureSentence> kFailureTextEntries[] = {
    {codes::FailureSentence::None, ""},
    {codes::FailureSentence::NameNotFound, "The host name could not be found."},
    {codes::FailureSentence::NoAddress, "The host name has no address."},
    {codes::FailureSentence::NoneReachable, "None of the host's addresses could be reached."},
    {codes::FailureSentence::Refused,
     "The host refused the connection. Check that remote access is turned on there and that "
     "the port is right."},
    {codes::FailureSentence::Unreachable,
     "The host cannot be reached. Check the network and that the host is on."},
    {codes::FailureSentence::TimedOut, "The host did not answer in time."},
    {codes::FailureSentence::Reset, "The connection was reset."},
    {codes::FailureSentence::Closed, "The host closed the connection."},
    {codes::FailureSentence::Tls, "The secure connection (TLS) could not be set up."},
    {codes::FailureSentence::BadCredentials, "The account name or the password is wrong."},
    {codes::FailureSentence::BadPassword, "The password is wrong."},
    {codes::FailureSentence::AccountNotAdmitted, "The host does not let this account in."},
    {codes::FailureSentence::PasswordExpired, "The account's password has expired."},
    {codes::FailureSentence::AccountDisabled, "The account is disabled."},
    {codes::FailureSentence::AccountLockedOut, "The account is locked out."},
    {codes::FailureSentence::RemoteSignInDenied,
     "The account is not allowed to sign in to this host remotely."},
    {codes::FailureSentence::SignInStatus, "The host refused the sign-in (status {})."},
    {codes::FailureSentence::SignInIncomplete, "The sign-in could not be completed."},
    {codes::FailureSentence::AccountRequired,
     "The host asks for an account before the session starts, and none was given."},
    {codes::FailureSentence::PasswordRequired, "The server asks for a password."},
    {codes::FailureSentence::NameAndPasswordRequired, "The server asks for a name and a password."},
    {codes::FailureSentence::TooManyAttempts, "Too many sign-in attempts. Try again later."},
    {codes::FailureSentence::ServerProofFailed,
     "The server could not prove that it knows the password. The password may be wrong, or "
     "something else answers in the server's place."},
    {codes::FailureSentence::CredentialsTooLong,
     "The name and the password must each be 63 bytes or shorter for this sign-in method."},
    {codes::FailureSentence::CertificateRejected,
     "The host's certificate changed and was not accepted."},
    {codes::FailureSentence::NoSignInForbidden,
     "The server asks for no sign-in, which is not allowed for this connection."},
    {codes::FailureSentence::JoinModeMismatch,
     "The server chose a different way of joining than the one asked for."},
    {codes::FailureSentence::UnsupportedSecurityType,
     "The server uses a security type this app does not support."},
    {codes::FailureSentence::NoAllowedSecurityType,
     "The server offers no security type this connection allows."},
    {codes::FailureSentence::SecurityNotAgreed,
     "The host and the app could not agree on security."},
    {codes::FailureSentence::ServerReason, "The server gave this reason:"},
    {codes::FailureSentence::MediaNotOffered, "The host does not offer High Performance."},
    {codes::FailureSentence::MediaBusy,
     "The host already has a High Performance session and allows one at a time."},
    {codes::FailureSentence::MediaRefused, "The host refused High Performance."},
    {codes::FailureSentence::MediaRequestTimeout,
     "The host did not answer the High Performance request in time."},
    {codes::FailureSentence::MediaDisplayTimeout,
     "The host did not start a High Performance display in time."},
    {codes::FailureSentence::MediaRestartTimeout,
     "The host did not answer the High Performance restart in time."},
    {codes::FailureSentence::MediaAnswerUnreadable,
     "The host's High Performance answer could not be read."},
    {codes::FailureSentence::EncoderFailed, "The host's video encoder did not start."},
    {codes::FailureSentence::MediaStreamEnded, "The High Performance stream ended."},
    {codes::FailureSentence::MediaNotRecovered,
     "The High Performance stream did not recover after {} restarts in a row."},
    {codes::FailureSentence::MediaPortsUnavailable,
     "The network ports for High Performance are unavailable on this computer."},
    {codes::FailureSentence::MediaPortsLost, "The network ports for High Performance were lost."},
    {codes::FailureSentence::MediaRequestUnprepared,
     "The High Performance request could not be prepared."},
    {codes::FailureSentence::DecoderFailed, "The High Performance video decoder could not start."},
    {codes::FailureSentence::NoDecoder, "This computer has no video decoder for High Performance."},
    {codes::FailureSentence::AddressUnknown, "The host's address is unknown."},
    {codes::FailureSentence::AdminDisconnect, "An administrator disconnected the session."},
    {codes::FailureSentence::AdminLogoff, "An administrator signed the session out."},
    {codes::FailureSentence::IdleTimeout, "The session was idle longer than the host allows."},
    {codes::FailureSentence::SessionTimeLimit, "The session ran longer than the host allows."},
    {codes::FailureSentence::ReplacedByOtherConnection,
     "Another user connected to the host, and this session was disconnected."},
    {codes::FailureSentence::HostOutOfMemory, "The host ran out of memory."},
    {codes::FailureSentence::HostDenied, "The host denied the connection."},
    {codes::FailureSentence::InsufficientPrivileges,
     "This account has no permission to connect to the host remotely."},
    {codes::FailureSentence::FreshCredentialsRequired,
     "The host does not accept saved credentials and asks for them at every connection."},
    {codes::FailureSentence::HostShuttingDown, "The host is shutting down."},
    {codes::FailureSentence::HostRestarting, "The host is restarting."},
    {codes::FailureSentence::HostComponentFailed, "A component of the host failed (code {})."},
    {codes::FailureSentence::LicensingFailed,
     "Remote Desktop licensing on the host failed (code {})."},
    {codes::FailureSentence::BrokerEnded,
     "The host's connection broker ended the session (code {})."},
    {codes::FailureSentence::HostEnded, "The host ended the session (code {})."},
};
// Checked before the conversion below, since failure_text would otherwise pair a code with its
// neighbour's sentence.
static_assert(in_code_order(kFailureTextEntries));
constexpr auto kFailureTexts = englishes(kFailureTextEntries);

// The Retrying line takes three numbers, in the order seconds, attempt, attempts allowed. A "{}"
// in another line receives the host. A line that needs different values also needs its own branch
// in status.
constexpr Entry<codes::StatusCode> kStatusEntries[] = {
    {codes::StatusCode::None, ""},
    {codes::StatusCode::StartingHighPerformance, "Starting High Performance…"},
    {codes::StatusCode::Resolving, "Resolving {}…"},
    {codes::StatusCode::Connecting, "Connecting to {}…"},
    {codes::StatusCode::Negotiating, "Negotiating…"},
    {codes::StatusCode::WaitingForSignIn, "Waiting for sign-in"},
    {codes::StatusCode::SigningIn, "Signing in…"},
    {codes::StatusCode::CertificateChanged, "The host's certificate changed"},
    {codes::StatusCode::PreparingDesktop, "Preparing the desktop…"},
    {codes::StatusCode::ChoosingJoin, "Choosing how to join…"},
    {codes::StatusCode::Retrying, "Connection lost, retrying in {}s (attempt {} of {})"},
    {codes::StatusCode::Reconnecting, "Connection lost, reconnecting…"},
    {codes::StatusCode::Disconnecting, "Disconnecting…"},
    {codes::StatusCode::Failed, "The session failed"},
    {codes::StatusCode::SurfaceCommandsOnly,
     "The host sends its picture only as surface commands, which this app does not show"},
};
static_assert(in_code_order(kStatusEntries));
constexpr auto kStatusTexts = englishes(kStatusEntries);

// security passes no arguments, so a "{}" in one of these lines would come out as nothing.
constexpr Entry<codes::SecurityCode> kSecurityEntries[] = {
    {codes::SecurityCode::Hidden, ""},
    {codes::SecurityCode::NotEncrypted, "Not encrypted"},
    {codes::SecurityCode::VncPassword, "VNC password: screen and clipboard not encrypted"},
    {codes::SecurityCode::AppleLogin, "Apple login: screen, clipboard and input not encrypted"},
    {codes::SecurityCode::AppleSrp,
     "Apple SRP: password never sent, screen and clipboard not encrypted"},
    {codes::SecurityCode::EncryptedInputOnly,
     "Encrypted input only: screen and clipboard not encrypted"},
};
static_assert(in_code_order(kSecurityEntries));
constexpr auto kSecurityTexts = englishes(kSecurityEntries);

// Indexed by ProblemRow::kind. There are no codes beside the texts and no order check, so
// inserting a line in the middle silently changes the meaning of later kinds. Each text continues
// a sentence that starts with the file's name.
constexpr const char* kProblemReasons[] = {
    "",
    "could not be read",
    "is not a readable host file",
    "was written by a newer version",
    "describes a connection that cannot be used",
    "could not be upgraded",
    "does not match its file name",
};

// The code is signed so that a negative one is caught before indexing. Outside the table the
// answer is "", not null, so callers may look at the first character without a null check.
const char* pick(std::span<const char* const> table, long long code) {
    return code >= 0 && code < static_cast<long long>(table.size()) ? table[code] : "";
}

// Chooses how an argument is written: integers as they are, reals with the language's decimal
// separator, everything else through its string form, so a bool comes out as "true" or "false".
i18n::Arg to_arg(const QVariant& v) {
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::SChar:
            // These types go through long long, which keeps whole numbers clear of floating point.
            return i18n::Arg(v.toLongLong());
        // Unsigned 64-bit values may not fit in long long, so they travel as double. Whole values
        // below 9.0e15 still print exactly; larger ones may be rounded.
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float:
            return i18n::Arg(v.toDouble());
        default:
            return i18n::Arg(v.toString());
    }
}

}  // namespace

Texts::Texts(i18n::Translator translator, QObject* parent)
    : QObject(parent), translator_(translator) {}

QString Texts::failure_title(int kind) const {
    // Kinds outside the table become 0, so a title is shown for any input: -1 and 12 both read
    // "The session failed", as the table ends at 11.
    if (kind < 1 || kind >= static_cast<int>(std::size(kFailureTitles))) {
        kind = 0;
    }
    return translator_.text(QString::fromUtf8(kFailureTitles[kind]));
}

// An empty result means there is no sentence for this code, and that includes codes outside the
// table. The detail is then dropped as well.
QString Texts::failure_text(int code, const QString& detail) const {
    const char* sentence = pick(kFailureTexts, code);
    if (*sentence == '\0') {
        return {};
    }
    // The detail is passed for every sentence but appears only where there is a "{}". With detail
    // 7, SignInStatus reads "The host refused the sign-in (status 7)."
    return translator_.text(QString::fromUtf8(sentence), {detail});
}

// The three numbers count only for Retrying, and the host only for the other lines, so callers may
// pass any value for those a status does not use.
QString Texts::status(int code, const QString& host, int a, int b, int c) const {
    const char* line = pick(kStatusTexts, code);
    if (*line == '\0') {
        return {};
    }
    const QString english = QString::fromUtf8(line);
    if (code == static_cast<int>(codes::StatusCode::Retrying)) {
        // With a 5, b 2 and c 10 this reads "Connection lost, retrying in 5s (attempt 2 of 10)".
        // Swapping the arguments would still compile and give a wrong sentence.
        return translator_.text(english, {a, b, c});
    }
    // Lines without a "{}", such as "Negotiating…", ignore the host.
    return translator_.text(english, {host});
}

QString Texts::security(int kind) const {
    const char* line = pick(kSecurityTexts, kind);
    // An unknown kind gives an empty string, the same answer as a kind with nothing to show, so
    // callers cannot tell the two apart.
    return *line == '\0' ? QString() : translator_.text(QString::fromUtf8(line));
}

// Appends translated remarks to base in a fixed order: view only, exclusive, then the mode. A base
// of "RDP" with view_only and mode 2 gives "RDP, view only, shares console". The base itself is
// not translated here.
QString Texts::detail(const QString& base, bool view_only, bool exclusive, int mode) const {
    QString out = base;
    // Goes in front of each remark and not between remarks, so the result reads well only when
    // base has text.
    const QString sep = QStringLiteral(", ");
    if (view_only) {
        out += sep + translator_.text(u"view only");
    }
    if (exclusive) {
        out += sep + translator_.text(u"exclusive");
    }
    switch (mode) {
        case 1:
            out += sep + translator_.text(u"virtual display");
            break;
        case 2:
            out += sep + translator_.text(u"shares console");
            break;
        case 3:
            out += sep + translator_.text(u"takes console");
            break;
        // Other modes, 0 among them, add nothing.
        default:
            break;
    }
    return out;
}

QString Texts::problem(const ProblemRow& row) const {
    if (row.kind == 0) {
        // Kind 0 has no file sentence around it; the detail is shown alone and untranslated.
        return row.detail;
    }
    const char* reason = pick(kProblemReasons, row.kind);
    const QString reason_text =
        *reason == '\0' ? QString() : translator_.text(QString::fromUtf8(reason));
    // The arguments must stay in the order name, reason, detail. Kind 3 for a file "a" with detail
    // "v9" reads "a was written by a newer version — v9. The file is left exactly as it is."
    return translator_.text(u"{} {} — {}. The file is left exactly as it is.",
                            {row.name, reason_text, row.detail});
}

QString Texts::problem_count(int n) const {
    // No problems means no text at all, rather than a line that counts zero.
    if (n == 0) {
        return {};
    }
    // The number picks the plural form and also fills "{n}" in the pattern, so it is not passed as
    // an argument.
    return translator_.plural(i18n::Plural::ProblemCount, n);
}

QString Texts::orphan(const QString& reference, const QString& error) const {
    // The reference goes inside the brackets and the error after the colon. Both are inserted as
    // given, so the error stays in whatever language it arrived in.
    return translator_.text(u"The password for this host is still in the credential store ({}): {}",
                            {reference, error});
}

// Each kind uses its own part of the Ago: 1 and 2 need nothing more, 3 to 5 read count, and 6
// reads text. Other kinds give an empty string.
QString Texts::ago(const Ago& a) const {
    switch (a.kind) {
        case 1:
            return translator_.text(u"never");
        case 2:
            return translator_.text(u"just now");
        case 3:
            // The plural form follows the language: a count of 21 takes the singular form in
            // Russian and the plural one in English.
            return translator_.plural(i18n::Plural::MinutesAgo, a.count);
        case 4:
            return translator_.plural(i18n::Plural::HoursAgo, a.count);
        case 5:
            return translator_.plural(i18n::Plural::DaysAgo, a.count);
        case 6:
            // Already worded by whoever filled the Ago, so it is not looked up again.
            return a.text;
        default:
            return {};
    }
}

QString Texts::header(int section) const {
    switch (static_cast<codes::RowSection>(section)) {
        case codes::RowSection::NearbyHeader:
            return translator_.text(u"Nearby");
        case codes::RowSection::RecentHeader:
            return translator_.text(u"Recent sessions");
        // Sections that are not one of these two headers have no heading, and the empty string
        // says so.
        default:
            return {};
    }
}

QString Texts::header_action(int section) const {
    // Only the recent sessions offer an action. The word is a label to show; the method itself
    // clears nothing.
    return section == static_cast<int>(codes::RowSection::RecentHeader) ? translator_.text(u"clear")
                                                                        : QString();
}

QString Texts::footer(const Ago& last_connected, const Ago& saved) const {
    // Both times are worded by ago first and inserted as finished text. A time of kind 1 and one
    // of kind 2 give "last connected never, saved just now".
    return translator_.text(u"last connected {}, saved {}", {ago(last_connected), ago(saved)});
}

QString Texts::new_host() const {
    return translator_.text(u"New host");
}

QString Texts::browse_error(const QString& detail) const {
    // An empty detail stands for no error, so the result can be shown directly without a separate
    // flag.
    if (detail.isEmpty()) {
        return {};
    }
    return translator_.text(u"Browsing could not be started: {}", {detail});
}

QString Texts::t(const QString& english, const QVariantList& args) const {
    // An empty context makes the lookup go straight to the entries stored without one.
    return tc(QString(), english, args);
}

// The context separates equal English texts that need different translations. When the pair is not
// in the catalog, the entry without context is used, and after that the English itself.
QString Texts::tc(const QString& context, const QString& english, const QVariantList& args) const {
    std::vector<i18n::Arg> converted;
    // The size is known from the list, so the vector grows without moving the arguments already
    // converted.
    converted.reserve(static_cast<std::size_t>(args.size()));
    for (const QVariant& v : args) {
        converted.push_back(to_arg(v));
    }
    // text_in takes a view of the vector, which stays alive until the filled string is returned.
    return translator_.text_in(context, english, converted);
}

QString Texts::number(double value) const {
    // Uses the same format as numbers inside sentences, so 1.5 reads "1,5" in Russian and 2.0
    // reads "2".
    return translator_.number(value);
}

// Like the four accessors after it, returns a view of a table that lives as long as the program,
// so the span may be kept. The strings are the English keys with their "{}" unfilled, and the
// position is the code.
std::span<const char* const> Texts::failure_titles() {
    return kFailureTitles;
}
std::span<const char* const> Texts::failure_texts() {
    return kFailureTexts;
}
std::span<const char* const> Texts::status_texts() {
    return kStatusTexts;
}
std::span<const char* const> Texts::security_texts() {
    return kSecurityTexts;
}
// The position here is the problem kind. Entry 0 is not used by problem, which returns the detail
// for that kind.
std::span<const char* const> Texts::problem_reasons() {
    return kProblemReasons;
}

}  // namespace vellicast_ui
