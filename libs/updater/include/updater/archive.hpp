#pragma once
// Unpacking an update archive: a tar (compressed with zstd, xz or gzip) that
// holds the program's folder under one top-level folder. Every entry lands
// inside the destination or the whole unpacking fails: no absolute paths, no
// "..", no symbolic link that leads out of the folder, hard links only to
// entries inside it, nothing but files, folders and links.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace updater {

// Unpacks `archive` into `destination` (an existing, empty folder), dropping
// the first component of every path. Fails with a text naming the entry.
runtime::Result<void, std::string> extract_archive(std::span<const std::byte> archive,
                                                   const std::filesystem::path& destination);

}  // namespace updater
