// The sidebar: the load at start and clearing the recent sessions;
// rebuilding the rows and the selection, clicks and arrow keys, the search
// text and the filter chips, opening a row, and Return in the search field.

#include "logging/log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/sidebar_panel.hpp"

#include "app/qt_text.hpp"
#include "app/sidebar.hpp"
#include "app/stores.hpp"
#include "app/tabs.hpp"
#include "bonjour_discovery/text.hpp"
#include "hosts/host_list.hpp"
#include "models/rows.hpp"
#include "runtime/runtime.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::app {

namespace {

constexpr std::string_view kTarget = "vellicast::app::sidebar";
constexpr const char* kAutoconnect = "RFB_PHASE1_AUTOCONNECT";
constexpr std::string_view kRdpScheme = "rdp://";

// An address typed into the search field: "rdp://" (exactly so) asks for
// Remote Desktop and its port; anything else is VNC.
struct TypedAddress {
    std::string endpoint;
    hosts::Protocol protocol = hosts::Protocol::Vnc;
};

std::optional<TypedAddress> typed_address(std::string_view text) {
    const std::string_view trimmed = hosts::trim_view(text);
    if (trimmed.size() >= kRdpScheme.size() && trimmed.starts_with(kRdpScheme)) {
        std::string_view rest = trimmed.substr(kRdpScheme.size());
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        auto endpoint = hosts::endpoint_from_query(rest, hosts::kDefaultRdpPort);
        if (!endpoint) return std::nullopt;
        return TypedAddress{std::move(*endpoint), hosts::Protocol::Rdp};
    }
    auto endpoint = hosts::endpoint_from_query(text, hosts::kDefaultVncPort);
    if (!endpoint) return std::nullopt;
    return TypedAddress{std::move(*endpoint), hosts::Protocol::Vnc};
}

bool same_endpoint(std::string_view a, std::string_view b) {
    const auto [host_a, port_a] = hosts::split_endpoint(a);
    const auto [host_b, port_b] = hosts::split_endpoint(b);
    return port_a == port_b && hosts::same_host(host_a, host_b);
}

// A recent session, or a host saved from a typed address, is named after
// its address: that its name contains a typed address (10.0.0.50 holds
// 10.0.0.5) says nothing, only the exact address counts for it.
bool named_after_address(const std::string& name, const std::string& endpoint) {
    const std::optional<TypedAddress> as_address = typed_address(name);
    return as_address && same_endpoint(as_address->endpoint, endpoint);
}

}  // namespace

SidebarPanel::SidebarPanel(Uses uses, Tabs& tabs, hosts::HostList& list)
    : hosts_global_(uses.hosts),
      runtime_(uses.runtime),
      stores_(std::move(uses.stores)),
      environment_(std::move(uses.environment)),
      tabs_(tabs),
      hosts_(list),
      rows_(std::make_unique<vellicast_ui::HostRowModel>()) {
    if (vellicast_ui::Hosts* hosts = hosts_global_.get()) {
        hosts->write_rows(rows_.get());
        // The hints name this platform's shortcut key, Control.
        hosts->write_mac_client(false);
    }
}

SidebarPanel::~SidebarPanel() {
    // The model goes with the panel: the global no longer shows it.
    vellicast_ui::Hosts* hosts = hosts_global_.get();
    if (hosts != nullptr && hosts->rows() == rows_.get()) hosts->write_rows(nullptr);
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
    logging::debug(kTarget, "hosts loaded", logging::field("bookmarks", load.profiles.size()),
                   logging::field("problems", load.problems.size()),
                   logging::field("recents", load.recents.size()));
    hosts_.set_profiles(std::move(load.profiles));
    hosts_.set_recents(std::move(load.recents));
    loaded_ = true;
    // The settings panel shows them, and starts discovery when they ask for
    // it: its hosts come back later, from another thread.
    if (hooks_.settings_loaded) {
        hooks_.settings_loaded(std::move(load.settings), std::move(load.problems));
    }
    refresh_hosts();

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

std::vector<hosts::TabMark> SidebarPanel::session_marks() const {
    std::vector<hosts::TabMark> marks;
    for (std::size_t i = 0; i < tabs_.tab_count(); ++i) {
        const Tab* tab = tabs_.tab_at(i);
        if (!tab->mark) continue;  // a closed session marks nothing
        marks.push_back(hosts::TabMark{
            tab->profile_id ? std::optional<std::string>(tab->profile_id->text()) : std::nullopt,
            tab->address, *tab->mark});
    }
    return marks;
}

void SidebarPanel::refresh_hosts() {
    const std::vector<hosts::TabMark> marks = session_marks();
    const std::vector<hosts::RowView> rows =
        hosts_.rows(query_, filter_, connection_store::DateTime::now_utc(), marks);

    const auto is_host = [](const hosts::RowView& row) {
        return row.section == hosts::RowSection::Host;
    };
    const bool kept = selected_ && std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
                          return is_host(row) && row.key == *selected_;
                      });
    if (!kept) {
        const auto first = std::find_if(rows.begin(), rows.end(), is_host);
        selected_ = first == rows.end() ? std::nullopt : std::optional<std::string>(first->key);
        chosen_ = false;
    }

    std::vector<vellicast_ui::HostRow> records;
    records.reserve(rows.size());
    for (const auto& row : rows) records.push_back(sidebar::host_row(row));
    models::sync_rows(*rows_, records);

    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) {
        ui->write_filter(filter_);
        ui->write_selected_key(selected_ ? to_qstring(*selected_) : QString());
    }
}

void SidebarPanel::select_row(const std::string& key) {
    selected_ = key;
    chosen_ = true;
    set_alert(std::nullopt);
    refresh_hosts();
}

void SidebarPanel::choose(std::string key) {
    selected_ = std::move(key);
    chosen_ = true;
}

void SidebarPanel::move_selection(int delta) {
    std::vector<std::string> keys;
    for (const auto& row : rows_->rows()) {
        if (row.section == static_cast<int>(hosts::RowSection::Host))
            keys.push_back(row.key.toStdString());
    }
    if (keys.empty()) return;
    std::size_t next = 0;
    const auto& selected = selected_;
    const auto found = selected ? std::find(keys.begin(), keys.end(), *selected) : keys.end();
    if (found != keys.end()) {
        const auto i = static_cast<std::size_t>(found - keys.begin());
        next = delta < 0 ? (i == 0 ? 0 : i - 1) : std::min(i + 1, keys.size() - 1);
    }
    select_row(keys[next]);
}

void SidebarPanel::edit_query(const std::string& text) {
    query_ = text;
    // What the user picked was picked from the old matches.
    chosen_ = false;
    refresh_hosts();
}

void SidebarPanel::choose_filter(int index) {
    if (index < hosts::filter_index(hosts::HostFilter::All) ||
        index > hosts::filter_index(hosts::HostFilter::Online))
        return;
    filter_ = static_cast<std::uint8_t>(index);
    refresh_hosts();
}

void SidebarPanel::activate_host(const std::string& key) {
    const std::optional<hosts::Target> target = hosts_.target_for_key(key);
    if (!target) return;
    if (const auto tab = tabs_.tab_for(*target)) {
        tabs_.select_tab(*tab);
        return;
    }
    if (hooks_.connect_target) hooks_.connect_target(*target);
}

void SidebarPanel::submit_query(const std::string& text) {
    // A row the user picked, or the only thing there is to open.
    if (selected_ && (chosen_ || hosts::trim_view(text).empty())) {
        activate_host(*selected_);
        return;
    }
    // Otherwise the selection is merely the first match: a row that shares
    // only part of its address with the text (10.0.0.50 for 10.0.0.5) is
    // not what was typed. An exact address (and port) wins; otherwise a
    // typed address opens what was typed, unless the text is part of the
    // name a host was given.
    const std::optional<TypedAddress> typed = typed_address(text);
    const auto& rows = rows_->rows();
    if (typed) {
        for (const auto& row : rows) {
            if (row.section != static_cast<int>(hosts::RowSection::Host)) continue;
            if (!same_endpoint(row.endpoint.toStdString(), typed->endpoint)) continue;
            const auto target = hosts_.target_for_key(row.key.toStdString());
            const auto* endpoint = target ? std::get_if<hosts::EndpointTarget>(&*target) : nullptr;
            const auto* saved = target ? std::get_if<hosts::ProfileTarget>(&*target) : nullptr;
            const auto* profile = saved ? hosts_.profile_for_key("b:" + saved->id) : nullptr;
            const auto protocol =
                endpoint ? endpoint->protocol : (profile ? profile->protocol : typed->protocol);
            if (protocol != typed->protocol) continue;
            activate_host(row.key.toStdString());
            return;
        }
    }
    if (selected_) {
        // A name that matches is a search; so is text that is no address.
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
            return r.key.toStdString() == *selected_;
        });
        const std::string query = hosts::prepare_query(text);
        const bool by_name =
            row != rows.end() && !query.empty() &&
            hosts::lower(row->name.toStdString()).find(query) != std::string::npos &&
            !(typed && named_after_address(row->name.toStdString(), row->endpoint.toStdString()));
        if (by_name || !typed) {
            activate_host(*selected_);
            return;
        }
    }
    if (!typed) {
        logging::debug(kTarget, "the field names neither a host nor an address");
        return;
    }
    const hosts::Target target =
        hosts::EndpointTarget{typed->endpoint, std::nullopt, typed->protocol};
    if (const auto tab = tabs_.tab_for(target)) {
        tabs_.select_tab(*tab);
    } else {
        if (hooks_.connect_target) hooks_.connect_target(target);
    }
    query_.clear();
    chosen_ = false;
    if (vellicast_ui::Hosts* ui = hosts_global_.on_ui_thread()) ui->write_query(QString());
    refresh_hosts();
}

void SidebarPanel::discovered(const std::vector<hosts::DiscoveryDelta>& batch) {
    hosts_.apply_deltas(batch);
    refresh_hosts();
}

void SidebarPanel::saved_profile(connection_store::ConnectionProfile profile) {
    hosts_.upsert_profile(std::move(profile));
    refresh_hosts();
}

void SidebarPanel::recent_sessions(std::vector<connection_store::RecentSession> sessions) {
    hosts_.set_recents(std::move(sessions));
    refresh_hosts();
}

void SidebarPanel::set_alert(const std::optional<std::pair<std::string, std::string>>& alert) {
    vellicast_ui::Hosts* hosts = hosts_global_.get();
    if (hosts == nullptr) return;
    const QString key = alert ? to_qstring(alert->first) : QString();
    const QString error = alert ? to_qstring(alert->second) : QString();
    if (hosts->orphan_key() != key) hosts->write_orphan_key(key);
    if (hosts->orphan_error() != error) hosts->write_orphan_error(error);
}

}  // namespace vellicast::app
