// The folder swap: unpack beside the program's folder, write it to disk,
// trade places with the old folder in one step, check it, and only then
// delete the old one.
#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "updater/archive.hpp"

namespace updater {

namespace {

namespace fs = std::filesystem;

std::string describe(const fs::path& path, const std::error_code& ec) {
    return fmt::format("{}: {}", path.string(), ec.message());
}

std::string errno_text(const fs::path& path) {
    return fmt::format("{}: {}", path.string(), std::strerror(errno));
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The name every staging folder of `folder` starts with, beside it.
std::string staging_prefix(const fs::path& folder) {
    return "." + folder.filename().string() + ".update-";
}

// A staging folder beside the program's folder, removed with everything in it
// when it goes. It is locked while the installation runs, so that another
// process's clean-up leaves it alone.
class Staging {
  public:
    static runtime::Result<Staging, std::string> create(const fs::path& folder) {
        std::string pattern = (folder.parent_path() / (staging_prefix(folder) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return runtime::Err{errno_text(folder.parent_path())};
        Staging staging{fs::path(pattern),
                        Fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
        if (!staging.lock_.ok() || ::flock(staging.lock_.get(), LOCK_EX | LOCK_NB) != 0)
            return runtime::Err{errno_text(staging.path_)};
        return staging;
    }
    Staging(Staging&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    Staging& operator=(Staging&&) = delete;
    ~Staging() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Left on disk: it holds the only copy of the old program.
    void keep() { path_.clear(); }

  private:
    Staging(fs::path path, Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    fs::path path_;
    Fd lock_;
};

runtime::Result<void, std::string> sync_path(const fs::path& path, bool folder) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (!fd.ok() || ::fsync(fd.get()) != 0) return runtime::Err{errno_text(path)};
    return {};
}

// Every file and folder of the unpacked tree on disk before it is swapped in:
// a crash after the swap must not leave a folder of empty files. Links live
// in their folders' entries.
runtime::Result<void, std::string> sync_tree(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(status)) continue;
        VC_TRY(sync_path(it->path(), fs::is_directory(status)));
    }
    if (ec) return runtime::Err{describe(root, ec)};
    return sync_path(root, true);
}

// The two folders trade places in one step.
runtime::Result<void, std::string> exchange(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return runtime::Err{
            fmt::format("the file system of {} cannot swap two folders in one step, so the update "
                        "was not installed",
                        b.string())};
    }
    return runtime::Err{errno_text(b)};
}

runtime::Result<std::set<std::string>, std::string> read_manifest(const fs::path& folder) {
    std::ifstream in(folder / kManifest);
    if (!in)
        return runtime::Err{fmt::format("{} is not an installed program folder", folder.string())};
    std::set<std::string> files;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) files.insert(line);
    }
    return files;
}

// Everything in the folder that is not a folder must be in its manifest: a
// folder that holds other files (a shared prefix such as /usr/local) is not
// the program's to replace.
runtime::Result<void, std::string> only_listed_files(const fs::path& folder) {
    VC_TRY_ASSIGN(const std::set<std::string> listed, read_manifest(folder));
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        if (!listed.contains(rel)) {
            return runtime::Err{fmt::format(
                "{} holds {}, which is not part of the installed program", folder.string(), rel)};
        }
    }
    if (ec) return runtime::Err{describe(folder, ec)};
    return {};
}

// The unpacked folder holds the program and its manifest.
runtime::Result<void, std::string> holds_program(const fs::path& folder) {
    const fs::path program = folder / kProgram;
    if (::access(program.c_str(), X_OK) != 0)
        return runtime::Err{std::string("the update does not hold the program")};
    if (!fs::is_regular_file(folder / kManifest))
        return runtime::Err{std::string("the update does not hold its list of files")};
    return {};
}

runtime::Result<void, std::string> probe_at(const InstallProbe& probe, InstallStep step) {
    if (probe) return probe(step);
    return {};
}

}  // namespace

fs::path program_folder(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    if (folder.filename() == "bin") folder = folder.parent_path();
    return folder;
}

bool is_program_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / kManifest, ec);
}

runtime::Result<void, std::string> install_archive(std::span<const std::byte> archive,
                                                   const fs::path& folder,
                                                   const InstallProbe& probe) {
    VC_TRY(only_listed_files(folder));
    // Beside the folder, so that the swap is a rename on one file system.
    VC_TRY_ASSIGN(Staging staging, Staging::create(folder));
    const fs::path fresh = staging.path() / "new";
    std::error_code ec;
    fs::create_directory(fresh, ec);
    if (ec) return runtime::Err{describe(fresh, ec)};
    VC_TRY(extract_archive(archive, fresh));
    VC_TRY(holds_program(fresh));
    VC_TRY(sync_tree(fresh));
    VC_TRY(sync_path(staging.path(), true));
    VC_TRY(probe_at(probe, InstallStep::Unpacked));

    // From here `fresh` holds the old program.
    VC_TRY(exchange(fresh, folder));
    auto swapped = sync_path(folder.parent_path(), true);
    if (swapped) swapped = probe_at(probe, InstallStep::Swapped);
    if (swapped) swapped = holds_program(folder);
    if (!swapped) {
        if (auto back = exchange(fresh, folder); !back) {
            staging.keep();
            return runtime::Err{fmt::format("{}; the previous program is kept at {}",
                                            swapped.error(), fresh.string())};
        }
        (void)sync_path(folder.parent_path(), true);
        return swapped;
    }
    // The desktop notices the changed folder.
    ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);
    return {};
}

runtime::Result<std::size_t, std::string> clear_interrupted_install(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    const std::string prefix = staging_prefix(folder);
    std::vector<fs::path> left;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        if (it->is_directory(ec) && !it->is_symlink(ec)) left.push_back(it->path());
    }
    if (ec) return runtime::Err{describe(parent, ec)};
    std::size_t removed = 0;
    for (const fs::path& path : left) {
        Fd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock.ok()) continue;
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // an installation runs
        fs::remove_all(path, ec);
        if (ec) return runtime::Err{describe(path, ec)};
        ++removed;
    }
    return removed;
}

}  // namespace updater
