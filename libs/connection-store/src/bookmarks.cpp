/*
 * Keeps each saved host as a JSON file named after its id in the "bookmarks" folder. Changes take
 * the store's mutex and then a lock on the data folder, and saves go through save_locked, which
 * stamps, validates, serializes and atomically replaces the file. Reads take no lock, as a
 * replaced file is either wholly old or wholly new. Passwords are kept in a separate
 * CredentialStore, which the profile refers to by a reference. The StoreError functions here are
 * shared with the other stores.
 */
#include "connection_store/bookmarks.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "connection_store/document.hpp"
#include "files.hpp"
#include "text.hpp"

namespace connection_store {

// The four factories set the kind and the fields that belong to it; the other fields keep their
// defaults, so look at kind before reading one.
StoreError StoreError::from_io(std::filesystem::path path, IoError error) {
    StoreError e;
    e.kind = Kind::Io;
    e.path = std::move(path);
    e.io = std::move(error);
    return e;
}
StoreError StoreError::serialize(std::string message) {
    StoreError e;
    e.kind = Kind::Serialize;
    e.serialize_error = std::move(message);
    return e;
}
StoreError StoreError::invalid(ProfileError error) {
    StoreError e;
    e.kind = Kind::Invalid;
    e.profile_error = error;
    return e;
}
StoreError StoreError::from_problem(BookmarkProblem problem) {
    StoreError e;
    e.kind = Kind::Problem;
    e.problem = std::move(problem);
    return e;
}

std::string StoreError::to_string() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("{}: {}", path.native(), io.text);
        case Kind::Serialize:
            return fmt::format("serializing the bookmark failed: {}", serialize_error);
        case Kind::Invalid:
            return profile_error.to_string();
        case Kind::Problem:
            return fmt::format("{}: {}", problem.file_name, problem.message);
    }
    // Reached only when kind holds a value outside the enum.
    return {};
}

namespace {

// Folds the detailed document errors into the coarser kinds of a report; the detail survives in
// the message that load_file sets.
ProblemKind kind_of(const DocumentError& e) {
    switch (e.kind) {
        case DocumentError::Kind::NotJson:
        case DocumentError::Kind::NotAnObject:
        case DocumentError::Kind::MissingSchemaVersion:
        case DocumentError::Kind::Malformed:
            return ProblemKind::Malformed;
        case DocumentError::Kind::NewerSchema:
            return ProblemKind::NewerSchema;
        case DocumentError::Kind::Invalid:
            return ProblemKind::Invalid;
        case DocumentError::Kind::NoUpgradePath:
        case DocumentError::Kind::UpgradeFailed:
            return ProblemKind::UpgradeFailed;
    }
    return ProblemKind::Malformed;
}

// An empty result means the name cannot be shown as text; the path in the problem still identifies
// the file.
std::string utf8_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    return text::is_valid_utf8(name) ? name : std::string();
}

}  // namespace

// Prepares the folder before a store exists: creates it, restricts it and sweeps old temporaries.
// A failure in any of these steps means no store is returned.
runtime::Result<BookmarkStore, StoreError> BookmarkStore::open(
    const std::filesystem::path& data_folder) {
    std::filesystem::path folder = data_folder / "bookmarks";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return runtime::Err{StoreError::from_io(folder, IoError::from_errno(ec.value()))};
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return runtime::Err{StoreError::from_io(folder, IoError::from_errno(errno))};
    }
    // Done on every open, because create_directories applies no such restriction and leaves an
    // existing folder's mode as it is.
    if (::chmod(folder.c_str(), 0700) != 0) {
        return runtime::Err{StoreError::from_io(folder, IoError::from_errno(errno))};
    }
    auto swept = atomic::remove_stale_temporaries(folder);
    if (!swept) return runtime::Err{StoreError::from_io(folder, swept.error())};
    return BookmarkStore(std::move(folder));
}

std::filesystem::path BookmarkStore::path_of(const ProfileId& id) const {
    return folder_ / (id.text() + ".json");
}

// Reads and checks one file. The problem is filled in from the path first, so each failure below
// adds just its kind and message.
runtime::Result<ConnectionProfile, BookmarkProblem> BookmarkStore::load_file(
    const std::filesystem::path& path, std::string_view expected_id,
    std::vector<std::string>* notices) const {
    BookmarkProblem problem;
    problem.path = path;
    problem.file_name = utf8_file_name(path);
    // The id according to the file name, which lets a report point at a host even when the
    // contents cannot be read.
    problem.profile_id = ProfileId::parse(expected_id);

    auto bytes = files::read_all(path);
    if (!bytes) {
        problem.kind = ProblemKind::Unreadable;
        problem.message = bytes.error().text;
        return runtime::Err{std::move(problem)};
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    auto profile = parse_bookmark({data, bytes->size()}, notices);
    if (!profile) {
        problem.kind = kind_of(profile.error());
        problem.message = profile.error().to_string();
        return runtime::Err{std::move(problem)};
    }
    // path_of derives the file from the id, so a profile read from a file with another name would
    // be saved back elsewhere. A copy of a.json named b.json ends up here, reported under the id
    // found inside it.
    if (profile->id.text() != expected_id) {
        problem.kind = ProblemKind::IdMismatch;
        problem.message = fmt::format("file is named {}.json but contains bookmark {}", expected_id,
                                      profile->id.text());
        problem.profile_id = profile->id;
        return runtime::Err{std::move(problem)};
    }
    return std::move(*profile);
}

// Takes no lock, so update and record_connection can call it while they hold the mutex, which must
// not be locked twice by one thread. A read failure arrives as kind Problem, not Io.
runtime::Result<ConnectionProfile, StoreError> BookmarkStore::load(const ProfileId& id) const {
    auto r = load_file(path_of(id), id.text());
    if (!r) return runtime::Err{StoreError::from_problem(std::move(r).error())};
    return std::move(*r);
}

// A file that cannot be used goes into the report's problems and the scan continues; only a
// failure to read the folder itself fails the call.
runtime::Result<LoadReport, StoreError> BookmarkStore::load_all() const {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), &::closedir);
    if (!dir) return runtime::Err{StoreError::from_io(folder_, IoError::from_errno(errno))};
    LoadReport report;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return runtime::Err{StoreError::from_io(folder_, IoError::from_errno(errno))};
            break;
        }
        const std::string_view name = entry->d_name;
        if (name.size() < 4 || !text::is_valid_utf8(name)) continue;
        // Leading dots cover the temporaries of write_atomically, which may appear while another
        // save is running.
        if (name.ends_with(".tmp") || name.starts_with('.')) continue;
        if (name.size() < 5 || !name.ends_with(".json")) continue;
        const std::filesystem::path path = folder_ / std::string(name);
        struct stat st {};
        // lstat looks at the entry itself, so symbolic links are skipped along with folders. A
        // file deleted since readdir is skipped too.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Still points into the directory entry, so it is valid only until the next readdir.
        const std::string_view expected = name.substr(0, name.size() - 5);
        std::vector<std::string> notices;
        auto r = load_file(path, expected, &notices);
        if (r) {
            // Notices accompany a profile that did load; those of a file that failed are dropped
            // in favour of its problem.
            for (auto& n : notices) {
                BookmarkProblem notice;
                notice.path = path;
                notice.file_name = std::string(name);
                notice.message = std::move(n);
                notice.profile_id = r->id;
                notice.kind = ProblemKind::ForeignCredential;
                report.notices.push_back(std::move(notice));
            }
            report.profiles.push_back(std::move(*r));
        } else {
            report.problems.push_back(std::move(r).error());
        }
    }
    // readdir gives no useful order. The id breaks ties, so hosts with the same name keep their
    // places from one load to the next.
    std::stable_sort(report.profiles.begin(), report.profiles.end(),
                     [](const ConnectionProfile& a, const ConnectionProfile& b) {
                         if (a.name != b.name) return a.name < b.name;
                         return a.id.text() < b.id.text();
                     });
    auto by_file = [](const BookmarkProblem& a, const BookmarkProblem& b) {
        if (a.file_name != b.file_name) return a.file_name < b.file_name;
        return a.message < b.message;
    };
    std::stable_sort(report.problems.begin(), report.problems.end(), by_file);
    std::stable_sort(report.notices.begin(), report.notices.end(), by_file);
    return report;
}

// The caller must hold both the mutex and the folder lock. Works on a copy and returns it as
// written, with the new updated_at.
runtime::Result<ConnectionProfile, StoreError> BookmarkStore::save_locked(
    const ConnectionProfile& profile, const DateTime& now) {
    ConnectionProfile copy = profile;
    copy.updated_at = now.with_zero_subsecond();
    // Keeps updated_at from preceding created_at when the clock was set back or the fraction was
    // cut: created at 10.5 s and saved at 10.7 s, the cut gives 10, which is raised to 10.5.
    if (copy.updated_at < copy.created_at) copy.updated_at = copy.created_at;
    if (auto v = copy.validate(); !v) return runtime::Err{StoreError::invalid(v.error())};
    auto bytes = write_bookmark(copy);
    if (!bytes) return runtime::Err{StoreError::serialize(bytes.error())};
    const auto target = path_of(copy.id);
    // Changed under the mutex, so two writes of this store never share a temporary name.
    const std::uint64_t counter = ++shared_->counter;
    if (auto w = atomic::write_atomically(target, *bytes, counter); !w) {
        return runtime::Err{StoreError::from_io(target, w.error())};
    }
    return copy;
}

runtime::Result<void, StoreError> BookmarkStore::save(const ConnectionProfile& profile,
                                                      const DateTime& now) {
    std::lock_guard lock(shared_->mutex);
    // Taken after the mutex in every method here; keep that order, as mixing it could deadlock.
    // The lock lives until the function returns.
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(folder_.parent_path()));
    auto r = save_locked(profile, now);
    if (!r) return runtime::Err{std::move(r).error()};
    return {};
}

// True when a file was deleted, false when there was none, which is not an error.
runtime::Result<bool, StoreError> BookmarkStore::remove(const ProfileId& id) {
    const auto target = path_of(id);
    std::lock_guard lock(shared_->mutex);
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(folder_.parent_path()));
    if (::unlink(target.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return runtime::Err{StoreError::from_io(target, IoError::from_errno(errno))};
}

// The file goes first: if it cannot be removed, the password stays, so no remaining host loses its
// password. Locking happens inside remove, so do not call this with the mutex held.
runtime::Result<DeleteOutcome, StoreError> BookmarkStore::delete_with_credential(
    const ConnectionProfile& profile, CredentialStore& credentials) {
    auto removed = remove(profile.id);
    if (!removed) return runtime::Err{std::move(removed).error()};
    DeleteOutcome outcome;
    outcome.removed = *removed;
    if (profile.credential_ref) {
        auto r = credentials.remove(*profile.credential_ref);
        // The host is already gone, so a failure here does not fail the call; it is handed back
        // for the caller to report or retry.
        if (!r)
            outcome.orphaned = OrphanedCredential{*profile.credential_ref, r.error().to_string()};
    }
    return outcome;
}

// Load, change and save happen under one hold of the locks, so no other change through this store
// can slip in between and be lost. The callback runs with the mutex held and must not call save,
// remove or update on the same store.
runtime::Result<ConnectionProfile, StoreError> BookmarkStore::update(
    const ProfileId& id, const DateTime& now,
    const std::function<void(ConnectionProfile&)>& change) {
    std::lock_guard lock(shared_->mutex);
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(folder_.parent_path()));
    auto profile = load(id);
    if (!profile) return runtime::Err{std::move(profile).error()};
    change(*profile);
    profile->id = id;  // a saved host's identity never changes
    return save_locked(*profile, now);
}

runtime::Result<ConnectionProfile, StoreError> BookmarkStore::record_connection(
    const ProfileId& id, const DateTime& now) {
    std::lock_guard lock(shared_->mutex);
    VC_TRY_ASSIGN(const FolderLock held, files::lock_folder(folder_.parent_path()));
    auto profile = load(id);
    if (!profile) return runtime::Err{std::move(profile).error()};
    // save_locked sets updated_at as well, so a connection also counts as an update in the file.
    profile->last_connected_at = now.with_zero_subsecond();
    auto saved = save_locked(*profile, now);
    if (!saved) return runtime::Err{std::move(saved).error()};
    return std::move(*profile);
}

// Stores the secret only. The bookmark file is not touched, so the caller must put the returned
// reference into the profile and save it.
runtime::Result<CredentialRef, CredentialError> BookmarkStore::store_credential(
    const ProfileId& id, const Secret& secret, CredentialStore& credentials) {
    CredentialRef reference = CredentialRef::for_bookmark(id);
    if (auto r = credentials.store(reference, secret); !r) return runtime::Err{r.error()};
    return reference;
}

}  // namespace connection_store
