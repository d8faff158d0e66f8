// The settings panel: showing it, its switches and their save jobs, starting
// and stopping discovery, and showing the log folder.

#include "logging/log.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/settings_panel.hpp"

#include "app/dialog_log.hpp"
#include "app/qt_text.hpp"
#include "app/sidebar.hpp"
#include "app/sidebar_panel.hpp"
#include "app/stores.hpp"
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
                                           const sidebar::DiscoveryBackends& backends,
                                           const UiLink<SidebarPanel>& list_panel) {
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
        auto service = Service::start(std::move(*backend), sidebar::discovery_listener(list_panel));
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

SettingsPanel::SettingsPanel(Uses uses, SidebarPanel& sidebar, hosts::HostList& list,
                             connection_store::AppSettings& settings, WindowArea& area,
                             const DialogLog& dialogs,
                             std::optional<sidebar::DiscoveryBackends> discovery)
    : hosts_global_(uses.hosts),
      runtime_(uses.runtime),
      stores_(std::move(uses.stores)),
      sidebar_(sidebar),
      hosts_(list),
      settings_(settings),
      area_(area),
      dialogs_(dialogs),
      discovery_backends_(discovery ? std::move(*discovery) : sidebar::DiscoveryBackends::system()),
      problem_rows_(std::make_unique<vellicast_ui::ProblemRowModel>()) {
    if (vellicast_ui::Hosts* hosts = hosts_global_.get())
        hosts->write_problems(problem_rows_.get());
    retry_.setSingleShot(true);
    QObject::connect(&retry_, &QTimer::timeout, &retry_, [this] {
        if (unsaved_) save();
    });
}

SettingsPanel::~SettingsPanel() {
    // The model goes with the panel: the global no longer shows it.
    vellicast_ui::Hosts* hosts = hosts_global_.get();
    if (hosts != nullptr && hosts->problems() == problem_rows_.get()) {
        hosts->write_problems(nullptr);
    }
}

void SettingsPanel::loaded(connection_store::AppSettings settings,
                           std::vector<connection_store::BookmarkProblem> problems) {
    problems_ = std::move(problems);
    {
        std::lock_guard lock(shared_settings_->mutex);
        shared_settings_->value = settings;
    }
    settings_ = std::move(settings);
    show();
    if (settings_.discovery_enabled) sync_discovery();
}

void SettingsPanel::open() {
    if (hooks_.close_editor) hooks_.close_editor();
    open_ = true;
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) ui->write_settings_open(true);
    show();
    area_.set_sheet(WindowArea::Sheet::Settings, true);
    dialogs_.log("settings", true);
}

void SettingsPanel::close() {
    if (!open_) return;
    open_ = false;
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) ui->write_settings_open(false);
    area_.set_sheet(WindowArea::Sheet::Settings, false);
    dialogs_.log("settings", false);
}

void SettingsPanel::show() {
    vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread();
    if (ui == nullptr) return;
    vellicast_ui::SettingsData data;
    data.error = to_qstring(error_);
    data.check_rdp_port = settings_.check_rdp_port;
    data.discovery = settings_.discovery_enabled;
    data.force_h264 = settings_.force_h264;
    data.verbose_logging = settings_.verbose_logging;
    ui->write_settings(data);

    std::vector<vellicast_ui::ProblemRow> lines;
    for (const auto& problem : problems_) lines.push_back(sidebar::problem_row(problem));
    if (stores_) {
        for (const auto& warning : stores_->startup_problems()) {
            lines.push_back(sidebar::problem_row(warning));
        }
    }
    if (problem_rows_->rows() != lines) problem_rows_->set_rows(std::move(lines));
    ui->write_problem_count(
        static_cast<int>(std::min<std::size_t>(problems_.size(), std::numeric_limits<int>::max())));
}

void SettingsPanel::change(SettingsSwitch which, bool on) {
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
    error_.clear();
    check_rdp_port_->store(settings_.check_rdp_port);
    if (runtime_ != nullptr && stores_) {
        // Numbered here, in the order of the changes: the store never lets
        // an older copy replace a newer one on disk.
        generation_ = stores_->settings().next_generation();
        unsaved_ = true;
        {
            std::lock_guard lock(shared_settings_->mutex);
            shared_settings_->value = settings_;
            shared_settings_->generation = generation_;
        }
        save();
    } else {
        std::lock_guard lock(shared_settings_->mutex);
        shared_settings_->value = settings_;
    }
    if (which == SettingsSwitch::Discovery) sync_discovery();
    show();
}

void SettingsPanel::save() {
    if (runtime_ == nullptr || !stores_) return;
    {
        std::lock_guard lock(shared_settings_->mutex);
        if (shared_settings_->saving) return;
        shared_settings_->saving = true;
    }
    // The job saves the newest copy, and again as long as a newer one came
    // while it saved; it holds the mutex only to copy. A failure ends it at
    // once, for the newest copy too: the panel says so without a second wait
    // for the folder, and the retry saves whatever is newest then.
    auto job = [panel = link(), stores = stores_, shared = shared_settings_] {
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
                panel.post([newest, text = saved.error().to_string()](SettingsPanel& p) {
                    p.failed(newest, text);
                });
                return;
            }
            if (newest == generation) {
                panel.post([generation](SettingsPanel& p) { p.saved(generation); });
                return;
            }
        }
    };
    if (!runtime_->post_blocking(std::move(job))) {
        std::lock_guard lock(shared_settings_->mutex);
        shared_settings_->saving = false;
    }
}

void SettingsPanel::saved(std::uint64_t generation) {
    if (generation != generation_) return;
    unsaved_ = false;
    retry_.stop();
    retry_.setInterval(0);
    // A save that failed before and went through now: the panel no longer
    // says it could not.
    if (!error_.empty()) {
        error_.clear();
        show();
    }
}

void SettingsPanel::failed(std::uint64_t generation, const std::string& text) {
    logging::warn(kTarget, fmt::format("the settings could not be saved: {}", text));
    // A newer copy is on its way: this failure no longer says anything of it.
    if (generation != generation_) return;
    error_ = text;
    show();
    // Kept, and saved again later: soon at first (another copy of the
    // program holding the folder lets go), then once a minute at most.
    const int next = std::clamp(retry_.interval() * 2, kFirstRetry, kLastRetry);
    retry_.start(next);
}

void SettingsPanel::sync_discovery() {
    discovery_wanted_->store(settings_.discovery_enabled);
    check_rdp_port_->store(settings_.check_rdp_port);
    if (runtime_ == nullptr || !stores_) return;
    // The hosts found go to the sidebar; what became of discovery, here.
    auto job = [panel = link(), list_panel = sidebar_.link(), runtime = runtime_, stores = stores_,
                wanted = discovery_wanted_,
                check = std::shared_ptr<const std::atomic<bool>>(check_rdp_port_),
                backends = discovery_backends_] {
        sidebar::DiscoveryState state =
            sync_discovery_now(*runtime, *stores, *wanted, check, backends, list_panel);
        panel.post([state = std::move(state)](SettingsPanel& p) { p.discovery_synced(state); });
    };
    runtime_->post_blocking(std::move(job));
}

void SettingsPanel::discovery_synced(const sidebar::DiscoveryState& state) {
    if (state.error) {
        logging::error(kTarget, fmt::format("browsing could not be started: {}", *state.error));
    } else if (!state.running) {
        // Stopping reports no removals: the hosts it found are forgotten here.
        hosts_.clear_discovered();
        sidebar_.refresh_hosts();
    }
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) {
        ui->write_discovery_error(state.error ? to_qstring(*state.error) : QString());
    }
}

void SettingsPanel::reveal_log_directory() {
    auto folder = stores::log_directory();
    if (!folder) {
        logging::warn(kTarget, fmt::format("the log directory is unavailable: {}", folder.error()));
        return;
    }
    sidebar::reveal(*folder, "log");
}

}  // namespace vellicast::app
