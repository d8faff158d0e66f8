// App: the single owner of the application's state, on the UI thread. It
// holds the tabs and their sessions itself and builds and wires the parts
// (the sidebar panel, the menu, the remote pointer, drags and the save card,
// the window area, the update side); each part reaches the others through
// the App it was built for.
#pragma once

#include <QPointer>
#include <QQuickWindow>
#include <QStringListModel>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/drags.hpp"
#include "app/shell_settings.hpp"
#include "app/sidebar.hpp"
#include "app/stores.hpp"
#include "app/tab.hpp"
#include "app/updates.hpp"
#include "connection_store/settings.hpp"
#include "hosts/target.hpp"
#include "input/qt_events.hpp"
#include "input/router.hpp"
#include "picture/gpu.hpp"
#include "rdp_engine/session.hpp"
#include "runtime/result.hpp"
#include "session/connect.hpp"
#include "session_core/transport.hpp"
#include "vellicast_ui/models.hpp"
#include "vnc_engine/session.hpp"

namespace runtime {
class Runtime;
}
namespace framebuffer {
class PixelAllocator;
}
namespace vellicast_ui {
class AppWindowFacade;
class EditMenu;
class Hosts;
class MenuText;
class Updates;
}  // namespace vellicast_ui
namespace vellicast::gfx {
class GfxQueue;
}

namespace vellicast::app {

class Menu;
class ProfileJobs;
class RemotePointer;
class SidebarPanel;
class WindowArea;

// Starts a VNC session (tests start stand-ins that they drive themselves).
using VncSpawner = std::function<
    runtime::Result<vnc_engine::session::SpawnedSession, session_core::error::SessionError>(
        vnc_engine::SessionConfig config)>;

using RdpSpawner = std::function<
    runtime::Result<rdp_engine::session::SpawnedSession, session_core::error::SessionError>(
        rdp_engine::SessionConfig config)>;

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
    static runtime::Result<std::shared_ptr<App>, std::string> create(AppParts parts);
    ~App();
    // The tab's mailbox woke the UI thread: its picture takes the news.
    void picture_woke(std::uint64_t id);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Wires the window and the globals. Once, right after install().
    void start();

    // ---- opening sessions

    // A saved host or an endpoint; `replace` names the tab the new one takes
    // the place of (Reconnect).
    void connect_target(const hosts::Target& target, std::optional<std::uint64_t> replace = {});
    // Loads the saved host and its password on a blocking job, then opens it.
    void connect_profile(const std::string& id, std::optional<std::uint64_t> replace = {});
    // An endpoint that is not saved, with the developer overrides.
    // `not_saved_as` names a saved host that this endpoint was found not to
    // be: a password the host takes is never written into that one.
    void connect_ad_hoc(const std::string& endpoint, const std::optional<std::string>& name,
                        session::Protocol protocol, std::optional<std::uint64_t> replace = {},
                        std::optional<connection_store::ProfileId> not_saved_as = {});
    // True when a tab was opened.
    bool open_session(session::ConnectParameters parameters,
                      std::optional<std::uint64_t> replace = {});
    // The first tab that shows the target, if any.
    std::optional<std::size_t> tab_for(const hosts::Target& target) const;
    // A command to the selected VNC session; dropped when there is none or
    // its channel does not take it.
    void send_vnc(vnc_engine::session::VncCommand command);

    // ---- watchers and keepers

    // A snapshot a watcher posted for a tab.
    void apply_snapshot(std::uint64_t tab, TabSnapshot snapshot, bool choice_wanted);
    // The engine of a tab dropped its channels.
    void session_channels_closed(std::uint64_t tab);
    session::OutcomeObserver outcome_observer(std::optional<connection_store::ProfileId> profile,
                                              std::string name, std::string host,
                                              std::uint16_t port, session::Protocol protocol);
    session::CredentialKeeper credential_keeper(const connection_store::ProfileId& id);
    session::CredentialKeeper ad_hoc_credential_keeper(
        std::string host, std::string name, std::uint16_t port, session::Protocol protocol,
        std::optional<connection_store::ProfileId> not_saved_as = {});
    session::CertificateKeeper certificate_keeper(const connection_store::ProfileId& id);

    // ---- tab rows, selection and closing

    void update_row(std::size_t index);
    void select_tab(std::optional<std::size_t> index);
    void close_tab(std::size_t index);
    // Ends every session (the window is about to close).
    void disconnect_all();
    void log_dialog(std::string_view dialog, bool open, bool over_picture, bool grabbed) const;
    void cancel_prompt(int index, std::string_view prompt);
    void sync_stats();
    void sync_transfers();

    // ---- the parts

    // The sidebar, the host editor and the settings panel.
    SidebarPanel& sidebar() { return *sidebar_; }
    const SidebarPanel& sidebar() const { return *sidebar_; }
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
    // The update side (none only while the App is being made).
    updates::Updates* updates() { return update_side_.get(); }

    // ---- window events

    // A raw window event: routed, then the native cursor and the drawn
    // pointer follow a crossing into or out of the picture. True when the
    // event was consumed.
    bool window_event(const input::WindowEvent& event);
    // The window's scale factor changed: the area and the images follow on
    // the next turn of the event loop.
    void scale_changed();

    // ---- window callbacks

    void submit_credentials(int tab, int method, const std::string& account,
                            runtime::SecretBuffer password, bool save);
    void answer_choice(int tab, const std::string& choice);
    void answer_trust(int tab, bool accept);

    void reconnect_tab(int tab);
    void set_display(int tab, int index);
    void set_quality(int tab, int index);
    void set_keyboard(int tab, int index);
    void set_curtain(int tab, bool on);
    void set_view_only(int tab, bool on);
    void cancel_transfer(int tab, int transfer);
    void send_ctrl_alt_del(int tab);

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
    std::uint64_t next_tab_id() const { return next_tab_id_; }
    vellicast_ui::TabDataModel& tab_rows() { return tab_rows_; }
    vellicast_ui::TransferRowModel& transfer_rows() { return transfer_rows_; }
    QStringListModel& display_names() { return display_names_; }
    const vellicast_ui::StatsData& stats() const { return stats_; }
    std::size_t tab_count() const { return tabs_.size(); }
    // The tab at an index; null outside the list.
    Tab* tab_at(std::size_t index);
    const Tab* tab_at(std::size_t index) const;
    Tab* tab_by_id(std::uint64_t id);
    // The tab a window callback names; null for a negative or stale index.
    Tab* tab_of(int index);
    std::optional<std::size_t> index_of(std::uint64_t id) const;
    std::optional<std::size_t> selected() const { return selected_; }
    // The active session has the pointer: it is over the picture or holds
    // a button pressed there.
    bool pointer_owned_by_session() const;
    const input::Router& router() const { return router_; }
    input::Router& router() { return router_; }
    const std::shared_ptr<ProfileJobs>& profile_jobs() const { return profile_jobs_; }
    // A tab's Graphics Pipeline has frames waiting: the window draws a
    // frame, which submits them.
    void gfx_woke(std::uint64_t tab);

    // Overlay flag kept by the update card.
    bool update_card_shown = false;

  private:
    explicit App(AppParts parts);
    void wire_window();
    void clear_reconnect_request(std::optional<std::uint64_t> tab);
    // A discovered row that names a saved host of its protocol: checks on a
    // blocking job where the saved host's name resolves, then opens the
    // saved host or the row's endpoint unsaved.
    void connect_discovered(const hosts::EndpointTarget& endpoint,
                            const connection_store::ConnectionProfile& saved,
                            std::optional<std::uint64_t> replace);
    // The media wake's UI-thread half: the tab's decoded media changed.
    void media_woke(std::uint64_t id);
    void hide_picture(Tab& tab);
    void show_picture(Tab& tab);
    // Takes what the tab's picture did into the tab row's picture state;
    // rewrites the row when that changed.
    void note_picture(std::size_t index, picture::Frame frame);
    void release_router();
    struct Started {
        Session session;
        session_core::session::SessionSurface surface;
        // A High Performance session's decoded tiles.
        std::shared_ptr<media_linux::MediaFrameStore> media = nullptr;
        // The Graphics Pipeline's output, for an RDP session that has it.
        std::shared_ptr<gfx::GfxOutput> gfx = nullptr;
    };
    // Builds the engine's configuration and starts it; logs why not.
    std::optional<Started> start_vnc(session::ConnectParameters& parameters,
                                     const std::string& address);
    std::optional<Started> start_rdp(session::ConnectParameters& parameters,
                                     const std::string& address);
    void open_profile_result(std::optional<std::uint64_t> replace,
                             connection_store::ConnectionProfile profile,
                             std::optional<runtime::SecretBuffer> password);

    class CloseFilter final : public QObject {
      protected:
        bool eventFilter(QObject* watched, QEvent* event) override;
    };

    runtime::Runtime* runtime_;
    std::filesystem::path data_folder_;
    std::thread::id ui_thread_;
    QPointer<QQuickWindow> window_;
    std::shared_ptr<stores::Stores> stores_;
    std::unique_ptr<WindowArea> area_;
    session::EnvironmentReader environment_;
    VncSpawner spawn_vnc_;
    RdpSpawner spawn_rdp_;
    std::shared_ptr<session_core::transport::Resolver> resolver_;
    std::shared_ptr<ProfileJobs> profile_jobs_;
    std::unique_ptr<RemotePointer> pointer_;
    std::unique_ptr<Drags> drags_;
    std::shared_ptr<gpu::Gpu> gpu_;
    // The framebuffers' memory; none until the GPU provides it (the heap).
    std::shared_ptr<framebuffer::PixelAllocator> allocator_;
    // The picture the window shows at the moment.
    QPointer<picture::Picture> shown_picture_;
    std::vector<std::unique_ptr<Tab>> tabs_;
    std::optional<std::size_t> selected_;
    std::uint64_t next_tab_id_ = 1;
    input::Router router_;
    QPointer<vellicast_ui::Updates> updates_;
    QPointer<vellicast_ui::AppWindowFacade> facade_;
    std::unique_ptr<SidebarPanel> sidebar_;
    // The window's list models and statistics, set once on the window.
    vellicast_ui::TabDataModel tab_rows_;
    QStringListModel display_names_;
    vellicast_ui::TransferRowModel transfer_rows_;
    vellicast_ui::StatsData stats_;
    CloseFilter close_filter_;
    // Hands the window's events to the router before the UI sees them.
    std::unique_ptr<input::WindowInput> window_input_;
    std::unique_ptr<updates::Updates> update_side_;
    // Submits the tabs' Graphics Pipeline frames at each window frame.
    std::unique_ptr<gfx::GfxQueue> gfx_queue_;
    bool started_ = false;
    // Last, so that it goes first: its observers are let go before the rest.
    std::unique_ptr<Menu> menu_;
};

// The application is about to quit: the App leaves its slot and ends every
// session, so later callbacks, observers and menu items find nothing.
void application_terminating();

}  // namespace vellicast::app
