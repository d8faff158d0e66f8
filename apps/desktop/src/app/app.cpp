#include "logging/log.hpp"

#include "app/app.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/menu.hpp"
#include "app/pointer.hpp"
#include "app/sidebar_panel.hpp"
#include "app/tabs.hpp"
#include "app/ui_thread.hpp"
#include "app/version.hpp"
#include "app/window_area.hpp"
#include "hosts/host_list.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/app_window.hpp"
#include "vellicast_ui/edit_menu.hpp"
#include "vellicast_ui/hosts.hpp"
#include "vellicast_ui/menu_bar.hpp"
#include "vellicast_ui/menu_text.hpp"
#include "vellicast_ui/updates.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app";
constexpr double kSidebarMinWidth = 230.0;
constexpr double kSidebarMaxWidth = 560.0;

}  // namespace

std::shared_ptr<App> App::create(AppParts parts) {
    return std::shared_ptr<App>(new App(std::move(parts)));
}

App::App(AppParts parts)
    : runtime_(parts.runtime),
      data_folder_(std::move(parts.data_folder)),
      ui_thread_(std::this_thread::get_id()),
      window_(parts.window),
      stores_(std::move(parts.stores)),
      area_(std::make_unique<WindowArea>(*this, parts.shell_settings)),
      environment_(parts.environment ? std::move(parts.environment)
                                     : session::process_environment()),
      pointer_(std::make_unique<RemotePointer>(*this)),
      drags_(std::make_unique<Drags>(*this, std::move(parts.start_local_drag))),
      gpu_(std::move(parts.gpu)),
      tabs_(std::make_unique<Tabs>(*this)),
      updates_(parts.updates),
      sessions_(std::make_unique<Sessions>(*this, std::move(parts.spawn_vnc),
                                           std::move(parts.spawn_rdp), std::move(parts.resolver))),
      menu_(std::make_unique<Menu>(*this, parts.menu_text, parts.edit_menu)) {
    if (parts.facade != nullptr) {
        facade_ = parts.facade;
        vellicast_ui::AppWindowFacade& window = *parts.facade;
        window.set_tabs(&tabs_->tab_rows());
        window.set_displays(&tabs_->display_names());
        window.set_transfers(&tabs_->transfer_rows());
        window.set_menu_bar(menu_->menu_bar());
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
    sidebar_ = std::make_unique<SidebarPanel>(*this, parts.hosts, std::move(parts.discovery));
    updates::Hooks hooks = std::move(parts.update_hooks);
    // The App owns the update side: these never outlive it.
    hooks.card_changed = [this](bool shown) {
        const bool over = pointer_owned_by_session();
        const bool grabbed = router_.session_buttons != 0;
        update_card_shown = shown;
        area_->sync_cover();
        log_dialog("update card", shown, over, grabbed);
    };
    hooks.installed = [this] {
        tabs_->disconnect_all();
        QCoreApplication::quit();
    };
    update_side_ = std::make_unique<updates::Updates>(
        parts.updates,
        parts.update_settings ? std::move(*parts.update_settings) : updates::build_settings(),
        std::move(hooks));
}

App::~App() {
    pointer_->restore_cursor();
}

vellicast_ui::AppWindowFacade* App::facade() const {
    return facade_.data();
}

bool App::CloseFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        // The close request: the loop quits; the event goes on, so the
        // window hides.
        with_app([](App& app) { app.close_requested(); });
    }
    return QObject::eventFilter(watched, event);
}

void App::start() {
    if (started_) return;
    started_ = true;
    if (QQuickWindow* window = window_.data()) {
        // The close button: sessions end, the loop quits, the window hides.
        window->installEventFilter(&close_filter_);
        sessions_->attach_window(*window);
        window_input_ = std::make_unique<input::WindowInput>(
            window,
            [](const input::WindowEvent& e) {
                bool consumed = false;
                with_app([&](App& app) {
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
    sidebar_->start_sidebar();
    menu_->observe_application();
    menu_->install_menu();
    // The panel shows the defaults until the load brings the settings.
    sidebar_->show_settings();
    sidebar_->load_hosts();
    update_side_->start();
}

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

void App::scale_changed() {
    QTimer::singleShot(0, [] {
        with_app([](App& app) {
            app.area().area_resized();
            app.pointer().rescale_pointers();
        });
    });
}

bool App::pointer_owned_by_session() const {
    return router_.geometry && (router_.over_picture || router_.session_buttons != 0);
}

void App::log_dialog(std::string_view dialog, bool open, bool over_picture, bool grabbed) const {
    if (!logging::enabled(logging::Level::Debug, kTarget)) return;
    const auto selected = tabs_->selected();
    logging::debug(kTarget, "dialog changed", logging::field("dialog", dialog),
                   logging::field("open", open), logging::field("tabs", tabs_->tab_count()),
                   logging::field("current", selected ? static_cast<long long>(*selected) : -1),
                   logging::field("over_picture", over_picture), logging::field("grabbed", grabbed),
                   logging::field("grabbed_after", router_.session_buttons != 0));
}

void App::close_requested() {
    tabs_->disconnect_all();
    QCoreApplication::quit();
}

}  // namespace vellicast::app
