#pragma once
// Atomic replacement of a file: the new contents go in full into a temporary
// beside the target (".<name>.<pid>.<counter>.tmp", created exclusively with
// mode 0600), are flushed, and the temporary is renamed over the target; the
// folder is flushed last. Readers see the old file or the new one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "connection_store/date_time.hpp"
#include "runtime/result.hpp"

namespace connection_store {

// A failed file operation: its kind and its text. For an error of the
// operating system the text is the system's message, " (os error N)".
struct IoError {
    enum class Kind : std::uint8_t {
        NotFound,
        PermissionDenied,
        AlreadyExists,
        InvalidInput,
        IsADirectory,
        NotADirectory,
        StorageFull,
        Other,
    };
    Kind kind = Kind::Other;
    int code = 0;  // errno, 0 for errors made here
    std::string text;

    static IoError from_errno(int error);
    static IoError invalid_input(std::string text);
    bool operator==(const IoError&) const = default;
};

}  // namespace connection_store

namespace connection_store::atomic {

inline constexpr std::string_view kTemporarySuffix = ".tmp";
// A temporary this old (seconds) belongs to a write that is no longer running.
inline constexpr std::int64_t kStaleAgeSeconds = 60;

// The system calls write_atomically makes; replaceable so that tests can make
// any step fail. Every member must be set.
struct Syscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
};
const Syscalls& os_syscalls() noexcept;

// ".name.pid.counter.tmp" in the target's folder.
runtime::Result<std::filesystem::path, IoError> temporary_path(const std::filesystem::path& target,
                                                               std::uint64_t counter);

// Replaces `target` with exactly `contents`. On failure the temporary is
// gone and the target keeps its old contents (or stays absent).
runtime::Result<void, IoError> write_atomically(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> contents,
                                                std::uint64_t counter,
                                                const Syscalls& sys = os_syscalls());
runtime::Result<void, IoError> write_atomically(const std::filesystem::path& target,
                                                std::string_view contents, std::uint64_t counter,
                                                const Syscalls& sys = os_syscalls());

// Deletes temporaries ("*.tmp") in `folder` (not its subfolders) older than a
// minute, and returns their paths in listing order. A modification time in
// the future counts as stale only when it is more than a minute ahead: a
// clock that runs slightly ahead must not cost another writer its file. A
// missing folder gives an empty list.
runtime::Result<std::vector<std::filesystem::path>, IoError> remove_stale_temporaries(
    const std::filesystem::path& folder);
runtime::Result<std::vector<std::filesystem::path>, IoError> remove_stale_temporaries(
    const std::filesystem::path& folder, const DateTime& now);

}  // namespace connection_store::atomic
