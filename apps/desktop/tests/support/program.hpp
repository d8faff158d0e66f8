// The real program, started as a user would start it: under a private X
// server (xvfb-run -a picks a free display), with HOME in a temporary folder
// whose settings keep discovery off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/helpers.hpp"
#include "test_support/screen.hpp"

namespace vellicast::testing {

// A word quoted for /bin/sh.
std::string quoted(const std::string& s);

// The shell command that runs `program` with these variables set (and a
// clean log filter, no XDG data or state folder of the caller's), its stderr into `err_path`;
// `display` puts it under xvfb-run -a, with `server_args` for its X server when not empty.
std::string program_command(const std::filesystem::path& err_path,
                            const std::vector<std::string>& env, bool display,
                            const std::vector<std::string>& unset, const std::string& program,
                            const std::string& server_args = {});

// Settings that keep discovery off, in a data folder made private as the
// program makes it: no test lets the program browse or probe a network.
void quiet_settings(const std::filesystem::path& data);
// A home below `dir` whose settings keep discovery off.
std::filesystem::path quiet_home(const TempFolder& dir);
// The program's data folder in that home.
std::filesystem::path data_folder(const std::filesystem::path& home);

// The server's own ends of its connections on a local port that are still
// open (established, or waiting for the server to close them).
std::size_t server_connections(std::uint16_t port);

// Polls `done` every 20 ms until it holds or the time is up.
bool poll_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// The output of a shell command (stderr included).
std::string command_output(const std::string& command);

// The program under xvfb-run in the background, optionally with a window
// manager (openbox) on the same display. The shell that becomes the program
// writes its pid, the display and the window manager's pid to a file first,
// so that the test can signal the program itself, ask its X server and stop
// the window manager by its pid.
class RunningProgram {
  public:
    struct Options {
        bool window_manager = false;
        // For xvfb-run's -s (e.g. "-screen 0 1600x1000x24").
        std::string server_args;
        // The log filter.
        std::string log = "info,vellicast=debug";
        // Arguments after the program's path.
        std::vector<std::string> args;
    };

    RunningProgram(const std::string& program, const TempFolder& dir,
                   const std::vector<std::string>& env, Options options);
    RunningProgram(const std::string& program, const TempFolder& dir,
                   const std::vector<std::string>& env)
        : RunningProgram(program, dir, env, Options{}) {}
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Until the program logged its first frame (bounded).
    bool wait_until_shown();
    // Until the program runs under its X server (bounded).
    bool wait_until_started();

    void signal(int number) const;
    pid_t pid() const { return pid_; }
    const std::string& display() const { return display_; }

    // The exit status of the run (128 + n when a signal ended it).
    int wait();

    // A command on the program's X server; its output.
    std::string on_display(const std::string& command) const;
    // Its standard output only (binary safe).
    std::string display_output(const std::string& command) const;
    // Its exit status.
    int run_on_display(const std::string& command) const;
    // The variables that point a command at the program's X server.
    std::string display_env() const;
    // The cookie file of the program's X server.
    const std::string& xauthority() const { return xauthority_; }
    // The program's whole screen as `xwd -root` dumps it.
    std::optional<test_support::ScreenImage> capture() const;

    // The main window's X id, found by its instance name (a window manager's
    // frame may carry the title too).
    std::string window_id() const;

    std::string err() const;

  private:
    // Reads the pid, display and window manager once the shell wrote them.
    bool read_info();

    std::filesystem::path err_path_;
    std::filesystem::path info_path_;
    pid_t outer_ = -1;
    pid_t pid_ = 0;
    pid_t window_manager_ = 0;
    std::string display_;
    std::string xauthority_;
};

}  // namespace vellicast::testing
