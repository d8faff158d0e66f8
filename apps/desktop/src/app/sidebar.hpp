// The application side of the sidebar, the host editor and the settings
// panel: their state, the open editor, the records filled for the
// UI, and the pieces the blocking jobs and discovery threads share with it.
// The panel's operations behind the host actions are in sidebar_*.cpp.
#pragma once

#include <QPointer>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_link.hpp"
#include "bonjour_discovery/backend.hpp"
#include "bonjour_discovery/service.hpp"
#include "connection_store/profile.hpp"
#include "connection_store/settings.hpp"
#include "connection_store/store_error.hpp"
#include "hosts/host_list.hpp"
#include "runtime/result.hpp"
#include "vellicast_ui/models.hpp"
#include "vellicast_ui/records.hpp"

namespace runtime {
class Runtime;
}
namespace vellicast_ui {
class Hosts;
}

namespace vellicast::app {
class SidebarPanel;
}

namespace vellicast::app::sidebar {

// The open host editor.
struct Editor {
    // The profile's name when the editor opened; empty for a new host.
    std::string title;
    // Drop-downs and switches change it at once; the typed texts only on Save.
    connection_store::ConnectionProfile profile;
    bool is_new = false;
    // Remove was pressed for the stored password: the save deletes it.
    bool remove_password = false;
    // Forget was pressed for the remembered certificate: the save clears it.
    bool forget_certificate = false;
    // Which opening of the editor this is: a save or delete job that ends
    // after its editor was closed leaves the editor open by then alone.
    std::uint64_t generation = 0;
};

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

// How discovery's two backends are started; tests start stand-ins.
struct DiscoveryBackends {
    using Started = runtime::Result<std::unique_ptr<bonjour_discovery::DiscoveryBackend>,
                                    bonjour_discovery::DiscoveryError>;
    std::function<Started()> bonjour;
    std::function<Started(runtime::Runtime&, std::shared_ptr<const std::atomic<bool>>)> lan;

    // Bonjour over Avahi and the LAN probe.
    static DiscoveryBackends system();
};

// What a discovery job reports: whether discovery runs, or why it could not
// be started.
struct DiscoveryState {
    bool running = false;
    std::optional<std::string> error;
};

class SidebarState {
  public:
    // Creates the three list models and hands them to the Hosts global (rows,
    // editor, problems), which may be absent in tests.
    explicit SidebarState(vellicast_ui::Hosts* hosts);
    // Takes the models back from the global before they go.
    ~SidebarState();
    SidebarState(const SidebarState&) = delete;
    SidebarState& operator=(const SidebarState&) = delete;

    std::unique_ptr<vellicast_ui::HostRowModel> rows;
    std::unique_ptr<vellicast_ui::EditorDataModel> editor_rows;
    std::unique_ptr<vellicast_ui::ProblemRowModel> problem_rows;
    std::shared_ptr<SharedSettings> shared_settings = std::make_shared<SharedSettings>();
    std::shared_ptr<std::atomic<bool>> discovery_wanted =
        std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> check_rdp_port = std::make_shared<std::atomic<bool>>(true);
    std::string query;
    // Key of the selected host row.
    std::optional<std::string> selected;
    // The user picked the selected row (a click or an arrow key) since the
    // search text last changed; otherwise it is the first match.
    bool chosen = false;
    std::optional<Editor> editor;
    std::string editor_error;
    std::vector<connection_store::BookmarkProblem> problems;
    std::string settings_error;
    std::uint8_t filter = hosts::filter_index(hosts::HostFilter::All);
    // A save or delete job of the editor is running.
    bool busy = false;
    bool confirming_forget = false;
    bool settings_open = false;
    // The saved hosts, recent sessions and settings have been loaded.
    bool loaded = false;
    // The generation the next editor opening takes.
    std::uint64_t next_editor = 1;

  private:
    QPointer<vellicast_ui::Hosts> hosts_;
};

// The UI's record of a sidebar row.
vellicast_ui::HostRow host_row(const hosts::RowView& row);
// A relative time as the UI's record (the count clamped to the int range).
vellicast_ui::Ago ago_of(const hosts::RelativeTime& time);

// A problem line of the settings panel: a host file that could not be used
// (kinds 1 to 6), or a plain warning (kind 0).
vellicast_ui::ProblemRow problem_row(const connection_store::BookmarkProblem& problem);
vellicast_ui::ProblemRow problem_row(std::string_view warning);

// Called on a discovery thread with each batch of changes: logs them and
// posts a copy to the panel.
bonjour_discovery::service::DiscoveryListener discovery_listener(UiLink<SidebarPanel> panel);

// Shows a folder in the file manager without waiting for it; a program that
// cannot be started is a warning naming `what` ("log").
void reveal(const std::filesystem::path& folder, std::string_view what);

}  // namespace vellicast::app::sidebar
