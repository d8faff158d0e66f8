// The sidebar at start: the load of the saved hosts, recent sessions and
// settings, and clearing the recent sessions.

#include "logging/log.hpp"

#include <fmt/format.h>

#include "app/sidebar_panel.hpp"

#include "app/dialog_log.hpp"
#include "app/sidebar.hpp"
#include "app/stores.hpp"
#include "bonjour_discovery/text.hpp"
#include "hosts/host_list.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app::sidebar";
constexpr const char* kAutoconnect = "RFB_PHASE1_AUTOCONNECT";
constexpr std::string_view kRdpScheme = "rdp://";

}  // namespace

SidebarPanel::SidebarPanel(Uses uses, Tabs& tabs, WindowArea& area, const DialogLog& dialogs,
                           std::optional<sidebar::DiscoveryBackends> discovery,
                           hosts::HostList& list, connection_store::AppSettings& settings)
    : hosts_global_(uses.hosts),
      runtime_(uses.runtime),
      stores_(std::move(uses.stores)),
      environment_(std::move(uses.environment)),
      tabs_(tabs),
      area_(area),
      dialogs_(dialogs),
      hosts_(list),
      settings_(settings),
      sidebar_(std::make_unique<sidebar::SidebarState>(uses.hosts)),
      discovery_backends_(discovery ? std::move(*discovery)
                                    : sidebar::DiscoveryBackends::system()) {
    // The hints name this platform's shortcut key, Control.
    if (uses.hosts != nullptr) uses.hosts->write_mac_client(false);
    settings_retry_.setSingleShot(true);
    QObject::connect(&settings_retry_, &QTimer::timeout, &settings_retry_, [this] {
        if (settings_unsaved_) save_settings();
    });
}

SidebarPanel::~SidebarPanel() = default;

void SidebarPanel::log_panel(std::string_view panel, bool open) const {
    dialogs_.log(panel, open);
}

void SidebarPanel::load_hosts() {
    if (runtime_ == nullptr || !stores_) return;
    auto job = [panel = link(), stores = stores_] {
        HostsLoad load;
        load.settings = stores->settings().load().settings;
        if (auto report = stores->bookmarks().load_all()) {
            for (const auto& problem : report->problems) {
                logging::warn(kTarget,
                              fmt::format("a bookmark could not be loaded: {}", problem.message),
                              logging::field("file", problem.path.string()));
            }
            load.profiles = std::move(report->profiles);
            load.problems = std::move(report->problems);
        } else {
            logging::error(kTarget, fmt::format("the bookmarks could not be listed: {}",
                                                report.error().to_string()));
        }
        load.recents = stores->recent().load().sessions.entries;
        panel.post(
            [load = std::move(load)](SidebarPanel& p) mutable { p.hosts_loaded(std::move(load)); });
    };
    runtime_->post_blocking(std::move(job));
}

void SidebarPanel::hosts_loaded(HostsLoad load) {
    sidebar::SidebarState& s = *sidebar_;
    logging::debug(kTarget, "hosts loaded", logging::field("bookmarks", load.profiles.size()),
                   logging::field("problems", load.problems.size()),
                   logging::field("recents", load.recents.size()));
    hosts_.set_profiles(std::move(load.profiles));
    hosts_.set_recents(std::move(load.recents));
    s.problems = std::move(load.problems);
    {
        std::lock_guard lock(s.shared_settings->mutex);
        s.shared_settings->value = load.settings;
    }
    settings_ = load.settings;
    s.loaded = true;
    show_settings();
    refresh_hosts();
    if (settings_.discovery_enabled) sync_discovery();

    // A developer's connection at start, taken as it stands.
    const char* autoconnect = environment_ ? environment_(kAutoconnect) : nullptr;
    if (autoconnect == nullptr) return;
    const std::string value(autoconnect);
    if (!bonjour_discovery::text::is_valid_utf8(value)) return;
    if (value.size() >= kRdpScheme.size() && value.starts_with(kRdpScheme)) {
        if (hooks_.connect_ad_hoc) {
            hooks_.connect_ad_hoc(value.substr(kRdpScheme.size()), session::Protocol::Rdp);
        }
    } else {
        if (hooks_.connect_ad_hoc) hooks_.connect_ad_hoc(value, session::Protocol::Vnc);
    }
}

void SidebarPanel::header_action(const std::string& key) {
    if (key != hosts::kRecentKey || runtime_ == nullptr || !stores_) return;
    auto job = [panel = link(), stores = stores_] {
        auto cleared = stores->recent().clear();
        if (!cleared) {
            logging::warn(kTarget, fmt::format("recent sessions could not be cleared: {}",
                                               cleared.error().to_string()));
            return;
        }
        panel.post([entries = std::move(cleared->entries)](SidebarPanel& p) mutable {
            p.recent_sessions(std::move(entries));
        });
    };
    runtime_->post_blocking(std::move(job));
}

}  // namespace vellicast::app
