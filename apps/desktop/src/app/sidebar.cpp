// The Hosts global as the panels write it, the sidebar's records, the
// discovery listener and showing a folder.

#include "logging/log.hpp"

#include "app/sidebar.hpp"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <fmt/format.h>

#include "app/qt_text.hpp"
#include "app/sidebar_panel.hpp"
#include "app/ui_thread.hpp"
#include "bonjour_discovery/bonjour.hpp"
#include "lan_discovery/lan.hpp"
#include "vellicast_ui/hosts.hpp"

namespace vellicast::app::sidebar {

namespace {

// Turns the program's own records into the Qt records the UI shows, and carries discovery changes
// from the thread that reports them to the panel. The listener logs a batch where it arrives and
// then posts a copy through the panel's link, so the panel's state is not touched from the
// discovery thread. HostsGlobal gives out the UI's global only while that object lives, and on
// request only to the thread that made the wrapper. The rest stands apart: the table of discovery
// starters and the call that opens a folder.
constexpr std::string_view kTarget = "vellicast::app::sidebar";

}  // namespace

// Nothing is started here; the two functions are stored and run when the caller chooses. Both
// convert their own backend pointer to the shared base type, so the caller handles them alike, and
// pass a start error on unchanged.
DiscoveryBackends DiscoveryBackends::system() {
    DiscoveryBackends backends;
    backends.bonjour = []() -> Started {
        auto started = bonjour_discovery::bonjour::BonjourBackend::start();
        if (!started) return runtime::Err{std::move(started).error()};
        return std::unique_ptr<bonjour_discovery::DiscoveryBackend>(std::move(*started));
    };
    backends.lan = [](runtime::Runtime& runtime,
                      std::shared_ptr<const std::atomic<bool>> check) -> Started {
        auto started = lan_discovery::LanBackend::start(runtime, std::move(check));
        if (!started) return runtime::Err{std::move(started).error()};
        return std::unique_ptr<bonjour_discovery::DiscoveryBackend>(std::move(*started));
    };
    return backends;
}

HostsGlobal::HostsGlobal(vellicast_ui::Hosts* hosts) : hosts_(hosts) {}

vellicast_ui::Hosts* HostsGlobal::get() const {
    return hosts_.data();
}

// The thread compared with is the one that constructed this object, so it has to be made on the UI
// thread. The check comes before the pointer is read, and a Hosts already destroyed gives null as
// well.
vellicast_ui::Hosts* HostsGlobal::on_ui_thread() const {
    if (std::this_thread::get_id() != thread_) return nullptr;
    return hosts_.data();
}

vellicast_ui::Ago ago_of(const hosts::RelativeTime& time) {
    return vellicast_ui::Ago{to_qstring(time.text), vellicast_ui::clamp_count(time.count),
                             time.kind};
}

vellicast_ui::HostRow host_row(const hosts::RowView& row) {
    vellicast_ui::HostRow out;
    out.ago = ago_of(row.ago);
    out.detail = to_qstring(row.detail);
    out.endpoint = to_qstring(row.endpoint);
    out.key = to_qstring(row.key);
    out.name = to_qstring(row.name);
    out.mode = vellicast_ui::clamp_count(row.mode);
    out.section = static_cast<int>(row.section);
    out.tone = static_cast<int>(row.tone);
    out.accent = row.accent;
    out.exclusive = row.exclusive;
    out.view_only = row.view_only;
    return out;
}

vellicast_ui::ProblemRow problem_row(const connection_store::BookmarkProblem& problem) {
    // The shift by one keeps 0 free for plain warnings: an enumerator of value 0 is shown as kind
    // 1.
    return vellicast_ui::ProblemRow{to_qstring(problem.message), to_qstring(problem.file_name),
                                    static_cast<int>(problem.kind) + 1};
}

vellicast_ui::ProblemRow problem_row(std::string_view warning) {
    return vellicast_ui::ProblemRow{to_qstring(warning), QString(), 0};
}

bonjour_discovery::service::DiscoveryListener discovery_listener(UiLink<SidebarPanel> panel) {
    // The span only views the caller's deltas, while the posted call may run after this one has
    // returned, hence the copy into a vector.
    return [panel = std::move(panel)](std::span<const hosts::DiscoveryDelta> batch) {
        if (batch.empty()) return;
        for (const hosts::DiscoveryDelta& delta : batch) {
            if (const hosts::DiscoveredHost* host = delta.host()) {
                const bool added =
                    std::holds_alternative<hosts::DiscoveryDelta::Added>(delta.value);
                const auto level = added ? logging::Level::Info : logging::Level::Debug;
                logging::log(level, kTarget, added ? "host discovered" : "host updated",
                             logging::field("name", host->name),
                             logging::field("endpoint", host->endpoint()),
                             logging::field("addresses", host->addresses.size()));
            } else {
                logging::info(kTarget, "host gone", logging::field("instance", delta.identity()));
            }
        }
        // The panel is reached only from its own thread.
        panel.post([copy = std::vector<hosts::DiscoveryDelta>(batch.begin(), batch.end())](
                       SidebarPanel& p) { p.discovered(copy); });
    };
}

void reveal(const std::filesystem::path& folder, std::string_view what) {
    // The desktop's own opener; started detached, so nothing waits for it
    // and it leaves no child behind.
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments(QStringList{QString::fromStdString(folder.string())});
    // Set before the start, because the detached process takes its streams from here; it then
    // neither reads this program's input nor writes into its output.
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    // Reports a failed launch only; how the opener ends later is not seen.
    if (!opener.startDetached()) {
        logging::warn(kTarget, fmt::format("the {} directory could not be shown: {}", what,
                                           opener.errorString().toStdString()));
    }
}

}  // namespace vellicast::app::sidebar
