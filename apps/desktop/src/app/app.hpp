// App: the single owner of the application's state, on the UI thread. It
// builds the parts (the tabs, the remote pointer, the window area, drags and
// the save card, the update side, the sidebar, the settings panel, the host
// editor, the keepers, the sessions, the menu), hands each the narrow
// references it uses, wires the notifications that go back against that
// order, and keeps what they share: the runtime, the stores, the window, the
// router, the host list and the settings.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QQuickWindow>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/dialog_log.hpp"
#include "app/drags.hpp"
#include "app/keepers.hpp"
#include "app/pointer.hpp"
#include "app/sessions.hpp"
#include "app/shell_settings.hpp"
#include "app/sidebar.hpp"
#include "app/stores.hpp"
#include "app/tabs.hpp"
#include "app/updates.hpp"
#include "app/window_area.hpp"
#include "app/window_geometry.hpp"
#include "connection_store/settings.hpp"
#include "hosts/host_list.hpp"
#include "input/qt_events.hpp"
#include "input/router.hpp"
#include "picture/gpu.hpp"
#include "session/connect.hpp"
#include "session_core/transport.hpp"

namespace runtime {
class Runtime;
}
namespace vellicast_ui {
class AppWindowFacade;
class EditMenu;
class Hosts;
class MenuText;
class Updates;
}  // namespace vellicast_ui

namespace vellicast::app {

class HostEditor;
class Menu;
class SettingsPanel;
class SidebarPanel;

// What `run` hands the App.
struct AppParts {
    QQuickWindow* window = nullptr;  // the main window (none in some tests)
    std::shared_ptr<stores::Stores> stores;
    std::filesystem::path data_folder;
    runtime::Runtime* runtime = nullptr;  // outlives the App
    shell_settings::ShellSettings shell_settings;
    vellicast_ui::Updates* updates = nullptr;
    vellicast_ui::Hosts* hosts = nullptr;
    // The main window's typed door; none while the program shows a stand-in.
    vellicast_ui::AppWindowFacade* facade = nullptr;
    // The menu titles (none: English) and the Edit menu's global (none:
    // the Edit items stay disabled).
    vellicast_ui::MenuText* menu_text = nullptr;
    vellicast_ui::EditMenu* edit_menu = nullptr;
    // The GPU context: the framebuffers' memory and the pictures' displays.
    // None: framebuffers on the heap and no picture is shown.
    std::shared_ptr<gpu::Gpu> gpu;
    // Where the developer overrides of typed addresses are read (tests
    // replace it); unset: the process environment.
    session::EnvironmentReader environment;
    // Unset: the engines on the runtime.
    VncSpawner spawn_vnc;
    RdpSpawner spawn_rdp;
    // Where the sessions and the checks of discovered rows resolve host
    // names (tests give their own answers); unset: the system's resolver.
    std::shared_ptr<session_core::transport::Resolver> resolver;
    // Unset: Qt's drag from the main window.
    LocalDragStarter start_local_drag;
    // Unset: Bonjour over Avahi and the LAN probe.
    std::optional<sidebar::DiscoveryBackends> discovery;
    // The update check's settings (default: this build's) and how checks and
    // downloads are started (the App sets the other hooks itself).
    std::optional<updater::Settings> update_settings;
    updates::Hooks update_hooks;
};

class App {
  public:
    static std::shared_ptr<App> create(AppParts parts);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Wires the window and the globals. Once, right after install().
    void start();

    // Logs a dialog opening or closing, with the tabs and the pointer's state.
    void log_dialog(std::string_view dialog, bool open, bool over_picture, bool grabbed) const {
        dialogs_.log(dialog, open, over_picture, grabbed);
    }

    // ---- the parts

    // The session tabs: their rows, the selection and the picture shown.
    Tabs& tabs() { return *tabs_; }
    const Tabs& tabs() const { return *tabs_; }
    // Opening sessions and the Graphics Pipeline's queue.
    Sessions& sessions() { return *sessions_; }
    // What sessions confirmed, saved on the blocking pool.
    Keepers& keepers() { return *keepers_; }
    // The sidebar: the host list's rows, the selection and the search.
    SidebarPanel& sidebar() { return *sidebar_; }
    const SidebarPanel& sidebar() const { return *sidebar_; }
    // The settings panel and discovery.
    SettingsPanel& settings_panel() { return *settings_panel_; }
    const SettingsPanel& settings_panel() const { return *settings_panel_; }
    // The host editor.
    HostEditor& editor() { return *editor_; }
    const HostEditor& editor() const { return *editor_; }
    // The application menu and the observers of the window.
    Menu& menu() { return *menu_; }
    // The window's cursor and the pointer drawn over the picture.
    RemotePointer& pointer() { return *pointer_; }
    const RemotePointer& pointer() const { return *pointer_; }
    // File drags in and out of the window and the save card.
    Drags& drags() { return *drags_; }
    const Drags& drags() const { return *drags_; }
    // The session area, the covers over the picture and the shell settings.
    WindowArea& area() { return *area_; }
    const WindowArea& area() const { return *area_; }
    // The update side.
    updates::Updates* updates() { return update_side_.get(); }

    // ---- window events

    // A raw window event: routed, then the native cursor and the drawn
    // pointer follow a crossing into or out of the picture. True when the
    // event was consumed.
    bool window_event(const input::WindowEvent& event);
    // The window's scale factor changed: the area and the images follow on
    // the next turn of the event loop.
    void scale_changed();

    // Handles a close request of the main window: sessions end, the loop quits.
    void close_requested();

    // ---- reads

    const std::filesystem::path& data_folder() const { return data_folder_; }
    const std::shared_ptr<stores::Stores>& stores() const { return stores_; }
    runtime::Runtime* runtime() const { return runtime_; }
    const session::EnvironmentReader& environment() const { return environment_; }
    std::thread::id ui_thread() const { return ui_thread_; }
    QQuickWindow* window() const { return window_.data(); }
    // The main window's typed door; none in some tests.
    vellicast_ui::AppWindowFacade* facade() const;
    // The main window as the parts measure it.
    const WindowGeometry& geometry() const { return geometry_; }
    // The GPU context; none: no picture is shown.
    const std::shared_ptr<gpu::Gpu>& gpu() const { return gpu_; }
    // The active session has the pointer: it is over the picture or holds
    // a button pressed there.
    bool pointer_owned_by_session() const { return router_.pointer_owned(); }
    const input::Router& router() const { return router_; }
    input::Router& router() { return router_; }

  private:
    explicit App(AppParts parts);
    void wire_window();

    class CloseFilter final : public QObject {
      protected:
        bool eventFilter(QObject* watched, QEvent* event) override;
    };

    runtime::Runtime* runtime_;
    std::filesystem::path data_folder_;
    std::thread::id ui_thread_;
    QPointer<QQuickWindow> window_;
    QPointer<vellicast_ui::AppWindowFacade> facade_;
    std::shared_ptr<stores::Stores> stores_;
    session::EnvironmentReader environment_;
    std::shared_ptr<gpu::Gpu> gpu_;
    // What the parts share.
    input::Router router_;
    WindowGeometry geometry_;
    std::shared_ptr<hosts::HostList> host_list_;
    connection_store::AppSettings settings_;
    // The parts, each made from those before it.
    std::unique_ptr<Tabs> tabs_;
    DialogLog dialogs_;
    std::unique_ptr<RemotePointer> pointer_;
    std::unique_ptr<WindowArea> area_;
    std::unique_ptr<Drags> drags_;
    std::unique_ptr<updates::Updates> update_side_;
    std::unique_ptr<SidebarPanel> sidebar_;
    std::unique_ptr<SettingsPanel> settings_panel_;
    std::unique_ptr<HostEditor> editor_;
    std::unique_ptr<Keepers> keepers_;
    std::unique_ptr<Sessions> sessions_;
    CloseFilter close_filter_;
    // Hands the window's events to the router before the UI sees them.
    std::unique_ptr<input::WindowInput> window_input_;
    QMetaObject::Connection quitting_;
    bool started_ = false;
    // Last, so that it goes first: its observers are let go before the rest.
    std::unique_ptr<Menu> menu_;
};

// The application is about to quit: the App leaves its slot and ends every
// session, so later callbacks, observers and menu items find nothing.
void application_terminating();

}  // namespace vellicast::app
