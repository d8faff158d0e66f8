// What the sidebar, the host editor and the settings panel share: the Hosts
// global they write, the records filled for the UI, how discovery is
// started, the discovery listener and showing a folder.
#pragma once

#include <QPointer>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// The Hosts global as the panels write it (none in some tests).
class HostsGlobal {
  public:
    explicit HostsGlobal(vellicast_ui::Hosts* hosts);

    // The global while it lives.
    vellicast_ui::Hosts* get() const;
    // The same, when written from the thread that made the panel; else none.
    vellicast_ui::Hosts* on_ui_thread() const;

  private:
    QPointer<vellicast_ui::Hosts> hosts_;
    std::thread::id thread_ = std::this_thread::get_id();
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
