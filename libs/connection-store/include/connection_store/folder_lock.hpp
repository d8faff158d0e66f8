#pragma once
// The lock every writer of a data folder takes around one read-change-write
// of a store's file: an advisory lock (flock) on the folder's "store.lock",
// so that a second process writing there (another copy of the program, a
// tool) waits instead of interleaving and losing one of the two changes.
// Within a process the stores' own mutexes come first; this lock is held
// only for the file work itself.

#include <chrono>
#include <filesystem>

#include "connection_store/atomic.hpp"
#include "runtime/result.hpp"

namespace connection_store {

class FolderLock {
  public:
    // How long a writer waits for another process to finish its change.
    static constexpr std::chrono::milliseconds kPatience{10'000};

    // The exclusive lock of `folder`, waiting at most `patience` for another
    // holder. A file system without advisory locks gives a lock that holds
    // nothing: the write goes on as it did without one. An error when the
    // lock file cannot be opened, is not a plain file (a folder, a device,
    // a symbolic link, which is never followed), or another process keeps
    // the lock too long. Waits on the calling thread: never the UI's.
    static runtime::Result<FolderLock, IoError> acquire(
        const std::filesystem::path& folder, std::chrono::milliseconds patience = kPatience);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // Releases the lock.
    ~FolderLock();

    // False for the lock of a file system that has none.
    bool held() const noexcept { return fd_ >= 0; }

  private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The name of the lock file in a data folder.
inline constexpr const char* kFolderLockName = "store.lock";

}  // namespace connection_store
