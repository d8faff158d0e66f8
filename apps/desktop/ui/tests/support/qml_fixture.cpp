/*
 * Runs QML under test in an offscreen Qt application and records the signals it raises. Each test
 * owns a set of globals and at most one view: SetUp() makes the globals, a test may fill them, and
 * load() installs them before it creates the engine that uses them. Loading again replaces the
 * view but keeps the globals and what was written to them, while use_language() replaces both. The
 * view has to go before the globals every time.
 */
#include "support/qml_fixture.hpp"

#include "support/find_item.hpp"

#include <QtQml/qqmlextensionplugin.h>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QQmlEngine>
#include <QTemporaryFile>

#include "vellicast_ui/accessibility.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/fonts.hpp"
#include "vellicast_ui/globals.hpp"

// A statically linked QML plugin has to be referenced like this, or the linker may drop it and the
// QML import fails.
Q_IMPORT_QML_PLUGIN(VellicastUiPlugin)
Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin)

namespace vellicast_ui::testing {

void ensure_application() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    // Offscreen with the software scene graph (no GPU, no display needed).
    for (const auto& [name, value] :
         {std::pair{"QT_QPA_PLATFORM", "offscreen"}, std::pair{"QT_QUICK_BACKEND", "software"}}) {
        // A value already in the environment wins, so a run can choose another platform. Both must
        // be set before QGuiApplication is constructed, which is when the platform is picked.
        if (qEnvironmentVariableIsEmpty(name)) qputenv(name, value);
    }
    // QGuiApplication keeps references to argc and argv, so they are static to live as long as it
    // does.
    static int argc = 1;
    static char name[] = "vellicast-ui-tests";
    static char* argv[] = {name, nullptr};
    configure_style();
    install_accessibility_guards();   // as the application does at start
    new QGuiApplication(argc, argv);  // lives until the process ends
    const auto fonts = register_fonts();
    if (!fonts) {
        ADD_FAILURE() << fonts.error().message().toStdString();
    }
}

SignalRecorder::SignalRecorder(QObject* object) {
    const QMetaObject* meta = object->metaObject();
    // Starting past QObject's own methods leaves out destroyed and objectNameChanged; inherited
    // signals of classes in between are recorded.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.methodType() != QMetaMethod::Signal) continue;
        spies_.push_back({m.name().toStdString(), std::make_unique<QSignalSpy>(object, m)});
    }
}

// Calls are grouped by signal in the order of the meta-object, not by time: if a is declared
// before b, emitting b then a still gives a, b.
std::vector<SignalRecorder::Call> SignalRecorder::calls() const {
    std::vector<Call> out;
    for (const Spy& s : spies_) {
        for (const QVariantList& args : *s.spy) {
            out.push_back({s.name, args});
        }
    }
    return out;
}

std::vector<QVariantList> SignalRecorder::calls_of(const std::string& name) const {
    std::vector<QVariantList> out;
    for (const Spy& s : spies_) {
        if (s.name != name) continue;
        for (const QVariantList& args : *s.spy) out.push_back(args);
    }
    return out;
}

std::vector<std::string> SignalRecorder::callback_names() const {
    std::vector<std::string> out;
    for (const Spy& s : spies_) {
        // Drops property notifications by their suffix: "queryChanged" is skipped, while a signal
        // named just "Changed" is kept, being no longer than 7 characters.
        const bool notify =
            s.name.size() > 7 && s.name.compare(s.name.size() - 7, 7, "Changed") == 0;
        if (notify) continue;
        for (int i = 0; i < s.spy->count(); ++i) out.push_back(s.name);
    }
    return out;
}

void SignalRecorder::clear() {
    for (Spy& s : spies_) s.spy->clear();
}

}  // namespace vellicast_ui::testing

namespace vellicast_ui::testing {

// Members are initialised in the order the class declares them, so translator must be declared
// ahead of those built from it.
Globals::Globals(i18n::Language language)
    : translator(language),
      texts(translator),
      hosts(translator),
      updates(translator),
      edit_menu(nullptr),
      theme(nullptr),
      menu_text(translator) {}

Globals::~Globals() {
    // Leave no dangling instance for a later engine.
    uninstall_globals();
}

void Globals::install() {
    install_globals({.texts = &texts,
                     .hosts = &hosts,
                     .updates = &updates,
                     .edit_menu = &edit_menu,
                     .theme = &theme,
                     .menu_text = &menu_text,
                     .session_controls = &session_controls,
                     .prompt_answers = &prompt_answers,
                     .window_commands = &window_commands,
                     .area_reports = &area_reports,
                     .host_actions = &host_actions,
                     .update_actions = &update_actions});
}

void QmlFixture::SetUp() {
    ensure_application();
    globals_ = std::make_unique<Globals>();
}

void QmlFixture::TearDown() {
    view_.reset();  // the engine goes before the globals it was handed
    globals_.reset();
}

void QmlFixture::use_language(i18n::Language language) {
    view_.reset();
    // The new globals are built before the old ones are destroyed, and that destructor uninstalls
    // whatever is installed. This works because the constructor installs nothing; load() does so
    // later.
    globals_ = std::make_unique<Globals>(language);
}

// Returns false after recording the QML errors, so a caller can stop with ASSERT_TRUE. The failed
// view stays in view_.
bool QmlFixture::finish_load(QSize size) {
    if (view_->status() != QQuickView::Ready || view_->rootObject() == nullptr) {
        std::string errors;
        for (const QQmlError& e : view_->errors()) {
            errors += e.toString().toStdString() + "\n";
        }
        ADD_FAILURE() << "QML did not load:\n" << errors;
        return false;
    }
    view_->resize(size);
    view_->show();
    settle();
    return true;
}

bool QmlFixture::load(const QUrl& url, QSize size) {
    // Items found in the previous view are dangling from here on.
    view_.reset();
    globals_->install();
    view_ = std::make_unique<QQuickView>();
    prepare_engine(*view_->engine());
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setSource(url);
    return finish_load(size);
}

bool QmlFixture::load_text(const QByteArray& qml, QSize size) {
    // QQuickView loads from a URL: put the text in a temporary file.
    auto* file = new QTemporaryFile(QDir::tempPath() + QStringLiteral("/vellicast-ui-XXXXXX.qml"));
    if (!file->open()) {
        ADD_FAILURE() << "cannot write a temporary QML file";
        delete file;
        return false;
    }
    file->write(qml);
    // The engine reads the file by its name, so buffered text must be on disk first.
    file->flush();
    const bool ok = load(QUrl::fromLocalFile(file->fileName()), size);
    // The parent can be set only now, as load() creates the view. A failed load leaves a view too,
    // and the file goes with it.
    file->setParent(view_.get());  // removed with the view
    if (view_ == nullptr) delete file;
    return ok;
}

QObject* QmlFixture::find_object(QQuickItem* from, const QString& object_name) {
    return find_by_name(from, object_name);
}

// Handling one event may post others, hence several rounds. Each is limited to about 10 ms and
// does not wait for events still to come.
void QmlFixture::settle(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

QImage QmlFixture::grab() {
    settle();
    return view_ ? view_->grabWindow() : QImage();
}

// Takes a fresh picture and overwrites an older file of that name. The path is returned even when
// saving fails, with the failure already recorded.
QString QmlFixture::save_screenshot(const QString& name) {
    const QString folder = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    const QImage image = grab();
    if (image.isNull() || !image.save(path)) {
        ADD_FAILURE() << "could not save " << path.toStdString();
    }
    return path;
}

}  // namespace vellicast_ui::testing
