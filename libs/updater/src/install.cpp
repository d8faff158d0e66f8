// The folder swap: unpack beside the program's folder, move the old folder
// aside, move the new one in, check it, and only then delete the old one.
#include "updater/install.hpp"

#include <fcntl.h>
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

// A temporary folder in `parent`, removed with everything in it when it goes.
class Staging {
  public:
    static runtime::Result<Staging, std::string> create(const fs::path& parent) {
        std::string pattern = (parent / ".vellicast-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return runtime::Err{fmt::format("{}: {}", parent.string(), std::strerror(errno))};
        return Staging(fs::path(pattern));
    }
    Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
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
    explicit Staging(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

runtime::Result<std::set<std::string>, std::string> read_manifest(const fs::path& folder) {
    std::ifstream in(folder / kManifest);
    if (!in) return runtime::Err{fmt::format("{} is not an installed program folder", folder.string())};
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

runtime::Result<void, std::string> move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return runtime::Err{describe(from, ec)};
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
    // Beside the folder, so that both moves are renames on one file system.
    VC_TRY_ASSIGN(Staging staging, Staging::create(folder.parent_path()));
    const fs::path fresh = staging.path() / "new";
    const fs::path old = staging.path() / "old";
    std::error_code ec;
    fs::create_directory(fresh, ec);
    if (ec) return runtime::Err{describe(fresh, ec)};
    VC_TRY(extract_archive(archive, fresh));
    VC_TRY(holds_program(fresh));
    VC_TRY(probe_at(probe, InstallStep::Unpacked));

    VC_TRY(move(folder, old));
    auto moved_in = probe_at(probe, InstallStep::OldMovedAside);
    if (moved_in) moved_in = move(fresh, folder);
    if (moved_in) {
        moved_in = probe_at(probe, InstallStep::NewMovedIn);
        if (moved_in) moved_in = holds_program(folder);
        if (!moved_in) {
            // Out of the way again, so that the old folder can return.
            if (auto back = move(folder, fresh); !back) fs::remove_all(folder, ec);
        }
    }
    if (!moved_in) {
        if (auto back = move(old, folder); !back) {
            staging.keep();
            return runtime::Err{fmt::format("{}; the previous program is kept at {}",
                                            moved_in.error(), old.string())};
        }
        return moved_in;
    }
    // The desktop notices the changed folder.
    ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);
    return {};
}

}  // namespace updater
