#pragma once
// A private Secret Service for one test binary: a session bus of its own
// (dbus-daemon with no activatable services, so nothing starts on demand)
// and gnome-keyring-daemon's secrets component on it, unlocked with a test
// password. Both are started here and stopped by their process ids. HOME,
// the XDG folders and DBUS_SESSION_BUS_ADDRESS point into a temporary folder
// before anything connects to a bus. Needs libsecret (and its gio).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// A child process; stdin and stdout optionally piped.
struct ChildProcess {
    pid_t pid = -1;
    int in = -1;   // our end of its stdin
    int out = -1;  // our end of its stdout

    static ChildProcess spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
        ChildProcess c;
        int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        }
        if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            c.pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (in_pipe[0] >= 0) ::close(in_pipe[0]);
        if (out_pipe[1] >= 0) ::close(out_pipe[1]);
        c.in = in_pipe[1];
        c.out = out_pipe[0];
        return c;
    }

    void stop() {
        if (in >= 0) ::close(in), in = -1;
        if (out >= 0) ::close(out), out = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }
};

inline bool bus_name_has_owner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// Polls every 20 ms for at most half a minute (a service starting on a
// loaded machine).
inline bool poll_until(const std::function<bool()>& condition) {
    for (int i = 0; i < 1500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class PrivateSecretService {
  public:
    static PrivateSecretService& get() {
        static PrivateSecretService service;
        return service;
    }

    bool bus_ready() const { return !address_.empty(); }
    const std::filesystem::path& home() const { return home_; }

    bool start_keyring() {
        if (keyring_.pid > 0) return true;
        // libsecret keeps a proxy of the service it met last.
        secret_service_disconnect();
        keyring_ = ChildProcess::spawn(
            {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, true,
            false);
        if (keyring_.pid <= 0) return false;
        const char password[] = "peer-test-password";
        (void)::write(keyring_.in, password, sizeof password - 1);
        ::close(keyring_.in);
        keyring_.in = -1;
        return poll_until([] { return bus_name_has_owner("org.freedesktop.secrets"); });
    }

    void stop_keyring() {
        keyring_.stop();
        poll_until([] { return !bus_name_has_owner("org.freedesktop.secrets"); });
        secret_service_disconnect();
    }

    ~PrivateSecretService() {
        keyring_.stop();
        bus_.stop();
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

  private:
    PrivateSecretService() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "secret-service-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        home_ = pattern;
        const auto run = home_ / "run";
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::unsetenv("DISPLAY");
        // No <servicedir>: nothing on this bus can be started on demand.
        const auto config = home_ / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << run.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        bus_ = ChildProcess::spawn(
            {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
            false, true);
        if (bus_.pid <= 0) return;
        std::string line;
        char c = 0;
        while (::read(bus_.out, &c, 1) == 1 && c != '\n') line += c;
        if (line.empty()) return;
        address_ = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

    std::filesystem::path home_;
    ChildProcess bus_;
    ChildProcess keyring_;
    std::string address_;
};

}  // namespace test_support
