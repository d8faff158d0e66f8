#pragma once
// Failures and reports shared by the bookmark, recent-sessions and settings
// stores.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "connection_store/atomic.hpp"
#include "connection_store/profile.hpp"

namespace connection_store {

// Why a file that looked like a saved host could not be used.
enum class ProblemKind : std::uint8_t {
    Unreadable = 0,
    Malformed = 1,
    NewerSchema = 2,
    Invalid = 3,
    UpgradeFailed = 4,
    IdMismatch = 5,
    // Not a failure of the file: its "credential_ref" named another host's
    // password and was ignored; the profile itself is listed.
    ForeignCredential = 6,
};

struct BookmarkProblem {
    std::filesystem::path path;
    std::string file_name;  // with extension; empty when not valid UTF-8
    std::string message;
    std::optional<ProfileId> profile_id;
    ProblemKind kind = ProblemKind::Unreadable;
    bool operator==(const BookmarkProblem&) const = default;
};

struct StoreError {
    enum class Kind : std::uint8_t { Io, Serialize, Invalid, Problem };
    Kind kind = Kind::Io;
    std::filesystem::path path;   // Io
    IoError io;                   // Io
    std::string serialize_error;  // Serialize
    ProfileError profile_error;   // Invalid
    BookmarkProblem problem;      // Problem

    static StoreError from_io(std::filesystem::path path, IoError error);
    static StoreError serialize(std::string message);
    static StoreError invalid(ProfileError error);
    static StoreError from_problem(BookmarkProblem problem);

    std::string to_string() const;
};

}  // namespace connection_store
