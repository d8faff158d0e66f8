#pragma once
// The application's own settings ("settings.json" in the data folder).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection_store/store_error.hpp"

namespace connection_store {

struct AppSettings {
    std::uint32_t schema_version = 1;
    bool discovery_enabled = true;
    bool check_rdp_port = true;
    bool verbose_logging = false;
    bool force_h264 = false;
    bool operator==(const AppSettings&) const = default;
};

struct SettingsLoad {
    AppSettings settings;
    std::vector<std::string> warnings;
};

class SettingsStore {
  public:
    explicit SettingsStore(const std::filesystem::path& data_folder);

    const std::filesystem::path& path() const noexcept { return path_; }

    // Never fails: defaults (or what could be read) and the warnings.
    SettingsLoad load() const;

    // A number for a snapshot of the settings, taken in the order in which
    // the snapshots are made (on the thread that changes the settings).
    std::uint64_t next_generation() noexcept;
    // Writes the snapshot unless a later one (higher generation) has already
    // been written: saves that run out of order on a pool cannot leave the
    // file older than the newest state. A skipped save succeeds.
    runtime::Result<void, StoreError> save(const AppSettings& settings, std::uint64_t generation);
    // A save with a generation taken now.
    runtime::Result<void, StoreError> save(const AppSettings& settings);

  private:
    struct Shared {
        std::mutex mutex;
        std::uint64_t counter = 0;
        std::uint64_t written_generation = 0;
        std::atomic<std::uint64_t> generations{0};
    };

    std::filesystem::path path_;
    std::unique_ptr<Shared> shared_;
};

// The document's bytes (schema_version written as given) and reading them
// back (the JSON reader's message on failure).
runtime::Result<std::string, std::string> write_settings(const AppSettings& settings);
runtime::Result<AppSettings, std::string> parse_settings(std::span<const std::uint8_t> bytes);

}  // namespace connection_store
