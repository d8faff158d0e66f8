#pragma once
// The saved-host document: one JSON object per profile, schema version 2,
// with the upgrade of version-1 documents. Pure functions of bytes.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "connection_store/profile.hpp"
#include "runtime/result.hpp"

namespace connection_store {

struct DocumentError {
    enum class Kind : std::uint8_t {
        NotJson,
        NotAnObject,
        MissingSchemaVersion,
        NewerSchema,
        NoUpgradePath,
        UpgradeFailed,
        Malformed,
        Invalid,
    };
    Kind kind = Kind::NotJson;
    std::string message;         // NotJson, UpgradeFailed, Malformed: the reader's or step's text
    std::uint32_t schema = 0;    // NewerSchema, NoUpgradePath, UpgradeFailed (from)
    std::uint32_t to = 0;        // UpgradeFailed
    ProfileError profile_error;  // Invalid

    std::string to_string() const;
};

// Reads one document into a validated profile; schema 1 is upgraded on the
// way. A "credential_ref" that is not this document's own reference
// ("vellicast/bookmark/<id>") is dropped, so a changed file cannot point a
// host at another host's password; each such drop adds a text to `notices`.
runtime::Result<ConnectionProfile, DocumentError> parse_bookmark(
    std::span<const std::uint8_t> bytes, std::vector<std::string>* notices = nullptr);

// The document of a validated profile: pretty-printed with two-space indent
// and one final line feed. Fails (with the writer's message) only when a
// date-time cannot be written in RFC 3339 or a text is not valid UTF-8.
runtime::Result<std::string, std::string> write_bookmark(const ConnectionProfile& profile);

}  // namespace connection_store
