/*
 * Checks three things about version text: what parses and writes back unchanged, what is refused,
 * and how versions rank. Accepted text goes through the helper `v`, so the tables can work with
 * plain `Version` values; refused text goes straight to `Version::parse`, because there the
 * failure is the expected result. Expectations in the tables print their row's text, which
 * identifies the failing row.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace updater {
namespace {

// Returns a value, so it can use only the non-fatal EXPECT form. After a failed parse the caller
// gets a default `Version` and carries on with its other rows.
Version v(std::string_view text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    return parsed ? *parsed : Version{};
}

TEST(Version, ParsesAndWritesBack) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        // Counts of dot-separated identifiers: "build.5.x-y" gives 3, since a hyphen does not
        // separate.
        std::size_t pre, build;
    };
    // 18446744073709551615 is the largest 64-bit value. "0a" may start with a zero because it is
    // not purely numeric.
    const Case cases[] = {
        {"1.0.107", 1, 0, 107, 0, 0},
        {"0.0.0", 0, 0, 0, 0, 0},
        {"1.0.108-beta.2", 1, 0, 108, 2, 0},
        {"1.0.107+2", 1, 0, 107, 0, 1},
        {"2.10.3-rc.1+build.5.x-y", 2, 10, 3, 2, 3},
        {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, 0, 0},
        {"1.0.0-0a.x-1", 1, 0, 0, 2, 0},
    };
    for (const Case& c : cases) {
        const Version parsed = v(c.text);
        EXPECT_EQ(parsed.major, c.major) << c.text;
        EXPECT_EQ(parsed.minor, c.minor) << c.text;
        EXPECT_EQ(parsed.patch, c.patch) << c.text;
        EXPECT_EQ(parsed.pre.size(), c.pre) << c.text;
        EXPECT_EQ(parsed.build.size(), c.build) << c.text;
        EXPECT_EQ(parsed.to_string(), c.text);
    }
}

TEST(Version, RefusesMalformedText) {
    // Near misses of accepted text: "1.0.0-01" is a numeric identifier with a leading zero, and
    // 18446744073709551616 is one more than 64 bits hold.
    const char* cases[] = {"",           "1",        "1.0",     "1.0.",
                           "1.0.x",      "01.0.0",   "1.00.0",  "1.0.0-",
                           "1.0.0-a..b", "1.0.0-01", "1.0.0+",  "1.0.0+a+b",
                           "1.0.0 ",     " 1.0.0",   "1.0.0-é", "18446744073709551616.0.0",
                           "v1.0.0",     "1.0.0.0"};
    for (const char* text : cases) EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
    // The message says where the fault is.
    EXPECT_EQ(Version::parse("1.x.0").error(),
              "unexpected character 'x' where the minor number belongs");
}

TEST(Version, OrdersByPrecedenceIgnoringBuildMetadata) {
    // Each row: a < b.
    const std::pair<const char*, const char*> ascending[] = {
        {"1.0.107", "1.0.108"},
        {"1.0.107", "1.1.0"},
        {"1.9.9", "2.0.0"},
        {"1.0.9", "1.0.10"},  // numbers, not text
        {"1.0.108-beta", "1.0.108"},
        {"1.0.107", "1.0.108-beta"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-1", "1.0.0-a"},  // numeric identifiers rank below alphanumeric ones
    };
    for (const auto& [a, b] : ascending) {
        EXPECT_TRUE(compare(v(a), v(b)) < 0) << a << " < " << b;
        // The first argument is the one asked about, so the higher version `b` goes first here.
        EXPECT_TRUE(newer_than(v(b), v(a))) << b << " newer than " << a;
        EXPECT_FALSE(newer_than(v(a), v(b))) << a << " not newer than " << b;
    }
    // Build metadata is not a newer release: no endless offer of the same build.
    const std::pair<const char*, const char*> same[] = {
        {"1.0.107+2", "1.0.107"}, {"1.0.107+2", "1.0.107+1"}, {"1.0.108-rc.1+a", "1.0.108-rc.1+b"}};
    for (const auto& [a, b] : same) {
        EXPECT_TRUE(compare(v(a), v(b)) == 0) << a << " == " << b;
        EXPECT_FALSE(newer_than(v(a), v(b))) << a;
    }
}

}  // namespace
}  // namespace updater
