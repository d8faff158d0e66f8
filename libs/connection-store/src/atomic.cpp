/*
 * Replaces a file so that a reader sees either the old contents or the new, never a part of them.
 * The new bytes go to a temporary file beside the target, are flushed, and then take the target's
 * name by a rename. A run that dies midway can leave its temporary behind, so a sweep removes old
 * ones by age. The system calls of the write go through a table that the caller passes in, and
 * errno values become IoError with a kind and a text.
 */
#include "connection_store/atomic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "text.hpp"

namespace connection_store {

IoError IoError::from_errno(int error) {
    IoError e;
    e.code = error;
    switch (error) {
        case ENOENT:
            e.kind = Kind::NotFound;
            break;
        case EACCES:
        case EPERM:
            e.kind = Kind::PermissionDenied;
            break;
        case EEXIST:
            e.kind = Kind::AlreadyExists;
            break;
        case EINVAL:
            e.kind = Kind::InvalidInput;
            break;
        case EISDIR:
            e.kind = Kind::IsADirectory;
            break;
        case ENOTDIR:
            e.kind = Kind::NotADirectory;
            break;
        case ENOSPC:
            e.kind = Kind::StorageFull;
            break;
        default:
            e.kind = Kind::Other;
            break;
    }
    // The GNU strerror_r may return a fixed string and leave the buffer untouched, so the returned
    // pointer is used and not the buffer.
    char buffer[256];
    const char* message = strerror_r(error, buffer, sizeof buffer);
    e.text = fmt::format("{} (os error {})", message, error);
    return e;
}

IoError IoError::invalid_input(std::string text) {
    IoError e;
    e.kind = Kind::InvalidInput;
    e.text = std::move(text);
    return e;
}

}  // namespace connection_store

namespace connection_store::atomic {

namespace {

// Thin wrappers with fixed signatures: ::open is variadic, so its own address does not fit a
// pointer to a three-argument function.
int os_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t os_write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
int os_fsync(int fd) {
    return ::fsync(fd);
}
int os_close(int fd) {
    return ::close(fd);
}
int os_rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int os_unlink(const char* path) {
    return ::unlink(path);
}

// The entries are matched by position. fsync and close have the same signature, so swapping them
// would still compile.
constexpr Syscalls kOs{&os_open, &os_write, &os_fsync, &os_close, &os_rename, &os_unlink};

std::filesystem::path parent_of(const std::filesystem::path& target) {
    return target.parent_path();
}

}  // namespace

const Syscalls& os_syscalls() noexcept {
    return kOs;
}

// Puts the temporary in the target's own folder, because a rename cannot cross file systems. For
// target "/d/a.json", pid 4211 and counter 3 the name is ".a.json.4211.3" plus the suffix. The pid
// separates processes, the counter separates writes within one.
runtime::Result<std::filesystem::path, IoError> temporary_path(const std::filesystem::path& target,
                                                               std::uint64_t counter) {
    if (target.empty() || target == target.root_path()) {
        return runtime::Err{IoError::invalid_input("target path has no parent directory")};
    }
    const std::string name = target.filename().native();
    // The sweep below skips names that are not valid UTF-8, so a temporary made from such a name
    // would never be cleaned up.
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
        return runtime::Err{IoError::invalid_input("target path has no name")};
    }
    return parent_of(target) / fmt::format(".{}.{}.{}{}", name, static_cast<long long>(::getpid()),
                                           counter, kTemporarySuffix);
}

runtime::Result<void, IoError> write_atomically(const std::filesystem::path& target,
                                                std::string_view contents, std::uint64_t counter,
                                                const Syscalls& sys) {
    return write_atomically(
        target,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                      contents.size()),
        counter, sys);
}

runtime::Result<void, IoError> write_atomically(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> contents,
                                                std::uint64_t counter, const Syscalls& sys) {
    auto tmp_result = temporary_path(target, counter);
    if (!tmp_result) return runtime::Err{tmp_result.error()};
    const std::string tmp = tmp_result->native();

    // The error number is passed by value, so it is read before unlink can change errno.
    auto failed = [&](int error) -> runtime::Result<void, IoError> {
        // Also after a failed exclusive create: whatever stood at the
        // temporary's name is a leftover of an earlier process with our pid.
        sys.unlink(tmp.c_str());
        return runtime::Err{IoError::from_errno(error)};
    };

    // O_EXCL refuses a file or link that already has this name instead of writing into it, and
    // mode 0600 keeps the contents to the owner from the start.
    const int fd = sys.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);

    std::size_t done = 0;
    // One write may take fewer bytes than asked: with 10 bytes and a first result of 4, the next
    // call starts at offset 4 and asks for 6.
    while (done < contents.size()) {
        const ssize_t n = sys.write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            sys.close(fd);
            return failed(error);
        }
        // No progress and no errno: reported as EIO, since retrying could loop forever.
        if (n == 0) {
            sys.close(fd);
            return failed(EIO);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (sys.fsync(fd) != 0) {
        const int error = errno;
        sys.close(fd);
        return failed(error);
    }
    if (sys.close(fd) != 0) return failed(errno);
    if (sys.rename(tmp.c_str(), target.c_str()) != 0) return failed(errno);

    // The rename is durable once the folder is flushed; a failure here does
    // not undo a write that has already taken place.
    std::filesystem::path folder = parent_of(target);
    // A bare file name has an empty parent path, which open would reject.
    if (folder.empty()) folder = ".";
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)sys.fsync(dfd);
        ::close(dfd);
    }
    return {};
}

runtime::Result<std::vector<std::filesystem::path>, IoError> remove_stale_temporaries(
    const std::filesystem::path& folder) {
    // Reads the clock once, so the whole sweep measures age against the same moment.
    return remove_stale_temporaries(folder, DateTime::now_utc());
}

runtime::Result<std::vector<std::filesystem::path>, IoError> remove_stale_temporaries(
    const std::filesystem::path& folder, const DateTime& now) {
    std::vector<std::filesystem::path> removed;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) {
        if (errno == ENOENT) return removed;
        return runtime::Err{IoError::from_errno(errno)};
    }
    const std::int64_t now_s = now.unix_seconds();
    const std::int64_t now_ns = now.nanosecond();
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return runtime::Err{IoError::from_errno(errno)};
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() < 4 || !name.ends_with(kTemporarySuffix) || !text::is_valid_utf8(name)) {
            continue;
        }
        const std::filesystem::path path = folder / std::string(name);
        struct stat st {};
        // Stays true when lstat fails. If the file has vanished, unlink fails too and the path is
        // not reported as removed.
        bool stale = true;
        if (::lstat(path.c_str(), &st) == 0) {
            // Age as whole seconds + a non-negative fraction.
            std::int64_t secs = now_s - static_cast<std::int64_t>(st.st_mtim.tv_sec);
            // Borrows a second when the fraction is negative: now 100.0 and a file time of 40.5
            // give 60 and -0.5, which become 59 and 0.5.
            std::int64_t nanos = now_ns - static_cast<std::int64_t>(st.st_mtim.tv_nsec);
            if (nanos < 0) {
                secs -= 1;
                nanos += 1'000'000'000;
            }
            if (secs >= 0) {
                // A young file may belong to a write still in progress in another process, so it
                // is left alone.
                stale = secs >= kStaleAgeSeconds;  // the fraction is dropped
            } else {
                // In the future by (-secs - fraction): more than a minute ahead
                // exactly when -secs is above 60.
                stale = -secs > kStaleAgeSeconds;
            }
        }
        if (stale && ::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}  // namespace connection_store::atomic
