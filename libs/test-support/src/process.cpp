/*
 * Runs outside programs for tests, in the background with Process or to their end with run_to_end,
 * and offers scratch folders, log tails and polling around them. A Process holds one child: a pid_
 * above zero means a child not yet reaped, and whichever of running and stop reaps it resets pid_,
 * because the system may then reuse the number. A ready pipe, when asked for, carries lines from
 * the child to read_line, while the other output goes to the log. The X helpers go through the
 * shell with DISPLAY set.
 */
#include "test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

std::atomic<int> scratch_counter{0};

}  // namespace

// ---------------------------------------------------------------- scratch

ScratchDir::ScratchDir(const std::string& name)
    : path_(std::filesystem::temp_directory_path() /
            ("vellicast-peer-" + std::to_string(::getpid()) + "-" + name + "-" +
             std::to_string(scratch_counter++))) {
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The error_code form does not throw on file system errors; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// ---------------------------------------------------------------- process

Process::~Process() {
    stop();
}

bool Process::start(const std::vector<std::string>& args, const std::filesystem::path& log,
                    ReadyPipe ready) {
    // A second start would overwrite the first child's id. A child that has exited still counts
    // until running or stop has reaped it.
    if (args.empty() || pid_ > 0) return false;
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end
    // there would hide the end of file from read_line. The dup2 copies made for the child do not
    // carry the flag.
    if (ready != ReadyPipe::None && ::pipe2(fds, O_CLOEXEC) != 0) return false;
    // argv points into these strings, so the copy must stay alive and unchanged until the spawn
    // call returns.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = log.string();
    // The child performs these actions in the order they are added: descriptor 2 must be open on
    // the log before 1 is duplicated from it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    if (ready == ReadyPipe::Stdout)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (ready == ReadyPipe::Fd3) posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Its own process group, so that a terminal's signals stay with us.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or read would not report end of file after the child exits
    // and read_line would wait out its whole timeout.
    if (fds[1] >= 0) ::close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        if (fds[0] >= 0) ::close(fds[0]);
        return false;
    }
    ready_fd_ = fds[0];
    return true;
}

// Serves lines from buffered_ before touching the pipe: one read of "a\nb\n" answers two calls.
// Returns nullopt on time-out, end of file, a read error or when there is no pipe; an unfinished
// line stays buffered for the next call.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        if (ready_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{ready_fd_, POLLIN, 0};
        // A time-out or an interrupting signal goes back to the top, where the fixed deadline
        // decides, so retries do not lengthen the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const auto n = ::read(ready_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

// Asking also reaps: once waitpid returns the id, the exit status is dropped and later calls
// answer false.
bool Process::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Process::signal(int number) const {
    // A positive id reaches the child alone, not the rest of its process group.
    if (pid_ > 0) ::kill(pid_, number);
}

void Process::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + grace;
        bool gone = false;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                gone = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // SIGKILL cannot be caught, so the blocking wait that follows can be relied on to end.
        // With a grace of zero the loop above is skipped and this comes right after SIGTERM.
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Outside the pid_ check, because running may have reaped the child while the pipe is still
    // open.
    if (ready_fd_ >= 0) {
        ::close(ready_fd_);
        ready_fd_ = -1;
    }
}

// Returns the exit code, or -1 for empty arguments, a failed spawn or wait, or death by a signal,
// so comparing with 0 covers every failure.
int run_to_end(const std::vector<std::string>& args, const std::filesystem::path& log) {
    if (args.empty()) return -1;
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log_path = log.string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handler may interrupt the wait; giving up then would leave the child unreaped.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tail_of(const std::filesystem::path& log, std::size_t bytes) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the end: 10 bytes with a limit of 4 lose their first 6. A log that cannot be opened
    // gives an empty text.
    if (text.size() > bytes) text.erase(0, text.size() - bytes);
    return text;
}

// ---------------------------------------------------------------- X tools

std::string x_output(const std::string& display, const std::string& command) {
    const std::string full = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(full.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

int x_run(const std::string& display, const std::string& command) {
    const std::string full = "DISPLAY=" + display + " " + command + " >/dev/null 2>&1";
    // This is the raw wait status, not the exit code: on Linux a command that exits with 1 gives
    // 256. Only 0 means success.
    return std::system(full.c_str());
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, since the condition may have come true during the final
    // sleep; a limit of zero still checks once.
    return check();
}

}  // namespace test_support
