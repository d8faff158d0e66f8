// The settings panel: showing it, its switches and their save jobs, starting
// and stopping discovery, and showing the log folder.

#include "logging/log.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/sidebar_panel.hpp"

#include "app/app.hpp"
#include "app/qt_text.hpp"
#include "app/sidebar.hpp"
#include "app/ui_thread.hpp"
#include "app/window_area.hpp"
#include "bonjour_discovery/service.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app::sidebar";
constexpr std::string_view kStoresTarget = "vellicast::stores";
// The pauses before saving settings again that could not be saved, in ms.
constexpr int kFirstRetry = 2'000;
constexpr int kLastRetry = 60'000;

// Starts what is missing or stops what runs, as the wanted flag says when
// the discovery mutex is ours; jobs queued one after another thus act in
// turn on the latest wish.
sidebar::DiscoveryState sync_discovery_now(runtime::Runtime& runtime, stores::Stores& stores,
                                           const std::atomic<bool>& wanted,
                                           const std::shared_ptr<const std::atomic<bool>>& check,
                                           const sidebar::DiscoveryBackends& backends) {
    using Service = bonjour_discovery::service::DiscoveryService;
    std::lock_guard lock(stores.discovery_mutex());
    auto& browses = stores.browses();
    if (!wanted.load(std::memory_order_acquire) || stores.browses_closed()) {
        stores.stop_browses_locked();
        return {};
    }
    if (!browses.empty()) return {true, std::nullopt};
    std::vector<std::string> errors;
    auto start = [&](std::string_view label, sidebar::DiscoveryBackends::Started backend) {
        if (!backend) {
            errors.push_back(fmt::format("{}: {}", label, backend.error().to_string()));
            logging::warn(kStoresTarget, errors.back());
            return;
        }
        auto service = Service::start(std::move(*backend), sidebar::discovery_listener());
        if (!service) {
            errors.push_back(fmt::format("{}: {}", label, service.error()));
            logging::warn(kStoresTarget, errors.back());
            return;
        }
        browses.push_back(std::move(*service));
    };
    start("Bonjour", backends.bonjour
                         ? backends.bonjour()
                         : sidebar::DiscoveryBackends::Started(runtime::Err{
                               bonjour_discovery::DiscoveryError::start_failed("no backend")}));
    start("LAN", backends.lan
                     ? backends.lan(runtime, check)
                     : sidebar::DiscoveryBackends::Started(runtime::Err{
                           bonjour_discovery::DiscoveryError::start_failed("no backend")}));
    if (!browses.empty()) {
        logging::info(kStoresTarget, "discovery started",
                      logging::field("browses", browses.size()));
        return {true, std::nullopt};
    }
    std::string joined;
    for (const auto& error : errors) joined += (joined.empty() ? "" : "; ") + error;
    return {false, std::move(joined)};
}

}  // namespace

void SidebarPanel::open_settings() {
    cancel_editor();
    sidebar_->settings_open = true;
    if (vellicast_ui::Hosts* ui = hosts_ui()) ui->write_settings_open(true);
    show_settings();
    settings_open_ = true;
    app_.area().sync_cover();
    log_panel("settings", true);
}

void SidebarPanel::close_settings() {
    if (!sidebar_->settings_open) return;
    sidebar_->settings_open = false;
    if (vellicast_ui::Hosts* ui = hosts_ui()) ui->write_settings_open(false);
    settings_open_ = false;
    app_.area().sync_cover();
    log_panel("settings", false);
}

void SidebarPanel::show_settings() {
    vellicast_ui::Hosts* ui = hosts_ui();
    if (ui == nullptr) return;
    const sidebar::SidebarState& s = *sidebar_;
    vellicast_ui::SettingsData data;
    data.error = to_qstring(s.settings_error);
    data.check_rdp_port = settings_.check_rdp_port;
    data.discovery = settings_.discovery_enabled;
    data.force_h264 = settings_.force_h264;
    data.verbose_logging = settings_.verbose_logging;
    ui->write_settings(data);

    std::vector<vellicast_ui::ProblemRow> lines;
    for (const auto& problem : s.problems) lines.push_back(sidebar::problem_row(problem));
    if (app_.stores()) {
        for (const auto& warning : app_.stores()->startup_problems()) {
            lines.push_back(sidebar::problem_row(warning));
        }
    }
    if (s.problem_rows->rows() != lines) s.problem_rows->set_rows(std::move(lines));
    ui->write_problem_count(static_cast<int>(
        std::min<std::size_t>(s.problems.size(), std::numeric_limits<int>::max())));
}

void SidebarPanel::change_settings(SettingsSwitch which, bool on) {
    bool* flag = nullptr;
    switch (which) {
        case SettingsSwitch::Discovery:
            flag = &settings_.discovery_enabled;
            break;
        case SettingsSwitch::CheckRdpPort:
            flag = &settings_.check_rdp_port;
            break;
        case SettingsSwitch::VerboseLogging:
            flag = &settings_.verbose_logging;
            break;
        case SettingsSwitch::ForceH264:
            flag = &settings_.force_h264;
            break;
    }
    if (flag == nullptr || *flag == on) return;
    *flag = on;
    logging::debug(kTarget, "settings changed",
                   logging::field("discovery", settings_.discovery_enabled),
                   logging::field("check_rdp_port", settings_.check_rdp_port),
                   logging::field("verbose_logging", settings_.verbose_logging),
                   logging::field("force_h264", settings_.force_h264));
    // Every switch: the log level always follows the setting.
    logging::set_verbose(settings_.verbose_logging);
    sidebar::SidebarState& s = *sidebar_;
    s.settings_error.clear();
    s.check_rdp_port->store(settings_.check_rdp_port);
    if (app_.runtime() != nullptr && app_.stores()) {
        // Numbered here, in the order of the changes: the store never lets
        // an older copy replace a newer one on disk.
        settings_generation_ = app_.stores()->settings().next_generation();
        settings_unsaved_ = true;
        {
            std::lock_guard lock(s.shared_settings->mutex);
            s.shared_settings->value = settings_;
            s.shared_settings->generation = settings_generation_;
        }
        save_settings();
    } else {
        std::lock_guard lock(s.shared_settings->mutex);
        s.shared_settings->value = settings_;
    }
    if (which == SettingsSwitch::Discovery) sync_discovery();
    show_settings();
}

void SidebarPanel::save_settings() {
    sidebar::SidebarState& s = *sidebar_;
    if (app_.runtime() == nullptr || !app_.stores()) return;
    {
        std::lock_guard lock(s.shared_settings->mutex);
        if (s.shared_settings->saving) return;
        s.shared_settings->saving = true;
    }
    // The job saves the newest copy, and again as long as a newer one came
    // while it saved; it holds the mutex only to copy. A failure ends it at
    // once, for the newest copy too: the panel says so without a second wait
    // for the folder, and the retry saves whatever is newest then.
    auto job = [stores = app_.stores(), shared = s.shared_settings] {
        for (;;) {
            connection_store::AppSettings value;
            std::uint64_t generation = 0;
            {
                std::lock_guard lock(shared->mutex);
                value = shared->value;
                generation = shared->generation;
            }
            auto saved = stores->settings().save(value, generation);
            std::uint64_t newest = 0;
            {
                std::lock_guard lock(shared->mutex);
                newest = shared->generation;
                if (!saved || newest == generation) shared->saving = false;
            }
            if (!saved) {
                post([newest, text = saved.error().to_string()](App& app) {
                    app.sidebar().settings_failed(newest, text);
                });
                return;
            }
            if (newest == generation) {
                post([generation](App& app) { app.sidebar().settings_saved(generation); });
                return;
            }
        }
    };
    if (!app_.runtime()->post_blocking(std::move(job))) {
        std::lock_guard lock(s.shared_settings->mutex);
        s.shared_settings->saving = false;
    }
}

void SidebarPanel::settings_saved(std::uint64_t generation) {
    if (generation != settings_generation_) return;
    settings_unsaved_ = false;
    settings_retry_.stop();
    settings_retry_.setInterval(0);
    // A save that failed before and went through now: the panel no longer
    // says it could not.
    if (!sidebar_->settings_error.empty()) {
        sidebar_->settings_error.clear();
        show_settings();
    }
}

void SidebarPanel::settings_failed(std::uint64_t generation, const std::string& text) {
    logging::warn(kTarget, fmt::format("the settings could not be saved: {}", text));
    // A newer copy is on its way: this failure no longer says anything of it.
    if (generation != settings_generation_) return;
    sidebar_->settings_error = text;
    show_settings();
    // Kept, and saved again later: soon at first (another copy of the
    // program holding the folder lets go), then once a minute at most.
    const int next = std::clamp(settings_retry_.interval() * 2, kFirstRetry, kLastRetry);
    settings_retry_.start(next);
}

void SidebarPanel::sync_discovery() {
    sidebar::SidebarState& s = *sidebar_;
    s.discovery_wanted->store(settings_.discovery_enabled);
    s.check_rdp_port->store(settings_.check_rdp_port);
    if (app_.runtime() == nullptr || !app_.stores()) return;
    auto job = [runtime = app_.runtime(), stores = app_.stores(), wanted = s.discovery_wanted,
                check = std::shared_ptr<const std::atomic<bool>>(s.check_rdp_port),
                backends = discovery_backends_] {
        sidebar::DiscoveryState state =
            sync_discovery_now(*runtime, *stores, *wanted, check, backends);
        post([state = std::move(state)](App& app) { app.sidebar().discovery_synced(state); });
    };
    app_.runtime()->post_blocking(std::move(job));
}

void SidebarPanel::discovery_synced(const sidebar::DiscoveryState& state) {
    if (state.error) {
        logging::error(kTarget, fmt::format("browsing could not be started: {}", *state.error));
    } else if (!state.running) {
        // Stopping reports no removals: the hosts it found are forgotten here.
        hosts_->clear_discovered();
        refresh_hosts();
    }
    if (vellicast_ui::Hosts* ui = hosts_ui()) {
        ui->write_discovery_error(state.error ? to_qstring(*state.error) : QString());
    }
}

void SidebarPanel::reveal_log_directory() {
    auto folder = stores::log_directory();
    if (!folder) {
        logging::warn(kTarget, fmt::format("the log directory is unavailable: {}", folder.error()));
        return;
    }
    sidebar::reveal(*folder, "log");
}

}  // namespace vellicast::app
