#pragma once
// Installing an unpacked update over the program's folder. The folder is
// replaced whole, so it must be the program's own: it carries a list of the
// files the program installed (kManifest) and holds nothing else. The update
// is unpacked into a staging folder beside it and written to disk (fsync),
// then the two folders trade places in one step (renameat2 with
// RENAME_EXCHANGE): whenever the process ends, the folder holds a whole
// program, the old or the new. Any failure after the swap swaps back. What an
// interrupted installation leaves is the staging folder, which the next start
// removes (clear_interrupted_install).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace updater {

// The list of installed files, relative to the program's folder.
inline constexpr std::string_view kManifest = "share/vellicast/installed-files";
// The program inside its folder.
inline constexpr std::string_view kProgram = "bin/vellicast";

// The program's folder for the running executable: the folder above "bin"
// when the executable lies in one, else the executable's own folder.
std::filesystem::path program_folder(const std::filesystem::path& executable);

// Whether the folder carries the manifest of an installed program.
bool is_program_folder(const std::filesystem::path& folder);

// The steps of an installation where a test may make it fail (or end it).
enum class InstallStep { Unpacked, Swapped };
using InstallProbe = std::function<runtime::Result<void, std::string>(InstallStep)>;

// Unpacks the archive next to `folder` (on the same file system) and puts it
// in the folder's place. On failure the folder is as it was. A file system
// that cannot swap two folders in one step is refused before anything moves.
runtime::Result<void, std::string> install_archive(std::span<const std::byte> archive,
                                                   const std::filesystem::path& folder,
                                                   const InstallProbe& probe = {});

// Removes the staging folders that interrupted installations of `folder` left
// beside it (an installation still running holds a lock on its own and is
// left alone). The number removed.
runtime::Result<std::size_t, std::string> clear_interrupted_install(
    const std::filesystem::path& folder);

}  // namespace updater
