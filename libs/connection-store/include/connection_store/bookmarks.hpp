#pragma once
// The saved hosts: one document per profile in the private folder
// "bookmarks" of the data folder, named "<id>.json" and written atomically.
// The documents on disk are the whole state; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "connection_store/credential.hpp"
#include "connection_store/profile.hpp"
#include "connection_store/store_error.hpp"
#include "runtime/result.hpp"

namespace connection_store {

struct LoadReport {
    std::vector<ConnectionProfile> profiles;  // by name bytes, then id
    std::vector<BookmarkProblem> problems;    // by file name, then message
    // Profiles that were listed but whose credential reference was ignored
    // (kind ProblemKind::ForeignCredential), in the order of `problems`.
    std::vector<BookmarkProblem> notices;
};

struct OrphanedCredential {
    CredentialRef reference;
    std::string message;
};

struct DeleteOutcome {
    bool removed = false;
    std::optional<OrphanedCredential> orphaned;
};

class BookmarkStore {
  public:
    // Creates <data>/bookmarks (mode 0700) and sweeps stale temporaries.
    static runtime::Result<BookmarkStore, StoreError> open(
        const std::filesystem::path& data_folder);

    const std::filesystem::path& folder() const noexcept { return folder_; }

    runtime::Result<LoadReport, StoreError> load_all() const;
    runtime::Result<ConnectionProfile, StoreError> load(const ProfileId& id) const;
    // Stamps updated_at with `now` (never before created_at), validates and
    // writes; the caller's profile is not changed.
    runtime::Result<void, StoreError> save(const ConnectionProfile& profile, const DateTime& now);
    // True when a file was removed.
    runtime::Result<bool, StoreError> remove(const ProfileId& id);
    runtime::Result<DeleteOutcome, StoreError> delete_with_credential(
        const ConnectionProfile& profile, CredentialStore& credentials);
    // Sets last_connected_at and saves, under the store's lock so that no
    // concurrent change is lost. Returns the profile with the new
    // last_connected_at and the updated_at that was read.
    runtime::Result<ConnectionProfile, StoreError> record_connection(const ProfileId& id,
                                                                     const DateTime& now);
    // Reads, changes and saves one profile under the store's lock: the way
    // for any change that must not overwrite a concurrent one. Returns the
    // profile as saved.
    runtime::Result<ConnectionProfile, StoreError> update(
        const ProfileId& id, const DateTime& now,
        const std::function<void(ConnectionProfile&)>& change);
    runtime::Result<CredentialRef, CredentialError> store_credential(const ProfileId& id,
                                                                     const Secret& secret,
                                                                     CredentialStore& credentials);
    // Reads one file; `notices` receives the texts of ignored references.
    runtime::Result<ConnectionProfile, BookmarkProblem> load_file(
        const std::filesystem::path& path, std::string_view expected_id,
        std::vector<std::string>* notices = nullptr) const;

  private:
    struct Shared {
        std::mutex mutex;
        std::uint64_t counter = 0;
    };
    explicit BookmarkStore(std::filesystem::path folder)
        : folder_(std::move(folder)), shared_(std::make_unique<Shared>()) {}
    std::filesystem::path path_of(const ProfileId& id) const;
    // Stamps, validates and writes; the lock is held by the caller.
    runtime::Result<ConnectionProfile, StoreError> save_locked(const ConnectionProfile& profile,
                                                               const DateTime& now);

    std::filesystem::path folder_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace connection_store
