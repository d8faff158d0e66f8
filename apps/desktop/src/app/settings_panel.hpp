// The settings panel: the cached settings with their four switches, their
// save jobs and the retry of a save that failed, the problem lines, and
// discovery started and stopped as the settings say. What the user asks of
// it (HostActions, host_actions.hpp) lands here.
#pragma once

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sidebar.hpp"
#include "app/ui_link.hpp"
#include "connection_store/settings.hpp"
#include "connection_store/store_error.hpp"
#include "hosts/host_list.hpp"
#include "vellicast_ui/models.hpp"

namespace vellicast_ui {
class Hosts;
}
namespace runtime {
class Runtime;
}
namespace vellicast::stores {
class Stores;
}

namespace vellicast::app {

class DialogLog;
class SidebarPanel;
class WindowArea;

// The settings panel's four switches.
enum class SettingsSwitch : std::uint8_t { Discovery, CheckRdpPort, VerboseLogging, ForceH264 };

// The settings copy the save jobs write. The mutex guards copying in and out
// only, never a save: a save may wait for the data folder's lock, held by
// another process, and the UI thread must never wait for that.
struct SharedSettings {
    std::mutex mutex;
    connection_store::AppSettings value;
    // The settings store's number of `value`; 0 while it is what was loaded.
    std::uint64_t generation = 0;
    // A save job is queued or running; it saves the newest value before it
    // ends, so one job at a time waits for the folder however often the
    // switches change meanwhile.
    bool saving = false;
};

class SettingsPanel {
  public:
    // What the panel uses of what the App keeps.
    struct Uses {
        // The Hosts global (none in some tests).
        vellicast_ui::Hosts* hosts = nullptr;
        // The blocking pool of the save and discovery jobs (none: nothing
        // is saved or started).
        runtime::Runtime* runtime = nullptr;
        std::shared_ptr<stores::Stores> stores;
    };
    // What the panel asks of the host editor, which is made after it (the
    // App wires it; it may be left unset).
    struct Hooks {
        // The settings open: the editor closes.
        std::function<void()> close_editor;
    };

    // The sidebar shows the hosts discovery finds and forgets; the area
    // takes the settings sheet; `settings` are the App's, which the panel
    // alone changes; unset backends: Bonjour over Avahi and the LAN probe.
    SettingsPanel(Uses uses, SidebarPanel& sidebar, hosts::HostList& list,
                  connection_store::AppSettings& settings, WindowArea& area,
                  const DialogLog& dialogs, std::optional<sidebar::DiscoveryBackends> discovery);
    ~SettingsPanel();
    SettingsPanel(const SettingsPanel&) = delete;
    SettingsPanel& operator=(const SettingsPanel&) = delete;

    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // For the jobs that report back to the panel.
    UiLink<SettingsPanel> link() { return lifetime_.link(*this); }

    // The settings and the host files' problems as the load at start read
    // them: shown, and discovery started when they ask for it.
    void loaded(connection_store::AppSettings settings,
                std::vector<connection_store::BookmarkProblem> problems);

    void open();
    void close();
    // Writes the settings and the problem lines to the Hosts global.
    void show();
    void change(SettingsSwitch which, bool on);
    // The ends of a save job for the settings numbered `generation`: a
    // failure of the newest settings is shown on the panel and saved again
    // later; the save of the newest settings clears what the panel shows.
    void saved(std::uint64_t generation);
    void failed(std::uint64_t generation, const std::string& text);
    // Starts or stops discovery on a blocking job, as the settings say.
    void sync_discovery();
    void discovery_synced(const sidebar::DiscoveryState& state);
    static void reveal_log_directory();

    // ---- reads

    const vellicast_ui::ProblemRowModel& problem_rows() const { return *problem_rows_; }
    // What the LAN probe is told of the Remote Desktop port check.
    bool checks_rdp_port() const { return check_rdp_port_->load(); }

  private:
    // Queues the save job unless one is queued or running.
    void save();

    sidebar::HostsGlobal hosts_global_;
    runtime::Runtime* runtime_;
    std::shared_ptr<stores::Stores> stores_;
    SidebarPanel& sidebar_;
    hosts::HostList& hosts_;
    connection_store::AppSettings& settings_;
    WindowArea& area_;
    const DialogLog& dialogs_;
    Hooks hooks_;
    sidebar::DiscoveryBackends discovery_backends_;
    std::unique_ptr<vellicast_ui::ProblemRowModel> problem_rows_;
    std::shared_ptr<SharedSettings> shared_settings_ = std::make_shared<SharedSettings>();
    std::shared_ptr<std::atomic<bool>> discovery_wanted_ =
        std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> check_rdp_port_ = std::make_shared<std::atomic<bool>>(true);
    std::vector<connection_store::BookmarkProblem> problems_;
    std::string error_;
    bool open_ = false;
    // The newest settings handed to the save jobs, and whether they are on
    // disk; settings that could not be saved are tried again by the timer,
    // at growing intervals.
    std::uint64_t generation_ = 0;
    bool unsaved_ = false;
    QTimer retry_;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
