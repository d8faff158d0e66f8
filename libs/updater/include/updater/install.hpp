#pragma once
// Installing an unpacked update over the program's folder. The folder is
// replaced whole, so it must be the program's own: it carries a list of the
// files the program installed (kManifest) and holds nothing else. The old
// folder is kept aside until the new one is in place and holds the program;
// any failure moves the old one back.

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

// The steps of an installation where a test may make it fail.
enum class InstallStep { Unpacked, OldMovedAside, NewMovedIn };
using InstallProbe = std::function<runtime::Result<void, std::string>(InstallStep)>;

// Unpacks the archive next to `folder` (on the same file system) and puts it
// in the folder's place. On failure the folder is as it was.
runtime::Result<void, std::string> install_archive(std::span<const std::byte> archive,
                                                   const std::filesystem::path& folder,
                                                   const InstallProbe& probe = {});

}  // namespace updater
