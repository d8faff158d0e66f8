/*
 * Checks extract_archive by building archives in memory, unpacking them into temporary folders and
 * looking at the files and the error texts. The refusal tests mostly start from the valid program
 * entries and add one fault, so that the added part is what causes the refusal. Errors are largely
 * compared as whole strings, so rewording a message in the unpacker means changing it here too.
 * Tables of cases print a name, text or path when a check fails, which tells which row it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "updater/archive.hpp"
#include "updater_testing/fixtures.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using updater_test::Compression;
using updater_test::Entry;
using Kind = updater_test::Entry::Kind;

// Views the string as bytes without copying it, so the archive only has to live until the call
// returns. Without limits given, the default ones of UnpackLimits apply.
runtime::Result<void, std::string> unpack(const std::string& archive, const fs::path& into,
                                          const UnpackLimits& limits = {}) {
    return extract_archive(std::as_bytes(std::span(archive.data(), archive.size())), into, limits);
}

// Runs once per compression, so each filter of make_archive is read back with the same
// expectations.
TEST(Archive, UnpacksTheFolderWithoutItsTopLevel) {
    for (const Compression c : {Compression::Zstd, Compression::Xz, Compression::Gzip}) {
        updater_test::TempFolder tmp;
        auto entries = updater_test::program_entries("1.0.108", "new");
        // A symbolic link's target is relative to the link's own folder, while a hard link's
        // target is a full path in the archive, top-level folder included.
        entries.push_back(
            {Kind::Symlink, "vellicast-1.0.108/share/vellicast/program", "../../bin/vellicast"});
        entries.push_back(
            {Kind::Hardlink, "vellicast-1.0.108/bin/again", "vellicast-1.0.108/bin/vellicast"});
        ASSERT_TRUE(unpack(updater_test::make_archive(entries, c), tmp.path()));
        EXPECT_EQ(updater_test::program_marker(tmp.path()), "new");
        EXPECT_EQ(fs::status(tmp.path() / "bin/vellicast").permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);
        EXPECT_EQ(fs::read_symlink(tmp.path() / "share/vellicast/program"), "../../bin/vellicast");
        // Two names for one file show that a real hard link was made and not a copy.
        EXPECT_EQ(fs::hard_link_count(tmp.path() / "bin/vellicast"), 2u);
        EXPECT_FALSE(fs::exists(tmp.path() / "vellicast-1.0.108"));
    }
}

TEST(Archive, RefusesEntriesThatLeadOutOrAreNoFiles) {
    struct Case {
        const char* name;
        Entry entry;
        const char* text;
    };
    // The entries sit under "top", beside the program's own folder, and must be refused all the
    // same. For the hard links the message names the target, since that is the path at fault.
    const Case cases[] = {
        {"dot-dot",
         {Kind::File, "top/../../escaped", "x"},
         "the entry top/../../escaped leads out of the folder"},
        {"dot-dot inside",
         {Kind::File, "top/bin/../../../escaped", "x"},
         "the entry top/bin/../../../escaped leads out of the folder"},
        {"absolute",
         {Kind::File, "/tmp/escaped", "x"},
         "the entry /tmp/escaped has an absolute path"},
        {"link out",
         {Kind::Symlink, "top/share/out", "../../../etc"},
         "the symbolic link top/share/out leads out of the folder"},
        {"absolute link",
         {Kind::Symlink, "top/etc", "/etc"},
         "the symbolic link top/etc leads out of the folder"},
        {"hard link out",
         {Kind::Hardlink, "top/passwd", "/etc/passwd"},
         "the entry /etc/passwd has an absolute path"},
        {"hard link up",
         {Kind::Hardlink, "top/passwd", "top/../../etc/passwd"},
         "the entry top/../../etc/passwd leads out of the folder"},
        {"fifo",
         {Kind::Fifo, "top/pipe", ""},
         "the entry top/pipe is neither a file, a folder nor a link"},
    };
    for (const Case& c : cases) {
        updater_test::TempFolder tmp;
        // Unpacking one level below the temporary folder gives an escape a place to show:
        // into/top/../../escaped would be the "escaped" checked at the end, still within what
        // TempFolder removes.
        const fs::path into = tmp.path() / "into";
        fs::create_directory(into);
        auto entries = updater_test::program_entries("1.0.108", "new");
        // The bad entry comes last, so it must be caught even after valid ones.
        entries.push_back(c.entry);
        auto r = unpack(updater_test::make_archive(entries), into);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        EXPECT_FALSE(fs::exists(tmp.path() / "escaped")) << c.name;
    }
}

// Each link is followed as the system would follow it: through the links
// unpacked before it, and once more when all are there, since a later link
// can change where an earlier one leads.
TEST(Archive, FollowsLinksThroughTheLinksBesideThem) {
    // The paths are written with a short "top", which the loop below replaces with the program's
    // real top-level folder.
    struct Case {
        const char* name;
        std::vector<Entry> extra;
        const char* text;  // nullptr: unpacked
    };
    // In the first case "up" leads to top, so "up/.." is above it, though by its text alone it
    // would be x. In the second, "y/../.." means top as long as y is missing, but leads out once y
    // points to "..". In the chain that stays inside, bin/lib ends at lib/v2, so "lib/.." is lib
    // and not bin.
    const Case cases[] = {
        {"a chain up and out",
         {{Kind::Folder, "top/x/", "", 0755},
          {Kind::Symlink, "top/x/up", ".."},
          {Kind::Symlink, "top/x/out", "up/.."}},
         "the symbolic link top/x/out leads out of the folder"},
        {"an earlier link sent out by a later one",
         {{Kind::Folder, "top/x/", "", 0755},
          {Kind::Symlink, "top/x/a", "y/../.."},
          {Kind::Symlink, "top/x/y", ".."}},
         "the symbolic link top/x/a leads out of the folder"},
        // Found when all are there: each link alone still led somewhere.
        // Found once both are there: the first alone still led somewhere.
        {"a loop",
         {{Kind::Symlink, "top/l1", "l2"}, {Kind::Symlink, "top/l2", "l1"}},
         "the symbolic link top/l1 leads through a loop of links"},
        {"a chain that stays inside",
         {{Kind::Folder, "top/lib/v2/", "", 0755},
          {Kind::Symlink, "top/lib/current", "v2"},
          {Kind::Symlink, "top/bin/lib", "../lib/current"},
          {Kind::Symlink, "top/bin/up", "lib/.."}},
         nullptr},
        {"a hard link to a file that comes later",
         {{Kind::Hardlink, "top/bin/again", "top/share/later"},
          {Kind::File, "top/share/later", "x"}},
         "the hard link top/bin/again names no file unpacked before it"},
        {"a hard link to a folder",
         {{Kind::Hardlink, "top/bin/again", "top/share"}},
         "the hard link top/bin/again names no file unpacked before it"},
    };
    for (const Case& c : cases) {
        updater_test::TempFolder tmp;
        const fs::path into = tmp.path() / "into";
        fs::create_directory(into);
        auto entries = updater_test::program_entries("1.0.108", "new");
        for (Entry e : c.extra) {
            // Only the 3 letters are replaced and the slash stays: "top/x/up" becomes
            // "vellicast-1.0.108/x/up".
            if (e.path.starts_with("top/")) e.path.replace(0, 3, "vellicast-1.0.108");
            // A hard link's target is a path in the archive and needs the same change; symbolic
            // links hold relative targets and stay as they are.
            if (e.kind == Kind::Hardlink) e.contents.replace(0, 3, "vellicast-1.0.108");
            entries.push_back(e);
        }
        auto r = unpack(updater_test::make_archive(entries), into);
        if (c.text == nullptr) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        std::string text = c.text;
        // Each expected text must contain "top/", or replace would throw. Only the first one is
        // changed.
        text.replace(text.find("top/"), 3, "vellicast-1.0.108");
        EXPECT_EQ(r.error(), text) << c.name;
    }
}

// A few kilobytes of archive must not fill the disk: sizes and entries are
// counted before anything is written.
TEST(Archive, RefusesWhatUnpacksPastItsLimits) {
    updater_test::TempFolder tmp;
    auto entries = updater_test::program_entries("1.0.108", "new");
    Entry zeros{Kind::File, "vellicast-1.0.108/share/vellicast/zeros", ""};
    // One byte past the limit with this file alone, whatever the other entries add.
    zeros.zeros = kMaxUnpackedBytes + 1;
    entries.push_back(zeros);
    const std::string bomb = updater_test::make_archive(entries);
    // Makes sure that the archive really is small, since the test is about a large result from
    // little input.
    EXPECT_LT(bomb.size(), 1'000'000u);
    auto r = unpack(bomb, tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the archive unpacks to more than 1073741824 bytes");
    EXPECT_FALSE(fs::exists(tmp.path() / "share/vellicast/zeros"));

    const std::string program =
        updater_test::make_archive(updater_test::program_entries("1.0.108", "new"));
    // A file beside the top-level folder is not unpacked, but the reader
    // still inflates its data to pass over it.
    auto beside = updater_test::program_entries("1.0.108", "new");
    Entry padding{Kind::File, "padding", ""};
    padding.zeros = 2000;
    // Placed first, so the reader meets it before any entry of the program's folder.
    beside.insert(beside.begin(), padding);
    const std::string padded = updater_test::make_archive(beside);
    // The program has 6 entries and 118 bytes: 19 for the script, 16 for the desktop file and 83
    // for the manifest. So 5 entries are too few and exactly 6 pass, and a limit of 30 bytes is
    // passed at the second file, with 35. The padding raises the sum to 2118, which is over 1000
    // and under 3000.
    const std::tuple<const std::string*, UnpackLimits, const char*> limits[] = {
        {&program, {.bytes = 1000, .entries = 5}, "the archive holds more than 5 entries"},
        {&program, {.bytes = 30, .entries = 100}, "the archive unpacks to more than 30 bytes"},
        {&program, {.bytes = 1000, .entries = 6}, nullptr},
        {&padded, {.bytes = 1000, .entries = 100}, "the archive unpacks to more than 1000 bytes"},
        {&padded, {.bytes = 3000, .entries = 100}, nullptr},
    };
    for (const auto& [archive, limit, text] : limits) {
        updater_test::TempFolder into;
        auto got = unpack(*archive, into.path(), limit);
        if (text == nullptr) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got) << text;
            EXPECT_EQ(got.error(), text);
        }
    }
}

TEST(Archive, RefusesAPathThatComesTwice) {
    // The second spelling differs as text but names the same file once "." and the doubled slash
    // are dropped, so paths must be compared in their reduced form. The message shows that form,
    // without the top-level folder.
    for (const char* again :
         {"vellicast-1.0.108/bin/vellicast", "vellicast-1.0.108/./bin//vellicast"}) {
        updater_test::TempFolder tmp;
        auto entries = updater_test::program_entries("1.0.108", "new");
        entries.push_back({Kind::File, again, "#!/bin/sh\necho other\n", 0755});
        auto r = unpack(updater_test::make_archive(entries), tmp.path());
        ASSERT_FALSE(r) << again;
        EXPECT_EQ(r.error(), "the archive holds bin/vellicast twice");
    }
}

TEST(Archive, DoesNotWriteThroughALinkItMade) {
    // A link that stays inside, then a file "through" a link to outside
    // that a first entry would have made: the link itself is refused, and a
    // link to a folder inside cannot be used as a path either.
    updater_test::TempFolder tmp;
    const fs::path into = tmp.path() / "into";
    // The folder exists before unpacking, so a write through the alias would have a place to land
    // and would show up as real/file.
    fs::create_directories(into / "real");
    auto entries = updater_test::program_entries("1.0.108", "new");
    entries.push_back({Kind::Folder, "top/real/", "", 0755});
    entries.push_back({Kind::Symlink, "top/alias", "real"});
    entries.push_back({Kind::File, "top/alias/file", "x"});
    auto r = unpack(updater_test::make_archive(entries), into);
    // Only the refusal and the missing file are required here, not a certain message.
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(into / "real/file"));
}

TEST(Archive, RefusesATruncatedOrEmptyArchive) {
    const std::string whole =
        updater_test::make_archive(updater_test::program_entries("1.0.108", "new"));
    // Cuts the archive in the middle of its data, within its first 20 bytes, and down to nothing.
    // Only a refusal is asked for, since the message may depend on where the cut falls.
    for (const std::size_t keep : {whole.size() / 2, std::size_t{20}, std::size_t{0}}) {
        updater_test::TempFolder tmp;
        EXPECT_FALSE(unpack(whole.substr(0, keep), tmp.path())) << keep;
    }
    updater_test::TempFolder tmp;
    // This archive is complete and readable but holds just a folder, so it must fail by its own
    // rule and not as a damaged one.
    auto empty = unpack(updater_test::make_archive({{Kind::Folder, "top/", "", 0755}}), tmp.path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the archive holds no files");
}

}  // namespace
}  // namespace updater
