#pragma once
// The short history of sessions ("recent.json" in the data folder): at most
// six entries, newest first, one per host and port.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection_store/profile.hpp"
#include "connection_store/store_error.hpp"

namespace connection_store {

inline constexpr std::size_t kMaxRecentSessions = 6;

struct RecentOutcome {
    enum class Kind : std::uint8_t { Connected, Failed };
    Kind kind = Kind::Connected;
    std::string message;  // Failed only
    static RecentOutcome connected() { return {}; }
    static RecentOutcome failed(std::string m) { return {Kind::Failed, std::move(m)}; }
    bool operator==(const RecentOutcome&) const = default;
};

struct RecentSession {
    std::optional<ProfileId> profile_id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    Protocol protocol = Protocol::Vnc;
    DateTime at;
    RecentOutcome outcome;
    bool operator==(const RecentSession&) const = default;
};

struct RecentSessions {
    std::uint32_t schema_version = 1;
    std::vector<RecentSession> entries;
    bool operator==(const RecentSessions&) const = default;
};

struct RecentLoad {
    RecentSessions sessions;
    std::optional<std::string> warning;
};

// Control characters become blanks, white-space runs one blank, no blank at
// either end, and more than 200 characters are cut to 200 plus "…".
std::string sanitize_message(std::string_view message);

// The document's bytes, and reading them back (the JSON reader's message on failure).
runtime::Result<std::string, std::string> write_recent(const RecentSessions& document);
runtime::Result<RecentSessions, std::string> parse_recent(std::span<const std::uint8_t> bytes);

class RecentStore {
  public:
    explicit RecentStore(const std::filesystem::path& data_folder);

    const std::filesystem::path& path() const noexcept { return path_; }

    // Never fails: a missing file is an empty history, a damaged one an empty
    // history with a warning.
    RecentLoad load() const;
    // Each change reads, changes and writes under the store's lock, so that
    // two changes at the same time both take effect.
    runtime::Result<RecentSessions, StoreError> record(RecentSession session);
    runtime::Result<RecentSessions, StoreError> forget_profile(const ProfileId& id);
    runtime::Result<RecentSessions, StoreError> clear();
    runtime::Result<void, StoreError> write(const RecentSessions& document);

  private:
    struct Shared {
        std::mutex mutex;
        std::uint64_t counter = 0;
    };
    runtime::Result<void, StoreError> write_locked(const RecentSessions& document);

    std::filesystem::path path_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace connection_store
