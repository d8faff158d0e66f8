/*
 * Checks how application settings are loaded and saved. Loading always has to yield usable
 * settings, so missing or bad files give defaults, with the problem told in a warning. Saving
 * writes a fixed layout and takes generation numbers, drawn when a snapshot is made, so that jobs
 * finishing out of order still leave the newest snapshot in the file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "connection_store/settings.hpp"
#include "support/temp_dir.hpp"

namespace connection_store {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SettingsStoreTest, LenientLoads) {
    TempDir dir;
    SettingsStore store(dir.path());
    auto l = store.load();
    EXPECT_EQ(l.settings, AppSettings{});
    EXPECT_TRUE(l.settings.discovery_enabled && l.settings.check_rdp_port);
    EXPECT_FALSE(l.settings.verbose_logging || l.settings.force_h264);
    EXPECT_TRUE(l.warnings.empty());

    struct Case {
        std::string file;
        AppSettings expected;
        std::vector<std::string> warnings;
    };
    // A newer schema still has its known values read: verbose_logging is taken over, the unknown
    // field x is ignored, and one warning tells of the schema number.
    AppSettings verbose2;
    verbose2.schema_version = 2;
    verbose2.verbose_logging = true;
    // Expected from the array form [1,false], which gives the fields by position: the schema, then
    // discovery_enabled. Fields beyond the end of the array keep their defaults.
    AppSettings array_form;
    array_form.discovery_enabled = false;
    const Case cases[] = {
        {R"({"schema_version":1})", {}, {}},
        {"{}", {}, {"settings.json is not readable: missing field `schema_version`"}},
        {R"({"schema_version":2,"verbose_logging":true,"x":[]})",
         verbose2,
         {"settings schema 2 is not understood; defaults were used for unknown values"}},
        {R"({"schema_version":1,"force_h264":"yes"})",
         {},
         {"settings.json is not readable: invalid type: string \"yes\", expected a boolean"}},
        {R"({"schema_version":1,"force_h264":true,"force_h264":false})",
         {},
         {"settings.json is not readable: duplicate field `force_h264`"}},
        {"[1,false]", array_form, {}},
        {"[]",
         {},
         {"settings.json is not readable: invalid length 0, expected struct AppSettings with 5 "
          "elements"}},
    };
    // One bad field costs the whole file: the cases with a wrong type or a repeated field expect
    // plain defaults, not the fields that could be read.
    for (const auto& c : cases) {
        write_file(store.path(), c.file);
        auto r = store.load();
        EXPECT_EQ(r.settings, c.expected) << c.file;
        EXPECT_EQ(r.warnings, c.warnings) << c.file;
    }
}

TEST(SettingsStoreTest, UnreadableFileWarnsWithTheSystemText) {
    TempDir dir;
    SettingsStore store(dir.path());
    // A folder in place of the file: reading it fails (also for root).
    std::filesystem::create_directory(store.path());
    auto r = store.load();
    EXPECT_EQ(r.settings, AppSettings{});
    ASSERT_EQ(r.warnings.size(), 1u);
    // The system's own text is passed on; 21 is EISDIR on Linux.
    EXPECT_EQ(r.warnings[0], "Is a directory (os error 21)");
}

TEST(SettingsStoreTest, SaveWritesSchemaOneInOrder) {
    TempDir dir;
    SettingsStore store(dir.path());
    AppSettings s;
    // Must not reach the file: saving writes schema 1 whatever the caller's struct holds.
    s.schema_version = 5;
    s.force_h264 = true;
    ASSERT_TRUE(store.save(s));
    EXPECT_EQ(read_file(store.path()), R"({
  "schema_version": 1,
  "discovery_enabled": true,
  "check_rdp_port": true,
  "verbose_logging": false,
  "force_h264": true
}
)");
}

TEST(SettingsStoreTest, CountersOneAndTwo) {
    TempDir dir;
    SettingsStore store(dir.path());
    // A folder at the temporary's name for counter 2 makes that save fail.
    const auto tmp2 = *atomic::temporary_path(store.path(), 2);
    std::filesystem::create_directory(tmp2);
    // This save uses counter 1 and is not hindered. The next one uses 2, meets the folder and has
    // to report failure, which shows that the counter starts at 1 and rises with each save.
    EXPECT_TRUE(store.save(AppSettings{}));
    EXPECT_FALSE(store.save(AppSettings{}));
    std::filesystem::remove(tmp2);
}

TEST(SettingsStoreTest, OlderSnapshotNeverOverwritesNewer) {
    TempDir dir;
    SettingsStore store(dir.path());
    AppSettings first, second;
    first.verbose_logging = false;
    second.verbose_logging = true;
    // The numbers are drawn when the snapshots are taken, so g2 marks the newer one however late
    // or early its save runs.
    const auto g1 = store.next_generation();
    const auto g2 = store.next_generation();
    // The later snapshot's job runs first; the earlier one must not win.
    ASSERT_TRUE(store.save(second, g2));
    // An outdated save is skipped but still counts as a success, as the newer settings are already
    // in the file.
    ASSERT_TRUE(store.save(first, g1));
    EXPECT_TRUE(store.load().settings.verbose_logging);

    // Snapshots taken in order and saved from racing threads: the file ends
    // with the last one.
    std::vector<std::pair<AppSettings, std::uint64_t>> snapshots;
    for (int i = 0; i < 16; ++i) {
        AppSettings s;
        s.discovery_enabled = i % 2 == 0;
        // Only the last snapshot has force_h264 set, so no other one can be mistaken for it in the
        // final comparison.
        s.force_h264 = i == 15;
        snapshots.emplace_back(s, store.next_generation());
    }
    std::vector<std::thread> threads;
    // Started from newest to oldest, which favours the order that would leave old settings in the
    // file if generations were ignored.
    for (int i = 15; i >= 0; --i) {
        threads.emplace_back(
            [&, i] { EXPECT_TRUE(store.save(snapshots[i].first, snapshots[i].second)); });
    }
    // All saves must be over before the file is read and before the snapshots the threads refer to
    // go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.load().settings, snapshots[15].first);
}

}  // namespace
}  // namespace connection_store
