#include "vellicast_ui/texts.hpp"

#include <vector>

namespace vellicast_ui {

namespace {

constexpr const char* kFailureTitles[] = {
    "The session failed",
    "The app's runtime is unavailable",
    "Could not connect",
    "Connection lost",
    "The server broke the protocol",
    "Security could not be agreed",
    "Sign-in failed",
    "The picture could not be decoded",
    "High Performance failed",
    "Input fell behind",
    "The renderer failed",
    "Session interrupted",
};

// Index = failure code; the sentences with "{}" insert the detail.
constexpr const char* kFailureTexts[] = {
    "",
    "The host name could not be found.",
    "The host name has no address.",
    "None of the host's addresses could be reached.",
    "The host refused the connection. Check that remote access is turned on there and that "
    "the port is right.",
    "The host cannot be reached. Check the network and that the host is on.",
    "The host did not answer in time.",
    "The connection was reset.",
    "The host closed the connection.",
    "The secure connection (TLS) could not be set up.",
    "The account name or the password is wrong.",
    "The password is wrong.",
    "The host does not let this account in.",
    "The account's password has expired.",
    "The account is disabled.",
    "The account is locked out.",
    "The account is not allowed to sign in to this host remotely.",
    "The host refused the sign-in (status {}).",
    "The sign-in could not be completed.",
    "The host asks for an account before the session starts, and none was given.",
    "The server asks for a password.",
    "The server asks for a name and a password.",
    "Too many sign-in attempts. Try again later.",
    "The server could not prove that it knows the password. The password may be wrong, or "
    "something else answers in the server's place.",
    "The name and the password must each be 63 bytes or shorter for this sign-in method.",
    "The host's certificate changed and was not accepted.",
    "The server asks for no sign-in, which is not allowed for this connection.",
    "The server chose a different way of joining than the one asked for.",
    "The server uses a security type this app does not support.",
    "The server offers no security type this connection allows.",
    "The host and the app could not agree on security.",
    "The server gave this reason:",
    "The host does not offer High Performance.",
    "The host already has a High Performance session and allows one at a time.",
    "The host refused High Performance.",
    "The host did not answer the High Performance request in time.",
    "The host did not start a High Performance display in time.",
    "The host did not answer the High Performance restart in time.",
    "The host's High Performance answer could not be read.",
    "The host's video encoder did not start.",
    "The High Performance stream ended.",
    "The High Performance stream did not recover after {} restarts in a row.",
    "The network ports for High Performance are unavailable on this computer.",
    "The network ports for High Performance were lost.",
    "The High Performance request could not be prepared.",
    "The High Performance video decoder could not start.",
    "This computer has no video decoder for High Performance.",
    "The host's address is unknown.",
    "An administrator disconnected the session.",
    "An administrator signed the session out.",
    "The session was idle longer than the host allows.",
    "The session ran longer than the host allows.",
    "Another user connected to the host, and this session was disconnected.",
    "The host ran out of memory.",
    "The host denied the connection.",
    "This account has no permission to connect to the host remotely.",
    "The host does not accept saved credentials and asks for them at every connection.",
    "The host is shutting down.",
    "The host is restarting.",
    "A component of the host failed (code {}).",
    "Remote Desktop licensing on the host failed (code {}).",
    "The host's connection broker ended the session (code {}).",
    "The host ended the session (code {}).",
};
static_assert(std::size(kFailureTexts) == codes::kLastFailureCode + 1);

constexpr const char* kStatusTexts[] = {
    "",
    "Starting High Performance…",
    "Resolving {}…",
    "Connecting to {}…",
    "Negotiating…",
    "Waiting for sign-in",
    "Signing in…",
    "The host's certificate changed",
    "Preparing the desktop…",
    "Choosing how to join…",
    "Connection lost, retrying in {}s (attempt {} of {})",
    "Connection lost, reconnecting…",
    "Disconnecting…",
    "The session failed",
    "The host sends its picture only as surface commands, which this app does not show",
};

constexpr const char* kSecurityTexts[] = {
    "",
    "Not encrypted",
    "VNC password: screen and clipboard not encrypted",
    "Apple login: screen, clipboard and input not encrypted",
    "Apple SRP: password never sent, screen and clipboard not encrypted",
    "Encrypted input only: screen and clipboard not encrypted",
};

constexpr const char* kProblemReasons[] = {
    "",
    "could not be read",
    "is not a readable host file",
    "was written by a newer version",
    "describes a connection that cannot be used",
    "could not be upgraded",
    "does not match its file name",
};

template <std::size_t N>
const char* pick(const char* const (&table)[N], long long code) {
    return code >= 0 && code < static_cast<long long>(N) ? table[code] : "";
}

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
            return i18n::Arg(v.toLongLong());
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
    if (kind < 1 || kind >= static_cast<int>(std::size(kFailureTitles))) {
        kind = 0;
    }
    return translator_.text(QString::fromUtf8(kFailureTitles[kind]));
}

QString Texts::failure_text(int code, const QString& detail) const {
    const char* sentence = pick(kFailureTexts, code);
    if (*sentence == '\0') {
        return {};
    }
    return translator_.text(QString::fromUtf8(sentence), {detail});
}

QString Texts::status(int code, const QString& host, int a, int b, int c) const {
    const char* line = pick(kStatusTexts, code);
    if (*line == '\0') {
        return {};
    }
    const QString english = QString::fromUtf8(line);
    if (code == static_cast<int>(codes::StatusCode::Retrying)) {
        return translator_.text(english, {a, b, c});
    }
    return translator_.text(english, {host});
}

QString Texts::security(int kind) const {
    const char* line = pick(kSecurityTexts, kind);
    return *line == '\0' ? QString() : translator_.text(QString::fromUtf8(line));
}

QString Texts::detail(const QString& base, bool view_only, bool exclusive, int mode) const {
    QString out = base;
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
        default:
            break;
    }
    return out;
}

QString Texts::problem(const ProblemRow& row) const {
    if (row.kind == 0) {
        return row.detail;
    }
    const char* reason = pick(kProblemReasons, row.kind);
    const QString reason_text =
        *reason == '\0' ? QString() : translator_.text(QString::fromUtf8(reason));
    return translator_.text(u"{} {} — {}. The file is left exactly as it is.",
                            {row.name, reason_text, row.detail});
}

QString Texts::problem_count(int n) const {
    if (n == 0) {
        return {};
    }
    return translator_.plural(i18n::Plural::ProblemCount, n);
}

QString Texts::orphan(const QString& reference, const QString& error) const {
    return translator_.text(u"The password for this host is still in the credential store ({}): {}",
                            {reference, error});
}

QString Texts::ago(const Ago& a) const {
    switch (a.kind) {
        case 1:
            return translator_.text(u"never");
        case 2:
            return translator_.text(u"just now");
        case 3:
            return translator_.plural(i18n::Plural::MinutesAgo, a.count);
        case 4:
            return translator_.plural(i18n::Plural::HoursAgo, a.count);
        case 5:
            return translator_.plural(i18n::Plural::DaysAgo, a.count);
        case 6:
            return a.text;
        default:
            return {};
    }
}

QString Texts::header(int section) const {
    switch (section) {
        case 1:
            return translator_.text(u"Nearby");
        case 2:
            return translator_.text(u"Recent sessions");
        default:
            return {};
    }
}

QString Texts::header_action(int section) const {
    return section == 2 ? translator_.text(u"clear") : QString();
}

QString Texts::footer(const Ago& last_connected, const Ago& saved) const {
    return translator_.text(u"last connected {}, saved {}", {ago(last_connected), ago(saved)});
}

QString Texts::new_host() const {
    return translator_.text(u"New host");
}

QString Texts::browse_error(const QString& detail) const {
    if (detail.isEmpty()) {
        return {};
    }
    return translator_.text(u"Browsing could not be started: {}", {detail});
}

QString Texts::t(const QString& english, const QVariantList& args) const {
    return tc(QString(), english, args);
}

QString Texts::tc(const QString& context, const QString& english, const QVariantList& args) const {
    std::vector<i18n::Arg> converted;
    converted.reserve(static_cast<std::size_t>(args.size()));
    for (const QVariant& v : args) {
        converted.push_back(to_arg(v));
    }
    return translator_.text_in(context, english, converted);
}

QString Texts::number(double value) const {
    return translator_.number(value);
}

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
std::span<const char* const> Texts::problem_reasons() {
    return kProblemReasons;
}

}  // namespace vellicast_ui
