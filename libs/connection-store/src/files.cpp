/*
 * Reads a file into memory through POSIX calls and takes a data folder's write lock, turning
 * failures into the store's error types.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace connection_store::files {

runtime::Result<std::string, IoError> read_all(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return runtime::Err{IoError::from_errno(errno)};
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may overwrite errno, so the error from read() is saved before it.
            const int error = errno;
            ::close(fd);
            return runtime::Err{IoError::from_errno(error)};
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

runtime::Result<FolderLock, StoreError> lock_folder(const std::filesystem::path& folder) {
    auto lock = FolderLock::acquire(folder);
    // The lock file's path joins the system error here, so the message can say which file failed.
    if (!lock) return runtime::Err{StoreError::from_io(folder / kFolderLockName, lock.error())};
    return std::move(lock).value();
}

}  // namespace connection_store::files
