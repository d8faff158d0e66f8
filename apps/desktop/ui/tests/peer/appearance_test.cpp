// The theme follows the desktop's settings portal: a private dbus-daemon (no
// service activation) and a fake portal on it, in a thread of its own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <functional>

#include "support/qml_fixture.hpp"
#include "test_support/peers.hpp"
#include "vellicast_ui/system_appearance.hpp"
#include "vellicast_ui/theme.hpp"

using namespace vellicast_ui;

namespace {

// Answers Read calls and sends SettingChanged over the bus. It exports its public slots, and the
// QDBusContext base is what lets a slot answer its current caller with an error. Once started it
// belongs to the portal thread, so the tests reach it through blocking calls only.
class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

  public:
    // The two parts of the key are joined by one space, so the setting "color-scheme" is stored as
    // "org.freedesktop.appearance color-scheme".
    QMap<QString, QVariant> values;  // "namespace key" -> value; touched on the portal's thread

  public slots:
    QDBusVariant Read(const QString& ns, const QString& key) {
        const auto it = values.constFind(ns + ' ' + key);
        if (it == values.cend()) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                           QStringLiteral("Requested setting not found"));
            // The error has already been sent as the reply, so Qt ignores this value.
            return {};
        }
        // The portal answers a variant inside a variant.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(*it)));
    }

    void change(const QString& ns, const QString& key, const QVariant& value) {
        // The value is stored before the signal goes out, so a client that reacts with a Read gets
        // the new value.
        values[ns + ' ' + key] = value;
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        // The signal carries the value in a single variant, while Read above wraps it twice; the
        // code under test has to unwrap both forms.
        signal << ns << key << QVariant::fromValue(QDBusVariant(value));
        // Constructing a connection by name gives a handle to the one start_portal opened; it does
        // not connect again.
        QDBusConnection(QStringLiteral("fake-portal")).send(signal);
    }
};

// Each test gets its own bus daemon. SetUp starts it and learns its address, start_portal
// optionally puts the fake portal on it, and TearDown takes both down in the reverse order.
class PortalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VC_REQUIRE_PROGRAM("dbus-daemon");
        vellicast_ui::testing::ensure_application();
        ASSERT_TRUE(dir_.isValid());
        const QString config = dir_.filePath("bus.conf");
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(
            QStringLiteral(
                R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                .arg(dir_.path())
                .toUtf8());
        // Closing flushes the text to disk; the daemon reads the file as soon as it starts.
        f.close();
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
        ASSERT_TRUE(bus_.waitForStarted(30000)) << "dbus-daemon did not start";
        // The daemon prints its address as one line. Waiting stops when a whole line is there, or
        // when the wait times out or the process ends; in the latter cases the address may come
        // out empty, which the assertion below catches.
        while (!bus_.canReadLine() && bus_.waitForReadyRead(30000)) {
        }
        address_ = QString::fromUtf8(bus_.readLine()).trimmed();
        ASSERT_FALSE(address_.isEmpty());
    }

    void TearDown() override {
        // False for tests that never started a portal, and also when SetUp gave up early. The
        // portal is deleted on the thread it lives on, and the blocking call makes sure that is
        // done before the thread's event loop is told to quit.
        if (portal_thread_.isRunning()) {
            QMetaObject::invokeMethod(
                portal_, [this] { delete portal_; }, Qt::BlockingQueuedConnection);
            portal_thread_.quit();
            portal_thread_.wait();
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
        if (bus_.state() != QProcess::NotRunning) {
            bus_.kill();  // the daemon this test started
            bus_.waitForFinished(5000);
        }
    }

    void start_portal(QMap<QString, QVariant> values) {
        portal_ = new FakePortal;
        // The values are filled in before the object moves and the thread starts, so no lock is
        // needed.
        portal_->values = std::move(values);
        portal_->moveToThread(&portal_thread_);
        portal_thread_.start();
        // The lambda writes this variable on the other thread. Capturing it by reference works
        // because the call blocks until the lambda has returned.
        bool registered = false;
        // The portal's objects live on its own thread: register them from there.
        QMetaObject::invokeMethod(
            portal_,
            [&] {
                QDBusConnection c =
                    QDBusConnection::connectToBus(address_, QStringLiteral("fake-portal"));
                // The chain stops at the first failure. The service name is claimed last, so
                // whoever sees the name on the bus also finds the object behind it.
                registered = c.isConnected() &&
                             c.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"),
                                              portal_, QDBusConnection::ExportAllSlots) &&
                             c.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(registered);
    }

    // Returns once the portal has handed over the signal, not when the theme has received it; that
    // is why the tests follow it with wait_for.
    void change(const QString& ns, const QString& key, const QVariant& value) {
        QMetaObject::invokeMethod(
            portal_, [=, this] { portal_->change(ns, key, value); }, Qt::BlockingQueuedConnection);
    }

    // For what comes at once: the bound is far above what a loaded machine
    // makes of it.
    static bool wait_for(const std::function<bool()>& done) {
        // Events are processed for up to 20 ms a turn, because the theme changes only when the
        // signal is delivered on this thread. The condition is tested once more after the
        // deadline, so a change in the last turn still counts.
        QDeadlineTimer deadline(30000);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        return done();
    }

    QTemporaryDir dir_;
    QProcess bus_;
    QString address_;
    QThread portal_thread_;
    // Owned by the fixture and deleted in TearDown. It has no parent, since Qt does not move an
    // object with a parent to another thread.
    FakePortal* portal_ = nullptr;
};

const QString kAppearance = "org.freedesktop.appearance";
const QString kInterface = "org.gnome.desktop.interface";

TEST_F(PortalTest, ReadsAtStartAndFollowsChanges) {
    // A color-scheme of 1 is expected to mean dark, 2 light and 0 no preference. Animations
    // switched off turn into reduced motion, so that boolean is inverted on the way.
    start_portal({{kAppearance + " color-scheme", QVariant::fromValue(1u)},
                  {kInterface + " enable-animations", false}});
    Theme theme(nullptr);
    SystemAppearance appearance(&theme);
    // No events are processed between this call and the checks below, so the settings have to be
    // read within the call itself.
    ASSERT_TRUE(appearance.start_on(address_));
    EXPECT_TRUE(theme.dark());  // read before the first frame
    EXPECT_TRUE(theme.reduced_motion());

    change(kAppearance, "color-scheme", QVariant::fromValue(2u));
    EXPECT_TRUE(wait_for([&] { return !theme.dark(); }));
    EXPECT_EQ(theme.color_scheme(), ColorScheme::Light);
    change(kAppearance, "color-scheme", QVariant::fromValue(1u));
    EXPECT_TRUE(wait_for([&] { return theme.dark(); }));
    change(kAppearance, "color-scheme", QVariant::fromValue(0u));  // no preference
    EXPECT_TRUE(wait_for([&] { return theme.color_scheme() == ColorScheme::Unknown; }));
    EXPECT_FALSE(theme.dark());
    change(kInterface, "enable-animations", true);
    EXPECT_TRUE(wait_for([&] { return !theme.reduced_motion(); }));
    // Other settings and ill-typed values change nothing.
    change(kInterface, "gtk-theme", QStringLiteral("Adwaita-dark"));
    // Right keys with strings instead of a number and a boolean; the line after the next has the
    // right namespace and type but another key.
    change(kAppearance, "color-scheme", QStringLiteral("dark"));
    change(kInterface, "enable-animations", QStringLiteral("no"));
    change(kAppearance, "accent-color", QVariant::fromValue(1u));
    // The scheme is already Unknown, so the wait below would return before processing an event.
    // The ignored signals get their turn here.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(wait_for([&] { return theme.color_scheme() == ColorScheme::Unknown; }));
    EXPECT_FALSE(theme.reduced_motion());
}

TEST_F(PortalTest, NoPortalOrNoSettingMeansLight) {
    {
        // The inner scope destroys this pair before the portal appears, so the second half starts
        // with fresh objects.
        Theme theme(nullptr);
        SystemAppearance appearance(&theme);
        EXPECT_TRUE(appearance.start_on(address_));  // the bus is there, the portal not
        EXPECT_FALSE(theme.dark());
        EXPECT_EQ(theme.color_scheme(), ColorScheme::Unknown);
    }
    // With no values stored, each Read is answered with the NotFound error, a different path from
    // having no portal at all.
    start_portal({});
    Theme theme(nullptr);
    SystemAppearance appearance(&theme);
    EXPECT_TRUE(appearance.start_on(address_));
    EXPECT_FALSE(theme.dark());
    EXPECT_FALSE(theme.reduced_motion());
    // A portal that learns the setting later is still followed.
    change(kAppearance, "color-scheme", QVariant::fromValue(1u));
    EXPECT_TRUE(wait_for([&] { return theme.dark(); }));
}

TEST_F(PortalTest, UnreachableBusKeepsTheDefaults) {
    Theme theme(nullptr);
    SystemAppearance appearance(&theme);
    // The directory is private to this test and holds no such socket, so the connection fails and
    // start_on reports it.
    EXPECT_FALSE(appearance.start_on("unix:path=" + dir_.filePath("no-such-socket")));
    EXPECT_FALSE(theme.dark());
}

}  // namespace

#include "appearance_test.moc"
