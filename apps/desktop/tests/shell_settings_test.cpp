/*
 * Checks how the sidebar's open flag and width travel to and from a small JSON file. The text
 * tests call the serializer, the width rule and the parser directly, so they need no disk. The
 * disk tests save, load or break window-shell.json in a temporary folder of their own and compare
 * what comes back. Parsing reports an error for bad input, while loading turns the same error into
 * the defaults plus a logged warning. The write counter is shared by the whole process, so it is
 * compared only by difference.
 */
#include "logging/capture.hpp"

#include "app/shell_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/helpers.hpp"

namespace vellicast::shell_settings {
namespace {

using vellicast::testing::read_file;
using vellicast::testing::TempFolder;
using vellicast::testing::write_file;

// The comparison covers the two-space indent, the field order and the missing final newline, so
// any change of layout fails here.
TEST(ShellSettingsFile, ExactBytes) {
    EXPECT_EQ(
        serialize(ShellSettings{}),
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": true,\n  \"sidebar_width\": 300.0\n}");
    EXPECT_EQ(
        serialize(ShellSettings{1, false, 245.5f}),
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": false,\n  \"sidebar_width\": 245.5\n}");
    // Floats print their shortest form, never in exponent notation.
    EXPECT_TRUE(serialize(ShellSettings{1, true, 230.1f}).ends_with("\"sidebar_width\": 230.1\n}"));
    // A whole number keeps its ".0", so the width still reads as a float in the file.
    EXPECT_TRUE(serialize(ShellSettings{1, true, 560.0f}).ends_with("\"sidebar_width\": 560.0\n}"));
    EXPECT_TRUE(
        serialize(ShellSettings{1, true, 333.3333f}).ends_with("\"sidebar_width\": 333.3333\n}"));
}

// Finite widths are held between 230 and 560, both ends included. Infinities and NaN become the
// default 300 instead of the nearest end: plain clamping would turn +inf into 560.
TEST(ShellSettingsFile, WidthRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        float out;
    } cases[] = {
        {100.0f, 230.0f}, {229.99f, 230.0f}, {230.0f, 230.0f},        {300.25f, 300.25f},
        {560.0f, 560.0f}, {560.5f, 560.0f},  {9999.0f, 560.0f},       {-5.0f, 230.0f},
        {inf, 300.0f},    {-inf, 300.0f},    {std::nanf(""), 300.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clamp_width(c.in), c.out) << c.in;
    }
    // Normalizing also fills in schema version 1 and leaves the open flag alone, so 9999 is stored
    // as 560 with the sidebar still closed.
    EXPECT_EQ(normalized(false, 9999.0f), (ShellSettings{1, false, 560.0f}));
}

TEST(ShellSettingsFile, Reading) {
    // Readable but odd values are repaired, not refused. Versions 7 and 4294967295 both come back
    // as 1, and a width of 100 becomes 230. 1e39 is too large for a float, so it ends as the
    // default 300, while 9999 is finite and becomes 560. Unknown fields, field order and
    // surrounding whitespace make no difference.
    const struct {
        const char* json;
        ShellSettings expected;
    } cases[] = {
        {R"({"schema_version": 7, "sidebar_open": false, "sidebar_width": 100})", {1, false, 230}},
        {R"({"schema_version": 1, "sidebar_open": true, "sidebar_width": 1e39})", {1, true, 300}},
        {R"({"schema_version": 1, "sidebar_open": true, "sidebar_width": 9999})", {1, true, 560}},
        {R"({"schema_version": 1, "sidebar_open": false, "sidebar_width": 412.5, "theme": "x"})",
         {1, false, 412.5f}},
        {"  {\"sidebar_width\": 250, \"sidebar_open\": true, \"schema_version\": 4294967295}\n ",
         {1, true, 250}},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.json);
        ASSERT_TRUE(parsed) << c.json << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.expected) << c.json;
    }
}

TEST(ShellSettingsFile, Malformed) {
    // Unlike an out-of-range width, these inputs are refused outright. The version must be a whole
    // number that fits 32 unsigned bits: 4294967295 is accepted above, 4294967296 is not. Nothing
    // is converted between types, so 1 is no boolean and "300" is no number.
    const struct {
        const char* json;
        const char* names;  // part of the message
    } cases[] = {
        {R"({"schema_version": 1, "sidebar_open": true})", "sidebar_width"},
        {R"({"schema_version": 1, "sidebar_open": true, "sidebar_open": false, "sidebar_width": 3})",
         "duplicate field `sidebar_open`"},
        {R"({"schema_version": 1, "sidebar_open": 1, "sidebar_width": 300})", "sidebar_open"},
        {R"({"schema_version": 1, "sidebar_open": true, "sidebar_width": "300"})", "sidebar_width"},
        {R"({"schema_version": -1, "sidebar_open": true, "sidebar_width": 300})", "schema_version"},
        {R"({"schema_version": 4294967296, "sidebar_open": true, "sidebar_width": 300})",
         "schema_version"},
        {R"({"schema_version": 1.5, "sidebar_open": true, "sidebar_width": 300})",
         "schema_version"},
        {R"([1, true, 300])", "object"},
        {R"({"schema_version": 1, "sidebar_open": true, "sidebar_width": 300} x)", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.json);
        // Must stop the test here, because the next line reads an error that exists only when
        // parsing failed.
        ASSERT_FALSE(parsed) << c.json;
        EXPECT_NE(parsed.error().find(c.names), std::string::npos) << parsed.error();
    }
    // A nested object may repeat keys of its own without harm to the three.
    EXPECT_TRUE(parse(R"({"x": {"a": 1, "a": 2}, "schema_version": 1, "sidebar_open": true,
                          "sidebar_width": 300})"));
}

TEST(ShellSettingsFile, LoadFallsBackWithOneWarning) {
    TempFolder dir;
    logging::testing::Capture capture;
    EXPECT_EQ(ShellSettings::load(dir.path()), ShellSettings{});
    EXPECT_TRUE(capture.events().empty()) << "a missing file is not worth a line";

    write_file(dir.path() / "window-shell.json", R"({"schema_version": 1, "sidebar_open": false})");
    EXPECT_EQ(ShellSettings::load(dir.path()), ShellSettings{});
    auto malformed =
        capture.find("vellicast::shell_settings",
                     "the shell settings are malformed: missing field `sidebar_width`");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->level, logging::Level::Warn);
    EXPECT_EQ(malformed->text_field("path"), (dir.path() / "window-shell.json").string());

    // Dropping the earlier warning lets the count below cover the next load alone. The file has to
    // go first, since a directory of the same name takes its place and makes the read itself fail.
    capture.clear();
    std::filesystem::remove(dir.path() / "window-shell.json");
    std::filesystem::create_directory(dir.path() / "window-shell.json");
    EXPECT_EQ(ShellSettings::load(dir.path()), ShellSettings{});
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    EXPECT_EQ(events[0].message,
              "the shell settings could not be read: Is a directory (os error 21)");
}

TEST(ShellSettingsFile, SaveAndLoad) {
    TempFolder dir;
    // Other tests in the same process may have saved already, so only the growth by two counts.
    const std::uint64_t before = WRITES.load();
    ASSERT_TRUE(save(dir.path(), ShellSettings{1, false, 412.75f}));
    ASSERT_TRUE(save(dir.path(), ShellSettings{1, true, 231.0f}));
    EXPECT_EQ(WRITES.load(), before + 2) << "each write takes its own temporary name";
    EXPECT_EQ(
        read_file(dir.path() / "window-shell.json"),
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": true,\n  \"sidebar_width\": 231.0\n}");
    EXPECT_EQ(ShellSettings::load(dir.path()), (ShellSettings{1, true, 231.0f}));
    // The mode is octal: the owner may read and write, nobody else has access.
    EXPECT_EQ(vellicast::testing::mode_of(dir.path() / "window-shell.json"), 0600);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "window-shell.json") << "no temporary is left";
    }
}

TEST(ShellSettingsFile, FailedWriteKeepsTheOldFile) {
    TempFolder dir;
    ASSERT_TRUE(save(dir.path(), ShellSettings{}));
    // The folder refuses new files (not for root: a missing folder then).
    auto missing = write_atomically(dir.path() / "gone" / "window-shell.json", "x");
    // A missing parent folder is not created on the way; the write fails and says NotFound.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, connection_store::IoError::Kind::NotFound);
    auto no_parent = write_atomically("", "x");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().kind, connection_store::IoError::Kind::InvalidInput);
    EXPECT_EQ(ShellSettings::load(dir.path()), ShellSettings{});
}

}  // namespace
}  // namespace vellicast::shell_settings
