/*
 * Runs a headless gnome-remote-desktop in a network namespace of its own and makes it reachable
 * through a loopback port outside. The constructor prepares the folder and certificate, starts the
 * session script, waits until the server takes a connection, then opens the listener and the relay
 * thread. That thread gives each accepted connection a pump thread, which copies bytes to and from
 * a second connection inside the namespace. stopping_ ends these threads, and the destructor joins
 * them before it stops the session.
 */
#include "support/grd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "test_support/peers.hpp"

namespace vellicast::testing {

namespace {

// The port gnome-remote-desktop 43 listens on (it has no setting for it).
constexpr std::uint16_t kInsidePort = 3389;
// A full path, so missing() tests it with access() instead of have_program; the script receives it
// as $5.
constexpr const char* kDaemon = "/usr/libexec/gnome-remote-desktop-daemon";

// Starts the bus and the session's services, configures the RDP backend
// and runs the daemon; on SIGTERM it stops them all. $1 is the folder.
constexpr const char* kScript = R"(cd "$1" || exit 1
export HOME="$1/home" XDG_RUNTIME_DIR="$1/home/run"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || exit 1
DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
export DBUS_SESSION_BUS_ADDRESS
pids=$(echo "$bus" | sed -n 2p)
stop() { kill $pids 2>/dev/null; exit 0; }
trap stop TERM INT
pipewire >pipewire.log 2>&1 & pids="$! $pids"
# The session manager gives up when pipewire does not answer yet (a busy
# machine), and without it no sound stream is ever linked.
i=0
while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
wireplumber >wireplumber.log 2>&1 & pids="$! $pids"
mutter --headless --virtual-monitor "$2" --no-x11 --wayland-display=vellicast-grd >mutter.log 2>&1 &
pids="$! $pids"
for step in "set-tls-cert $1/tls.crt" "set-tls-key $1/tls.key" "set-credentials $3 $4" \
            disable-view-only enable; do
  grdctl --headless rdp $step >>grdctl.log 2>&1 || stop
done
"$5" --headless >grd.log 2>&1 & pids="$! $pids"
wait
)";

bool connect_inside(const test_support::NetNamespace& ns, int& fd) {
    auto entered = ns.enter();
    if (!entered.ok()) return false;
    // A socket belongs to the network namespace it was created in. Creating it between enter and
    // leave is enough: the connect below reaches the loopback inside although the thread is back
    // outside.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    entered.leave();
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kInsidePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // On failure the caller gets no descriptor to close.
        fd = -1;
        return false;
    }
    return true;
}

}  // namespace

// Names the first requirement that is not met, or nothing when all are there. Programs are looked
// for first, then the daemon, then the ability to create a namespace.
std::optional<std::string> GrdServer::missing() {
    for (const char* program :
         {"ip", "dbus-daemon", "pipewire", "wireplumber", "mutter", "grdctl", "winpr-makecert"}) {
        if (!test_support::have_program(program)) return std::string(program);
    }
    if (::access(kDaemon, X_OK) != 0) return std::string(kDaemon);
    if (!test_support::can_create_netns()) return std::string("root for network namespaces");
    return std::nullopt;
}

std::optional<std::string> GrdServer::missing_for_sound() {
    for (const char* program : {"pw-cli", "pw-play"}) {
        if (!test_support::have_program(program)) return std::string(program);
    }
    return std::nullopt;
}

int GrdServer::in_session(const std::vector<std::string>& argv, const std::string& log) const {
    // Without a namespace there is no session to run in; -1 also makes play() report failure.
    if (!ns_) return -1;
    const auto home = dir_.path() / "home";
    // The same two folders the script exports, so that the tools find the sockets of this
    // session's pipewire and not those of the user running the tests.
    std::vector<std::string> command = {"env", "HOME=" + home.string(),
                                        "XDG_RUNTIME_DIR=" + (home / "run").string()};
    command.insert(command.end(), argv.begin(), argv.end());
    return ns_->exec(command, dir_.path() / log);
}

bool GrdServer::add_sound_sink() {
    if (!ready_) return false;
    // Lingers after pw-cli ends; the session manager makes the session's
    // only sink its default and links the streams to it.
    in_session({"timeout", "20", "pw-cli", "create-node", "adapter",
                "{ factory.name=support.null-audio-sink node.name=vellicast-sink "
                "media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"},
               "sound.log");
    return test_support::eventually(
        [&] {
            const auto listing = dir_.path() / "nodes.log";
            std::error_code ec;
            // Removed before each round, so that text from an earlier listing cannot satisfy the
            // search.
            std::filesystem::remove(listing, ec);
            in_session({"timeout", "20", "pw-cli", "ls"}, "nodes.log");
            const std::string objects = test_support::tail_of(listing, 1 << 20);
            // Both names must show up: the sink exists, and the session manager that links streams
            // to it is connected.
            return objects.find("vellicast-sink") != std::string::npos &&
                   objects.find("WirePlumber") != std::string::npos;
        },
        std::chrono::seconds(20));
}

// True only when pw-play ends with 0. When the 15 seconds run out, timeout exits with 124, which
// counts as failure.
bool GrdServer::play(const std::filesystem::path& sound) {
    // A stream that nothing links waits for ever: bounded, it is a failure.
    return in_session({"timeout", "15", "pw-play", sound.string()}, "sound.log") == 0;
}

// Returns at the first step that fails, before port_ and ready_ are set; ready_ is set last, once
// the relay is running.
GrdServer::GrdServer(std::uint32_t width, std::uint32_t height) {
    const auto& dir = dir_.path();
    std::error_code ec;
    std::filesystem::create_directories(dir / "home" / "run", ec);
    // A runtime directory is expected to be accessible to its owner alone, so the mode is
    // replaced, not added to.
    std::filesystem::permissions(dir / "home" / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    if (test_support::run_to_end({"winpr-makecert", "-rdp", "-path", dir.string(), "-n", "tls"},
                                 dir / "makecert.log") != 0) {
        return;
    }
    {
        // The inner scope closes the file, so the whole script is on disk before sh reads it.
        std::ofstream script(dir / "session.sh");
        script << kScript;
    }
    ns_ = test_support::NetNamespace::create("grd");
    if (!ns_) return;
    // A width of 1280 and a height of 720 give "1280x720", the form --virtual-monitor takes.
    const std::string monitor = std::to_string(width) + "x" + std::to_string(height);
    // sh takes the script's path as $0, so the folder is $1, the monitor $2, the user $3, the
    // password $4 and the daemon $5.
    if (!ns_->start(
            session_,
            {"sh", (dir / "session.sh").string(), dir.string(), monitor, kUser, kPassword, kDaemon},
            dir / "session.log")) {
        return;
    }
    // Up once it takes a connection inside its namespace.
    const bool listening = test_support::eventually(
        [&] {
            int fd = -1;
            if (!connect_inside(*ns_, fd)) return false;
            ::close(fd);
            return true;
        },
        std::chrono::seconds(60));
    if (!listening) return;

    // Created without entering the namespace, so clients outside can reach it. The port in addr
    // stays 0, which lets the system pick a free one; getsockname then reads it back.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return;
    }
    port_ = ntohs(addr.sin_port);
    relay_ = std::thread([this] { relay(); });
    ready_ = true;
}

GrdServer::~GrdServer() {
    // The order matters. The flag is set before shutdown wakes the relay; joining the relay first
    // means no pump can be added while the pumps are joined. The listener is closed only when no
    // thread polls it any more, and the session stops last because the pumps talk to it.
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    {
        std::lock_guard lock(pumps_mutex_);
        for (auto& t : pumps_) t.join();
    }
    if (listener_ >= 0) ::close(listener_);
    session_.stop(std::chrono::seconds(5));
}

void GrdServer::relay() {
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        // Waits at most 200 ms at a time, so stopping_ is noticed even when nobody connects.
        if (::poll(&p, 1, 200) < 0 || stopping_) return;
        if (!(p.revents & POLLIN)) continue;
        const int outside = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (outside < 0) {
            if (stopping_) return;
            continue;
        }
        // The thread stays in pumps_ after its connection ends and is joined in the destructor.
        std::lock_guard lock(pumps_mutex_);
        pumps_.emplace_back([this, outside] { pump(outside); });
    }
}

// Copies both ways between a connection from outside and one to the
// server inside, until either side closes or the relay stops.
void GrdServer::pump(int outside) {
    // The pump owns `outside` from here on and closes it on each way out.
    int inside = -1;
    if (!connect_inside(*ns_, inside)) {
        ::close(outside);
        return;
    }
    char buffer[65536];
    pollfd p[2] = {{outside, POLLIN, 0}, {inside, POLLIN, 0}};
    while (!stopping_) {
        if (::poll(p, 2, 200) < 0) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
            // A hang-up or an error goes to recv as well, which then returns the remaining data,
            // or 0 or less to mark the end.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            for (ssize_t sent = 0; sent < n;) {
                // 1 - i is the other side: data from outside (0) goes to inside (1) and back. send
                // may take only part: of 65536 bytes it may accept 40000, and the next turn sends
                // the other 25536. MSG_NOSIGNAL turns a closed peer into an error return instead
                // of a SIGPIPE that would end the process.
                const ssize_t m = ::send(p[1 - i].fd, buffer + sent, n - sent, MSG_NOSIGNAL);
                if (m <= 0) {
                    closed = true;
                    break;
                }
                sent += m;
            }
        }
        // Either side closing ends both directions, as both descriptors are closed below.
        if (closed) break;
    }
    ::close(outside);
    ::close(inside);
}

std::string GrdServer::log_tail() const {
    std::string out;
    for (const char* log :
         {"session.log", "grdctl.log", "grd.log", "mutter.log", "wireplumber.log", "sound.log"}) {
        // The heading is added whatever the log holds, so a step that wrote nothing can still be
        // told apart.
        out += std::string("== ") + log + "\n" + test_support::tail_of(dir_.path() / log, 1200);
    }
    return out;
}

}  // namespace vellicast::testing
