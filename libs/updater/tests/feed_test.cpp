/*
 * Feeds literal JSON strings to read_release and read_download, with no network or files involved.
 * Both hand back either the parsed value or an error text, so every test settles success or
 * failure before it looks at fields or wording. Refusals are listed in tables that pair a document
 * with its exact message, so rewording a message means changing the table too.
 */
#include <gtest/gtest.h>

#include <string>

#include "updater/feed.hpp"

namespace updater {
namespace {

TEST(Feed, ReadsTheReleaseWithLeadingVsSkipped) {
    // Both leading letters are dropped from "vv1.0.108-rc.1", while the pre-release part stays in
    // the version.
    auto release = read_release(
        R"({"version": "vv1.0.108-rc.1", "notes": "Faster.", "pub_date": "2027-01-05T10:00:00Z"})");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version.to_string(), "1.0.108-rc.1");
    EXPECT_EQ(release->notes, "Faster.");
    EXPECT_EQ(release->pub_date, "2027-01-05T10:00:00Z");

    // A null `notes` counts as absent, just like the `pub_date` that is not there at all; neither
    // makes the release unreadable.
    auto bare = read_release(R"({"version": "1.0.108", "notes": null})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
}

TEST(Feed, RefusesWhatIsNotAFeed) {
    // An empty text means that only the refusal is checked, not its wording. "1.0" passes as a
    // string and is refused later, when it is read as a version.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"[1]", "the feed is not a JSON object"},
        {R"({"notes": "x"})", "missing field `version`"},
        {R"({"version": 108})", "the field `version` is not a string"},
        {R"({"version": "1.0"})", "the patch number is missing"},
        {R"({"version": "1.0.108", "notes": 3})", "the field `notes` is not a string"},
        {R"({"version": "1.0.108",)", ""},
    };
    for (const auto& [json, text] : cases) {
        auto release = read_release(json);
        ASSERT_FALSE(release) << json;
        if (*text != '\0') {
            EXPECT_EQ(release.error(), text) << json;
        }
    }
    // Nesting deeper than any feed is refused before the JSON reader recurses.
    const std::string deep =
        R"({"version": "1.0.108", "x": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
    // The 5000 brackets are balanced and the version is valid, so the depth is the only ground for
    // refusing this document.
    EXPECT_FALSE(read_release(deep));
}

TEST(Feed, TakesTheDownloadFromThePlatformEntryOrTheTopLevel) {
    // The top level and the macOS entry hold different values on purpose: a mix-up of the sources
    // would show in the URL or the signature.
    const char* with_platforms =
        R"({"version": "1.0.108", "url": "https://top/x", "signature": "top",
        "format": "app", "platforms": {"linux-x86_64": {"url": "https://example.invalid/a.tar.zst",
        "signature": "c2ln", "format": "app"}, "macos-aarch64": {"url": "u", "signature": "s",
        "format": "nsis"}}})";
    auto d = read_download(with_platforms, "linux-x86_64");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->url, "https://example.invalid/a.tar.zst");
    EXPECT_EQ(d->signature, "c2ln");
    EXPECT_EQ(d->format, ArchiveFormat::App);

    // Without a `platforms` object the download comes from the top-level fields.
    auto top = read_download(R"({"version": "1.0.108", "url": "https://top/x", "signature": "s",
        "format": "appimage"})",
                             "linux-x86_64");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->url, "https://top/x");
    EXPECT_EQ(top->format, ArchiveFormat::AppImage);

    // None of these documents has a version, so the messages also show that read_download reports
    // on the download's own fields without asking for one first.
    const std::pair<const char*, const char*> failures[] = {
        {R"({"platforms": {"macos-aarch64": {}}})",
         "the platform `linux-x86_64` was not found on the response `platforms` object"},
        {R"({"platforms": []})", "the field `platforms` is not an object"},
        {R"({"platforms": {"linux-x86_64": "x"}})",
         "the entry of the platform `linux-x86_64` is not an object"},
        {R"({"url": "u", "signature": "s", "format": "zip"})",
         "unknown format `zip`, expected one of `app`, `nsis`, `wix`, `appimage`"},
        {R"({"url": "u", "format": "app"})", "missing field `signature`"},
    };
    for (const auto& [json, text] : failures) {
        auto r = read_download(json, "linux-x86_64");
        ASSERT_FALSE(r) << json;
        EXPECT_EQ(r.error(), text) << json;
    }
}

}  // namespace
}  // namespace updater
