/*
 * Loads the QML window, joins it to a WindowState, and carries out what keys, the title bar and
 * the folder picker ask of it. create() builds state and window together and hands both to the
 * facade, which then owns them. The key handling reads a KeyContext through one callback and hands
 * a KeyDecision to the other, which passes it to the installed controllers or to the state.
 * Dragging, caption actions and full screen are ignored until attach_window_system() has run.
 * Choosing a folder is asynchronous: the answer comes back as a signal.
 */
#include "vellicast_ui/app_window.hpp"

#include "vellicast_ui/menu_bar.hpp"

#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include "vellicast_ui/codes.hpp"
#include "vellicast_ui/engine.hpp"
#include "vellicast_ui/host_actions.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/update_actions.hpp"
#include "vellicast_ui/updates.hpp"
#include "vellicast_ui/window_commands.hpp"
#include "vellicast_ui/window_keys.hpp"
#include "vellicast_ui/window_state.hpp"

namespace vellicast_ui {

namespace {

Q_LOGGING_CATEGORY(lc_window, "vellicast_ui::window")

}  // namespace

// A failure at any step comes back as a WindowError with the reason, and neither window nor state
// is left behind. The steps depend on their order: the import path must be known before the
// component loads, and the font is set before the window's items are made.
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
    // The state is made before the window because the QML receives it as an initial property, in
    // place when its bindings are first evaluated. It is handed over as a bare pointer, so the
    // state has to outlive the window.
    auto state = std::make_unique<WindowState>();
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("window_state"), QVariant::fromValue(state.get())}});
    // A component that loaded without errors can still fail while its object is being created,
    // hence this second check.
    if (object == nullptr) {
        return runtime::Err{WindowError{component.errorString()}};
    }
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (window == nullptr) {
        // Nothing owns the created object yet, so it is deleted by hand.
        delete object;
        return runtime::Err{WindowError{QStringLiteral("the root component is not a window")}};
    }
    // Keeps the QML garbage collector away from the window; the facade's destructor deletes it.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    return std::unique_ptr<AppWindowFacade>(
        new AppWindowFacade(window, std::move(state), hosts, updates));
}

AppWindowFacade::AppWindowFacade(QQuickWindow* window, std::unique_ptr<WindowState> state,
                                 Hosts& hosts, Updates& updates)
    : window_(window), state_(std::move(state)), hosts_(hosts), updates_(updates) {
    connect_reports();
    keys_ = std::make_unique<WindowKeys>(
        *window,
        [this] {
            KeyContext c;
            c.current_tab = state_->current_tab();
            c.tab_count = state_->tab_count();
            c.mac_client = state_->mac_client();
            c.updates_visible = updates_.visible();
            c.settings_open = hosts_.settings_open();
            c.editor_rows = hosts_.editor() != nullptr ? hosts_.editor()->rowCount() : 0;
            // A combo box keeps the keyboard while its list is open.
            if (const QQuickItem* focused = window_->activeFocusItem()) {
                // An item without a popup property gives an invalid variant, which converts to a
                // null pointer, so a plain text field counts as having no open list.
                const auto* list = focused->property("popup").value<QObject*>();
                c.list_open = list != nullptr && list->property("visible").toBool();
            }
            return c;
        },
        [this](const KeyDecision& d) {
            // The window keys ask what the title bar, the panels and the
            // update card ask, of the same installed controllers.
            WindowCommands* commands = WindowCommands::installed();
            HostActions* hosts = HostActions::installed();
            // A controller that is not installed is null and its command is dropped. The sidebar
            // and search commands need no controller: they go straight to the state. The
            // decision's tab is read for CloseTab and SelectTab alone.
            switch (d.command) {
                case KeyCommand::CloseUpdates:
                    if (UpdateActions* updates = UpdateActions::installed()) updates->close();
                    break;
                case KeyCommand::CloseSettings:
                    if (hosts != nullptr) hosts->close_settings();
                    break;
                case KeyCommand::CancelEditor:
                    if (hosts != nullptr) hosts->cancel_editor();
                    break;
                case KeyCommand::ToggleSidebar:
                    state_->toggle_sidebar();
                    break;
                case KeyCommand::ShowAndSearch:
                    state_->show_and_search();
                    break;
                case KeyCommand::NewHost:
                    if (hosts != nullptr) hosts->new_host();
                    break;
                case KeyCommand::EditHost:
                    if (hosts != nullptr) hosts->edit(hosts_.selected_key());
                    break;
                case KeyCommand::OpenSettings:
                    if (hosts != nullptr) hosts->open_settings();
                    break;
                case KeyCommand::CloseTab:
                    if (commands != nullptr) commands->close_tab(d.tab);
                    break;
                case KeyCommand::SelectTab:
                    if (commands != nullptr) commands->select_tab(d.tab);
                    break;
                case KeyCommand::Quit:
                    // The application's quit path ends the sessions.
                    QCoreApplication::quit();
                    break;
                case KeyCommand::CloseWindow:
                    if (commands != nullptr)
                        commands->caption_action(int(codes::CaptionButton::Close));
                    break;
                case KeyCommand::FullScreen:
                    if (commands != nullptr) commands->toggle_full_screen();
                    break;
                case KeyCommand::Minimize:
                    if (commands != nullptr)
                        commands->caption_action(int(codes::CaptionButton::Minimize));
                    break;
                // Neither of these asks for an action, so nothing is done for them here.
                case KeyCommand::Pass:
                case KeyCommand::Consume:
                    break;
            }
        });
}

// The keys go first, since their callbacks use this object and its window. The window goes next,
// while state_ still exists, because its QML holds a bare pointer to the state; members are
// destroyed only after this body.
AppWindowFacade::~AppWindowFacade() {
    keys_.reset();
    delete window_.data();
}

// The sidebar's and the title bar's reports come from the window's state.
void AppWindowFacade::connect_reports() {
    connect(state_.get(), &WindowState::sidebar_changed, this, &AppWindowFacade::sidebar_changed);
    connect(state_.get(), &WindowState::title_bar_changed, this,
            &AppWindowFacade::title_bar_changed);
}

QQuickWindow* AppWindowFacade::window() const {
    return window_;
}
QObject* AppWindowFacade::root() const {
    return window_;
}
WindowState& AppWindowFacade::state() const {
    return *state_;
}

void AppWindowFacade::fit_to_screen() {
    const QScreen* screen = window_ != nullptr ? window_->screen() : nullptr;
    if (screen == nullptr) return;
    const QSize room = screen->availableSize();
    // The minimum size is applied last and so wins over the screen. A window of 1400 by 900 with a
    // minimum of 960 by 760, on a screen with 1280 by 720 available, is first cut to 1280 by 720
    // and then raised to 1280 by 760.
    const QSize fitted = window_->size().boundedTo(room).expandedTo(window_->minimumSize());
    if (fitted != window_->size()) window_->resize(fitted);
}

// Blocks until the event loop ends and returns its exit code. The size is fitted before the window
// is shown, so it does not appear too large and then shrink. The window may be gone once the loop
// ends, so it is tested again before it is hidden.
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
    // A second call stops here; otherwise the signals below would be connected twice.
    if (system_attached_) {
        return;
    }
    system_attached_ = true;
    state_->set_windows_client(true);
    state_->set_mac_client(false);
    state_->set_chrome_inset(0);
    auto follow = [this] {
        state_->set_window_active(window_->isActive());
        state_->set_full_screen(window_->visibility() == QWindow::FullScreen);
    };
    connect(window_, &QWindow::activeChanged, this, follow);
    connect(window_, &QWindow::visibilityChanged, this, follow);
    // The signals tell of changes only, so the present activity and visibility are copied once by
    // hand.
    follow();
}

void AppWindowFacade::drag_window() {
    if (system_attached_) start_system_move();
}

void AppWindowFacade::caption_action(int action) {
    if (!system_attached_ || window_ == nullptr) return;
    switch (static_cast<codes::CaptionButton>(action)) {
        case codes::CaptionButton::Minimize:
            window_->showMinimized();
            break;
        case codes::CaptionButton::Maximize:
            // The button toggles: a maximized window goes back to normal, while one in any other
            // state, full screen included, becomes maximized. A number that matches none of the
            // three buttons does nothing.
            if (window_->visibility() == QWindow::Maximized) {
                window_->showNormal();
            } else {
                window_->showMaximized();
            }
            break;
        case codes::CaptionButton::Close:
            window_->close();
            break;
        default:
            break;
    }
}

void AppWindowFacade::toggle_full_screen() {
    if (!system_attached_ || window_ == nullptr) return;
    if (window_->visibility() == QWindow::FullScreen) {
        // Full screen is left for the normal size, also when the window was maximized before.
        window_->showNormal();
    } else {
        window_->showFullScreen();
    }
}

// Returns as soon as the picker is open; the choice arrives later through folder_accepted(), which
// emits folder_chosen. A picker left from an earlier call is discarded first.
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
    // Cancelling is not listened for, so a cancelled picker stays until the next call replaces it
    // or the window, now its parent, is destroyed.
    picker->setParent(window_.data());
    folder_picker_ = picker;
    if (!start.isEmpty()) {
        picker->setProperty("currentFolder", QUrl::fromLocalFile(start));
    }
    // The picker is known here only as a QObject, so its signal is connected by name and looked up
    // at run time.
    connect(picker, SIGNAL(accepted()), this, SLOT(folder_accepted()));
    QMetaObject::invokeMethod(picker, "open");
}

void AppWindowFacade::folder_accepted() {
    QObject* picker = folder_picker_.data();
    // An acceptance from a picker that a later choose_folder() has replaced is ignored.
    if (picker == nullptr || sender() != picker) return;
    const QUrl url = picker->property("selectedFolder").toUrl();
    // Cleared before the signal goes out, so a listener may call choose_folder() again at once.
    // The picker itself is deleted later because its own signal is still being delivered.
    folder_picker_.clear();
    picker->deleteLater();
    if (url.isLocalFile()) emit folder_chosen(url.toLocalFile());
}

QObject* AppWindowFacade::folder_picker() const {
    return folder_picker_.data();
}

}  // namespace vellicast_ui
