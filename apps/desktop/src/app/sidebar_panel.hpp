// The sidebar, the host editor and the settings panel: the host list and
// its rows, the open editor with its save and delete jobs, the cached
// settings with their switches, and discovery. What the user asks of them
// (HostActions, host_actions.hpp) lands here; the operations are in
// sidebar_*.cpp.
#pragma once

#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/saved_hosts.hpp"
#include "app/sidebar.hpp"
#include "app/ui_link.hpp"
#include "connection_store/profile.hpp"
#include "connection_store/recent.hpp"
#include "connection_store/settings.hpp"
#include "connection_store/store_error.hpp"
#include "hosts/host_list.hpp"
#include "runtime/result.hpp"
#include "session/connect.hpp"
#include "vellicast_ui/records.hpp"

namespace vellicast_ui {
class Hosts;
}
namespace vellicast::hosts {
struct Change;
}
namespace runtime {
class Runtime;
}
namespace vellicast::stores {
class Stores;
}

namespace vellicast::app {

class DialogLog;
class Tabs;
class WindowArea;

// The settings panel's four switches.
enum class SettingsSwitch : std::uint8_t { Discovery, CheckRdpPort, VerboseLogging, ForceH264 };

// What the load job hands the UI thread.
struct HostsLoad {
    std::vector<connection_store::ConnectionProfile> profiles;
    std::vector<connection_store::BookmarkProblem> problems;
    std::vector<connection_store::RecentSession> recents;
    connection_store::AppSettings settings;
};

class SidebarPanel : public SavedHosts {
  public:
    // What the panel uses of what the App keeps.
    struct Uses {
        // The Hosts global (none in some tests).
        vellicast_ui::Hosts* hosts = nullptr;
        // The blocking pool of the store jobs (none: nothing is read or saved).
        runtime::Runtime* runtime = nullptr;
        std::shared_ptr<stores::Stores> stores;
        // Where a developer's connection at start is read.
        session::EnvironmentReader environment;
    };
    // What the panel asks of the sessions, which are made after it (the App
    // wires them; either may be left unset).
    struct Hooks {
        // A session to a host of the list or a typed address.
        std::function<void(const hosts::Target& target)> connect_target;
        // A session to an address taken as it stands.
        std::function<void(const std::string& endpoint, session::Protocol protocol)> connect_ad_hoc;
    };

    // The tabs show the open sessions' marks and are selected for a host
    // already open; the area takes the editor and settings sheets; unset
    // backends: Bonjour over Avahi and the LAN probe.
    SidebarPanel(Uses uses, Tabs& tabs, WindowArea& area, const DialogLog& dialogs,
                 std::optional<sidebar::DiscoveryBackends> discovery, hosts::HostList& list,
                 connection_store::AppSettings& settings);
    ~SidebarPanel();
    SidebarPanel(const SidebarPanel&) = delete;
    SidebarPanel& operator=(const SidebarPanel&) = delete;

    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // Reads the saved hosts, recent sessions and settings on a blocking job.
    void load_hosts();
    void hosts_loaded(HostsLoad load);
    // "h:recent": clears the recent sessions on a blocking job.
    void header_action(const std::string& key);
    // A saved host as a keeper or the outcome job saved it.
    void saved_profile(connection_store::ConnectionProfile profile) override;
    void recent_sessions(std::vector<connection_store::RecentSession> sessions) override;
    // The orphaned password's line (key and error), or none.
    void set_alert(const std::optional<std::pair<std::string, std::string>>& alert);

    // Rebuilds the rows and the selection and writes them to the UI.
    void refresh_hosts();
    // The marks of the open tabs, in tab order.
    std::vector<hosts::TabMark> session_marks() const;
    void select_row(const std::string& key);
    void move_selection(int delta);
    void edit_query(const std::string& text);
    void choose_filter(int index);
    // Selects the row's open tab, else connects.
    void activate_host(const std::string& key);
    // Return in the search field.
    void submit_query(const std::string& text);
    // A batch of discovery's changes, posted by the listener.
    void discovered(const std::vector<hosts::DiscoveryDelta>& batch);

    void open_editor(std::string title, bool is_new, connection_store::ConnectionProfile profile);
    void new_host();
    void edit_host(const std::string& key);
    vellicast_ui::EditorData editor_data(const sidebar::Editor& editor) const;
    void refresh_editor();
    void cancel_editor();
    void protocol_chosen(int index);
    void editor_choice(const std::string& key, int index);
    void editor_toggle(const std::string& key, bool on);
    void forget_certificate();
    void remove_password();
    void confirm_forget(bool shown);
    void save_editor();
    // The ends of the editor's jobs; `generation` names the editor opening
    // the job was started for.
    void editor_stored(std::uint64_t generation,
                       runtime::Result<connection_store::ConnectionProfile, std::string> result);
    void forget_host();
    void profile_forgotten(std::uint64_t generation, const connection_store::ProfileId& id,
                           std::optional<std::vector<connection_store::RecentSession>> recents,
                           std::optional<std::pair<std::string, std::string>> orphan);
    void forget_failed(std::uint64_t generation, const std::string& text);

    void open_settings();
    void close_settings();
    void show_settings();
    void change_settings(SettingsSwitch which, bool on);
    // The ends of a save job for the settings numbered `generation`: a
    // failure of the newest settings is shown on the panel and saved again
    // later; the save of the newest settings clears what the panel shows.
    void settings_saved(std::uint64_t generation);
    void settings_failed(std::uint64_t generation, const std::string& text);
    // Starts or stops discovery on a blocking job, as the settings say.
    void sync_discovery();
    void discovery_synced(const sidebar::DiscoveryState& state);
    static void reveal_log_directory();

    sidebar::SidebarState& state() { return *sidebar_; }
    UiLink<SidebarPanel> link() { return lifetime_.link(*this); }
    const connection_store::AppSettings& settings() const { return settings_; }
    hosts::HostList& host_list() { return hosts_; }
    const hosts::HostList& host_list() const { return hosts_; }

  private:
    // The Hosts global, when written from the UI thread; else none.
    vellicast_ui::Hosts* hosts_ui() const;
    void edit_profile(const hosts::Change& change);
    // Shows a fixed size just chosen in its size fields that are empty.
    void fill_size_texts(const hosts::Change& change);
    // Logs a panel opening or closing with the pointer's state.
    void log_panel(std::string_view panel, bool open) const;
    // Queues the save job unless one is queued or running.
    void save_settings();

    QPointer<vellicast_ui::Hosts> hosts_global_;
    runtime::Runtime* runtime_;
    std::shared_ptr<stores::Stores> stores_;
    session::EnvironmentReader environment_;
    Tabs& tabs_;
    WindowArea& area_;
    const DialogLog& dialogs_;
    Hooks hooks_;
    std::thread::id ui_thread_ = std::this_thread::get_id();
    hosts::HostList& hosts_;
    connection_store::AppSettings& settings_;
    std::unique_ptr<sidebar::SidebarState> sidebar_;
    sidebar::DiscoveryBackends discovery_backends_;
    // The newest settings handed to the save jobs, and whether they are on
    // disk; settings that could not be saved are tried again by the timer,
    // at growing intervals.
    std::uint64_t settings_generation_ = 0;
    bool settings_unsaved_ = false;
    QTimer settings_retry_;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
