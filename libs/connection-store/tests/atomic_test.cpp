/*
 * Tests the atomic file replacement and the cleanup of stale temporaries against real temporary
 * folders. Failures that are hard to provoke are injected through a table of system calls whose
 * fakes are steered by two global variables. The checks look at the folder's contents as well as
 * the result, so a leftover temporary or a damaged target is noticed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "connection_store/atomic.hpp"
#include "support/temp_dir.hpp"

namespace connection_store::atomic {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted because directory iteration has no fixed order. Dot files are included, so a leftover
// temporary shows up in the comparison.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The mask strips the file type bits, leaving permissions that compare directly with 0600.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// The temporary sits in the target's own folder, which keeps the later rename within one file
// system. Paths without a usable file name are refused, including one whose name is not valid
// UTF-8.
TEST(TemporaryPath, NameCarriesTargetPidAndCounter) {
    auto p = temporary_path("/data/recent.json", 12);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->string(), "/data/.recent.json." + std::to_string(::getpid()) + ".12.tmp");
    EXPECT_EQ(temporary_path("/", 1).error().text, "target path has no parent directory");
    EXPECT_EQ(temporary_path("", 1).error().text, "target path has no parent directory");
    EXPECT_EQ(temporary_path("/data/..", 1).error().text, "target path has no name");
    EXPECT_EQ(temporary_path("/data/\xff.json", 1).error().text, "target path has no name");
    EXPECT_EQ(temporary_path("/data/\xff.json", 1).error().kind, IoError::Kind::InvalidInput);
}

TEST(WriteAtomically, ReplacesWithMode0600AndLeavesNoTemporary) {
    TempDir dir;
    const auto target = dir / "settings.json";
    // The old text is longer than the new one, so bytes left from an overwrite in place would
    // show. The looser mode 0644 shows that the old file's permissions are not carried over.
    write_file(target, "old contents that are longer");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(write_atomically(target, std::string_view("new"), 1));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    // Empty content is a valid document: the target must exist with size 0.
    ASSERT_TRUE(write_atomically(target, std::string_view(""), 2));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(WriteAtomically, MissingFolderOrFileInPlaceOfFolder) {
    TempDir dir;
    auto r = write_atomically(dir / "missing" / "a.json", std::string_view("x"), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::NotFound);
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
    // The missing folder must not have been created on the way.
    EXPECT_EQ(names_in(dir.path()).size(), 0u);

    write_file(dir / "plain", "i am a file");
    r = write_atomically(dir / "plain" / "a.json", std::string_view("x"), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::NotADirectory);
    EXPECT_EQ(read_file(dir / "plain"), "i am a file");
}

// A temporary that already exists is not reused: the write fails with EEXIST and the target keeps
// its text. The failed attempt also clears the leftover away.
TEST(WriteAtomically, ExistingTemporaryFailsIsRemovedAndNextCounterSucceeds) {
    TempDir dir;
    const auto target = dir / "a.json";
    write_file(target, "kept");
    const auto tmp = *temporary_path(target, 5);
    write_file(tmp, "leftover");
    auto r = write_atomically(target, std::string_view("new"), 5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::AlreadyExists);
    EXPECT_EQ(r.error().code, EEXIST);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    EXPECT_EQ(read_file(target), "kept");
    // Uses the next counter, as the stores do by raising theirs for each write.
    ASSERT_TRUE(write_atomically(target, std::string_view("new"), 6));
    EXPECT_EQ(read_file(target), "new");
}

TEST(WriteAtomically, TargetIsAFolder) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a.json");
    // A file cannot be renamed over a folder, so the write fails and its temporary must be gone.
    auto r = write_atomically(dir / "a.json", std::string_view("x"), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
}

// Failure injection: each step of the write fails in turn; the old file
// must stay whole and no temporary may remain.
int g_fail_step = 0;
// Lets fake_write tell the first call from later ones. The fakes are plain function pointers and
// cannot capture state, so each case resets this counter itself.
int g_write_calls = 0;

int fake_open(const char* p, int f, mode_t m) {
    // The comma expression sets errno and then returns -1, the way a failing system call reports.
    if (g_fail_step == 1) return errno = EACCES, -1;
    return os_syscalls().open(p, f, m);
}
ssize_t fake_write(int fd, const void* d, std::size_t n) {
    ++g_write_calls;
    if (g_fail_step == 2) {
        // Full disk: a partial write, then no space left.
        if (g_write_calls == 1) return os_syscalls().write(fd, d, n / 2);
        // For the 29-byte document the first call writes 14 bytes, and the attempt to write the
        // rest ends here.
        return errno = ENOSPC, -1;
    }
    if (g_fail_step == 6 && g_write_calls == 1) return errno = EINTR, -1;    // retried
    // The 16-byte text needs six such calls, five of 3 bytes and one of 1, after the interrupted
    // one.
    if (g_fail_step == 6) return os_syscalls().write(fd, d, n > 3 ? 3 : n);  // short writes
    return os_syscalls().write(fd, d, n);
}
int fake_fsync(int fd) {
    if (g_fail_step == 3) return errno = EIO, -1;
    return os_syscalls().fsync(fd);
}
int fake_close(int fd) {
    if (g_fail_step == 4) {
        // The descriptor is really closed before the error is reported, so the test does not leak
        // it.
        os_syscalls().close(fd);
        return errno = EIO, -1;
    }
    return os_syscalls().close(fd);
}
int fake_rename(const char* a, const char* b) {
    if (g_fail_step == 5) return errno = EXDEV, -1;
    return os_syscalls().rename(a, b);
}
// Has no failing step, so the cleanup after the other failures really removes the temporary.
int fake_unlink(const char* p) {
    return os_syscalls().unlink(p);
}

TEST(WriteAtomically, EveryFailingStepKeepsTheOldFile) {
    const Syscalls fake{&fake_open,  &fake_write,  &fake_fsync,
                        &fake_close, &fake_rename, &fake_unlink};
    // Indexed by the step number. Steps start at 1, so the first element is a filler.
    const int expected_errno[] = {0, EACCES, ENOSPC, EIO, EIO, EXDEV};
    for (int step = 1; step <= 5; ++step) {
        // A fresh folder for each step keeps the leftovers of one failure from affecting the next.
        TempDir dir;
        const auto target = dir / "recent.json";
        write_file(target, "the old document");
        g_fail_step = step;
        g_write_calls = 0;
        auto r = write_atomically(target, std::string_view("a new document of some length"),
                                  static_cast<std::uint64_t>(step), fake);
        ASSERT_FALSE(r) << step;
        EXPECT_EQ(r.error().code, expected_errno[step]) << step;
        EXPECT_NE(r.error().text.find("(os error "), std::string::npos);
        EXPECT_EQ(read_file(target), "the old document") << step;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"recent.json"}) << step;
    }
    // Interrupted and short writes still write everything.
    TempDir dir;
    g_fail_step = 6;
    g_write_calls = 0;
    ASSERT_TRUE(write_atomically(dir / "x.json", std::string_view("0123456789abcdef"), 1, fake));
    EXPECT_EQ(read_file(dir / "x.json"), "0123456789abcdef");
    // Puts the fakes back to passing calls through.
    g_fail_step = 0;
}

// Sets access and modification time alike. The assertion leaves only this helper, not the calling
// test, and requires a void function.
void set_mtime(const std::filesystem::path& p, const DateTime& t) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t.unix_seconds());
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(t.nanosecond());
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Pins down the age limits with a fixed current time, so the result does not depend on the clock
// or on how long the test runs.
TEST(RemoveStaleTemporaries, AgesAndNames) {
    TempDir dir;
    const DateTime now = DateTime::from_unix(1'800'000'000, 500'000'000);
    // Turns an age into a time stamp; a negative age lies in the future. The sum is done in whole
    // nanoseconds, about 1.8e18, which fits 64 signed bits. An age of 60 gives second
    // 1'799'999'940 with 500'000'000 ns.
    auto at = [&](double seconds_ago) {
        const auto ns = static_cast<std::int64_t>(seconds_ago * 1e9);
        const std::int64_t total = now.unix_seconds() * 1'000'000'000 + now.nanosecond() - ns;
        return DateTime::from_unix(total / 1'000'000'000,
                                   static_cast<std::uint32_t>(total % 1'000'000'000));
    };
    struct Entry {
        const char* name;
        double age;
        bool removed;
    };
    // The rows sit on both sides of each limit. An age of 59.9 s stays and 60 s goes; 60 s ahead
    // stays and 61 s ahead goes. The ending .tmp decides, so note.tmp is removed although
    // write_atomically would not use such a name, while a.tmpx stays.
    const Entry entries[] = {
        {"young.tmp", 59.9, false},
        {"minute.tmp", 60.0, true},
        {".a.json.1.1.tmp", 120, true},
        {"note.tmp", 3600, true},
        {".tmp", 61, true},
        {"a.tmpx", 3600, false},
        {"a.json", 3600, false},
        {"hour-ahead.tmp", -3600, true},
        {"slightly-ahead.tmp", -5, false},  // a clock a little ahead: still being written
        {"minute-ahead.tmp", -60, false},
        {"beyond-minute-ahead.tmp", -61, true},
    };
    for (const auto& e : entries) {
        write_file(dir / e.name, "x");
        set_mtime(dir / e.name, at(e.age));
    }
    // A folder with a matching name and age must survive, and so must an old temporary inside a
    // subfolder: the cleanup takes files directly in the given folder.
    std::filesystem::create_directory(dir / "old.tmp");
    set_mtime(dir / "old.tmp", at(3600));
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "sub" / "deep.tmp", "x");
    set_mtime(dir / "sub" / "deep.tmp", at(3600));

    auto removed = remove_stale_temporaries(dir.path(), now);
    ASSERT_TRUE(removed);
    std::vector<std::string> removed_names;
    for (const auto& p : *removed) {
        EXPECT_EQ(p.parent_path(), dir.path());
        removed_names.push_back(p.filename().string());
    }
    std::sort(removed_names.begin(), removed_names.end());
    std::vector<std::string> expected;
    for (const auto& e : entries) {
        if (e.removed) expected.push_back(e.name);
        // Checks the disk as well as the returned list, so a file that is reported but not
        // deleted, or deleted but not reported, fails the test.
        EXPECT_EQ(std::filesystem::exists(dir / e.name), !e.removed) << e.name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed_names, expected);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "old.tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "deep.tmp"));
}

// A folder that does not exist has nothing to clean and counts as success with an empty list. A
// plain file in its place is an error.
TEST(RemoveStaleTemporaries, MissingFolderAndNotAFolder) {
    TempDir dir;
    auto r = remove_stale_temporaries(dir / "nope");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    write_file(dir / "file", "x");
    r = remove_stale_temporaries(dir / "file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoError::Kind::NotADirectory);
}

}  // namespace
}  // namespace connection_store::atomic
