// The daily file output and the stderr colour rule.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "daily_file_sink.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "pipeline.hpp"

namespace logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

sys_days day(int y, unsigned m, unsigned d) {
    return sys_days{year{y} / month{m} / d};
}

// Owns a fresh folder for one test and removes it with everything in it at the end, so no test
// sees the files of another.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp writes over the six X characters in place, so it needs a writable string; path_
        // takes the finished name from that buffer.
        std::string pattern = (fs::temp_directory_path() / "vellicast-logs-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    // Creates the file or empties an existing one; the "old" line later tells whether the sink
    // appended or started afresh.
    void touch(const std::string& name) const { std::ofstream(path_ / name) << "old\n"; }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(path_))
            out.insert(e.path().filename().string());
        return out;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    fs::path path_;
};

// Gives each test an empty folder and a clock standing at 2026-12-14 23:59:59 UTC, one second
// before the day changes. Logging state outlives a test, so TearDown undoes both the folder and
// the clock.
class FileOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        init(Options{.filter = Filter(), .stderr_output = false});
        set_clock(day(2026, 12, 14) + hours(23) + minutes(59) + seconds(59));
    }
    void TearDown() override {
        // Runs before the members are destroyed: the folder is detached before TempFolder deletes
        // it, and the clock that captured this fixture is taken out while now_ still exists.
        detach_log_folder();
        detail::Pipeline::instance().set_clock(nullptr);
    }
    void set_clock(system_clock::time_point t) {
        now_ = t;
        detail::Pipeline::instance().set_clock([this] { return now_; });
    }
    system_clock::time_point now_;
    TempFolder folder_;
};

TEST_F(FileOutput, WritesOneUncolouredLinePerEventIntoTheUtcDaysFile) {
    // A zone far from UTC must not move the date or the time stamp.
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    // The zone is 14 hours ahead of UTC, so local time is already 13:59:59 on the 15th; a sink
    // using local time would open another day's file and the read below would come back empty.
    ASSERT_TRUE(attach_log_folder(folder_.path()).is_ok());
    info("vnc_engine::session", "connected", field("host", "h"));
    debug("vnc_engine::session", "filtered out");
    ::unsetenv("TZ");
    ::tzset();
    const auto text = folder_.read("vellicast.2026-12-14.log");
    // "2026-12-14T23:59:59." six digits "Z  INFO ..." and one line feed.
    const std::string head = "2026-12-14T23:59:59.";
    const std::string tail = "Z  INFO vnc_engine::session: connected host=\"h\"\n";
    // An exact size also proves that the debug event left nothing behind, and it must hold before
    // the iterators below step 26 characters (20 of head, 6 digits) into the text.
    ASSERT_EQ(text.size(), head.size() + 6 + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_TRUE(std::all_of(text.begin() + head.size(), text.begin() + head.size() + 6, [](char c) {
        return c >= '0' && c <= '9';
    })) << text;
    EXPECT_EQ(text.substr(head.size() + 6), tail);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// Eight old files and a limit of seven: opening the 14th makes nine, so the 1st and 2nd go;
// opening the 15th makes eight, so the 3rd goes and the 5th is the oldest left.
TEST_F(FileOutput, RollsAtUtcMidnightAndKeepsTheSevenNewest) {
    for (const char* old :
         {"vellicast.2026-12-01.log", "vellicast.2026-12-02.log", "vellicast.2026-12-03.log",
          "vellicast.2026-12-05.log", "vellicast.2026-12-08.log", "vellicast.2026-12-09.log",
          "vellicast.2026-12-10.log", "vellicast.2026-12-11.log"})
        folder_.touch(old);
    // Not ours: never removed.
    for (const char* other : {"vellicast.log", "vellicast.2026-1-01.log", "other.2026-12-01.log",
                              "vellicast.2026-12-01.txt", "vellicast.2026-12-01.log.bak"})
        folder_.touch(other);

    ASSERT_TRUE(attach_log_folder(folder_.path()).is_ok());
    info("vellicast", "before midnight");
    set_clock(day(2026, 12, 15) + milliseconds(1));
    info("vellicast", "after midnight");

    const std::set<std::string> expected = {
        // seven of ours: the oldest went when the 14th and the 15th were opened
        "vellicast.2026-12-08.log", "vellicast.2026-12-09.log", "vellicast.2026-12-10.log",
        "vellicast.2026-12-11.log", "vellicast.2026-12-05.log", "vellicast.2026-12-14.log",
        "vellicast.2026-12-15.log",
        // others untouched
        "vellicast.log", "vellicast.2026-1-01.log", "other.2026-12-01.log",
        "vellicast.2026-12-01.txt", "vellicast.2026-12-01.log.bak"};
    EXPECT_EQ(folder_.names(), expected);
    EXPECT_NE(folder_.read("vellicast.2026-12-14.log").find("before midnight"), std::string::npos);
    const auto today = folder_.read("vellicast.2026-12-15.log");
    EXPECT_NE(today.find("after midnight"), std::string::npos);
    EXPECT_EQ(today.find("before midnight"), std::string::npos);
}

TEST_F(FileOutput, AttachingToAFolderThatCannotBeWrittenFailsWithTheReason) {
    // Attaching opens the day's file at once, so a bad folder is reported here and not at the
    // first event.
    auto r = attach_log_folder(folder_.path() / "missing");
    ASSERT_TRUE(r.is_err());
    EXPECT_NE(r.error().find("missing/vellicast.2026-12-14.log"), std::string::npos) << r.error();
}

// Nine files match and two must go. The open file has the oldest name of all, so deleting by name
// order alone would remove the very file being written.
TEST_F(FileOutput, ReopensAppendingAndNeverDeletesTheOpenFile) {
    folder_.touch("vellicast.2026-12-14.log");
    // Files dated after today (a clock that went back) are the newest by name.
    for (int d = 16; d <= 23; ++d) folder_.touch("vellicast.2026-12-" + std::to_string(d) + ".log");
    ASSERT_TRUE(attach_log_folder(folder_.path()).is_ok());
    info("vellicast", "appended");
    const auto text = folder_.read("vellicast.2026-12-14.log");
    EXPECT_EQ(text.rfind("old\n", 0), 0u);
    EXPECT_NE(text.find("appended"), std::string::npos);
    EXPECT_EQ(folder_.names().size(), 7u);
}

TEST_F(FileOutput, FilesAreReadableByTheirOwnerOnly) {
    // With no umask at all the mode asked for is the mode the file gets.
    const mode_t previous = ::umask(0);
    folder_.touch("vellicast.2026-12-15.log");
    // The mode given when opening counts only for a file that is created, so this existing 0644
    // file ends at 0600 only if the sink changes the mode itself.
    fs::permissions(folder_.path() / "vellicast.2026-12-15.log", fs::perms(0644));
    ASSERT_TRUE(attach_log_folder(folder_.path()).is_ok());
    info("vellicast", "first day");
    set_clock(day(2026, 12, 15) + hours(1));
    info("vellicast", "second day, a file an older build left readable");
    ::umask(previous);
    for (const char* name : {"vellicast.2026-12-14.log", "vellicast.2026-12-15.log"}) {
        const auto perms = fs::status(folder_.path() / name).permissions();
        EXPECT_EQ(static_cast<unsigned>(perms) & 0777u, 0600u) << name;
    }
}

TEST(FileName, IsPrefixUtcDateSuffix) {
    // Only the folder is set, so prefix and suffix come from the defaults. Month and day are
    // padded to two digits, which makes name order the same as date order.
    detail::DailyFileSink::Config config{.folder = "/x"};
    EXPECT_EQ(detail::DailyFileSink::file_name(config, day(2026, 1, 2)),
              "vellicast.2026-01-02.log");
}

TEST(Colour, OnlyOnATerminalAndWithoutNoColor) {
    ::unsetenv("NO_COLOR");
    EXPECT_FALSE(stderr_wants_colour(true)) << "tests run with stderr not a terminal";

    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Keeps the real stderr so that it can be put back; the results are only stored meanwhile and
    // checked after that.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(slave, STDERR_FILENO);
    const bool on_terminal = stderr_wants_colour(true);
    ::setenv("NO_COLOR", "1", 1);
    const bool with_no_color = stderr_wants_colour(true);
    const bool no_color_ignored = stderr_wants_colour(false);
    ::unsetenv("NO_COLOR");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(slave);
    ::close(master);
    EXPECT_TRUE(on_terminal);
    EXPECT_FALSE(with_no_color);
    EXPECT_TRUE(no_color_ignored);
}

// Runs `body` with stderr pointing at `fd`, then reads what arrived on `read_fd`.
template <class Body>
std::string stderr_output(int fd, int read_fd, Body body) {
    // Reading starts only after the body is done, so what it logs must fit into the buffer of the
    // pipe or terminal, or the write would block. A body that logs no line costs the full wait.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    body();
    // Pushes out what is still queued while stderr points at `fd`; after the restore it would
    // reach the real stderr.
    flush();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // A terminal passes the bytes on asynchronously: read until the line
    // ends (or give up after half a minute, far above what a loaded machine
    // takes).
    std::string out;
    char buffer[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        // Waits in steps of 100 ms so that the deadline is looked at even when nothing arrives; a
        // plain read would block, as the test still holds the write end open.
        pollfd p{read_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(Colour, StderrLinesAreColouredOnlyOnATerminal) {
    ::unsetenv("NO_COLOR");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const auto plain = stderr_output(pipe_fds[1], pipe_fds[0], [] {
        // Called inside the body, when stderr is already the pipe, so that whatever it decides
        // about colour is decided for the pipe.
        init(Options{.filter = Filter()});
        warn("vellicast", "plain", field("n", 1));
    });
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_NE(plain.find("Z  WARN vellicast: plain n=1\n"), std::string::npos) << plain;

    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto coloured = stderr_output(slave, master, [] {
        init(Options{.filter = Filter()});
        warn("vellicast", "coloured");
    });
    ::close(slave);
    ::close(master);
    EXPECT_NE(coloured.find('\x1b'), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("vellicast: coloured"), std::string::npos) << coloured;
    // The settings outlast the test, so stderr output is switched off again.
    init(Options{.filter = Filter(), .stderr_output = false});
}

}  // namespace
}  // namespace logging
