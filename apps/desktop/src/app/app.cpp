/*
 * Builds the application's parts in dependency order, joins them with hooks and ties them to the
 * main window and to Qt. The constructor makes each part from those before it and sets the hooks
 * that call back against that order once the parts exist. start() then attaches the window's
 * events, loads the hosts and starts the update side; its handlers reach the App through with_app,
 * so it must be installed by then. Both ways out, a close request and Qt's own quit signal, end
 * the sessions through the tabs.
 */
#include "logging/log.hpp"

#include "app/app.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/host_editor.hpp"
#include "app/menu.hpp"
#include "app/qt_text.hpp"
#include "app/settings_panel.hpp"
#include "app/sidebar_panel.hpp"
#include "app/ui_thread.hpp"
#include "app/version.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/menu_bar.hpp"
#include "vellicast_ui/menu_text.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";
constexpr double kSidebarMinWidth = 230.0;
constexpr double kSidebarMaxWidth = 560.0;

using Facade = vellicast_ui::AppWindowFacade;

}  // namespace

// Uses new because the constructor is private and std::make_shared could not call it.
std::shared_ptr<App> App::create(AppParts parts) {
    return std::shared_ptr<App>(new App(std::move(parts)));
}

// Members are initialised in the order the header declares them, whatever the order of this list,
// so a part may only take references to members declared above it. Moving a declaration in the
// header can therefore hand a part an object that is not built yet. The thread that runs this is
// recorded as the UI thread.
App::App(AppParts parts)
    : runtime_(parts.runtime),
      data_folder_(std::move(parts.data_folder)),
      ui_thread_(std::this_thread::get_id()),
      window_(parts.window),
      facade_(parts.facade),
      stores_(std::move(parts.stores)),
      environment_(parts.environment ? std::move(parts.environment)
                                     : session::process_environment()),
      gpu_(std::move(parts.gpu)),
      geometry_(parts.window, parts.facade != nullptr ? &parts.facade->state() : nullptr),
      host_list_(std::make_shared<hosts::HostList>()),
      tabs_(std::make_unique<Tabs>(router_, geometry_, gpu_)),
      dialogs_(*tabs_, router_),
      pointer_(std::make_unique<RemotePointer>(*tabs_, router_, geometry_)),
      area_(std::make_unique<WindowArea>(*tabs_, router_, geometry_, *pointer_, runtime_,
                                         data_folder_, parts.shell_settings)),
      drags_(std::make_unique<Drags>(*tabs_, router_, geometry_, parts.facade, *area_, dialogs_,
                                     std::move(parts.start_local_drag))) {
    // Without a facade there is no window state to fill, and the parts below are still built. The
    // state receives the addresses of row models that belong to the tabs, not copies.
    if (parts.facade != nullptr) {
        vellicast_ui::WindowState& window = parts.facade->state();
        window.set_tabs(&tabs_->tab_rows());
        window.set_displays(&tabs_->display_names());
        window.set_transfers(&tabs_->transfer_rows());
        // This window draws its own caption buttons (it is frameless), and
        // the sidebar key is the one of this platform; the window drag is
        // the facade's own system move.
        window.set_windows_client(true);
        window.set_mac_client(false);
        window.set_sidebar_visible(parts.shell_settings.sidebar_open);
        window.set_sidebar_width(parts.shell_settings.sidebar_width);
        window.set_sidebar_min_width(kSidebarMinWidth);
        window.set_sidebar_max_width(kSidebarMaxWidth);
    }
    // Hooks the caller supplied are kept, except card_changed and installed, which are overwritten
    // below.
    updates::Hooks hooks = std::move(parts.update_hooks);
    // The App owns the update side: these never outlive it.
    hooks.card_changed = [this](bool shown) {
        // Both flags are read before set_sheet, so the log tells where the pointer stood when the
        // card changed, not what covering the picture did to it.
        const bool over = router_.pointer_owned();
        const bool grabbed = router_.session_buttons != 0;
        area_->set_sheet(WindowArea::Sheet::UpdateCard, shown);
        dialogs_.log("update card", shown, over, grabbed);
    };
    // Sessions are told to end before the loop is asked to quit, the same order as in
    // close_requested.
    hooks.installed = [this] {
        tabs_->disconnect_all();
        QCoreApplication::quit();
    };
    update_side_ = std::make_unique<updates::Updates>(
        parts.updates,
        parts.update_settings ? std::move(*parts.update_settings) : updates::build_settings(),
        std::move(hooks));
    // From here each part dereferences the ones above it: the settings panel needs the sidebar,
    // the editor needs both, and the sessions need the keepers. Reordering these lines would
    // dereference an empty unique_ptr.
    sidebar_ = std::make_unique<SidebarPanel>(
        SidebarPanel::Uses{parts.hosts, runtime_, stores_, environment_}, *tabs_, *host_list_);
    settings_panel_ = std::make_unique<SettingsPanel>(
        SettingsPanel::Uses{parts.hosts, runtime_, stores_}, *sidebar_, *host_list_, settings_,
        *area_, dialogs_, std::move(parts.discovery));
    editor_ =
        std::make_unique<HostEditor>(HostEditor::Uses{parts.hosts, runtime_, stores_}, *host_list_,
                                     *sidebar_, *settings_panel_, *area_, dialogs_);
    // The keepers get the shared pointer to the host list, where the other parts take a plain
    // reference, and so share its ownership.
    keepers_ = std::make_unique<Keepers>(stores_, runtime_, host_list_,
                                         UiLink<SavedHosts>(sidebar_->link()));
    sessions_ = std::make_unique<Sessions>(
        *tabs_, *pointer_, *host_list_, settings_, *keepers_, geometry_, runtime_, stores_,
        environment_, gpu_,
        Sessions::Engines{std::move(parts.spawn_vnc), std::move(parts.spawn_rdp),
                          std::move(parts.resolver)});
    menu_ = std::make_unique<Menu>(
        Menu::Uses{parts.facade, parts.menu_text, parts.edit_menu, parts.hosts}, geometry_, *tabs_,
        *update_side_, router_, *area_, *pointer_);
    // Set apart from the other window state above because the menu bar exists only once the menu
    // is made.
    if (parts.facade != nullptr) parts.facade->state().set_menu_bar(menu_->menu_bar());

    // What the tabs tell the parts made after them.
    Tabs::Hooks tab_hooks;
    // The hooks capture this and look up the part when they run, not now, which lets the tabs call
    // parts that are made after them.
    tab_hooks.sync_cursor = [this] { pointer_->sync_cursor(); };
    tab_hooks.present_pointer_image = [this] { pointer_->present_pointer_image(); };
    tab_hooks.place_pointer = [this] { pointer_->place_pointer(); };
    tab_hooks.sync_cover = [this] { area_->sync_cover(); };
    tab_hooks.covers_changed = [this] { area_->covers_changed(); };
    tab_hooks.marks_changed = [this] { sidebar_->refresh_hosts(); };
    tab_hooks.drag_offered = [this](std::uint64_t tab,
                                    const vnc_engine::session::RemoteDrag& drag) {
        drags_->offer(PendingDrag{tab, drag});
    };
    // replace carries the id of the tab that the new connection takes over from; the sidebar's
    // hook below connects without one.
    tab_hooks.reconnect = [this](const hosts::Target& target, std::uint64_t replace) {
        sessions_->connect_target(target, replace);
    };
    tabs_->set_hooks(std::move(tab_hooks));

    // What the sidebar tells the settings panel and asks of the sessions.
    SidebarPanel::Hooks panel_hooks;
    panel_hooks.settings_loaded = [this](connection_store::AppSettings settings,
                                         std::vector<connection_store::BookmarkProblem> problems) {
        settings_panel_->loaded(std::move(settings), std::move(problems));
    };
    panel_hooks.connect_target = [this](const hosts::Target& target) {
        sessions_->connect_target(target);
    };
    panel_hooks.connect_ad_hoc = [this](const std::string& endpoint, session::Protocol protocol) {
        sessions_->connect_ad_hoc(endpoint, std::nullopt, protocol);
    };
    sidebar_->set_hooks(std::move(panel_hooks));

    // The settings panel opening closes the editor (the editor, made after
    // it, closes the panel itself).
    SettingsPanel::Hooks settings_hooks;
    settings_hooks.close_editor = [this] { editor_->cancel(); };
    settings_panel_->set_hooks(std::move(settings_hooks));
}

// The body runs while the parts are still alive, which restore_cursor needs. The quit connection
// hangs on the application object, not on this App, so it would outlast the App if it were not cut
// here.
App::~App() {
    QObject::disconnect(quitting_);
    pointer_->restore_cursor();
}

vellicast_ui::AppWindowFacade* App::facade() const {
    return facade_.data();
}

// The event is observed, not swallowed: returning true here would keep the close from reaching the
// window.
bool App::CloseFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        // The close request: the loop quits; the event goes on, so the
        // window hides.
        with_app([](App& app) { app.close_requested(); });
    }
    return QObject::eventFilter(watched, event);
}

// A second call returns at once, so filters and connections are not installed twice. With no
// window the event wiring is skipped, and the rest still starts.
void App::start() {
    if (started_) return;
    started_ = true;
    if (QQuickWindow* window = window_.data()) {
        // The close button: sessions end, the loop quits, the window hides.
        window->installEventFilter(&close_filter_);
        sessions_->attach_window(*window);
        // The callbacks capture no App; each event looks up the installed one. When there is none,
        // consumed stays false and the event counts as not handled.
        window_input_ = std::make_unique<input::WindowInput>(
            window,
            [](const input::WindowEvent& e) {
                bool consumed = false;
                with_app([&](App& app) {
                    // A move is offered to a waiting local drag before the router sees it, and the
                    // drag flags are taken only after routing, so they include what this event
                    // caused.
                    if (const auto* moved = std::get_if<input::PointerMoved>(&e)) {
                        app.drags().start_pending_local_drag(moved->x, moved->y);
                    }
                    consumed = app.window_event(e);
                    app.drags().take_drag_flags();
                });
                return consumed;
            },
            [](const input::FileDrag& drag) {
                with_app(
                    [&](App& app) { app.drags().external_drag(drag.kind, drag.at, drag.paths); });
            });
        // A move to a screen of another scale: the area and the pointer
        // images follow.
        QObject::connect(window, &QWindow::screenChanged, window,
                         [] { with_app([](App& app) { app.scale_changed(); }); });
    }
    wire_window();
    menu_->observe_window();
    menu_->install_menu();
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // The lambda captures nothing and goes through application_terminating, which copes with
        // an App that is already gone. The connection is kept for the destructor.
        quitting_ = QObject::connect(application, &QCoreApplication::aboutToQuit, application,
                                     [] { application_terminating(); });
    }
    // The panel shows the defaults until the load brings the settings.
    settings_panel_->show();
    sidebar_->load_hosts();
    update_side_->start();
}

// Ownership is compared before and after routing, and only a change moves the cursor over. A
// button pressed in the picture and dragged outside keeps ownership true, so that drag causes no
// crossing until the session lets the pointer go.
bool App::window_event(const input::WindowEvent& event) {
    const bool before = pointer_owned_by_session();
    const bool consumed = router_.window_event(event);
    const bool after = pointer_owned_by_session();
    if (after && !before) {
        pointer_->pointer_crossed();
        pointer_->place_pointer();
    } else if (before && !after) {
        pointer_->sync_cursor();
        pointer_->place_pointer();
    }
    return consumed;
}

// The zero timer lets the handler of the screen change return first. The App is looked up again
// when the timer fires, since it may have been uninstalled meanwhile.
void App::scale_changed() {
    QTimer::singleShot(0, [] {
        with_app([](App& app) {
            app.area().area_resized();
            app.pointer().rescale_pointers();
        });
    });
}

void App::close_requested() {
    tabs_->disconnect_all();
    QCoreApplication::quit();
}

// The App is taken out of its slot before the sessions end, so callbacks set off by disconnect_all
// no longer find it. The local pointer keeps it alive for that call, and a second call gets null
// and returns.
void application_terminating() {
    std::shared_ptr<App> app = uninstall();
    if (!app) return;
    logging::debug(kTarget, "the application is quitting");
    app->tabs().disconnect_all();
}

// What the user does in the window reaches the parts through the controllers
// QML calls (window_commands, session_controls, prompt_answers, area_reports,
// host_actions, update_actions); here only the facade's own signals: the state's sidebar report and
// the folder dialog's answer.
void App::wire_window() {
    // Null when no facade was given or when it has been destroyed since, as QPointer clears
    // itself.
    Facade* window = facade_.data();
    if (window == nullptr) return;
    // The facade is both sender and context, so the connections go away with it.
    auto on = [window](auto signal, auto handler) {
        QObject::connect(window, signal, window, handler);
    };
    on(&Facade::sidebar_changed, [](bool visible, qreal width) {
        with_app([&](App& app) { app.area().sidebar_changed(visible, width); });
    });
    on(&Facade::folder_chosen, [](const QString& folder) {
        with_app([&](App& app) {
            app.drags().folder_chosen(std::filesystem::path(folder.toStdString()));
        });
    });
}

}  // namespace vellicast::app
