#pragma once

#include <filesystem>
#include <string>

#include "connection_store/atomic.hpp"
#include "connection_store/folder_lock.hpp"
#include "connection_store/store_error.hpp"
#include "runtime/result.hpp"

namespace connection_store::files {

// The whole file, or the system's error.
runtime::Result<std::string, IoError> read_all(const std::filesystem::path& path);

// The write lock of the data folder `folder`, for a store's change.
runtime::Result<FolderLock, StoreError> lock_folder(const std::filesystem::path& folder);

}  // namespace connection_store::files
