#include "logging/log.hpp"

#include "app/stores.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "connection_store/atomic.hpp"

namespace vellicast::stores {

namespace {

constexpr std::string_view kTarget = "vellicast::stores";

std::string failure(const std::filesystem::path& folder, int error) {
    return fmt::format("{}: {}", folder.string(),
                       connection_store::IoError::from_errno(error).text);
}

// An XDG base directory counts only as an absolute path; anything else is
// ignored, as the base-directory rules ask.
std::optional<std::filesystem::path> xdg_base(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path base(value);
    if (!base.is_absolute()) return std::nullopt;
    return base;
}

runtime::Result<std::filesystem::path, std::string> base_folder(const char* xdg, const char* home,
                                                                const char* below_home) {
    if (auto base = xdg_base(xdg)) return *base;
    if (home == nullptr) return runtime::Err{std::string("HOME is not set")};
    return std::filesystem::path(home) / below_home;
}

runtime::Result<std::filesystem::path, std::string> created(
    runtime::Result<std::filesystem::path, std::string> folder) {
    if (!folder) return folder;
    auto made = create_private_folder(*folder);
    if (!made) return runtime::Err{std::move(made).error()};
    return folder;
}

std::string not_ours(const std::filesystem::path& folder) {
    return fmt::format("{}: the folder belongs to another user or is open to others",
                       folder.string());
}

// The one rule for a folder of the user's data: a folder of this user that
// nobody else can write.
bool ours_alone(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Whether the data folder may be a link: a link of the user's own (a
// dotfile manager's, say) can be changed only by whoever may write the folder
// it sits in, which the rule checks as it checks every folder above. In the
// shared temporary directory nothing but a real folder will do.
enum class Links { Refused, OursFollowed };

// Every folder from `from` up to the root (where it really is) of this user
// or root and writable by nobody else, unless its sticky bit keeps others
// from moving what is not theirs (the temporary directory): whoever may
// rename a folder above can put another in its place.
runtime::Result<void, std::string> check_above(const std::filesystem::path& folder,
                                               const std::filesystem::path& from) {
    char* real = ::realpath(from.c_str(), nullptr);
    if (real == nullptr) return runtime::Err{failure(from, errno)};
    const std::filesystem::path where(real);
    std::free(real);
    struct stat st {};
    for (std::filesystem::path above = where;; above = above.parent_path()) {
        if (::stat(above.c_str(), &st) != 0) return runtime::Err{failure(above, errno)};
        const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
        const bool shared = (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (!owner || shared) {
            return runtime::Err{
                fmt::format("{}: the folder {} above it belongs to another user or is open to "
                            "others",
                            folder.string(), above.string())};
        }
        if (above == above.root_path()) break;
    }
    return {};
}

// The folder as the rule wants it, and every folder above it as
// `check_above` wants them (those above the link too, where it is one). A
// missing folder passes when `missing` allows it: it is made next.
runtime::Result<void, std::string> check_ours(const std::filesystem::path& folder, bool missing,
                                              Links links) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT && missing) return {};
        return runtime::Err{failure(folder, errno)};
    }
    if (S_ISLNK(st.st_mode) && links == Links::OursFollowed) {
        if (st.st_uid != ::geteuid()) return runtime::Err{not_ours(folder)};
        VC_TRY(check_above(folder, folder.parent_path()));
        if (::stat(folder.c_str(), &st) != 0) return runtime::Err{failure(folder, errno)};
    }
    if (!ours_alone(st)) return runtime::Err{not_ours(folder)};
    return check_above(folder, folder.string() + "/..");
}

// A folder of the user's data, made private; refused when someone else
// controls it. Looked at before it is made private too: a folder others
// could write may already hold what they put there.
runtime::Result<void, std::string> create_own_folder(const std::filesystem::path& folder,
                                                     Links links) {
    VC_TRY(check_ours(folder, true, links));
    VC_TRY(create_private_folder(folder));
    return check_ours(folder, false, links);
}

}  // namespace

runtime::Result<void, std::string> create_private_folder(const std::filesystem::path& folder) {
    // Each missing component is made private from the start; the folders hold
    // host lists, fingerprints and logs.
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part == partial.root_path() || part.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return runtime::Err{failure(folder, error == EEXIST ? ENOTDIR : error)};
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return runtime::Err{failure(folder, errno)};
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() &&
        ::chmod(folder.c_str(), 0700) != 0) {
        return runtime::Err{failure(folder, errno)};
    }
    return {};
}

FolderEnvironment FolderEnvironment::current() {
    return {std::getenv("HOME"), std::getenv("XDG_DATA_HOME"), std::getenv("XDG_STATE_HOME")};
}

runtime::Result<std::filesystem::path, std::string> data_folder_path(const FolderEnvironment& env) {
    auto base = base_folder(env.xdg_data_home, env.home, ".local/share");
    if (!base) return base;
    return *base / "vellicast";
}

runtime::Result<std::filesystem::path, std::string> log_folder_path(const FolderEnvironment& env) {
    auto base = base_folder(env.xdg_state_home, env.home, ".local/state");
    if (!base) return base;
    return *base / "vellicast" / "logs";
}

runtime::Result<std::filesystem::path, std::string> data_directory_in(
    const FolderEnvironment& env) {
    auto folder = data_folder_path(env);
    if (!folder) return folder;
    VC_TRY(create_own_folder(*folder, Links::OursFollowed));
    return folder;
}

runtime::Result<std::filesystem::path, std::string> log_directory_in(const FolderEnvironment& env) {
    return created(log_folder_path(env));
}

runtime::Result<std::filesystem::path, std::string> data_directory() {
    return data_directory_in(FolderEnvironment::current());
}

runtime::Result<std::filesystem::path, std::string> log_directory() {
    return log_directory_in(FolderEnvironment::current());
}

std::optional<std::filesystem::path> earlier_data_folder(const FolderEnvironment& env) {
    if (env.home == nullptr) return std::nullopt;
    auto data = data_folder_path(env);
    if (!data) return std::nullopt;
    const std::filesystem::path earlier =
        std::filesystem::path(env.home) / "Library" / "Application Support" / "Vellicast";
    std::error_code ignored;
    if (!std::filesystem::is_directory(earlier, ignored)) return std::nullopt;
    // The bookmark store makes its folder the first time it opens: until then
    // nothing of the user's is in the new place. Anything at all where that
    // folder goes counts as used.
    if (std::filesystem::exists(std::filesystem::symlink_status(*data / "bookmarks", ignored)))
        return std::nullopt;
    return earlier;
}

runtime::Result<std::filesystem::path, std::string> fallback_data_directory() {
    // TMPDIR as it is, else /tmp; a TMPDIR that is unusable makes this fail
    // rather than quietly moving somewhere else.
    const char* tmpdir = std::getenv("TMPDIR");
    const std::filesystem::path temp =
        tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : "/tmp";
    const std::filesystem::path folder = temp / "vellicast";
    // A shared temporary directory: the folder (or a link planted in its
    // place) may belong to someone else, who could then read or swap our
    // host lists. Only a real folder of ours, closed to others, will do.
    VC_TRY(create_own_folder(folder, Links::Refused));
    return folder;
}

runtime::Result<std::shared_ptr<Stores>, connection_store::StoreError> Stores::open(
    const std::filesystem::path& data_folder,
    std::shared_ptr<connection_store::CredentialStore> credentials) {
    auto bookmarks = connection_store::BookmarkStore::open(data_folder);
    if (!bookmarks) return runtime::Err{std::move(bookmarks).error()};
    std::shared_ptr<Stores> stores(new Stores(std::move(bookmarks).value(),
                                              connection_store::SettingsStore(data_folder),
                                              connection_store::RecentStore(data_folder)));
    // Read once so that what cannot be used shows up in the log at start;
    // the values themselves are loaded again by their users.
    auto settings = stores->settings_.load();
    for (auto& warning : settings.warnings) stores->startup_problems_.push_back(std::move(warning));
    auto recent = stores->recent_.load();
    if (recent.warning) {
        stores->startup_problems_.push_back(
            fmt::format("recent.json could not be read: {}", *recent.warning));
    }
    for (const std::string& problem : stores->startup_problems_) {
        logging::warn(kTarget, fmt::format("startup problem: {}", problem));
    }
    stores->credentials_ = credentials ? std::move(credentials)
                                       : std::shared_ptr<connection_store::CredentialStore>(
                                             connection_store::platform_credential_store());
    return stores;
}

void Stores::stop_browses_locked() {
    // Told all at once, then joined one by one.
    for (Browse& browse : browses_) browse.request_stop();
    for (Browse& browse : browses_) browse.stop();
    browses_.clear();
    logging::info(kTarget, "discovery stopped");
}

void Stores::close_browses() {
    std::lock_guard lock(discovery_mutex_);
    browses_closed_ = true;
    if (!browses_.empty()) stop_browses_locked();
}

}  // namespace vellicast::stores
