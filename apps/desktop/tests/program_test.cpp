// The real program, started as a user would start it: under a private X
// server (xvfb-run -a picks a free display), with HOME in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/stores.hpp"
#include "support/helpers.hpp"
#include "support/program.hpp"
#include "test_support/peers.hpp"

namespace {

using vellicast::testing::data_folder;
using vellicast::testing::mode_of;
using vellicast::testing::poll_until;
using vellicast::testing::program_command;
using vellicast::testing::quiet_home;
using vellicast::testing::quiet_settings;
using vellicast::testing::quoted;
using vellicast::testing::read_file;
using vellicast::testing::TempFolder;
using vellicast::testing::write_file;

// What a finished run leaves behind. A status of -1 means there was no normal exit to take a code
// from.
struct Outcome {
    int status = -1;
    std::string err;
};

// Runs the program to its end.
Outcome run_program(const TempFolder& dir, const std::vector<std::string>& env, bool display,
                    const std::vector<std::string>& unset = {}) {
    // A test that runs the program twice with one folder gets this same path both times, and
    // relies on the second run's text replacing the first's.
    const auto err_path = dir.path() / "stderr.txt";
    const std::string command =
        program_command(err_path, env, display, unset, quoted(VELLICAST_PROGRAM));
    // std::system blocks until the command has ended, so the error file is complete when it is
    // read below.
    const int raw = std::system(command.c_str());
    Outcome out;
    // The raw value is a wait status, not the exit code: on Linux an exit with 1 arrives as 256,
    // and WEXITSTATUS turns it back into 1. A shell ended by a signal has no exit code and gives
    // -1.
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    out.err = read_file(err_path);
    return out;
}

// The program under test, in the background.
class RunningProgram : public vellicast::testing::RunningProgram {
  public:
    // The window manager is off by default; ManagedProgram turns it on for the tests that need
    // window states.
    RunningProgram(const TempFolder& dir, const std::vector<std::string>& env,
                   bool window_manager = false)
        : vellicast::testing::RunningProgram(VELLICAST_PROGRAM, dir, env, options(window_manager)) {
    }

  private:
    // Static because it runs while the base class's constructor arguments are evaluated, when no
    // member of this object exists yet. Options that are not set here keep their defaults.
    static Options options(bool window_manager) {
        Options o;
        o.window_manager = window_manager;
        return o;
    }
};

// The program under openbox, whose main window the test finds by its X id.
class ManagedProgram : public RunningProgram {
  public:
    ManagedProgram(const TempFolder& dir, const std::vector<std::string>& env)
        : RunningProgram(dir, env, true) {}

    // Until the window is shown and managed: the window manager has put its
    // frame extents on it.
    bool wait_until_managed() {
        // The id can be looked up once the window is shown; an empty one ends the wait with false.
        // After that xprop is asked repeatedly: it prints "_NET_FRAME_EXTENTS(CARDINAL) = ..."
        // when the property is set and "not found" without an equals sign when it is not, so " = "
        // tells the two apart.
        if (!wait_until_shown()) return false;
        id_ = window_id();
        return !id_.empty() && poll_until([&] {
            return on_display("xprop -id " + id_ + " _NET_FRAME_EXTENTS").find(" = ") !=
                   std::string::npos;
        });
    }
    // Empty until wait_until_managed has found the window, so call that first. The reference lives
    // as long as this object.
    const std::string& id() const { return id_; }
    // The window manager's _NET_WM_STATE of the window.
    std::string state() const { return on_display("xprop -id " + id_ + " _NET_WM_STATE"); }

  private:
    std::string id_;
};

// The program runs under sh, env, timeout and (with a display) xvfb-run.
void require_launchers() {
    VC_REQUIRE_PROGRAM("sh");
    VC_REQUIRE_PROGRAM("env");
    VC_REQUIRE_PROGRAM("timeout");
    VC_REQUIRE_PROGRAM("xvfb-run");
}

class Program : public ::testing::Test {
  protected:
    // GoogleTest runs SetUp before each test body, and a skip or fatal failure raised here keeps
    // the body from running.
    void SetUp() override { require_launchers(); }
};

// The current day as the log file's name spells it, such as 2024-05-01. It is taken in UTC because
// local time can already be, or still be, on another day. The ten characters and their terminator
// fit the buffer of 16.
std::string utc_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

// The quit variable makes the program end by itself after starting. run_program waits for the end,
// so a run that shows the window needs it.
TEST_F(Program, StartsShowsTheWindowAndShutsDown) {
    TempFolder dir;
    const auto home = quiet_home(dir);
    // The date is read before and after the run because midnight may pass in between: a start at
    // 23:59:59 on 1 May may log under 1 May or 2 May, and both names are accepted.
    const std::string date_before = utc_date();
    const Outcome out =
        run_program(dir, {"HOME=" + home.string(), "VELLICAST_TEST_QUIT_AFTER_START=1"}, true);
    // Fatal on failure, since the checks below read the output and folders of a completed start.
    ASSERT_EQ(out.status, 0) << out.err;

    // Architecture and debug flag depend on the build, so they are matched by pattern. Version and
    // system are literal: a change of the program's version has to be made here too.
    EXPECT_TRUE(std::regex_search(
        out.err, std::regex(R"(INFO vellicast: Vellicast starting version="1\.0\.107" os="linux" )"
                            R"(arch="[a-z0-9_]+" debug=(true|false)\n)")))
        << out.err;
    const auto data = data_folder(home);
    const auto logs = home / ".local" / "state" / "vellicast" / "logs";
    EXPECT_NE(out.err.find("INFO vellicast: data directory directory=\"" + data.string() + "\""),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("INFO vellicast: logging to file directory=\"" + logs.string() + "\""),
              std::string::npos);
    EXPECT_NE(out.err.find("INFO vellicast::gpu: GPU adapter adapter="), std::string::npos);
    // These two look for absence in the whole output, so one error line from any stage of the
    // start or shutdown fails the test.
    EXPECT_EQ(out.err.find("ERROR"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("discovery started"), std::string::npos) << out.err;

    // The parent folders are listed along with the final ones, because a private folder below an
    // open parent would miss the rule. 0700 gives access to the owner alone.
    for (const auto& folder :
         {home / ".local", home / ".local" / "share", data, home / ".local" / "state",
          logs.parent_path(), logs, data / "bookmarks"}) {
        EXPECT_EQ(mode_of(folder), 0700) << folder;
    }
    // Today's file (UTC), with the same lines as stderr.
    std::string log_file;
    // Keeps the name of the last entry visited. In an empty folder the name stays empty, which
    // matches neither date and fails below.
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        log_file = entry.path().filename().string();
    }
    const std::string date_after = utc_date();
    EXPECT_TRUE(log_file == "vellicast." + date_before + ".log" ||
                log_file == "vellicast." + date_after + ".log")
        << log_file;
    const std::string logged = read_file(logs / log_file);
    EXPECT_NE(logged.find("INFO vellicast: data directory"), std::string::npos) << logged;
    // 0x1b is the escape character that begins a terminal colour sequence.
    EXPECT_EQ(logged.find('\x1b'), std::string::npos) << "no colours in the file";
}

TEST_F(Program, FollowsTheXdgFoldersAndLeavesEarlierDataWhereItIs) {
    TempFolder dir;
    const auto home = dir.path() / "home";
    const auto earlier = home / "Library" / "Application Support" / "Vellicast";
    // An earlier data folder with content, so that there is something to report and something that
    // could be changed by mistake.
    std::filesystem::create_directories(earlier / "bookmarks");
    write_file(earlier / "settings.json", "{}");
    const auto data = dir.path() / "xdg-data" / "vellicast";
    const auto logs = dir.path() / "xdg-state" / "vellicast" / "logs";
    // The new folder is given its settings before the first start, and the notice about the
    // earlier data is still expected: what quiet_settings puts there must not count as the stores
    // already being in place.
    quiet_settings(data);
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "XDG_DATA_HOME=" + (dir.path() / "xdg-data").string(),
                                          "XDG_STATE_HOME=" + (dir.path() / "xdg-state").string(),
                                          "VELLICAST_TEST_QUIT_AFTER_START=1"};
    const Outcome out = run_program(dir, env, true);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.err.find("INFO vellicast: data directory directory=\"" + data.string() + "\""),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("INFO vellicast: logging to file directory=\"" + logs.string() + "\""),
              std::string::npos);
    // The whole line is compared, with both paths, because the user needs to know where to move
    // the data from and to.
    const std::string moved =
        "WARN vellicast: the data of an earlier version was left where it is; move its contents "
        "into the data directory to keep them earlier=\"" +
        earlier.string() + "\" directory=\"" + data.string() + "\"\n";
    EXPECT_NE(out.err.find(moved), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("discovery started"), std::string::npos) << out.err;
    // Both XDG variables are set, so neither the data nor the logs have a reason to fall back to a
    // folder under HOME.
    EXPECT_FALSE(std::filesystem::exists(home / ".local")) << "nothing under HOME's defaults";
    EXPECT_EQ(read_file(earlier / "settings.json"), "{}") << "the earlier folder is untouched";
    EXPECT_EQ(mode_of(data / "bookmarks"), 0700);

    // The second start has the stores in the new place and says nothing more.
    const Outcome again = run_program(dir, env, true);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("earlier version"), std::string::npos) << again.err;
}

TEST_F(Program, RemembersTheShellSettings) {
    TempFolder dir;
    const auto home = quiet_home(dir);
    const auto data = data_folder(home);
    // The exact text matters as well as the values: the file is compared as a string after the
    // run, so a save with other spacing, key order or number format would fail.
    const std::string stored =
        "{\n  \"schema_version\": 1,\n  \"sidebar_open\": false,\n  \"sidebar_width\": 412.5\n}";
    write_file(data / "window-shell.json", stored);
    const Outcome out =
        run_program(dir, {"HOME=" + home.string(), "VELLICAST_TEST_QUIT_AFTER_START=1"}, true);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err.find("shell settings"), std::string::npos) << out.err;
    EXPECT_EQ(read_file(data / "window-shell.json"), stored) << "a plain start rewrites nothing";
}

TEST_F(Program, FailureBeforeTheLoopExitsWithStatusOne) {
    TempFolder dir;
    // Folders cannot be made below a regular file, whoever runs the test.
    write_file(dir.path() / "file", "x");
    // HOME and TMPDIR both have to be unusable. With a working temporary folder the program
    // carries on there, as UnsetHomeFallsBackToTheTemporaryFolder shows, and this failure would
    // not be reached.
    const std::string home = (dir.path() / "file" / "home").string();
    const std::string tmp = (dir.path() / "file" / "tmp").string();
    // No display is provided: the start has to fail before it gets as far as needing one.
    const Outcome out = run_program(dir, {"HOME=" + home, "TMPDIR=" + tmp}, false);
    EXPECT_EQ(out.status, 1) << out.err;
    // Two errors are expected in turn: first the data folder under HOME, then its replacement
    // under TMPDIR, which ends the program. Error 20 is ENOTDIR on Linux, the result of using a
    // regular file as a folder.
    const std::string data_error =
        "ERROR vellicast: the application data directory is unavailable: " + home +
        "/.local/share/vellicast: Not a directory (os error 20)\n";
    EXPECT_NE(out.err.find(data_error), std::string::npos) << out.err;
    const std::string final_error =
        "ERROR vellicast: " + tmp + "/vellicast: Not a directory (os error 20)\n";
    EXPECT_NE(out.err.find(final_error), std::string::npos) << out.err;
    // The expected text ends with its newline, so nothing at all may follow it.
    EXPECT_TRUE(out.err.ends_with(final_error)) << "the failure is the last line";
}

// A display number that no X server of this machine has.
std::string closed_display() {
    // An X server on display :n has the socket /tmp/.X11-unix/Xn and the lock file /tmp/.Xn-lock;
    // a number with neither is taken as closed. The search goes from 990 down to 101, far from the
    // low numbers that servers normally use. If 990 has either file, 989 is tried next.
    for (int n = 990; n > 100; --n) {
        const std::string name = std::to_string(n);
        if (!std::filesystem::exists("/tmp/.X11-unix/X" + name) &&
            !std::filesystem::exists("/tmp/.X" + name + "-lock"))
            return ":" + name;
    }
    // Reached when each number in the range has a socket or lock; 999 itself lies outside the
    // range and is not checked.
    return ":999";
}

TEST_F(Program, WithoutADisplayItSaysWhatIsMissingAndExitsWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string error;
    };
    const std::string closed = closed_display();
    // DISPLAY is in the list of variables to unset for both rows, and the second row also assigns
    // it. Its expected error quotes the value, so assignments have to win over removals when the
    // command is built.
    const std::vector<Case> cases = {
        {"DISPLAY unset", {}, "no X display to show the window on: DISPLAY is not set"},
        {"DISPLAY closed",
         {"DISPLAY=" + closed},
         "no X display to show the window on: DISPLAY=" + closed + " cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // A copy, because the case is const and each row adds the HOME of its own folder. The
        // command is built here instead of through run_program, which has no place for the "env
        // -u" prefix before the program.
        std::vector<std::string> env = c.env;
        env.push_back("HOME=" + quiet_home(dir).string());
        // No platform chosen for the program: the toolkit's own choice, which
        // the program answers first.
        const std::string command =
            program_command(dir.path() / "stderr.txt", env, false,
                            {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"},
                            "env -u QT_QPA_PLATFORM " + quoted(VELLICAST_PROGRAM));
        const int raw = std::system(command.c_str());
        const std::string err = read_file(dir.path() / "stderr.txt");
        // Checked apart from the exit code, so that a death by signal is not mistaken for a wrong
        // status.
        ASSERT_TRUE(WIFEXITED(raw)) << err;
        EXPECT_EQ(WEXITSTATUS(raw), 1) << err;
        EXPECT_TRUE(err.ends_with("ERROR vellicast: " + c.error + "\n")) << err;
        // Qt names "platform plugin" and "qt.qpa" when it fails to reach a display itself. Their
        // absence shows that the program's own check came first.
        EXPECT_EQ(err.find("platform plugin"), std::string::npos) << err;
        EXPECT_EQ(err.find("qt.qpa"), std::string::npos) << err;
    }
}

TEST_F(Program, UnsetHomeFallsBackToTheTemporaryFolder) {
    TempFolder dir;
    const auto tmp = dir.path() / "tmp";
    // With HOME unset the data folder becomes "vellicast" below TMPDIR, so the settings have to be
    // put there for the program to find them.
    quiet_settings(tmp / "vellicast");
    const Outcome out = run_program(
        dir, {"TMPDIR=" + tmp.string(), "VELLICAST_TEST_QUIT_AFTER_START=1"}, true, {"HOME"});
    // An ERROR line is expected together with status 0: a missing data folder is reported, but the
    // program can go on as long as the temporary one works.
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.err.find("ERROR vellicast: the application data directory is unavailable: HOME "
                           "is not set\n"),
              std::string::npos)
        << out.err;
    // A missing log file is just a warning; the messages still reach stderr, where this test reads
    // them.
    EXPECT_NE(out.err.find("WARN vellicast: the log file could not be opened: HOME is not set\n"),
              std::string::npos);
    EXPECT_NE(out.err.find("data directory directory=\"" + (tmp / "vellicast").string() + "\""),
              std::string::npos);
    EXPECT_EQ(mode_of(tmp / "vellicast"), 0700);
    EXPECT_EQ(mode_of(tmp / "vellicast" / "bookmarks"), 0700);
}

TEST_F(Program, ADataFolderOfAnotherUserIsRefusedForTheTemporaryOne) {
    // Changing a file's owner to another user takes privileges. It also makes the test stricter:
    // root can read and write the planted folder regardless of its owner, so the program's own
    // check has to refuse it, not the file system.
    if (::geteuid() != 0) VC_PEER_MISSING("root, to give a folder to another user");
    TempFolder dir;
    // Another user's folder where the data folder goes, with a saved host
    // in it; the program must not read it.
    const auto planted = dir.path() / "xdg-data" / "vellicast";
    quiet_settings(planted);
    std::filesystem::create_directories(planted / "bookmarks");
    write_file(planted / "bookmarks" / "planted.json", "{}");
    // The folder itself is handed over separately, because the recursive iterator below visits its
    // contents but not the starting folder. The files are created first, while the folder still
    // belongs to the test.
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(planted)) {
        // lchown changes a symbolic link itself, where chown would follow it to its target.
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
    const auto tmp = dir.path() / "tmp";
    // The fallback gets its own settings, since those in the refused folder must not be used.
    quiet_settings(tmp / "vellicast");
    const Outcome out = run_program(dir,
                                    {"HOME=" + (dir.path() / "home").string(),
                                     "XDG_DATA_HOME=" + (dir.path() / "xdg-data").string(),
                                     "TMPDIR=" + tmp.string(), "VELLICAST_TEST_QUIT_AFTER_START=1"},
                                    true);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.err.find("ERROR vellicast: the application data directory is unavailable: " +
                           planted.string() +
                           ": the folder belongs to another user or is open to others\n"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("data directory directory=\"" + (tmp / "vellicast").string() + "\""),
              std::string::npos)
        << out.err;
    // Ownership has to be checked before the lock files are made, or the refused folder would
    // already have been written to.
    EXPECT_FALSE(std::filesystem::exists(planted / "instance.lock")) << "nothing written there";
    EXPECT_FALSE(std::filesystem::exists(planted / "store.lock"));
}

TEST_F(Program, WindowCarriesTheIconAndTheClassOfItsDesktopEntry) {
    VC_REQUIRE_PROGRAM("xdotool");
    VC_REQUIRE_PROGRAM("xprop");
    TempFolder dir;
    RunningProgram program(dir, {"HOME=" + quiet_home(dir).string()});
    ASSERT_TRUE(program.wait_until_shown()) << program.err();
    const std::string id = program.window_id();
    ASSERT_FALSE(id.empty());
    // The two properties are read in one call. xprop prints WM_CLASS as instance name, then class
    // name, and draws an icon as text under a heading with its size.
    const std::string props = program.on_display("xprop -id " + id + " WM_CLASS _NET_WM_ICON");
    // The class is the desktop entry's StartupWMClass.
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"vellicast\", \"Vellicast\""), std::string::npos)
        << props;
    // The failure message is cut to 400 characters because the drawn icon would flood it.
    EXPECT_NE(props.find("Icon (128 x 128)"), std::string::npos) << props.substr(0, 400);
    // No quit variable was given, so the program runs until this signal; status 0 then shows an
    // ordinary shutdown.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
}

TEST_F(Program, DoubleClickOnTheTitleBarMaximisesAndRestoresUnderAWindowManager) {
    VC_REQUIRE_PROGRAM("openbox");
    VC_REQUIRE_PROGRAM("xdotool");
    VC_REQUIRE_PROGRAM("xprop");
    TempFolder dir;
    ManagedProgram program(dir, {"HOME=" + quiet_home(dir).string()});
    ASSERT_TRUE(program.wait_until_managed()) << program.err();
    const std::string& id = program.id();
    // Asks the X server anew on each call, so the polls below see changes instead of a stored
    // answer.
    auto state = [&] { return program.state(); };
    // A person's double click on the drag area: the first press hands the
    // window to the window manager for a move, which must not swallow the
    // second.
    const std::string double_click = "xdotool mousemove --window " + id +
                                     " 700 17 mousedown 1 sleep 0.08 mouseup 1 sleep 0.08 "
                                     "mousedown 1 sleep 0.08 mouseup 1";
    // On a loaded machine the program may take the second click later than
    // the double-click interval, which a person would answer by clicking
    // again: a double click that changed nothing is repeated a few times.
    auto double_click_until = [&](auto reached) {
        // Each attempt clicks once more and then waits up to 5 seconds, so the polling gives up
        // after about 15. The return on success matters: a further double click would toggle the
        // window back.
        for (int attempt = 0; attempt < 3; ++attempt) {
            program.on_display(double_click);
            if (poll_until(reached, std::chrono::seconds(5))) return true;
        }
        return false;
    };
    EXPECT_TRUE(double_click_until([&] {
        return state().find("MAXIMIZED_HORZ") != std::string::npos;
    })) << state();
    // Searching for the shorter word covers both directions: the window counts as restored when
    // neither the horizontal nor the vertical state is left.
    EXPECT_TRUE(double_click_until([&] { return state().find("MAXIMIZED") == std::string::npos; }))
        << state();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.err();
}

TEST_F(Program, ASecondStartRaisesTheRunningCopysWindowAndEnds) {
    VC_REQUIRE_PROGRAM("openbox");
    VC_REQUIRE_PROGRAM("xdotool");
    VC_REQUIRE_PROGRAM("xprop");
    TempFolder dir;
    const auto home = quiet_home(dir);
    ManagedProgram first(dir, {"HOME=" + home.string()});
    ASSERT_TRUE(first.wait_until_managed()) << first.err();
    auto state = [&] { return first.state(); };
    first.on_display("xdotool windowminimize " + first.id());
    // The hidden state has to be seen before the second start. Otherwise the later check that it
    // is gone could pass on a window that had not been minimised yet, without any raise.
    ASSERT_TRUE(poll_until([&] { return state().find("HIDDEN") != std::string::npos; })) << state();

    // The same data folder, without a display: the second start needs none,
    // since it ends before it would build a window.
    TempFolder second_dir;
    // The shared HOME is what makes the two copies meet, while the separate folder gives the
    // second run a stderr.txt of its own.
    const Outcome second = run_program(second_dir, {"HOME=" + home.string()}, false);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(
        second.err.find("INFO vellicast: already running: the running copy raised its window"),
        std::string::npos)
        << second.err;
    // The adapter is logged in an ordinary start, so its absence shows that the second copy ended
    // before that step.
    EXPECT_EQ(second.err.find("GPU adapter"), std::string::npos) << second.err;
    // Both results are polled, because the window manager and the first copy act in their own
    // processes and may finish after the second copy has ended.
    EXPECT_TRUE(poll_until([&] { return state().find("HIDDEN") == std::string::npos; })) << state();
    EXPECT_TRUE(poll_until(
        [&] { return first.err().find("a second start raised the window") != std::string::npos; }));

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
}

// One row of the signal test. The name becomes the end of the test's name, where GoogleTest
// accepts letters, digits and underscores, hence "second_signal".
struct SignalCase {
    const char* name;
    // Sent in this order. Their number picks the expectation: one signal means a clean exit, more
    // than one an immediate end.
    std::vector<int> signals;
};

class ProgramSignals : public ::testing::TestWithParam<SignalCase> {
  protected:
    void SetUp() override { require_launchers(); }
};

TEST_P(ProgramSignals, OneSignalQuitsNormallyASecondEndsAtOnce) {
    const SignalCase& c = GetParam();
    TempFolder dir;
    RunningProgram program(dir, {"HOME=" + quiet_home(dir).string()});
    // The signals wait for the window, so that they reach a program whose event loop is up and not
    // one still starting.
    ASSERT_TRUE(program.wait_until_shown()) << program.err();
    // Nothing is waited for between two signals, so that the second arrives before the shutdown
    // begun by the first is over.
    for (int number : c.signals) program.signal(number);
    // A process ended by a signal is reported as 128 plus its number: 143 for SIGTERM (15), 130
    // for SIGINT (2). Signals sent this close together may be delivered in either order, so the
    // two-signal case accepts both values.
    const int status = program.wait();
    const std::string err = program.err();
    if (c.signals.size() == 1) {
        // The loop ended as a closed window ends it: exit status 0 after the
        // whole shutdown, and nothing went wrong on the way.
        EXPECT_EQ(status, 0) << err;
        const std::string name = c.signals[0] == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_NE(err.find("INFO vellicast: quitting on a signal signal=\"" + name + "\""),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    } else {
        // The second signal came while the first one's shutdown ran: the
        // default action ended the process.
        EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status << "\n" << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramSignals,
                         ::testing::Values(SignalCase{"sigterm", {SIGTERM}},
                                           SignalCase{"sigint", {SIGINT}},
                                           SignalCase{"second_signal", {SIGTERM, SIGINT}}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             // Without this function the cases would be numbered; with it a
                             // failure reads as "sigterm" or "second_signal".
                             return std::string(info.param.name);
                         });

}  // namespace
