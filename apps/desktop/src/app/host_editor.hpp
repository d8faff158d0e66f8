// The host editor: the open editor (a new, saved, discovered or recent host)
// with its record in the Hosts global, the changes made in it, and the save
// and delete jobs with their ends on the UI thread. What the user asks of
// it (HostActions, host_actions.hpp) lands here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sidebar.hpp"
#include "app/ui_link.hpp"
#include "connection_store/profile.hpp"
#include "connection_store/recent.hpp"
#include "hosts/host_list.hpp"
#include "runtime/result.hpp"
#include "vellicast_ui/models.hpp"
#include "vellicast_ui/records.hpp"

namespace vellicast_ui {
class Hosts;
}
namespace vellicast::hosts {
struct Change;
}
namespace runtime {
class Runtime;
}
namespace vellicast::stores {
class Stores;
}

namespace vellicast::app {

class DialogLog;
class SettingsPanel;
class SidebarPanel;
class WindowArea;

// The open host editor.
struct EditedHost {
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

class HostEditor {
  public:
    // What the editor uses of what the App keeps.
    struct Uses {
        // The Hosts global (none in some tests).
        vellicast_ui::Hosts* hosts = nullptr;
        // The blocking pool of the save and delete jobs (none: nothing is
        // saved).
        runtime::Runtime* runtime = nullptr;
        std::shared_ptr<stores::Stores> stores;
    };

    // `list` is the App's host list; the sidebar shows a saved or forgotten
    // host and the orphaned password's line; the settings panel closes when
    // the editor opens and shows its lines again after a save or a
    // deletion; the area takes the editor's sheet.
    HostEditor(Uses uses, hosts::HostList& list, SidebarPanel& sidebar, SettingsPanel& settings,
               WindowArea& area, const DialogLog& dialogs);
    ~HostEditor();
    HostEditor(const HostEditor&) = delete;
    HostEditor& operator=(const HostEditor&) = delete;

    // For the jobs that report back to the editor.
    UiLink<HostEditor> link() { return lifetime_.link(*this); }

    // ---- opening and closing

    // Opens the editor anew, also over one already open.
    void open(std::string title, bool is_new, connection_store::ConnectionProfile profile);
    void new_host();
    // The row's saved host, or a new one from a discovered or recent row.
    void edit_host(const std::string& key);
    void cancel();

    // ---- changes

    // The port follows a change of protocol while it is empty or the
    // other protocol's default.
    void protocol_chosen(int index);
    void choice(const std::string& key, int index);
    void toggle(const std::string& key, bool on);
    void forget_certificate();
    void remove_password();
    void confirm_forget(bool shown);

    // ---- the jobs

    void save();
    void forget_host();
    // The ends of the jobs; `generation` names the editor opening the job
    // was started for.
    void stored(std::uint64_t generation,
                runtime::Result<connection_store::ConnectionProfile, std::string> result);
    void forgotten(std::uint64_t generation, const connection_store::ProfileId& id,
                   std::optional<std::vector<connection_store::RecentSession>> recents,
                   std::optional<std::pair<std::string, std::string>> orphan);
    void forget_failed(std::uint64_t generation, const std::string& text);

    // ---- reads

    // The open editor, if any.
    const std::optional<EditedHost>& current() const { return editor_; }
    // Its record as the Hosts global shows it (one row while it is open).
    const vellicast_ui::EditorDataModel& rows() const { return *rows_; }
    // A save or delete job is running.
    bool busy() const { return busy_; }

  private:
    vellicast_ui::EditorData record(const EditedHost& editor) const;
    void refresh();
    void edit_profile(const hosts::Change& change);
    // Shows a fixed size just chosen in its size fields that are empty.
    void fill_size_texts(const hosts::Change& change);

    sidebar::HostsGlobal hosts_global_;
    runtime::Runtime* runtime_;
    std::shared_ptr<stores::Stores> stores_;
    hosts::HostList& hosts_;
    SidebarPanel& sidebar_;
    SettingsPanel& settings_;
    WindowArea& area_;
    const DialogLog& dialogs_;
    std::unique_ptr<vellicast_ui::EditorDataModel> rows_;
    std::optional<EditedHost> editor_;
    std::string error_;
    bool busy_ = false;
    bool confirming_forget_ = false;
    // The generation the next opening takes.
    std::uint64_t next_generation_ = 1;
    UiLifetime lifetime_;
};

}  // namespace vellicast::app
