/*
 * Carries the desktop's colour scheme and animation setting from the settings portal on D-Bus into
 * the Theme. Starting picks a connection, subscribes to changes and then reads both settings once.
 * First answers, late answers and change signals all end in Receiver::apply, which unwraps the
 * value and sets the theme. Without a bus connection, starting returns false and the theme is left
 * alone.
 */
#include "vellicast_ui/system_appearance.hpp"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLoggingCategory>

#include <atomic>

#include "vellicast_ui/theme.hpp"

namespace vellicast_ui {

namespace {

Q_LOGGING_CATEGORY(lc, "vellicast_ui::appearance")

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kInterfaceSettings = QStringLiteral("org.gnome.desktop.interface");
const QString kAnimations = QStringLiteral("enable-animations");

// A first read waits this long at most; a slower portal is read again
// without blocking, and its answer applied when it comes.
constexpr int kFirstReadTimeoutMs = 250;

// Stops at the first value that is not a QDBusVariant, and after four layers at the latest, so
// plain values pass through unchanged.
QVariant unwrap(QVariant v) {
    // Read() answers a variant inside a variant; be lenient about the depth.
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth) {
        v = v.value<QDBusVariant>().variant();
    }
    return v;
}

// A value that does not convert to a number, and a code other than 1 or 2, both give Unknown.
ColorScheme scheme_of(const QVariant& value) {
    bool ok = false;
    const uint code = value.toUInt(&ok);
    if (!ok) return ColorScheme::Unknown;
    switch (code) {
        case 1:
            return ColorScheme::Dark;
        case 2:
            return ColorScheme::Light;
        default:
            return ColorScheme::Unknown;
    }
}

}  // namespace

// Receives the change signals and owns the pending reads. As a Q_OBJECT class inside a .cpp, it
// needs the moc include at the end to build.
class SystemAppearance::Receiver : public QObject {
    Q_OBJECT

  public:
    Receiver(Theme* theme, QDBusConnection connection)
        : theme_(theme), connection_(std::move(connection)) {}

    void apply(const QString& ns, const QString& key, const QVariant& raw) {
        const QVariant value = unwrap(raw);
        if (ns == kAppearance && key == kColorScheme) {
            theme_->set_color_scheme(scheme_of(value));
        } else if (ns == kInterfaceSettings && key == kAnimations &&
                   value.metaType() == QMetaType::fromType<bool>()) {
            // The setting says whether animations are enabled, the theme whether motion is
            // reduced, hence the negation.
            theme_->set_reduced_motion(!value.toBool());
        }
    }

    void read(const QString& ns, const QString& key) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
        call << ns << key;
        // Blocks the calling thread. The two reads made at start can therefore hold it for about
        // 500 ms when the portal does not answer.
        const QDBusMessage reply = connection_.call(call, QDBus::Block, kFirstReadTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            apply(ns, key, reply.arguments().front());
            return;
        }
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
            // The watcher is a child of the receiver, so a read still pending at shutdown goes
            // away with it and its answer cannot reach a destroyed object.
            auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
            connect(watcher, &QDBusPendingCallWatcher::finished, this,
                    [this, ns, key](QDBusPendingCallWatcher* w) {
                        QDBusPendingReply<QDBusVariant> r = *w;
                        if (!r.isError()) apply(ns, key, QVariant::fromValue(r.value()));
                        w->deleteLater();
                    });
            return;
        }
        // Other errors, such as a portal that is not there, are not retried; the theme keeps what
        // it has.
        qCDebug(lc) << "setting" << ns << key << "not available:" << reply.errorName();
    }

  public slots:
    void changed(const QString& ns, const QString& key, const QDBusVariant& value) {
        apply(ns, key, QVariant::fromValue(value));
    }

  private:
    Theme* theme_;
    QDBusConnection connection_;
};

SystemAppearance::SystemAppearance(Theme* theme, QObject* parent)
    : QObject(parent), theme_(theme) {}

SystemAppearance::~SystemAppearance() {
    // The receiver holds a handle to the connection and goes first. Only a connection opened by
    // start_on has a name to release; the shared session bus stays open.
    receiver_.reset();
    if (!connection_name_.isEmpty()) {
        QDBusConnection::disconnectFromBus(connection_name_);
    }
}

bool SystemAppearance::start() {
    return start_with(QString(), true);
}

bool SystemAppearance::start_on(const QString& bus_address) {
    static std::atomic<int> counter{0};
    // The counter gives each call its own name, because QtDBus returns the existing connection
    // when a name is used again.
    connection_name_ = QStringLiteral("vellicast-appearance-%1").arg(counter++);
    QDBusConnection::connectToBus(bus_address, connection_name_);
    return start_with(connection_name_, false);
}

bool SystemAppearance::start_with(const QString& connection_name, bool session) {
    QDBusConnection connection =
        session ? QDBusConnection::sessionBus() : QDBusConnection(connection_name);
    if (!connection.isConnected()) {
        qCDebug(lc) << "no D-Bus session; light appearance";
        return false;
    }
    receiver_ = std::make_unique<Receiver>(theme_, connection);
    // The string-based connect looks the slot's argument types up by name, and
    // QDBusVariant is only known by name once registered; before the first
    // D-Bus call in the process it is not, and the subscription would fail.
    qRegisterMetaType<QDBusVariant>("QDBusVariant");
    // Subscribing before the reads leaves no gap in which a change could be missed. A failure here
    // is only logged: the reads still run and the start counts as successful.
    if (!connection.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"),
                            receiver_.get(), SLOT(changed(QString, QString, QDBusVariant)))) {
        qCWarning(lc) << "appearance changes cannot be followed:"
                      << connection.lastError().message();
    }
    receiver_->read(kAppearance, kColorScheme);
    receiver_->read(kInterfaceSettings, kAnimations);
    return true;
}

}  // namespace vellicast_ui

#include "system_appearance.moc"
