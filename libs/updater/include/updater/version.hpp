#pragma once
// Semantic versions as the update feed and this build write them: numbers
// MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional build
// metadata after "+". Ordering is semantic-version precedence, in which build
// metadata takes no part: "1.0.107+2" is the same release as "1.0.107".

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers
    std::vector<std::string> build;  // kept for the text, ignored by ordering

    // Strict parse; the message says what is wrong ("unexpected character
    // 'x' after the minor number", ...).
    static runtime::Result<Version, std::string> parse(std::string_view text);

    // MAJOR.MINOR.PATCH[-pre][+build]
    std::string to_string() const;
};

// Precedence: the three numbers, then a release above its pre-releases, then
// the pre-release identifiers one by one (numeric ones by value and below
// alphanumeric ones, which compare as ASCII; a shorter list ranks lower when
// all its identifiers are equal). Build metadata is ignored.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool newer_than(const Version& candidate, const Version& running) {
    return compare(candidate, running) == std::strong_ordering::greater;
}

}  // namespace updater
