/*
 * Starts real RDP servers as child processes on loopback and drives one engine session against
 * them. A server counts as started once /proc shows that its own process listens on the port, so
 * the launch helpers share one loop that picks a port, starts the program and waits. The display
 * has to be up before a server is pointed at it, and the server before a session is spawned. The
 * session runs on its own runtime while the test thread polls its snapshots and sends it commands;
 * the last helpers paint a display and compare it with the session's framebuffer.
 */
#include "rdp_engine_testing/rdp_peers.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/ports.hpp"
#include "test_support/screen.hpp"

namespace rdp_test {

using session_core::session::SessionState;

std::uint16_t free_port() {
    return test_support::listen_port();
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:port.
std::vector<std::string> listening_inodes(std::uint16_t port) {
    std::vector<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The columns are separated by blanks and the inode is the tenth; the two queue sizes are
        // joined by a colon and count as one column, as do the timer's two values.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 0A is LISTEN. Without this test an accepted connection would match too, as it has
        // the same local address and port.
        if (local == wanted && state == "0A") inodes.push_back(inode);
    }
    return inodes;
}

}  // namespace

// Joins two views of /proc: the socket table gives the inodes that listen on the port, and the
// links in the process's fd directory say which sockets it holds. A link reads like
// socket:[48213], with the inode between the brackets.
bool listens(pid_t pid, std::uint16_t port) {
    const auto inodes = listening_inodes(port);
    if (inodes.empty()) return false;
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    // When the process is gone the directory cannot be opened, the loop has no entries and the
    // answer is false. A descriptor closed during the walk yields an empty target, which matches
    // no inode.
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        for (const auto& inode : inodes)
            if (target == "socket:[" + inode + "]") return true;
    }
    return false;
}

bool wait_for_listener(Process& process, std::uint16_t port, std::chrono::milliseconds limit) {
    bool gone = false;
    // The wait ends on either outcome, so a server that dies at once does not use up the whole
    // limit; `gone` then tells the two apart.
    const bool up = test_support::eventually(
        [&] {
            gone = !process.running();
            return gone || listens(process.pid(), port);
        },
        limit);
    return up && !gone;
}

bool start_listening(Process& process,
                     const std::function<std::vector<std::string>(std::uint16_t)>& argv,
                     const std::filesystem::path& log, std::uint16_t& port, bool keep_port) {
    // `port` is the caller's variable and holds the port of the last try on return. `argv` is
    // called anew for each try, so it may write that port into a config file as well as into the
    // arguments.
    for (int tries = 0; tries < 4; ++tries) {
        if (!keep_port || port == 0) port = free_port();
        if (!process.start(argv(port), log)) return false;
        if (wait_for_listener(process, port, test_support::kPeerStart)) return true;
        // Read before stop(), after which a slow server and a dead one would look the same.
        const bool died = !process.running();
        process.stop();
        // A server that lost its port to another process in between tries
        // a new one; one that is just slow, or a port asked for by the
        // caller, is not tried again.
        if (!died || keep_port) return false;
    }
    return false;
}

Display::Display(std::uint32_t width, std::uint32_t height) {
    // Width, height and depth, such as 640x480x24.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -noreset: without it the server resets whenever its last client leaves,
    // and a client that connects during the reset is refused (the shadow
    // server opens the display twice at start and lost that race under load).
    if (!process_.start(
            {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log", Process::ReadyPipe::Fd3))
        return;
    // The server chooses a free display number itself and writes it to descriptor 3, so displays
    // of parallel tests do not collide. On each early return `name_` stays empty, and ready()
    // reports just that.
    auto line = process_.read_line(test_support::kPeerStart);
    if (!line) return;
    // Taken only once a client can open it.
    const std::string name = ":" + *line;
    if (test_support::eventually([&] { return test_support::x_run(name, "xdpyinfo") == 0; },
                                 test_support::kPeerStart))
        name_ = name;
}

ShadowServer::ShadowServer(const std::string& display, std::string security, bool trace_frames)
    : display_(display), security_(std::move(security)), trace_frames_(trace_frames) {
    // The account file is written once, here, and later starts read the same one. If the hash tool
    // fails, no server is started and `ready_` stays false.
    const auto sam = home_.path() / "sam.txt";
    const std::string hash = "winpr-hash -u tester -p Secret123 -f sam > '" + sam.string() + "'";
    if (std::system(hash.c_str()) != 0) return;
    ready_ = start();
}

ShadowServer::~ShadowServer() {
    stop();
}

// A given port is kept and tried once, so a restarted server can come back at the address a client
// already knows. With 0 the helper picks the port and stores it in `port_`.
bool ShadowServer::start(std::uint16_t port) {
    port_ = port;
    auto argv = [this](std::uint16_t p) {
        // The order matters to env: assignments first, then the command to run. Both env and
        // stdbuf replace themselves with the next program, so the pid stays that of the server, as
        // listens() needs.
        std::vector<std::string> args{"env", "HOME=" + home_.path().string(),
                                      "DISPLAY=" + display_};
        // The shared-frame event's trace: a line each time a client is done
        // with a frame. WLog writes it to stdout, which is block-buffered
        // into the log file: a slow server's lines of several seconds would
        // reach the file late, so stdout is made line-buffered.
        if (trace_frames_) {
            args.push_back("WLOG_FILTER=com.freerdp.server.shadow.mcevent:TRACE");
            args.push_back("stdbuf");
            args.push_back("-oL");
        }
        for (std::string arg :
             {std::string("freerdp-shadow-cli"), std::string("/bind-address:127.0.0.1"),
              "/port:" + std::to_string(p), "/sam-file:" + (home_.path() / "sam.txt").string()})
            args.push_back(std::move(arg));
        if (!security_.empty()) args.push_back("/sec:" + security_);
        // Without CredSSP the server checks the account against the
        // system's (PAM), which has no tester: standard security goes
        // without that check.
        if (security_ == "rdp") args.push_back("-auth");
        return args;
    };
    ready_ = start_listening(process_, argv, home_.path() / "shadow.log", port_, port != 0);
    return ready_;
}

void ShadowServer::stop() {
    process_.stop();
    ready_ = false;
}

void ShadowServer::forget_certificate() {
    std::error_code ec;
    // Certificates and keys are found by extension anywhere under the server's HOME; sam.txt does
    // not match, so the account survives.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path(), ec)) {
        const auto ext = entry.path().extension();
        if (ext == ".crt" || ext == ".key" || ext == ".pem")
            std::filesystem::remove(entry.path(), ec);
    }
}

std::string ShadowServer::log_tail() const {
    return test_support::tail_of(home_.path() / "shadow.log");
}

std::uint64_t ShadowServer::frames_sent() const {
    std::ifstream in(home_.path() / "shadow.log");
    std::uint64_t frames = 0;
    for (std::string line; std::getline(in, line);) {
        // Adds one for a line that holds both texts and zero otherwise. The whole log is read
        // again on each call, and a log that cannot be opened counts as zero frames.
        frames += line.find("Subscriber") != std::string::npos &&
                  line.find(" quit event ") != std::string::npos;
    }
    return frames;
}

XrdpServer::XrdpServer(const std::string& display, const std::string& security_layer) {
    std::uint16_t vnc_port = 0;
    auto vnc = [&](std::uint16_t p) {
        return std::vector<std::string>{"x11vnc",          "-display",   display, "-rfbport",
                                        std::to_string(p), "-localhost", "-nopw", "-forever",
                                        "-shared",         "-quiet"};
    };
    // The VNC server comes first because its final port goes into xrdp's configuration.
    if (!start_listening(vnc_, vnc, dir_.path() / "x11vnc.log", vnc_port, false)) return;
    auto xrdp = [&](std::uint16_t p) {
        const auto ini = dir_.path() / "xrdp.ini";
        // The file is rewritten for each try with that try's port. The stream closes when the
        // lambda returns, so the text is on disk before xrdp is launched.
        std::ofstream out(ini);
        out << "[Globals]\nini_version=1\nfork=false\nport=tcp://127.0.0.1:" << p
            << "\nsecurity_layer="
            << security_layer
            // Standard RDP security has to encrypt; TLS does it there.
            << "\ncrypt_level=" << (security_layer == "rdp" ? "high" : "none")
            << "\ncertificate=/etc/xrdp/cert.pem\n"
               "key_file=/etc/xrdp/key.pem\nautorun=vnc\nallow_channels=true\nmax_bpp=32\n"
               "new_cursors=true\nuse_fastpath=both\n"
               "[Logging]\nLogFile="
            << (dir_.path() / "xrdp.log").string()
            << "\nLogLevel=INFO\nEnableSyslog=false\n"
               "[Channels]\nrdpdr=false\nrdpsnd=false\ndrdynvc=true\ncliprdr=true\nrail=false\n"
               "xrdpvr=false\n"
               "[vnc]\nname=vnc\nlib=libvnc.so\nip=127.0.0.1\nport="
            << vnc_port << "\nusername=na\npassword=na\n";
        return std::vector<std::string>{"xrdp", "-n", "-c", ini.string()};
    };
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories("/run/xrdp/sockdir", ec);
    ready_ = start_listening(xrdp_, xrdp, dir_.path() / "xrdp.out", port_, false);
}

XrdpServer::~XrdpServer() {
    // The front end goes first, so it does not lose its VNC server while still running.
    xrdp_.stop();
    vnc_.stop();
}

std::string XrdpServer::log_tail() const {
    return test_support::tail_of(dir_.path() / "xrdp.log") +
           test_support::tail_of(dir_.path() / "xrdp.out") +
           test_support::tail_of(dir_.path() / "x11vnc.log");
}

PeerSession::PeerSession() = default;

PeerSession::~PeerSession() {
    // The session is told to end and its handle dropped before the runtime it runs on is shut
    // down, which gets up to four seconds.
    if (handle_) handle_->cancel.cancel();
    handle_.reset();
    rt_.shutdown(std::chrono::seconds(4));
}

bool PeerSession::spawn(rdp_engine::SessionConfig config,
                        rdp_engine::session::SessionEnvironment env) {
    // On failure the members stay empty: waits return null and send() returns false. The accessors
    // for input and framebuffer dereference theirs, so they need a successful spawn first.
    auto spawned = rdp_engine::session::spawn_session_on(std::move(config), rt_, std::move(env));
    if (!spawned) return false;
    handle_.emplace(std::move(spawned->handle));
    input_.emplace(spawned->surface.input);
    framebuffer_ = spawned->surface.framebuffer;
    mailbox_ = spawned->surface.mailbox;
    return true;
}

PeerSession::Snapshot PeerSession::wait_for(const Predicate& wanted,
                                            std::chrono::milliseconds limit) {
    if (!handle_) return nullptr;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto snap = handle_->snapshot.borrow();
        // The snapshot is tested before the clock, so even a zero limit gets one look. Only the
        // current snapshot is seen, every 5 ms; a state that comes and goes between two looks is
        // missed.
        if (wanted(*snap)) return snap;
        if (std::chrono::steady_clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PeerSession::Snapshot PeerSession::wait_for_state(SessionState state,
                                                  std::chrono::milliseconds limit) {
    return wait_for([state](const auto& s) { return s.state == state; }, limit);
}

PeerSession::Snapshot PeerSession::latest() const {
    return handle_ ? handle_->snapshot.borrow() : nullptr;
}

bool PeerSession::send(rdp_engine::session::RdpSessionCommand command) {
    return handle_ && handle_->commands.try_send(std::move(command));
}

bool PeerSession::answer_trust(bool accept) {
    return send(session_core::session::command::Engine<rdp_engine::session::RdpCommand>{
        rdp_engine::session::rdp_command::AnswerTrust{accept}});
}

void PeerSession::cancel() {
    if (handle_) handle_->cancel.cancel();
}

PeerSession::Snapshot PeerSession::disconnect() {
    if (!handle_) return nullptr;
    (void)handle_->commands.try_send(session_core::session::command::Disconnect{});
    // The result of the send is ignored because the state decides: a session that had already
    // ended satisfies the wait too. Null means no final state came within the default limit.
    return wait_for([](const auto& snap) { return session_core::session::is_final(snap.state); });
}

std::string describe(const rdp_engine::session::RdpSnapshot& s) {
    std::string out = "state ";
    out += session_core::session::debug_name(s.state);
    if (s.security)
        out += std::string(", security ") + session_core::session::debug_name(*s.security);
    if (s.last_error) {
        out += ", error " + s.last_error->text();
        if (s.last_error->hint) out += " (hint " + std::to_string(s.last_error->hint->code()) + ")";
    }
    return out;
}

bool paint_display(const std::string& display, Process& window, const std::filesystem::path& log) {
    if (test_support::x_run(display, "xsetroot -solid '#204060'") != 0) return false;
    if (!window.start({"env", "DISPLAY=" + display, "xlogo", "-geometry", "180x110+30+40"}, log))
        return false;
    // A listed window need not be drawn yet; settles() allows for that by capturing the display
    // afresh on each round.
    return test_support::eventually([&] {
        return test_support::x_output(display, "xwininfo -root -children").find("xlogo") !=
               std::string::npos;
    });
}

std::optional<std::string> settles(const PeerSession& session, const std::string& display,
                                   std::chrono::milliseconds limit) {
    // Preset so that a wait in which no capture succeeded is not taken for a match. A later failed
    // capture leaves the previous difference in place.
    std::optional<std::string> difference = "no capture";
    test_support::eventually(
        [&] {
            auto screen = test_support::capture_root(display);
            if (!screen) return false;
            difference = test_support::difference(session.framebuffer(), *screen);
            return !difference.has_value();
        },
        limit);
    return difference;
}

}  // namespace rdp_test
