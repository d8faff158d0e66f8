/*
 * Starts VNC servers as child processes and drives one engine session against them. A server
 * constructor picks a port, starts the program and waits for that program's own sign of listening;
 * it does not throw on a failed start but leaves ready() false, so a test asks that first.
 * PeerSession spawns the session on its own runtime, and the test thread then follows it by
 * polling published snapshots and steers it by queueing commands.
 */
#include "vnc_engine_testing/peer_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "vnc_engine_testing/script_server.hpp"

namespace vnc_test {

namespace {

// Quotes a word for /bin/sh.
std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

// ---------------------------------------------------------------- servers

Xvnc::Xvnc(std::vector<std::string> extra_args, std::uint32_t width, std::uint32_t height)
    : dir_("xvnc") {
    port_ = unused_port();
    std::vector<std::string> args = {
        "Xvnc",      "-displayfd",
        "3",         "-localhost",
        "-rfbport",  std::to_string(port_),
        "-geometry", std::to_string(width) + "x" + std::to_string(height),
        "-depth",    "24",
        "-nolisten", "tcp"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Fd3 has to match the "-displayfd 3" arguments above, since the server writes its display
    // number to that descriptor.
    if (!process_.start(args, log(), Process::ReadyPipe::Fd3)) return;
    // The display number arrives once the server listens (a server starting
    // on a loaded machine may take many seconds).
    auto number = process_.read_line(test_support::kPeerStart);
    // A line "7" gives display ":7"; a timeout or an empty line leaves the display name empty and
    // the server not ready.
    ready_ = number && !number->empty();
    if (ready_) display_ = ":" + *number;
}

// Returns the file's path, or an empty string when the command fails. The pipeline's status is
// that of vncpasswd, its last command. The password is passed as an argument of printf and not as
// its format, so a percent sign in it stays as it is.
std::string Xvnc::password_file(const std::filesystem::path& dir, const std::string& pw) {
    std::filesystem::create_directories(dir);
    const auto file = dir / "passwd";
    const std::string cmd =
        "printf '%s\\n' " + shell_quote(pw) + " | vncpasswd -f > " + shell_quote(file.string());
    if (std::system(cmd.c_str()) != 0) return {};
    return file.string();
}

X11vnc::X11vnc(const std::string& display) : dir_("x11vnc") {
    port_ = unused_port();
    const auto log = dir_.path() / "x11vnc.log";
    // -nocursor: the pointer is not painted into the picture, which must
    // equal a capture of the display. -noncache: no cache area below the
    // screen. Short poll and defer times keep the tests quick.
    const std::vector<std::string> args = {
        "x11vnc",     "-display",  display,     "-rfbport", std::to_string(port_),
        "-localhost", "-noipv6",   "-nopw",     "-forever", "-shared",
        "-norc",      "-noncache", "-nocursor", "-wait",    "10",
        "-defer",     "10",        "-noxdamage"};
    if (!process_.start(args, log, Process::ReadyPipe::Stdout)) return;
    // x11vnc prints "PORT=<n>" on stdout once it listens.
    const auto until = std::chrono::steady_clock::now() + test_support::kPeerStart;
    // Reads in slices of half a second, so that a server that exits early ends the wait long
    // before the full limit. Other lines on stdout are skipped.
    while (std::chrono::steady_clock::now() < until) {
        auto line = process_.read_line(std::chrono::milliseconds(500));
        if (line && line->rfind("PORT=", 0) == 0) {
            // address() is built from the port chosen above, so a server that reports a different
            // one does not count as ready.
            ready_ = *line == "PORT=" + std::to_string(port_);
            return;
        }
        if (!line && !process_.running()) return;
    }
}

// x11vnc lingers for seconds after SIGTERM; it has nothing to save.
X11vnc::~X11vnc() {
    process_.stop(std::chrono::milliseconds(200));
}

X0vnc::X0vnc(const std::string& display) : dir_("x0vnc") {
    port_ = unused_port();
    const auto log = dir_.path() / "x0vnc.log";
    const std::vector<std::string> args = {
        "X0tigervnc", "-display",       display, "-rfbport",      std::to_string(port_),
        "-localhost", "-SecurityTypes", "None",  "-AlwaysShared", "-UseIPv6=0"};
    if (!process_.start(args, log)) return;
    // It says so in its log once it listens.
    ready_ = eventually(
        [&] {
            // The log is opened and read afresh on every poll, because the server keeps appending
            // to it.
            std::ifstream in(log);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            return text.find("Listening for VNC connections") != std::string::npos ||
                   !process_.running();
        },
        std::chrono::seconds(15));
    // The wait above also ends when the process exits, so its success alone proves nothing: a
    // server that dies at startup satisfies it and is ruled out here.
    ready_ = ready_ && process_.running();
}

std::string TestServer::program() {
    // The environment variable wins over the path compiled in, so another build of the server can
    // be tried without rebuilding the tests.
    if (const char* path = std::getenv("VELLICAST_VNC_TEST_SERVER")) return path;
#ifdef VELLICAST_VNC_TEST_SERVER
    return VELLICAST_VNC_TEST_SERVER;
#else
    return {};
#endif
}

TestServer::TestServer(std::vector<std::string> args) : dir_("vnc-test-server") {
    const auto path = program();
    if (path.empty()) return;
    port_ = unused_port();
    std::vector<std::string> argv = {path, std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.start(argv, dir_.path() / "server.log", Process::ReadyPipe::Stdout)) return;
    auto line = process_.read_line(test_support::kPeerStart);
    // The line must match exactly; with no line in time or any other text the server is not ready.
    ready_ = line && *line == "listening";
}

void TestServer::copy_left_half() const {
    // Only sends the signal and does not wait for the copy, so a test has to watch for the
    // resulting update.
    process_.signal(SIGUSR1);
}

// ---------------------------------------------------------------- session

PeerSession::PeerSession(std::size_t threads) : rt_(runtime::RuntimeOptions{threads}) {}

PeerSession::~PeerSession() {
    // Cancels the session while the runtime can still run it, then drops the handle and gives the
    // runtime two seconds to wind down.
    if (handle_) handle_->cancel.cancel();
    handle_.reset();
    rt_.shutdown(std::chrono::seconds(2));
}

PeerSession::Snapshot PeerSession::connect(vnc_engine::SessionConfig config,
                                           std::chrono::milliseconds limit) {
    auto spawned = vnc_engine::session::spawn_session_on(std::move(config), rt_);
    // After a failed spawn input_ and framebuffer_ stay empty, so input() and framebuffer() may be
    // used only once a spawn has succeeded.
    if (!spawned) return nullptr;
    handle_.emplace(std::move(spawned->handle));
    input_.emplace(spawned->surface.input);
    framebuffer_ = spawned->surface.framebuffer;
    mailbox_ = spawned->surface.mailbox;
    // Final states end the wait too, so that a refused connection is reported at once and not
    // after the limit. A non-null result therefore does not mean Connected; the caller checks the
    // state.
    return wait_for(
        [](const auto& snap) {
            return snap.state == session_core::session::SessionState::Connected ||
                   session_core::session::is_final(snap.state);
        },
        limit);
}

// Polls the latest snapshot every 5 ms on the calling thread. A state that is replaced between two
// polls can be missed, so conditions should be ones that last, such as a counter having reached a
// value.
PeerSession::Snapshot PeerSession::wait_for(
    const std::function<bool(const vnc_engine::session::VncSnapshot&)>& wanted,
    std::chrono::milliseconds limit) {
    if (!handle_) return nullptr;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto snap = handle_->snapshot.borrow();
        // Tested before the deadline, so even a limit of zero checks the current snapshot once.
        if (wanted(*snap)) return snap;
        if (std::chrono::steady_clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool PeerSession::send(vnc_engine::session::VncSessionCommand command) {
    return handle_ && handle_->commands.try_send(std::move(command));
}

session_core::session::SharedClipboard PeerSession::clipboard() const {
    if (!handle_) return nullptr;
    return *handle_->clipboard.borrow();
}

PeerSession::Snapshot PeerSession::latest() const {
    return handle_ ? handle_->snapshot.borrow() : nullptr;
}

PeerSession::Snapshot PeerSession::disconnect() {
    if (!handle_) return nullptr;
    (void)handle_->commands.try_send(session_core::session::command::Disconnect{});
    // The result of the send is ignored: if the session has already ended, its final snapshot
    // satisfies this wait at once, and if the command was not queued, the wait runs to its default
    // limit and gives null.
    return wait_for([](const auto& snap) { return session_core::session::is_final(snap.state); });
}

std::uint64_t tally_of(const vnc_engine::session::VncSnapshot& snapshot, std::int32_t encoding) {
    for (const auto& t : snapshot.details.encodings)
        if (t.encoding == encoding) return t.count;
    return 0;
}

// Two encodings give, for example, "0:3 16:12 ", with a space after the last pair.
std::string tallies_text(const vnc_engine::session::VncSnapshot& snapshot) {
    std::string out;
    for (const auto& t : snapshot.details.encodings)
        out += std::to_string(t.encoding) + ":" + std::to_string(t.count) + " ";
    return out.empty() ? "(none)" : out;
}

std::string counters_text(const vnc_engine::session::VncSnapshot& snapshot) {
    return "state " + std::string(session_core::session::debug_name(snapshot.state)) +
           ", received " + std::to_string(snapshot.bytes_received) + " bytes, sent " +
           std::to_string(snapshot.bytes_sent) + ", rectangles " +
           std::to_string(snapshot.rectangles) + ", pixels " + std::to_string(snapshot.pixels) +
           ", tallies " + tallies_text(snapshot) +
           (snapshot.last_error ? ", error " + snapshot.last_error->message : std::string());
}

}  // namespace vnc_test
