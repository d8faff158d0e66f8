// The data folder's advisory write lock.

#include "connection_store/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace connection_store {

namespace {

IoError not_a_lock_file(int error, std::string_view what) {
    IoError e = IoError::from_errno(error);
    e.text = fmt::format("the lock file is {}; remove it to save again", what);
    return e;
}

}  // namespace

runtime::Result<FolderLock, IoError> FolderLock::acquire(const std::filesystem::path& folder,
                                                         std::chrono::milliseconds patience) {
    const auto path = folder / kFolderLockName;
    // Never through a link (it could point anywhere), and nothing but a
    // plain file: a folder or a device in its place would fail every save
    // with a bare system error, or lock something else entirely.
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) return runtime::Err{not_a_lock_file(error, "a symbolic link")};
        if (error == EISDIR) return runtime::Err{not_a_lock_file(error, "a folder")};
        return runtime::Err{IoError::from_errno(error)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return runtime::Err{IoError::from_errno(error)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return runtime::Err{not_a_lock_file(EINVAL, "not a plain file")};
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FolderLock(fd);
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            // No advisory locks here (ENOLCK, EOPNOTSUPP on some network
            // file systems): the process's own lock is all there is.
            if (error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return FolderLock(-1);
            return runtime::Err{IoError::from_errno(error)};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            IoError busy = IoError::from_errno(EWOULDBLOCK);
            busy.text = fmt::format("held by another process for over {} ms", patience.count());
            return runtime::Err{std::move(busy)};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderLock::~FolderLock() {
    // Closing the only descriptor of the open file releases its lock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace connection_store
