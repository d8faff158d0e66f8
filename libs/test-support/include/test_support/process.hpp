#pragma once
// Child processes for peer tests, started and stopped by pid, with their
// output in a log file; scratch folders; commands run against an X display;
// and a bounded poll.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A scratch folder unique to this process and name, removed on drop.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// One child process. Its stderr (and stdout, unless read through the
// ready pipe) go to a log file; a ready pipe is either its stdout or its
// file descriptor 3, for servers that announce themselves there
// (`-displayfd 3`). Stopped by pid: SIGTERM, then SIGKILL after a grace.
class Process {
  public:
    enum class ReadyPipe { None, Stdout, Fd3 };

    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // False when the program cannot be started.
    bool start(const std::vector<std::string>& argv, const std::filesystem::path& log,
               ReadyPipe ready = ReadyPipe::None);
    // The next line of the ready pipe without its newline; none on timeout
    // or end of file.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    bool running();
    void signal(int number) const;
    // SIGTERM; SIGKILL when it has not ended after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int ready_fd_ = -1;
    std::string buffered_;
};

// Runs a program to its end, its output appended to `log`; its exit status,
// or -1 when it could not be started or did not exit normally.
int run_to_end(const std::vector<std::string>& argv,
               const std::filesystem::path& log = "/dev/null");

// The text of the last lines of a log file, for failure messages.
std::string tail_of(const std::filesystem::path& log, std::size_t bytes = 2000);

// The output of a command run against an X display; stderr is dropped.
std::string x_output(const std::string& display, const std::string& command);
// The exit status of a command run against an X display.
int x_run(const std::string& display, const std::string& command);

// How long a test waits for a peer it started (a server, a bus, a daemon) to
// be ready: far above what a machine loaded to several times its cores makes
// of a start that takes a second when it is quiet.
inline constexpr std::chrono::seconds kPeerStart{60};

// Polls `check` every 20 ms until it holds or `limit` passed (by default
// far above what a loaded machine takes for what comes at once).
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace test_support
