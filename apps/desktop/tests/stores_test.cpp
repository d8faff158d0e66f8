// The logging facade before any Qt header: Qt defines `emit` as a macro.
#include "logging/capture.hpp"

#include "app/stores.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/helpers.hpp"

namespace vellicast::stores {
namespace {

using vellicast::testing::mode_of;
using vellicast::testing::TempFolder;
using vellicast::testing::write_file;

TEST(Folders, UnderHomePrivate) {
    TempFolder home;
    auto data = data_directory_in(home.path().c_str());
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, home.path() / "Library" / "Application Support" / "Vellicast");
    auto logs = log_directory_in(home.path().c_str());
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(*logs, home.path() / "Library" / "Logs" / "Vellicast");
    for (const auto& p : {home.path() / "Library", home.path() / "Library" / "Application Support",
                          *data, home.path() / "Library" / "Logs", *logs}) {
        EXPECT_EQ(mode_of(p), 0700) << p;
    }
    // An existing folder is fine, and one left open to others is closed.
    std::filesystem::permissions(*data, std::filesystem::perms(0755));
    ASSERT_TRUE(data_directory_in(home.path().c_str()));
    EXPECT_EQ(mode_of(*data), 0700);
}

TEST(Folders, Failures) {
    auto unset = data_directory_in(nullptr);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), "HOME is not set");
    EXPECT_EQ(log_directory_in(nullptr).error(), "HOME is not set");

    // A home below a regular file cannot hold folders (also for root).
    TempFolder dir;
    write_file(dir.path() / "file", "x");
    const std::string home = (dir.path() / "file" / "home").string();
    auto blocked = data_directory_in(home.c_str());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              home + "/Library/Application Support/Vellicast: Not a directory (os error 20)");

    // A file where the folder should be.
    TempFolder other;
    std::filesystem::create_directories(other.path() / "Library" / "Logs");
    write_file(other.path() / "Library" / "Logs" / "Vellicast", "x");
    auto file_in_place = log_directory_in(other.path().c_str());
    ASSERT_FALSE(file_in_place);
    EXPECT_EQ(file_in_place.error(), (other.path() / "Library" / "Logs" / "Vellicast").string() +
                                         ": Not a directory (os error 20)");
}

TEST(Folders, EmptyHomeIsTheWorkingDirectory) {
    TempFolder dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto data = data_directory_in("");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, std::filesystem::path("Library/Application Support/Vellicast"));
    EXPECT_EQ(mode_of(dir.path() / "Library" / "Application Support" / "Vellicast"), 0700);
}

TEST(Folders, FallbackInTheTemporaryDirectory) {
    TempFolder tmp;
    const char* saved = std::getenv("TMPDIR");
    const std::string saved_value = saved ? saved : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto folder = fallback_data_directory();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, tmp.path() / "vellicast");
    EXPECT_EQ(mode_of(*folder), 0700);

    // A link planted in its place is refused, not followed.
    std::filesystem::remove(*folder);
    std::filesystem::create_directory(tmp.path() / "elsewhere");
    std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", *folder);
    auto planted = fallback_data_directory();
    if (saved) {
        ::setenv("TMPDIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    ASSERT_FALSE(planted);
    EXPECT_NE(planted.error().find("belongs to another user"), std::string::npos);
}

TEST(StoresBundle, OpensAndReportsStartupProblems) {
    TempFolder data;
    write_file(data.path() / "settings.json", "{ not json");
    write_file(data.path() / "recent.json", "[]");
    logging::testing::Capture capture;
    auto stores =
        Stores::open(data.path(), std::make_shared<connection_store::MemoryCredentialStore>());
    ASSERT_TRUE(stores) << stores.error().to_string();
    EXPECT_EQ(mode_of(data.path() / "bookmarks"), 0700);
    const auto& problems = (*stores)->startup_problems();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_TRUE(problems[1].starts_with("recent.json could not be read: ")) << problems[1];
    std::vector<std::string> logged;
    for (const auto& e : capture.events()) {
        if (e.target == "vellicast::stores") {
            EXPECT_EQ(e.level, logging::Level::Warn);
            logged.push_back(e.message);
        }
    }
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "startup problem: " + problems[0]);
    EXPECT_EQ(logged[1], "startup problem: " + problems[1]);
    EXPECT_NE((*stores)->credentials(), nullptr);
}

TEST(StoresBundle, CleanFolderHasNoProblems) {
    TempFolder data;
    logging::testing::Capture capture;
    auto stores =
        Stores::open(data.path(), std::make_shared<connection_store::MemoryCredentialStore>());
    ASSERT_TRUE(stores);
    EXPECT_TRUE((*stores)->startup_problems().empty());
    for (const auto& e : capture.events()) EXPECT_NE(e.target, "vellicast::stores") << e.message;
}

TEST(StoresBundle, BookmarkFolderFailureIsTheError) {
    TempFolder data;
    write_file(data.path() / "bookmarks", "a file where the folder goes");
    auto stores =
        Stores::open(data.path(), std::make_shared<connection_store::MemoryCredentialStore>());
    ASSERT_FALSE(stores);
    EXPECT_NE(stores.error().to_string().find("bookmarks"), std::string::npos)
        << stores.error().to_string();
}

}  // namespace
}  // namespace vellicast::stores
