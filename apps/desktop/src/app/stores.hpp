// The application's folders (the XDG base directories) and the bundle of
// persistent stores.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bonjour_discovery/service.hpp"
#include "connection_store/bookmarks.hpp"
#include "connection_store/credential.hpp"
#include "connection_store/recent.hpp"
#include "connection_store/settings.hpp"
#include "runtime/result.hpp"

namespace vellicast::stores {

// The variables the folder lookups read (nullptr: unset).
struct FolderEnvironment {
    const char* home = nullptr;
    const char* xdg_data_home = nullptr;
    const char* xdg_state_home = nullptr;
    // The process's own values.
    static FolderEnvironment current();
};

// The folders' paths, nothing created. An XDG variable counts only when it
// holds an absolute path; unset, empty or relative, its default under HOME
// takes its place (HOME is taken as it is: empty means the working
// directory). Error: "HOME is not set" when HOME is needed and unset.
//   data: $XDG_DATA_HOME/vellicast, default HOME/.local/share/vellicast
//   logs: $XDG_STATE_HOME/vellicast/logs, default HOME/.local/state/vellicast/logs
runtime::Result<std::filesystem::path, std::string> data_folder_path(const FolderEnvironment& env);
runtime::Result<std::filesystem::path, std::string> log_folder_path(const FolderEnvironment& env);

// The folders, created (mode 0700) when missing. The data folder is refused
// when someone else controls it (see fallback_data_directory).
runtime::Result<std::filesystem::path, std::string> data_directory();
runtime::Result<std::filesystem::path, std::string> log_directory();

// The same lookups for given variables.
runtime::Result<std::filesystem::path, std::string> data_directory_in(const FolderEnvironment& env);
runtime::Result<std::filesystem::path, std::string> log_directory_in(const FolderEnvironment& env);

// Earlier versions kept their data in HOME/Library/Application
// Support/Vellicast. That folder when it exists and the data folder holds no
// bookmark store yet (the stores have never been opened there): the first
// start in the new place says where the earlier data stays. Nothing is moved.
std::optional<std::filesystem::path> earlier_data_folder(const FolderEnvironment& env);

// Creates the folder and its missing parents with mode 0700 and makes the
// folder itself private. Error: "<path>: <system error>".
runtime::Result<void, std::string> create_private_folder(const std::filesystem::path& folder);

// The folder used when the data folder is unavailable: "vellicast" in the
// system's temporary directory. Both must be a real folder (not a link) of
// this user that nobody else can write, below folders of this user or root
// that nobody else can write (unless sticky, as the temporary directory is);
// else the error "<path>: the folder belongs to another user or is open to
// others" (or "<path>: the folder <above> above it belongs ...").
runtime::Result<std::filesystem::path, std::string> fallback_data_directory();

class Stores {
  public:
    // Opens the bookmark store (its failure is the error), the settings and
    // recent-session stores, and logs what could not be read at start.
    static runtime::Result<std::shared_ptr<Stores>, connection_store::StoreError> open(
        const std::filesystem::path& data_folder,
        std::shared_ptr<connection_store::CredentialStore> credentials = nullptr);

    connection_store::BookmarkStore& bookmarks() { return bookmarks_; }
    connection_store::SettingsStore& settings() { return settings_; }
    connection_store::RecentStore& recent() { return recent_; }
    const std::vector<std::string>& startup_problems() const { return startup_problems_; }
    const std::shared_ptr<connection_store::CredentialStore>& credentials() const {
        return credentials_;
    }

    // The running discovery services: the list is touched only with the
    // discovery mutex held, and jobs that start or stop discovery hold it
    // for the whole change, so they run one after another.
    using Browse = bonjour_discovery::service::DiscoveryService;
    std::mutex& discovery_mutex() { return discovery_mutex_; }
    std::vector<Browse>& browses() { return browses_; }
    // With the mutex held: stops every service, waits for its thread and
    // empties the list.
    void stop_browses_locked();
    // At shutdown, before the runtime goes: stops discovery for good; a
    // start that comes later finds the bundle closed.
    void close_browses();
    // With the mutex held: no more discovery may start.
    bool browses_closed() const { return browses_closed_; }

  private:
    Stores(connection_store::BookmarkStore bookmarks, connection_store::SettingsStore settings,
           connection_store::RecentStore recent)
        : bookmarks_(std::move(bookmarks)),
          settings_(std::move(settings)),
          recent_(std::move(recent)) {}

    connection_store::BookmarkStore bookmarks_;
    connection_store::SettingsStore settings_;
    connection_store::RecentStore recent_;
    std::vector<std::string> startup_problems_;
    std::shared_ptr<connection_store::CredentialStore> credentials_;
    std::mutex discovery_mutex_;
    std::vector<Browse> browses_;
    bool browses_closed_ = false;
};

}  // namespace vellicast::stores
