/*
 * Runs the program in the background under a private X server and talks to it through files,
 * signals and X tools. The constructor spawns a shell whose inner script writes the program's pid,
 * display, X authority file and window manager pid to program.txt, then becomes the program.
 * wait_until_shown reads that file back, so signals, display commands and captures need it to have
 * succeeded first. The free functions build the quoted command line, prepare a home with quiet
 * settings and count a server's open sockets.
 */
#include "support/running_program.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/stores.hpp"

extern "C" char** environ;

namespace vellicast::testing {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            // Single quotes know no escape in sh, so the string is closed, an escaped quote added
            // and the string opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// `program` goes in unquoted, because it may be a whole command with arguments; the caller quotes
// its parts.
std::string program_command(const std::filesystem::path& err_path,
                            const std::vector<std::string>& env, bool display,
                            const std::vector<std::string>& unset, const std::string& program,
                            const std::string& screen) {
    // The -u options must stand before the assignments. A variable removed here can still be set
    // again by `env` below.
    std::string command = "env -u VELLICAST_LOG -u SPDLOG_LEVEL";
    for (const auto& name : unset) command += " -u " + quoted(name);
    // No session bus: nothing is started on the program's behalf.
    command += " DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent QT_QPA_PLATFORM=xcb";
    for (const auto& e : env) command += " " + quoted(e);
    // A run that hangs gets SIGTERM after 120 seconds.
    command += " timeout 120";
    if (display) {
        command += " xvfb-run -a";
        if (!screen.empty()) command += " -s " + quoted("-screen 0 " + screen);
    }
    // The redirection covers the whole chain, so messages of the wrappers land in `err_path` too.
    return command + " " + program + " </dev/null >/dev/null 2>" + quoted(err_path.string());
}

void quiet_settings(const std::filesystem::path& data) {
    if (!vellicast::stores::create_private_folder(data)) return;
    write_file(data / "settings.json",
               "{\n  \"schema_version\": 1,\n  \"discovery_enabled\": false,\n"
               "  \"check_rdp_port\": false,\n  \"verbose_logging\": false,\n"
               "  \"force_h264\": false\n}\n");
}

std::filesystem::path data_folder(const std::filesystem::path& home) {
    return home / "Library" / "Application Support" / "Vellicast";
}

std::filesystem::path quiet_home(const TempFolder& dir) {
    const auto home = dir.path() / "home";
    quiet_settings(data_folder(home));
    return home;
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
            // The address is hexadecimal, as in 0100007F:170C, where 170C is port 5900. A client's
            // end on this machine has the port in `remote` and is not counted.
            const auto local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
            // 01 established, 08 close-wait.
            if (local_port == port && (state == "01" || state == "08")) ++open;
        }
    }
    return open;
}

RunningProgram::RunningProgram(const TempFolder& dir, const std::string& program_path,
                               ProgramOptions options)
    : err_path_(dir.path() / "stderr.txt"), info_path_(dir.path() / "program.txt") {
    std::vector<std::string> all = std::move(options.env);
    // Added last, so it wins over a filter in options.env: env applies assignments in order.
    all.push_back("VELLICAST_LOG=info,vellicast=debug");
    // $0 is the program, $1 the info file, $2 non-empty when openbox is wanted. exec keeps the
    // pid, so the $$ written before it is the program's own.
    const std::string script =
        "wm=0; if [ -n \"$2\" ]; then openbox --sm-disable >/dev/null 2>&1 & wm=$!; fi; "
        "echo \"$$ $DISPLAY $XAUTHORITY $wm\" >\"$1\"; exec \"$0\"";
    const std::string program = "sh -c " + quoted(script) + " " + quoted(program_path) +
                                " " + quoted(info_path_.string()) + " " +
                                (options.window_manager ? "wm" : "''");
    const std::string command =
        program_command(err_path_, all, true, {}, program, options.screen);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&outer_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
        outer_ = -1;
    }
}

RunningProgram::~RunningProgram() {
    if (outer_ > 0) {
        // Killing the program itself lets xvfb-run finish and clean up; a signal to `outer_` would
        // reach only the outermost process.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        ::waitpid(outer_, nullptr, 0);
    }
    // Zero means no window manager, and kill with 0 would signal the test's own process group.
    if (window_manager_ > 0) ::kill(window_manager_, SIGTERM);
}

bool RunningProgram::wait_until_shown() {
    return poll_until([this] {
        if (pid_ <= 0) {
            std::istringstream in(read_file(info_path_));
            in >> pid_ >> display_ >> xauthority_ >> window_manager_;
            // The file may not exist yet or lack fields; pid 0 makes the next poll read it again.
            if (!in) pid_ = 0;
        }
        return pid_ > 0 && read_file(err_path_).find("first frame shown") != std::string::npos;
    });
}

// Needs the pid read by wait_until_shown.
void RunningProgram::signal(int number) const { ::kill(pid_, number); }

int RunningProgram::wait() {
    int raw = 0;
    ::waitpid(outer_, &raw, 0);
    // The pid is reaped and may be reused, so the destructor must neither wait for it nor signal
    // the program.
    outer_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string RunningProgram::with_display(const std::string& command) const {
    // The assignments hold for the first simple command only, not for later parts of a pipeline or
    // list.
    return "DISPLAY=" + quoted(display_) + " XAUTHORITY=" + quoted(xauthority_) + " " + command;
}

namespace {

std::string output_of(const std::string& line) {
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        // Appending by count keeps zero bytes, which an xwd dump contains.
        char buffer[65536];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace

std::string RunningProgram::on_display(const std::string& command) const {
    return output_of(with_display(command) + " 2>&1");
}

std::string RunningProgram::display_output(const std::string& command) const {
    return output_of(with_display(command) + " 2>/dev/null");
}

std::optional<test_support::ScreenImage> RunningProgram::capture() const {
    // Error text mixed into the dump would spoil the image, hence display_output.
    const std::string dump = display_output("xwd -root -silent");
    return test_support::parse_xwd(std::span(reinterpret_cast<const std::uint8_t*>(dump.data()),
                                             dump.size()));
}

std::string RunningProgram::window_id() const {
    std::istringstream ids(on_display("xdotool search --classname '^vellicast$'"));
    std::string id;
    ids >> id;
    return id;
}

std::string RunningProgram::err() const { return read_file(err_path_); }

}  // namespace vellicast::testing
