#pragma once

#include <filesystem>
#include <string>

#include "connection_store/atomic.hpp"
#include "runtime/result.hpp"

namespace connection_store::files {

// The whole file, or the system's error.
runtime::Result<std::string, IoError> read_all(const std::filesystem::path& path);

}  // namespace connection_store::files
