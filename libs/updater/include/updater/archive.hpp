#pragma once
// Unpacking an update archive: a tar (compressed with zstd, xz or gzip) that
// holds the program's folder under one top-level folder. Every entry lands
// inside the destination or the whole unpacking fails: no absolute paths, no
// "..", no symbolic link that leads out of the folder (followed through the
// links unpacked before it, and checked again once all are there), hard
// links only to files unpacked before them, nothing but files, folders and
// links, no path twice, and no more bytes and entries than the limits allow
// (a small compressed archive can unpack to gigabytes).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace updater {

// What an update may unpack to: the files' sizes together, and the entries.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxUnpackedEntries = 20'000;
// Links followed through other links before a target counts as a loop.
inline constexpr int kMaxLinkHops = 40;

struct UnpackLimits {
    std::uint64_t bytes = kMaxUnpackedBytes;
    std::uint64_t entries = kMaxUnpackedEntries;
};

// Unpacks `archive` into `destination` (an existing, empty folder), dropping
// the first component of every path. Fails with a text naming the entry.
runtime::Result<void, std::string> extract_archive(std::span<const std::byte> archive,
                                                   const std::filesystem::path& destination,
                                                   const UnpackLimits& limits = {});

}  // namespace updater
