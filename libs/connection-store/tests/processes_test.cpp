// Two processes changing one data folder at the same time, as two copies of
// the program would: the folder's lock keeps every change of both, and a
// lock held too long ends in an error rather than a lost change.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "connection_store/bookmarks.hpp"
#include "connection_store/folder_lock.hpp"
#include "connection_store/recent.hpp"
#include "connection_store/settings.hpp"
#include "support/temp_dir.hpp"

namespace connection_store {
namespace {

using testing::TempDir;

// Runs `work` in `count` child processes that all start at once (they wait
// for the parent to close a pipe); true when every one ended with status 0.
bool in_processes(int count, const std::function<bool(int)>& work) {
    int go[2];
    if (::pipe(go) != 0) return false;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            char c = 0;
            (void)!::read(go[0], &c, 1);
            ::_exit(work(i) ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    bool ok = static_cast<int>(children.size()) == count;
    for (const pid_t pid : children) {
        int status = 0;
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             ok;
    }
    return ok;
}

RecentSession session(const std::string& host) {
    RecentSession s;
    s.name = host;
    s.host = host;
    s.port = 5900;
    s.at = *parse_rfc3339("2024-05-01T09:30:00Z");
    return s;
}

TEST(TwoProcesses, BothRecordsOfRecentSessionsAreKept) {
    // Each round: two processes record three sessions each, which together
    // fill the list exactly. A change read before the other process wrote
    // and written after it would drop one of its records.
    for (int round = 0; round < 10; ++round) {
        TempDir dir;
        ASSERT_TRUE(in_processes(2, [&](int p) {
            RecentStore store(dir.path());
            for (int i = 0; i < 3; ++i) {
                if (!store.record(session("host-" + std::to_string(p) + "-" + std::to_string(i))))
                    return false;
            }
            return true;
        }));
        const auto entries = RecentStore(dir.path()).load().sessions.entries;
        ASSERT_EQ(entries.size(), kMaxRecentSessions) << "round " << round;
    }
}

TEST(TwoProcesses, EveryChangeOfOneSavedHostIsKept) {
    TempDir dir;
    auto store = BookmarkStore::open(dir.path());
    ASSERT_TRUE(store);
    const DateTime t0 = *parse_rfc3339("2024-05-01T09:30:00Z");
    const auto profile = ConnectionProfile::create("x", "host.example", 5900, t0);
    ASSERT_TRUE(store->save(profile, t0));
    // Each process adds its letter to the name 25 times.
    ASSERT_TRUE(in_processes(2, [&](int p) {
        auto mine = BookmarkStore::open(dir.path());
        if (!mine) return false;
        for (int i = 0; i < 25; ++i) {
            auto changed = mine->update(profile.id, t0, [&](ConnectionProfile& saved) {
                saved.name += static_cast<char>('a' + p);
            });
            if (!changed) return false;
        }
        return true;
    }));
    const auto name = store->load(profile.id)->name;
    EXPECT_EQ(std::count(name.begin(), name.end(), 'a'), 25) << name;
    EXPECT_EQ(std::count(name.begin(), name.end(), 'b'), 25) << name;
}

TEST(FolderLock, ALockHeldTooLongByAnotherProcessIsAnError) {
    TempDir dir;
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto lock = FolderLock::acquire(dir.path());
        char c = lock && lock->held() ? 'y' : 'n';
        (void)!::write(held[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    const auto busy = FolderLock::acquire(dir.path(), std::chrono::milliseconds(100));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text, "held by another process for over 100 ms");

    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const auto free = FolderLock::acquire(dir.path(), std::chrono::milliseconds(100));
    ASSERT_TRUE(free);
    EXPECT_TRUE(free->held());
    for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

TEST(FolderLock, SomethingElseInThePlaceOfTheLockFileIsAClearErrorAndIsNotFollowed) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& lock, const std::filesystem::path& aside)>
            plant;
        const char* text;
    };
    const Case cases[] = {
        {"a folder", [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); },
         "the lock file is a folder; remove it to save again"},
        {"a link to a file",
         [](const auto& lock, const auto& aside) {
             std::ofstream(aside) << "keep";
             std::filesystem::create_symlink(aside, lock);
         },
         "the lock file is a symbolic link; remove it to save again"},
        {"a link to nothing",
         [](const auto& lock, const auto& aside) { std::filesystem::create_symlink(aside, lock); },
         "the lock file is a symbolic link; remove it to save again"},
        {"a pipe",
         [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "the lock file is not a plain file; remove it to save again"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto lock = dir.path() / kFolderLockName;
        const auto aside = dir.path() / "elsewhere";
        c.plant(lock, aside);
        const bool aside_existed = std::filesystem::exists(aside);
        const auto taken = FolderLock::acquire(dir.path(), std::chrono::milliseconds(100));
        ASSERT_FALSE(taken) << c.what;
        EXPECT_EQ(taken.error().text, c.text) << c.what;
        // A link's target is neither made nor written.
        EXPECT_EQ(std::filesystem::exists(aside), aside_existed) << c.what;
        if (aside_existed) {
            EXPECT_EQ(std::filesystem::file_size(aside), 4u) << c.what;
        }

        // A store's save names the lock file and says what is wrong with it.
        SettingsStore settings(dir.path());
        const auto saved = settings.save(AppSettings{});
        ASSERT_FALSE(saved) << c.what;
        EXPECT_EQ(saved.error().to_string(), lock.string() + ": " + c.text) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json")) << c.what;
    }
}

}  // namespace
}  // namespace connection_store
