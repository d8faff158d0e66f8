// The real program, started as a user would start it: under a private X
// server (xvfb-run -a picks a free display), with HOME in a temporary folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/helpers.hpp"

namespace {

using vellicast::testing::mode_of;
using vellicast::testing::read_file;
using vellicast::testing::TempFolder;
using vellicast::testing::write_file;

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

struct Outcome {
    int status = -1;
    std::string err;
};

// Runs the program with these variables set (and a clean log filter), its
// stderr into a file; `display` puts it under xvfb-run -a.
Outcome run_program(const TempFolder& dir, const std::vector<std::string>& env, bool display,
                    const std::vector<std::string>& unset = {}) {
    std::string command = "env -u VELLICAST_LOG -u SPDLOG_LEVEL";
    for (const auto& name : unset) command += " -u " + quoted(name);
    // No session bus: nothing is started on the program's behalf.
    command += " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent QT_QPA_PLATFORM=xcb";
    for (const auto& e : env) command += " " + quoted(e);
    command += " timeout 120";
    if (display) command += " xvfb-run -a";
    const auto err_path = dir.path() / "stderr.txt";
    command +=
        " " + quoted(VELLICAST_PROGRAM) + " </dev/null >/dev/null 2>" + quoted(err_path.string());
    const int raw = std::system(command.c_str());
    Outcome out;
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    out.err = read_file(err_path);
    return out;
}

std::string utc_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

TEST(Program, StartsShowsTheWindowAndShutsDown) {
    TempFolder dir;
    const auto home = dir.path() / "home";
    std::filesystem::create_directory(home);
    const std::string date_before = utc_date();
    const Outcome out =
        run_program(dir, {"HOME=" + home.string(), "VELLICAST_TEST_QUIT_AFTER_START=1"}, true);
    ASSERT_EQ(out.status, 0) << out.err;

    EXPECT_TRUE(std::regex_search(
        out.err, std::regex(R"(INFO vellicast: Vellicast starting version="1\.0\.107" os="linux" )"
                            R"(arch="[a-z0-9_]+" debug=(true|false)\n)")))
        << out.err;
    const auto data = home / "Library" / "Application Support" / "Vellicast";
    const auto logs = home / "Library" / "Logs" / "Vellicast";
    EXPECT_NE(out.err.find("INFO vellicast: data directory directory=\"" + data.string() + "\""),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("INFO vellicast: logging to file directory=\"" + logs.string() + "\""),
              std::string::npos);
    EXPECT_NE(out.err.find("INFO vellicast::gpu: GPU adapter adapter="), std::string::npos);
    EXPECT_EQ(out.err.find("ERROR"), std::string::npos) << out.err;

    for (const auto& folder : {home / "Library", home / "Library" / "Application Support", data,
                               home / "Library" / "Logs", logs, data / "bookmarks"}) {
        EXPECT_EQ(mode_of(folder), 0700) << folder;
    }
    // Today's file (UTC), with the same lines as stderr.
    std::string log_file;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        log_file = entry.path().filename().string();
    }
    const std::string date_after = utc_date();
    EXPECT_TRUE(log_file == "vellicast." + date_before + ".log" ||
                log_file == "vellicast." + date_after + ".log")
        << log_file;
    const std::string logged = read_file(logs / log_file);
    EXPECT_NE(logged.find("INFO vellicast: data directory"), std::string::npos) << logged;
    EXPECT_EQ(logged.find('\x1b'), std::string::npos) << "no colours in the file";
}

TEST(Program, RemembersTheShellSettings) {
    TempFolder dir;
    const auto home = dir.path() / "home";
    const auto data = home / "Library" / "Application Support" / "Vellicast";
    std::filesystem::create_directories(data);
    const std::string stored =
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": false,\n  \"sidebar_width\": 412.5\n}";
    write_file(data / "window-shell.json", stored);
    const Outcome out =
        run_program(dir, {"HOME=" + home.string(), "VELLICAST_TEST_QUIT_AFTER_START=1"}, true);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err.find("shell settings"), std::string::npos) << out.err;
    EXPECT_EQ(read_file(data / "window-shell.json"), stored) << "a plain start rewrites nothing";
}

TEST(Program, FailureBeforeTheLoopExitsWithStatusOne) {
    TempFolder dir;
    // Folders cannot be made below a regular file, whoever runs the test.
    write_file(dir.path() / "file", "x");
    const std::string home = (dir.path() / "file" / "home").string();
    const std::string tmp = (dir.path() / "file" / "tmp").string();
    const Outcome out = run_program(dir, {"HOME=" + home, "TMPDIR=" + tmp}, false);
    EXPECT_EQ(out.status, 1) << out.err;
    const std::string data_error =
        "ERROR vellicast: the application data directory is unavailable: " + home +
        "/Library/Application Support/Vellicast: Not a directory (os "
        "error 20)\n";
    EXPECT_NE(out.err.find(data_error), std::string::npos) << out.err;
    const std::string final_error =
        "ERROR vellicast: " + tmp + "/vellicast: Not a directory (os error 20)\n";
    EXPECT_NE(out.err.find(final_error), std::string::npos) << out.err;
    EXPECT_TRUE(out.err.ends_with(final_error)) << "the failure is the last line";
}

TEST(Program, UnsetHomeFallsBackToTheTemporaryFolder) {
    TempFolder dir;
    const auto tmp = dir.path() / "tmp";
    std::filesystem::create_directory(tmp);
    const Outcome out = run_program(
        dir, {"TMPDIR=" + tmp.string(), "VELLICAST_TEST_QUIT_AFTER_START=1"}, true, {"HOME"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.err.find("ERROR vellicast: the application data directory is unavailable: HOME "
                           "is not set\n"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("WARN vellicast: the log file could not be opened: HOME is not set\n"),
              std::string::npos);
    EXPECT_NE(out.err.find("data directory directory=\"" + (tmp / "vellicast").string() + "\""),
              std::string::npos);
    EXPECT_EQ(mode_of(tmp / "vellicast"), 0700);
    EXPECT_EQ(mode_of(tmp / "vellicast" / "bookmarks"), 0700);
}

}  // namespace
