#include "vellicast_ui/app_window.hpp"

#include "vellicast_ui/menu_bar.hpp"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/updates.hpp"
#include "vellicast_ui/window_keys.hpp"

namespace vellicast_ui {

namespace {

Q_LOGGING_CATEGORY(lc_window, "vellicast_ui::window")

int row_count(const QVariant& model) {
    auto* m = qobject_cast<QAbstractItemModel*>(model.value<QObject*>());
    return m != nullptr ? m->rowCount() : 0;
}

}  // namespace

runtime::Result<std::unique_ptr<AppWindowFacade>, WindowError> AppWindowFacade::create(
    QQmlEngine& engine, Hosts& hosts, Updates& updates) {
    if (QGuiApplication::instance() == nullptr) {
        return runtime::Err{WindowError{QStringLiteral("no QGuiApplication exists")}};
    }
    prepare_engine(engine);
    // Text that names no family of its own is Inter at 13 px.
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(13);
    QGuiApplication::setFont(font);

    QQmlComponent component(&engine, QUrl(QString::fromLatin1(kWindowUrl)));
    if (component.isError()) {
        return runtime::Err{WindowError{component.errorString()}};
    }
    QObject* object = component.create();
    if (object == nullptr) {
        return runtime::Err{WindowError{component.errorString()}};
    }
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (window == nullptr) {
        delete object;
        return runtime::Err{WindowError{QStringLiteral("the root component is not a window")}};
    }
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    return std::unique_ptr<AppWindowFacade>(new AppWindowFacade(window, hosts, updates));
}

AppWindowFacade::AppWindowFacade(QQuickWindow* window, Hosts& hosts, Updates& updates)
    : window_(window), hosts_(hosts), updates_(updates) {
    connect_callbacks();
    keys_ = std::make_unique<WindowKeys>(
        *window,
        [this] {
            KeyContext c;
            c.current_tab = current_tab();
            c.tab_count = row_count(read("tabs"));
            c.mac_client = mac_client();
            c.updates_visible = updates_.visible();
            c.settings_open = hosts_.settings_open();
            c.editor_rows = hosts_.editor() != nullptr ? hosts_.editor()->rowCount() : 0;
            return c;
        },
        [this](const KeyDecision& d) {
            switch (d.command) {
                case KeyCommand::CloseUpdates:
                    emit updates_.close();
                    break;
                case KeyCommand::CloseSettings:
                    emit hosts_.close_settings();
                    break;
                case KeyCommand::CancelEditor:
                    emit hosts_.cancel_editor();
                    break;
                case KeyCommand::ToggleSidebar:
                    toggle_sidebar();
                    break;
                case KeyCommand::ShowAndSearch:
                    show_and_search();
                    break;
                case KeyCommand::NewHost:
                    emit hosts_.new_host();
                    break;
                case KeyCommand::EditHost:
                    emit hosts_.edit(hosts_.selected_key());
                    break;
                case KeyCommand::OpenSettings:
                    emit hosts_.open_settings();
                    break;
                case KeyCommand::CloseTab:
                    QMetaObject::invokeMethod(window_, "close_tab", Q_ARG(int, d.tab));
                    break;
                case KeyCommand::SelectTab:
                    QMetaObject::invokeMethod(window_, "select_tab", Q_ARG(int, d.tab));
                    break;
                case KeyCommand::Quit:
                    // The application's quit path ends the sessions.
                    QCoreApplication::quit();
                    break;
                case KeyCommand::CloseWindow:
                    emit caption_action(3);
                    break;
                case KeyCommand::FullScreen:
                    emit toggle_full_screen();
                    break;
                case KeyCommand::Minimize:
                    emit caption_action(1);
                    break;
                case KeyCommand::Pass:
                case KeyCommand::Consume:
                    break;
            }
        });
}

AppWindowFacade::~AppWindowFacade() {
    keys_.reset();
    delete window_.data();
}

// Every callback of the QML window is re-raised by the signal of the same name
// here; the argument types must agree, which connect() checks.
void AppWindowFacade::connect_callbacks() {
    const QMetaObject* mine = metaObject();
    const QMetaObject* theirs = window_->metaObject();
    for (int i = mine->methodOffset(); i < mine->methodCount(); ++i) {
        const QMetaMethod signal = mine->method(i);
        if (signal.methodType() != QMetaMethod::Signal) {
            continue;
        }
        // Raised by the facade itself: the folder picker's answer.
        if (signal.name() == "folder_chosen") continue;
        const int index = theirs->indexOfSignal(signal.methodSignature().constData());
        if (index < 0 || !connect(window_, theirs->method(index), this, signal)) {
            qCCritical(lc_window, "the window has no callback %s",
                       signal.methodSignature().constData());
        }
    }
}

QQuickWindow* AppWindowFacade::window() const {
    return window_;
}
QObject* AppWindowFacade::root() const {
    return window_;
}

void AppWindowFacade::fit_to_screen() {
    const QScreen* screen = window_ != nullptr ? window_->screen() : nullptr;
    if (screen == nullptr) return;
    const QSize room = screen->availableSize();
    const QSize fitted = window_->size().boundedTo(room).expandedTo(window_->minimumSize());
    if (fitted != window_->size()) window_->resize(fitted);
}

int AppWindowFacade::run() {
    fit_to_screen();
    window_->show();
    const int code = QGuiApplication::exec();
    if (window_ != nullptr) {
        window_->hide();
    }
    return code;
}

bool AppWindowFacade::start_system_move() {
    if (window_ == nullptr || !window_->startSystemMove()) {
        qCWarning(lc_window, "the window system refused to move the window");
        return false;
    }
    return true;
}

void AppWindowFacade::attach_window_system() {
    if (system_attached_) {
        return;
    }
    system_attached_ = true;
    set_windows_client(true);
    set_mac_client(false);
    set_chrome_inset(0);
    connect(this, &AppWindowFacade::drag_window, this, [this] { start_system_move(); });
    connect(this, &AppWindowFacade::caption_action, this, [this](int action) {
        switch (action) {
            case 1:
                window_->showMinimized();
                break;
            case 2:
                if (window_->visibility() == QWindow::Maximized) {
                    window_->showNormal();
                } else {
                    window_->showMaximized();
                }
                break;
            case 3:
                window_->close();
                break;
            default:
                break;
        }
    });
    connect(this, &AppWindowFacade::toggle_full_screen, this, [this] {
        if (window_->visibility() == QWindow::FullScreen) {
            window_->showNormal();
        } else {
            window_->showFullScreen();
        }
    });
    auto follow = [this] {
        set_window_active(window_->isActive());
        set_full_screen(window_->visibility() == QWindow::FullScreen);
    };
    connect(window_, &QWindow::activeChanged, this, follow);
    connect(window_, &QWindow::visibilityChanged, this, follow);
    follow();
}

QVariant AppWindowFacade::read(const char* name) const {
    return window_ != nullptr ? window_->property(name) : QVariant();
}

void AppWindowFacade::write(const char* name, const QVariant& value) {
    if (window_ != nullptr && !window_->setProperty(name, value)) {
        qCCritical(lc_window, "the window refused the property %s", name);
    }
}

void AppWindowFacade::call(const char* function) {
    if (window_ != nullptr) {
        QMetaObject::invokeMethod(window_, function);
    }
}

void AppWindowFacade::set_tabs(TabDataModel* model) {
    tabs_ = model;
    write("tabs", QVariant::fromValue<QObject*>(model));
}
void AppWindowFacade::set_displays(QAbstractItemModel* model) {
    write("displays", QVariant::fromValue<QObject*>(model));
}
void AppWindowFacade::set_transfers(TransferRowModel* model) {
    write("transfers", QVariant::fromValue<QObject*>(model));
}
void AppWindowFacade::set_current_tab(int index) {
    write("current_tab", index);
}
void AppWindowFacade::set_picture(QObject* picture) {
    write("picture", QVariant::fromValue(picture));
}
void AppWindowFacade::set_menu_bar(MenuBar* menu) {
    write("menu_bar", QVariant::fromValue(static_cast<QObject*>(menu)));
}
void AppWindowFacade::set_pointer(const PointerData& pointer) {
    write("pointer", QVariant::fromValue(pointer));
}
void AppWindowFacade::set_pointer_image(const QImage& image) {
    write("pointer_image", QVariant::fromValue(image));
}
void AppWindowFacade::set_stats(const StatsData& stats) {
    write("stats", QVariant::fromValue(stats));
}
void AppWindowFacade::set_sidebar_visible(bool visible) {
    write("sidebar_visible", visible);
}
void AppWindowFacade::set_sidebar_width(qreal width) {
    write("sidebar_width", width);
}
void AppWindowFacade::set_sidebar_min_width(qreal width) {
    write("sidebar_min_width", width);
}
void AppWindowFacade::set_sidebar_max_width(qreal width) {
    write("sidebar_max_width", width);
}
void AppWindowFacade::set_full_screen(bool full_screen) {
    write("full_screen", full_screen);
}
void AppWindowFacade::set_chrome_inset(qreal inset) {
    write("chrome_inset", inset);
}
void AppWindowFacade::set_windows_client(bool on) {
    write("windows_client", on);
}
void AppWindowFacade::set_mac_client(bool on) {
    write("mac_client", on);
}
void AppWindowFacade::set_window_active(bool active) {
    write("window_active", active);
}
void AppWindowFacade::set_caption_hover(int button) {
    write("caption_hover", button);
}
void AppWindowFacade::set_caption_pressed(bool pressed) {
    write("caption_pressed", pressed);
}

TabDataModel* AppWindowFacade::tabs() const {
    return tabs_;
}
int AppWindowFacade::current_tab() const {
    return read("current_tab").toInt();
}
bool AppWindowFacade::sidebar_visible() const {
    return read("sidebar_visible").toBool();
}
qreal AppWindowFacade::sidebar_width() const {
    return read("sidebar_width").toReal();
}
qreal AppWindowFacade::sidebar_min_width() const {
    return read("sidebar_min_width").toReal();
}
qreal AppWindowFacade::sidebar_max_width() const {
    return read("sidebar_max_width").toReal();
}
bool AppWindowFacade::full_screen() const {
    return read("full_screen").toBool();
}
qreal AppWindowFacade::chrome_inset() const {
    return read("chrome_inset").toReal();
}
bool AppWindowFacade::windows_client() const {
    return read("windows_client").toBool();
}
bool AppWindowFacade::mac_client() const {
    return read("mac_client").toBool();
}
bool AppWindowFacade::search_focus_request() const {
    return read("search_focus_request").toBool();
}
bool AppWindowFacade::window_active() const {
    return read("window_active").toBool();
}
qreal AppWindowFacade::area_x() const {
    return read("area_x").toReal();
}
qreal AppWindowFacade::area_y() const {
    return read("area_y").toReal();
}
qreal AppWindowFacade::area_width() const {
    return read("area_width").toReal();
}
qreal AppWindowFacade::area_height() const {
    return read("area_height").toReal();
}
bool AppWindowFacade::popup_open() const {
    return read("popup_open").toBool();
}
qreal AppWindowFacade::strip_height() const {
    return read("strip_height").toReal();
}
bool AppWindowFacade::strip_tucked() const {
    return read("strip_tucked").toBool();
}
bool AppWindowFacade::strip_exposed() const {
    return read("strip_exposed").toBool();
}

QObject* AppWindowFacade::session_area() const {
    return window_ != nullptr ? window_->findChild<QObject*>(QStringLiteral("session_area"))
                              : nullptr;
}
void AppWindowFacade::set_transfers_hidden(bool hidden) {
    if (QObject* area = session_area()) area->setProperty("transfers_hidden", hidden);
}
bool AppWindowFacade::transfers_hidden() const {
    QObject* area = session_area();
    return area != nullptr && area->property("transfers_hidden").toBool();
}

void AppWindowFacade::toggle_sidebar() {
    call("toggle_sidebar");
}
void AppWindowFacade::show_and_search() {
    call("show_and_search");
}
void AppWindowFacade::report_title_bar() {
    call("report_title_bar");
}

void AppWindowFacade::choose_folder(const QString& start) {
    if (window_ == nullptr) return;
    QQmlEngine* engine = qmlEngine(window_.data());
    if (engine == nullptr) return;
    if (folder_picker_) folder_picker_->deleteLater();
    QQmlComponent component(engine, QUrl("qrc:/qt/qml/Vellicast/Ui/qml/prompts/FolderPicker.qml"));
    QObject* picker = component.createWithInitialProperties(
        {{"parentWindow", QVariant::fromValue(static_cast<QWindow*>(window_.data()))}});
    if (picker == nullptr) {
        qWarning("the folder picker could not be made: %s", qPrintable(component.errorString()));
        return;
    }
    picker->setParent(window_.data());
    folder_picker_ = picker;
    if (!start.isEmpty()) {
        picker->setProperty("currentFolder", QUrl::fromLocalFile(start));
    }
    connect(picker, SIGNAL(accepted()), this, SLOT(folder_accepted()));
    QMetaObject::invokeMethod(picker, "open");
}

void AppWindowFacade::folder_accepted() {
    QObject* picker = folder_picker_.data();
    if (picker == nullptr || sender() != picker) return;
    const QUrl url = picker->property("selectedFolder").toUrl();
    folder_picker_.clear();
    picker->deleteLater();
    if (url.isLocalFile()) emit folder_chosen(url.toLocalFile());
}

QObject* AppWindowFacade::folder_picker() const {
    return folder_picker_.data();
}

}  // namespace vellicast_ui
