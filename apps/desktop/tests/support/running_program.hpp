// The real program, started as a user would start it: under a private X
// server (xvfb-run -a picks a free display), with HOME in a temporary folder
// whose settings keep discovery off; and what a test asks of its display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "test_support/screen.hpp"

namespace vellicast::testing {

// `s` in single quotes for sh.
std::string quoted(const std::string& s);

// The shell command that runs the program with these variables set (and a
// clean log filter), its stderr into `err_path`; `display` puts it under
// xvfb-run -a (with `screen` as its first screen when given). `program` is
// what runs in place of the bare program path.
std::string program_command(const std::filesystem::path& err_path,
                            const std::vector<std::string>& env, bool display,
                            const std::vector<std::string>& unset, const std::string& program,
                            const std::string& screen = {});

// Settings that keep discovery off, in a data folder made private as the
// program makes it: no test lets the program browse or probe a network.
void quiet_settings(const std::filesystem::path& data);
// A home under `dir` whose settings keep discovery off.
std::filesystem::path quiet_home(const TempFolder& dir);
// The program's data folder in that home.
std::filesystem::path data_folder(const std::filesystem::path& home);

// The server's own ends of its connections on a local port that are still
// open (established, or waiting for the server to close them).
std::size_t server_connections(std::uint16_t port);

// Polls `done` every 20 ms until it holds or the time is up.
template <class F>
bool poll_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct ProgramOptions {
    std::vector<std::string> env;
    // openbox on the program's display.
    bool window_manager = false;
    // xvfb-run's screen ("1280x800x24"); empty for its default.
    std::string screen;
};

// The program under xvfb-run in the background. The shell that becomes the
// program writes its pid, the display and the window manager's pid to a file
// first, so that the test can signal the program itself, ask its X server and
// stop the window manager by its pid.
class RunningProgram {
  public:
    // `program`: the path of the program's binary.
    RunningProgram(const TempFolder& dir, const std::string& program, ProgramOptions options);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Until the program logged its first frame (bounded).
    bool wait_until_shown();

    void signal(int number) const;

    // The exit status of the run (128 + n when a signal ended it).
    int wait();

    // A command on the program's X server; its output and errors.
    std::string on_display(const std::string& command) const;
    // Its standard output only (binary safe).
    std::string display_output(const std::string& command) const;
    // The whole screen of the program's display.
    std::optional<test_support::ScreenImage> capture() const;

    // The main window's X id, found by its instance name (a window manager's
    // frame may carry the title too).
    std::string window_id() const;

    std::string err() const;

  private:
    std::string with_display(const std::string& command) const;

    std::filesystem::path err_path_;
    std::filesystem::path info_path_;
    pid_t outer_ = -1;
    pid_t pid_ = 0;
    pid_t window_manager_ = 0;
    std::string display_;
    std::string xauthority_;
};

}  // namespace vellicast::testing
