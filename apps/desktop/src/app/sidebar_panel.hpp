// The sidebar: the load of the saved hosts, recent sessions and settings at
// start, the host list's rows and selection, the search text and the filter,
// opening a row, and what keepers, jobs and discovery changed in the list.
// What the user asks of it (HostActions, host_actions.hpp) lands here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class Tabs;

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
    // What the panel tells the parts made after it: the settings panel and
    // the sessions (the App wires them; any may be left unset).
    struct Hooks {
        // The load at start read the settings and the host files' problems.
        std::function<void(connection_store::AppSettings settings,
                           std::vector<connection_store::BookmarkProblem> problems)>
            settings_loaded;
        // A session to a host of the list or a typed address.
        std::function<void(const hosts::Target& target)> connect_target;
        // A session to an address taken as it stands.
        std::function<void(const std::string& endpoint, session::Protocol protocol)> connect_ad_hoc;
    };

    // The tabs show the open sessions' marks and are selected for a host
    // already open; `list` is the App's, shown here.
    SidebarPanel(Uses uses, Tabs& tabs, hosts::HostList& list);
    ~SidebarPanel();
    SidebarPanel(const SidebarPanel&) = delete;
    SidebarPanel& operator=(const SidebarPanel&) = delete;

    void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // For the jobs, keepers and discovery threads that report back to the
    // list.
    UiLink<SidebarPanel> link() { return lifetime_.link(*this); }

    // ---- the load at start

    // Reads the saved hosts, recent sessions and settings on a blocking job.
    void load_hosts();
    void hosts_loaded(HostsLoad load);
    // "h:recent": clears the recent sessions on a blocking job.
    void header_action(const std::string& key);

    // ---- what changed elsewhere

    // A saved host as a keeper or the outcome job saved it.
    void saved_profile(connection_store::ConnectionProfile profile) override;
    void recent_sessions(std::vector<connection_store::RecentSession> sessions) override;
    // A batch of discovery's changes, posted by the listener.
    void discovered(const std::vector<hosts::DiscoveryDelta>& batch);
    // The orphaned password's line (key and error), or none.
    void set_alert(const std::optional<std::pair<std::string, std::string>>& alert);

    // ---- the rows and the selection

    // Rebuilds the rows and the selection and writes them to the UI.
    void refresh_hosts();
    // The marks of the open tabs, in tab order.
    std::vector<hosts::TabMark> session_marks() const;
    void select_row(const std::string& key);
    // Selects the row as picked by the user, shown at the next refresh.
    void choose(std::string key);
    void move_selection(int delta);
    void edit_query(const std::string& text);
    void choose_filter(int index);
    // Selects the row's open tab, else connects.
    void activate_host(const std::string& key);
    // Return in the search field.
    void submit_query(const std::string& text);

    // ---- reads

    const vellicast_ui::HostRowModel& rows() const { return *rows_; }
    const std::string& query() const { return query_; }
    // The saved hosts, recent sessions and settings have been loaded.
    bool loaded() const { return loaded_; }
    hosts::HostList& host_list() { return hosts_; }
    const hosts::HostList& host_list() const { return hosts_; }

  private:
    sidebar::HostsGlobal hosts_global_;
    runtime::Runtime* runtime_;
    std::shared_ptr<stores::Stores> stores_;
    session::EnvironmentReader environment_;
    Tabs& tabs_;
    hosts::HostList& hosts_;
    Hooks hooks_;
    std::unique_ptr<vellicast_ui::HostRowModel> rows_;
    std::string query_;
    // Key of the selected host row.
    std::optional<std::string> selected_;
    // The user picked the selected row (a click or an arrow key) since the
    // search text last changed; otherwise it is the first match.
    bool chosen_ = false;
    std::uint8_t filter_ = hosts::filter_index(hosts::HostFilter::All);
    bool loaded_ = false;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
