/*
 * Runs the program under its own X server and lets a test watch and steer it from outside.
 * program_command builds the shell line; RunningProgram starts it through /bin/sh and keeps that
 * shell's pid in outer_, while the program's own pid, display and cookie file arrive later through
 * program.txt. One of the wait_until calls must have read that file before signal or the display
 * commands can reach the program. Its log is read back from stderr.txt.
 */
#include "support/program.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "app/stores.hpp"

extern "C" char** environ;

namespace vellicast::testing {

// A single quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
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

std::string program_command(const std::filesystem::path& err_path,
                            const std::vector<std::string>& env, bool display,
                            const std::vector<std::string>& unset, const std::string& program,
                            const std::string& server_args) {
    // The folders follow HOME unless a test names them: a data folder taken
    // from the caller's XDG_DATA_HOME would miss the quiet settings.
    std::string command = "env -u VELLICAST_LOG -u SPDLOG_LEVEL -u XDG_DATA_HOME -u XDG_STATE_HOME";
    for (const auto& name : unset) command += " -u " + quoted(name);
    // No session bus: nothing is started on the program's behalf.
    command += " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent QT_QPA_PLATFORM=xcb";
    for (const auto& e : env) command += " " + quoted(e);
    // A bound on a program a crashed test leaves behind, above every test's
    // own limit: on a busy machine a long test's program runs for minutes,
    // and its test must fail on what it waited for, not on a display gone.
    command += " timeout 1200";
    if (display) {
        command += " xvfb-run -a";
        if (!server_args.empty()) command += " -s " + quoted(server_args);
    }
    // The program goes in unquoted because RunningProgram passes a whole sh command line here; a
    // plain path with spaces must come already quoted.
    return command + " " + program + " </dev/null >/dev/null 2>" + quoted(err_path.string());
}

void quiet_settings(const std::filesystem::path& data) {
    if (!stores::create_private_folder(data)) return;
    write_file(data / "settings.json",
               "{\n  \"schema_version\": 1,\n  \"discovery_enabled\": false,\n"
               "  \"check_rdp_port\": false,\n  \"verbose_logging\": false,\n"
               "  \"force_h264\": false\n}\n");
}

std::filesystem::path quiet_home(const TempFolder& dir) {
    const auto home = dir.path() / "home";
    quiet_settings(data_folder(home));
    return home;
}

std::filesystem::path data_folder(const std::filesystem::path& home) {
    return home / ".local" / "share" / "vellicast";
}

std::size_t server_connections(std::uint16_t port) {
    std::size_t open = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is hexadecimal, after the last colon: 0100007F:170C is port 5900. Only the
            // local column is compared, so a client on this machine, which has the port in its
            // remote column, is not counted.
            const auto local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
            // 01 established, 08 close-wait.
            if (local_port == port && (state == "01" || state == "08")) ++open;
        }
    }
    return open;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and done runs at least once even with a limit of zero.
    return done();
}

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        // Bytes are appended by count, so the zero bytes of an xwd dump survive.
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

RunningProgram::RunningProgram(const std::string& program, const TempFolder& dir,
                               const std::vector<std::string>& env, Options options)
    : err_path_(dir.path() / "stderr.txt"), info_path_(dir.path() / "program.txt") {
    std::vector<std::string> all = env;
    all.push_back("VELLICAST_LOG=" + options.log);
    // Called as sh -c script program info wm args: $0 is the program, $1 the info file, $2 is
    // non-empty for openbox, and after shift 2 only the program's arguments remain in $@. exec
    // keeps the process id, so the $$ written before it is the program's own. Without openbox wm
    // stays 0, which still gives read_info its fourth field.
    const std::string script =
        "info=$1; wm=0; if [ -n \"$2\" ]; then openbox --sm-disable >/dev/null 2>&1 & wm=$!; fi; "
        "shift 2; echo \"$$ $DISPLAY $XAUTHORITY $wm\" >\"$info\"; exec \"$0\" \"$@\"";
    std::string shell = "sh -c " + quoted(script) + " " + quoted(program) + " " +
                        quoted(info_path_.string()) + " " + (options.window_manager ? "wm" : "''");
    for (const auto& arg : options.args) shell += " " + quoted(arg);
    const std::string command =
        program_command(err_path_, all, true, {}, shell, options.server_args);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&outer_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
        outer_ = -1;
    }
}

// The kill goes to the program and not to the outer shell, so that xvfb-run sees its command end
// and can stop its X server before waitpid returns. Once wait() has set outer_ to -1, the program
// is neither killed nor waited for here.
RunningProgram::~RunningProgram() {
    if (outer_ > 0) {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        ::waitpid(outer_, nullptr, 0);
    }
    if (window_manager_ > 0) ::kill(window_manager_, SIGTERM);
}

bool RunningProgram::read_info() {
    if (pid_ <= 0) {
        std::istringstream in(read_file(info_path_));
        in >> pid_ >> display_ >> xauthority_ >> window_manager_;
        // The file may be absent or still empty when polled. Unless all four fields parse, the pid
        // goes back to 0 and the next poll reads again.
        if (!in) pid_ = 0;
    }
    return pid_ > 0;
}

bool RunningProgram::wait_until_shown() {
    return poll_until(
        [this] { return read_info() && err().find("first frame shown") != std::string::npos; });
}

bool RunningProgram::wait_until_started() {
    return poll_until([this] { return read_info(); });
}

void RunningProgram::signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
}

int RunningProgram::wait() {
    int raw = 0;
    ::waitpid(outer_, &raw, 0);
    outer_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string RunningProgram::display_env() const {
    return "DISPLAY=" + quoted(display_) + " XAUTHORITY=" + quoted(xauthority_);
}

// The variables are a prefix to the first command only, so this takes one simple command, not a
// pipeline.
std::string RunningProgram::on_display(const std::string& command) const {
    return command_output(display_env() + " " + command + " 2>&1");
}

std::string RunningProgram::display_output(const std::string& command) const {
    return command_output(display_env() + " " + command + " 2>/dev/null");
}

int RunningProgram::run_on_display(const std::string& command) const {
    const int raw = std::system((display_env() + " " + command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::optional<test_support::ScreenImage> RunningProgram::capture() const {
    // Error output is dropped because text mixed into the binary dump would spoil it for
    // parse_xwd.
    const std::string dump = command_output(display_env() + " xwd -root -silent 2>/dev/null");
    return test_support::parse_xwd(
        std::span(reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()));
}

std::string RunningProgram::window_id() const {
    std::istringstream ids(on_display("xdotool search --classname '^vellicast$'"));
    std::string id;
    // The search may print several ids; the first is taken. No output leaves the id empty, which
    // Person::start counts as failure.
    ids >> id;
    return id;
}

std::string RunningProgram::err() const {
    return read_file(err_path_);
}

}  // namespace vellicast::testing
