#include <gtest/gtest.h>

#include <filesystem>

#include "updater_testing/fixtures.hpp"
#include "updater/archive.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using updater_test::Compression;
using updater_test::Entry;
using Kind = updater_test::Entry::Kind;

runtime::Result<void, std::string> unpack(const std::string& archive, const fs::path& into) {
    return extract_archive(std::as_bytes(std::span(archive.data(), archive.size())), into);
}

TEST(Archive, UnpacksTheFolderWithoutItsTopLevel) {
    for (const Compression c : {Compression::Zstd, Compression::Xz, Compression::Gzip}) {
        updater_test::TempFolder tmp;
        auto entries = updater_test::program_entries("1.0.108", "new");
        entries.push_back({Kind::Symlink, "vellicast-1.0.108/share/vellicast/program", "../../bin/vellicast"});
        entries.push_back({Kind::Hardlink, "vellicast-1.0.108/bin/again", "vellicast-1.0.108/bin/vellicast"});
        ASSERT_TRUE(unpack(updater_test::make_archive(entries, c), tmp.path()));
        EXPECT_EQ(updater_test::program_marker(tmp.path()), "new");
        EXPECT_EQ(fs::status(tmp.path() / "bin/vellicast").permissions() & fs::perms::owner_exec,
                  fs::perms::owner_exec);
        EXPECT_EQ(fs::read_symlink(tmp.path() / "share/vellicast/program"), "../../bin/vellicast");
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
    const Case cases[] = {
        {"dot-dot", {Kind::File, "top/../../escaped", "x"}, "the entry top/../../escaped leads out of the folder"},
        {"dot-dot inside", {Kind::File, "top/bin/../../../escaped", "x"},
         "the entry top/bin/../../../escaped leads out of the folder"},
        {"absolute", {Kind::File, "/tmp/escaped", "x"}, "the entry /tmp/escaped has an absolute path"},
        {"link out", {Kind::Symlink, "top/share/out", "../../../etc"},
         "the symbolic link top/share/out leads out of the folder"},
        {"absolute link", {Kind::Symlink, "top/etc", "/etc"}, "the symbolic link top/etc leads out of the folder"},
        {"hard link out", {Kind::Hardlink, "top/passwd", "/etc/passwd"}, "the entry /etc/passwd has an absolute path"},
        {"hard link up", {Kind::Hardlink, "top/passwd", "top/../../etc/passwd"},
         "the entry top/../../etc/passwd leads out of the folder"},
        {"fifo", {Kind::Fifo, "top/pipe", ""}, "the entry top/pipe is neither a file, a folder nor a link"},
    };
    for (const Case& c : cases) {
        updater_test::TempFolder tmp;
        const fs::path into = tmp.path() / "into";
        fs::create_directory(into);
        auto entries = updater_test::program_entries("1.0.108", "new");
        entries.push_back(c.entry);
        auto r = unpack(updater_test::make_archive(entries), into);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        EXPECT_FALSE(fs::exists(tmp.path() / "escaped")) << c.name;
    }
}

TEST(Archive, DoesNotWriteThroughALinkItMade) {
    // A link that stays inside, then a file "through" a link to outside
    // that a first entry would have made: the link itself is refused, and a
    // link to a folder inside cannot be used as a path either.
    updater_test::TempFolder tmp;
    const fs::path into = tmp.path() / "into";
    fs::create_directories(into / "real");
    auto entries = updater_test::program_entries("1.0.108", "new");
    entries.push_back({Kind::Folder, "top/real/", "", 0755});
    entries.push_back({Kind::Symlink, "top/alias", "real"});
    entries.push_back({Kind::File, "top/alias/file", "x"});
    auto r = unpack(updater_test::make_archive(entries), into);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(into / "real/file"));
}

TEST(Archive, RefusesATruncatedOrEmptyArchive) {
    const std::string whole = updater_test::make_archive(updater_test::program_entries("1.0.108", "new"));
    for (const std::size_t keep : {whole.size() / 2, std::size_t{20}, std::size_t{0}}) {
        updater_test::TempFolder tmp;
        EXPECT_FALSE(unpack(whole.substr(0, keep), tmp.path())) << keep;
    }
    updater_test::TempFolder tmp;
    auto empty = unpack(updater_test::make_archive({{Kind::Folder, "top/", "", 0755}}), tmp.path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the archive holds no files");
}

}  // namespace
}  // namespace updater
