// The sidebar at start: the Hosts callbacks wired to the App, the load of the
// saved hosts, recent sessions and settings, and clearing the recent
// sessions.

#include "logging/log.hpp"

#include <fmt/format.h>

#include "app/sidebar_panel.hpp"

#include "app/app.hpp"
#include "app/sidebar.hpp"
#include "app/ui_thread.hpp"
#include "bonjour_discovery/text.hpp"
#include "hosts/host_list.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::app {

namespace {

// Connects the Hosts signals to the panel's operations and does the sidebar's first store work.
// Reading the stores and clearing the recent sessions run as blocking jobs that hold only the
// shared stores; what they find is posted back as a call on the App's sidebar, so the panel's own
// state is not touched from a job. At start the path is load_hosts, its job, then hosts_loaded,
// which fills the host list and settings, draws them, and only then starts discovery and a
// connection named in the environment.
constexpr std::string_view kTarget = "vellicast::app::sidebar";
constexpr const char* kAutoconnect = "RFB_PHASE1_AUTOCONNECT";
constexpr std::string_view kRdpScheme = "rdp://";

using Hosts = vellicast_ui::Hosts;

}  // namespace

// The Hosts global may be null, and then nothing is written to it here. Backends passed in replace
// the system's discovery.
SidebarPanel::SidebarPanel(App& app, vellicast_ui::Hosts* hosts,
                           std::optional<sidebar::DiscoveryBackends> discovery)
    : app_(app),
      hosts_global_(hosts),
      hosts_(std::make_unique<hosts::HostList>()),
      sidebar_(std::make_unique<sidebar::SidebarState>(hosts)),
      discovery_backends_(discovery ? std::move(*discovery)
                                    : sidebar::DiscoveryBackends::system()) {
    // The hints name this platform's shortcut key, Control.
    if (hosts != nullptr) hosts->write_mac_client(false);
    // One timeout gives one attempt: settings_failed starts the timer again with a longer pause if
    // that save fails too.
    settings_retry_.setSingleShot(true);
    QObject::connect(&settings_retry_, &QTimer::timeout, &settings_retry_, [this] {
        // settings_saved clears the flag, so a timeout that comes after a successful save writes
        // nothing.
        if (settings_unsaved_) save_settings();
    });
}

SidebarPanel::~SidebarPanel() = default;

// The pointer's state is read at the time of the call. open_settings and close_settings call this
// after sync_cover, so the log shows the state once the cover has been brought up to date.
void SidebarPanel::log_panel(std::string_view panel, bool open) const {
    const input::Router& router = app_.router();
    app_.log_dialog(panel, open, app_.pointer_owned_by_session(), router.session_buttons != 0);
}

// To be called once: connections to lambdas are not merged, so a second call would run every
// handler twice per signal.
void SidebarPanel::start_sidebar() {
    Hosts* hosts = hosts_ui();
    if (hosts == nullptr) return;
    // Each handler copies its arguments out of the UI's types and lends the
    // App to one operation; with no App installed it does nothing.
    auto on = [hosts](auto signal, auto handler) {
        // The global is both sender and context, so the connections end with it.
        QObject::connect(hosts, signal, hosts, handler);
    };
    auto text = [](const QString& value) { return value.toStdString(); };
    on(&Hosts::select, [text](const QString& key) {
        with_app([k = text(key)](App& app) { app.sidebar().select_row(k); });
    });
    on(&Hosts::activate, [text](const QString& key) {
        with_app([k = text(key)](App& app) { app.sidebar().activate_host(k); });
    });
    on(&Hosts::submit, [text](const QString& value) {
        with_app([t = text(value)](App& app) { app.sidebar().submit_query(t); });
    });
    on(&Hosts::edited, [text](const QString& value) {
        with_app([t = text(value)](App& app) { app.sidebar().edit_query(t); });
    });
    on(&Hosts::move,
       [](int delta) { with_app([delta](App& app) { app.sidebar().move_selection(delta); }); });
    on(&Hosts::set_filter,
       [](int index) { with_app([index](App& app) { app.sidebar().choose_filter(index); }); });
    on(&Hosts::header_action, [text](const QString& key) {
        with_app([k = text(key)](App& app) { app.sidebar().header_action(k); });
    });
    on(&Hosts::new_host, [] { with_app([](App& app) { app.sidebar().new_host(); }); });
    on(&Hosts::open_settings, [] { with_app([](App& app) { app.sidebar().open_settings(); }); });
    on(&Hosts::close_settings, [] { with_app([](App& app) { app.sidebar().close_settings(); }); });
    on(&Hosts::edit, [text](const QString& key) {
        with_app([k = text(key)](App& app) { app.sidebar().edit_host(k); });
    });
    on(&Hosts::save_editor, [] { with_app([](App& app) { app.sidebar().save_editor(); }); });
    on(&Hosts::cancel_editor, [] { with_app([](App& app) { app.sidebar().cancel_editor(); }); });
    on(&Hosts::protocol_chosen,
       [](int index) { with_app([index](App& app) { app.sidebar().protocol_chosen(index); }); });
    on(&Hosts::choice, [text](const QString& key, int index) {
        with_app([k = text(key), index](App& app) { app.sidebar().editor_choice(k, index); });
    });
    on(&Hosts::toggle, [text](const QString& key, bool value) {
        with_app([k = text(key), value](App& app) { app.sidebar().editor_toggle(k, value); });
    });
    on(&Hosts::forget_certificate,
       [] { with_app([](App& app) { app.sidebar().forget_certificate(); }); });
    on(&Hosts::remove_password,
       [] { with_app([](App& app) { app.sidebar().remove_password(); }); });
    // The names cross here: the signals forget and cancel_forget pass true and false to the
    // panel's confirm_forget, while the signal confirm_forget is the one that reaches forget_host.
    on(&Hosts::forget, [] { with_app([](App& app) { app.sidebar().confirm_forget(true); }); });
    on(&Hosts::cancel_forget,
       [] { with_app([](App& app) { app.sidebar().confirm_forget(false); }); });
    on(&Hosts::confirm_forget, [] { with_app([](App& app) { app.sidebar().forget_host(); }); });
    // Builds one handler per switch. The switch is captured by value because the handler outlives
    // this call. change_settings ignores a value equal to the current one, so a repeated signal
    // saves nothing.
    auto setting = [](SettingsSwitch which) {
        return [which](bool value) {
            with_app([which, value](App& app) { app.sidebar().change_settings(which, value); });
        };
    };
    on(&Hosts::set_discovery, setting(SettingsSwitch::Discovery));
    on(&Hosts::set_check_rdp_port, setting(SettingsSwitch::CheckRdpPort));
    on(&Hosts::set_verbose_logging, setting(SettingsSwitch::VerboseLogging));
    on(&Hosts::set_force_h264, setting(SettingsSwitch::ForceH264));
    // Needs nothing of the App.
    on(&Hosts::reveal_logs, [] { SidebarPanel::reveal_log_directory(); });
}

// Without a runtime or stores this returns at once, and hosts_loaded is not called from here.
void SidebarPanel::load_hosts() {
    if (app_.runtime() == nullptr || !app_.stores()) return;
    auto job = [stores = app_.stores()] {
        HostsLoad load;
        load.settings = stores->settings().load().settings;
        // The parts load independently: if the bookmarks cannot be listed, profiles and problems
        // stay empty and the settings and recent sessions still arrive.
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
        // The lambda is mutable so that the captured load can be moved on; in a const one the same
        // line would copy every list.
        post([load = std::move(load)](App& app) mutable {
            app.sidebar().hosts_loaded(std::move(load));
        });
    };
    app_.runtime()->post_blocking(std::move(job));
}

// The order matters: show_settings reads the problems and settings_, and refresh_hosts reads the
// list, so all of them are set before either is called.
void SidebarPanel::hosts_loaded(HostsLoad load) {
    sidebar::SidebarState& s = *sidebar_;
    logging::debug(kTarget, "hosts loaded", logging::field("bookmarks", load.profiles.size()),
                   logging::field("problems", load.problems.size()),
                   logging::field("recents", load.recents.size()));
    hosts_->set_profiles(std::move(load.profiles));
    hosts_->set_recents(std::move(load.recents));
    s.problems = std::move(load.problems);
    {
        // Save jobs copy this value on another thread, hence the mutex. The generation is left
        // alone, since no save is started here.
        std::lock_guard lock(s.shared_settings->mutex);
        s.shared_settings->value = load.settings;
    }
    settings_ = load.settings;
    s.loaded = true;
    show_settings();
    refresh_hosts();
    // sync_discovery copies the switch out of settings_ for its job, so it has to follow the
    // assignment above.
    if (settings_.discovery_enabled) sync_discovery();

    // A developer's connection at start, taken as it stands.
    const char* autoconnect = app_.environment() ? app_.environment()(kAutoconnect) : nullptr;
    if (autoconnect == nullptr) return;
    const std::string value(autoconnect);
    // Text that is not valid UTF-8 is dropped without a log line.
    if (!bonjour_discovery::text::is_valid_utf8(value)) return;
    if (value.size() >= kRdpScheme.size() && value.starts_with(kRdpScheme)) {
        app_.sessions().connect_ad_hoc(value.substr(kRdpScheme.size()), std::nullopt,
                                       session::Protocol::Rdp);
    } else {
        app_.sessions().connect_ad_hoc(value, std::nullopt, session::Protocol::Vnc);
    }
}

// Keys of other headers are ignored.
void SidebarPanel::header_action(const std::string& key) {
    if (key != hosts::kRecentKey || app_.runtime() == nullptr || !app_.stores()) return;
    auto job = [stores = app_.stores()] {
        auto cleared = stores->recent().clear();
        // On failure nothing is posted, so the rows stay as they were.
        if (!cleared) {
            logging::warn(kTarget, fmt::format("recent sessions could not be cleared: {}",
                                               cleared.error().to_string()));
            return;
        }
        // The list shows the entries the store returned from clearing, not an assumed empty list.
        post([entries = std::move(cleared->entries)](App& app) mutable {
            app.sidebar().recent_sessions(std::move(entries));
        });
    };
    app_.runtime()->post_blocking(std::move(job));
}

}  // namespace vellicast::app
