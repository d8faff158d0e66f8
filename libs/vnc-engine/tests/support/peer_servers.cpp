/*
 * Starts real VNC servers as child processes for tests, drives an engine session against them and
 * compares the framebuffer with what the X display shows. A server constructor picks a port,
 * spawns its program through `Process` and waits for an announcement on the ready pipe; failure
 * leaves `ready_` false instead of throwing, so callers check that first. The session side
 * connects, then polls snapshots until a condition holds. Screen checks run `xwd` through the
 * shell, parse its dump into BGRX bytes and report the first differing pixel. The waits here are
 * bounded by deadlines on the steady clock.
 */
#include "support/peer_servers.hpp"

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
#include <sstream>
#include <thread>

#include "support/script_server.hpp"

extern char** environ;

namespace vnc_test {

namespace {

// Tells apart folders of the same name within one process, as the pid in the path does between
// processes: two "xvnc" folders end in "-xvnc-0" and "-xvnc-1" if no other was made before.
std::atomic<int> scratch_counter{0};

// Quotes a word for /bin/sh.
std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

// ---------------------------------------------------------------- scratch

ScratchDir::ScratchDir(const std::string& name)
    : path_(std::filesystem::temp_directory_path() /
            ("vellicast-peer-" + std::to_string(::getpid()) + "-" + name + "-" +
             std::to_string(scratch_counter++))) {
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The error_code overload reports a failed removal here instead of throwing, since an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// ---------------------------------------------------------------- process

Process::~Process() {
    stop();
}

bool Process::start(const std::vector<std::string>& args, const std::filesystem::path& log,
                    ReadyPipe ready) {
    // One object holds one child at a time: a second start is refused until `stop()` or
    // `running()` has reaped the first and reset `pid_`.
    if (args.empty() || pid_ > 0) return false;
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both original pipe ends out of the child. Only the copy made by dup2 below,
    // which does not carry the flag, survives the exec.
    if (ready != ReadyPipe::None && ::pipe2(fds, O_CLOEXEC) != 0) return false;
    // The spawn call takes pointers to mutable characters, so argv points into this copy. It must
    // not change after the pointers are taken.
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
    // File actions run in the order they were added. Descriptor 2 is already the log at this
    // point, so copying it to 1 sends stdout to the same log.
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
    // The parent must give up its write end, or `read_line()` would never see end of file once the
    // child has gone.
    if (fds[1] >= 0) ::close(fds[1]);
    if (rc != 0) {
        // A failed spawn may leave the pid unspecified. Resetting it keeps a later `stop()` or
        // `signal()` from reaching an unrelated process.
        pid_ = -1;
        if (fds[0] >= 0) ::close(fds[0]);
        return false;
    }
    // Stays -1 when no ready pipe was asked for, which makes `read_line()` return none at once.
    ready_fd_ = fds[0];
    return true;
}

// Serves lines from `buffered_` first and reads more only when no full line is there. One read may
// bring several lines, and the rest waits for the next call. An unfinished line stays buffered on
// timeout, so a later call can complete it.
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
        // A timeout or an interrupted poll goes round again, and the time left is worked out
        // afresh, so signals do not stretch the deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const auto n = ::read(ready_fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

// Also reaps the child when it has ended. `pid_` is then -1, so no later signal can hit a process
// that was given the same number. The ready pipe stays open for reading until `stop()`.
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
    // A child that has ended but was not reaped still holds its pid, so the number cannot belong
    // to another process yet.
    if (pid_ > 0) ::kill(pid_, number);
}

// Can be called again without effect, because both the pid and the descriptor are reset. The
// destructor relies on this after an explicit stop.
void Process::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + grace;
        bool gone = false;
        while (std::chrono::steady_clock::now() < until) {
            // Polls without blocking, because a plain waitpid has no timeout. The 5 ms sleep
            // bounds how late an exit is noticed.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                gone = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Outside the pid check on purpose: after `running()` has reaped the child, the pipe still has
    // to be closed.
    if (ready_fd_ >= 0) {
        ::close(ready_fd_);
        ready_fd_ = -1;
    }
}

bool have_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry is skipped, so the current folder is not searched through one.
        if (dir.empty()) continue;
        if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string tail_of(const std::filesystem::path& log, std::size_t bytes) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cuts by bytes, so the text may begin in the middle of a line. A log that cannot be opened
    // gives an empty text.
    if (text.size() > bytes) text.erase(0, text.size() - bytes);
    return text;
}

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
    // Extra arguments come after the fixed ones, so the descriptor number 3 given to -displayfd
    // above has to keep matching `ReadyPipe::Fd3` below.
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (!process_.start(args, log(), Process::ReadyPipe::Fd3)) return;
    // The display number arrives once the server listens.
    auto number = process_.read_line(std::chrono::seconds(10));
    ready_ = number && !number->empty();
    // The server writes the bare number, so "5" becomes the display ":5".
    if (ready_) display_ = ":" + *number;
}

std::string Xvnc::password_file(const std::filesystem::path& dir, const std::string& pw) {
    std::filesystem::create_directories(dir);
    const auto file = dir / "passwd";
    const std::string cmd =
        "printf '%s\\n' " + shell_quote(pw) + " | vncpasswd -f > " + shell_quote(file.string());
    // The shell reports the status of the pipeline's last command, so this checks vncpasswd and
    // not printf. An empty string tells the caller that no file was made.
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        // The short timeout lets the loop notice within about half a second that the server died,
        // instead of waiting out the full 15 seconds.
        auto line = process_.read_line(std::chrono::milliseconds(500));
        if (line && line->rfind("PORT=", 0) == 0) {
            // The first PORT= line settles it. If the server reports another port than the one
            // asked for, it counts as not ready, since `address()` would point elsewhere.
            ready_ = *line == "PORT=" + std::to_string(port_);
            return;
        }
        if (!line && !process_.running()) return;
    }
}

// x11vnc lingers for seconds after SIGTERM; it has nothing to save.
X11vnc::~X11vnc() {
    // After 200 ms the child gets SIGKILL. The later destructor of `process_` then finds nothing
    // left to stop.
    process_.stop(std::chrono::milliseconds(200));
}

std::string TestServer::program() {
    // Read at run time, so the variable overrides the path compiled in without a rebuild.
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
    // The program takes the port as its first argument, and the caller's arguments follow it.
    std::vector<std::string> argv = {path, std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.start(argv, dir_.path() / "server.log", Process::ReadyPipe::Stdout)) return;
    auto line = process_.read_line(std::chrono::seconds(10));
    // The first line on stdout must be exactly this word; anything else, a timeout or an early
    // exit leaves the server not ready.
    ready_ = line && *line == "listening";
}

void TestServer::copy_left_half() const {
    process_.signal(SIGUSR1);
}

// ---------------------------------------------------------------- X tools

std::string x_output(const std::string& display, const std::string& command) {
    // The command goes to the shell unquoted so that it can carry its own arguments. In a pipeline
    // the DISPLAY prefix would reach only the first program.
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
    // Hands back the raw result of `std::system`. On Linux that is a wait status, where exit code
    // 1 reads as 256, so compare it with zero only.
    return std::system(full.c_str());
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try after the deadline, so the check runs at least once even with a zero limit and
    // a change during the final sleep still counts.
    return check();
}

namespace {

std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}

// A channel of `pixel` under `mask`, scaled to eight bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // A zero mask has no lowest set bit: the shift would be 32, which is undefined for a 32-bit
    // value.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    const std::uint32_t value = (pixel & mask) >> shift;
    // Adding half of `max` rounds to the nearest value. With mask 0xF800 the shift is 11 and `max`
    // 31, so a channel of 16 gives (4080 + 15) / 31 = 132, and 31 gives 255.
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

}  // namespace

std::optional<ScreenImage> parse_xwd(std::span<const std::uint8_t> d) {
    constexpr std::size_t kFields = 25;
    // The fixed header is 25 big-endian words, 100 bytes, so the reads up to offset 76 below stay
    // inside the data.
    if (d.size() < kFields * 4) return std::nullopt;
    const std::uint32_t header_size = be32(d, 0);
    const std::uint32_t version = be32(d, 4);
    const std::uint32_t format = be32(d, 8);
    const std::uint32_t width = be32(d, 16);
    const std::uint32_t height = be32(d, 20);
    const std::uint32_t byte_order = be32(d, 28);
    const std::uint32_t bits_per_pixel = be32(d, 44);
    const std::uint32_t bytes_per_line = be32(d, 48);
    const std::uint32_t red_mask = be32(d, 56);
    const std::uint32_t green_mask = be32(d, 60);
    const std::uint32_t blue_mask = be32(d, 64);
    const std::uint32_t ncolors = be32(d, 76);
    // Version 7, ZPixmap only.
    if (version != 7 || format != 2 || header_size < kFields * 4) return std::nullopt;
    if (bits_per_pixel != 16 && bits_per_pixel != 24 && bits_per_pixel != 32) return std::nullopt;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
    const std::uint64_t bytes_pp = bits_per_pixel / 8;
    // Rows may be padded but not shorter than their pixels: 320 pixels of 32 bits need at least
    // 1280 bytes.
    if (std::uint64_t{bytes_per_line} < std::uint64_t{width} * bytes_pp) return std::nullopt;
    // The pixels follow the header, whose own size field may exceed 100 bytes, and a colour table
    // of 12 bytes an entry. The sums use 64 bits so that huge header values cannot wrap round and
    // pass the size check.
    const std::uint64_t pixels_at = std::uint64_t{header_size} + std::uint64_t{ncolors} * 12;
    if (pixels_at + std::uint64_t{bytes_per_line} * height > d.size()) return std::nullopt;

    ScreenImage image;
    image.width = width;
    image.height = height;
    image.bgrx.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto* row = d.data() + pixels_at + std::uint64_t{bytes_per_line} * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = row + x * bytes_pp;
            std::uint32_t pixel = 0;
            for (std::uint64_t i = 0; i < bytes_pp; ++i) {
                // byte_order 0: least significant byte first.
                const std::uint64_t shift = byte_order == 0 ? 8 * i : 8 * (bytes_pp - 1 - i);
                pixel |= std::uint32_t{p[i]} << shift;
            }
            auto* out = image.bgrx.data() + (std::size_t{y} * width + x) * 4;
            out[0] = channel(pixel, blue_mask);
            out[1] = channel(pixel, green_mask);
            out[2] = channel(pixel, red_mask);
            out[3] = 0;
        }
    }
    return image;
}

std::optional<ScreenImage> capture_root(const std::string& display) {
    const auto dump = x_output(display, "xwd -root -silent");
    // A failed command leaves an empty dump, which the parser turns down as too short, so the
    // caller gets none.
    return parse_xwd(std::span(reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()));
}

std::optional<std::string> difference(const framebuffer::SharedFramebuffer& shared,
                                      const ScreenImage& image) {
    auto fb = shared.read();
    if (fb->width() != image.width || fb->height() != image.height)
        return "size " + std::to_string(fb->width()) + "x" + std::to_string(fb->height()) +
               ", screen " + std::to_string(image.width) + "x" + std::to_string(image.height);
    const auto pixels = fb->pixels();
    std::uint64_t wrong = 0;
    std::string first;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Framebuffer rows lie `stride()` apart, while the image's rows are packed at four bytes a
        // pixel, so each side steps on its own.
        const auto* row = pixels.data() + y * fb->stride();
        const auto* want = image.bgrx.data() + std::size_t{y} * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const auto* p = row + x * 4;
            const auto* w = want + x * 4;
            // The fourth byte is left out: it carries no colour and the parsed image always holds
            // 0 there.
            if (p[0] == w[0] && p[1] == w[1] && p[2] == w[2]) continue;
            if (wrong++ == 0) {
                char text[128];
                std::snprintf(text, sizeof text, "at %u,%u bgr %02x%02x%02x, screen %02x%02x%02x",
                              x, y, p[0], p[1], p[2], w[0], w[1], w[2]);
                first = text;
            }
        }
    }
    if (wrong == 0) return std::nullopt;
    return std::to_string(wrong) + " pixels differ, first " + first;
}

// ---------------------------------------------------------------- session

PeerSession::PeerSession() = default;

// The session is cancelled and its handle dropped before the runtime it runs on is shut down.
PeerSession::~PeerSession() {
    if (handle_) handle_->cancel.cancel();
    handle_.reset();
    rt_.shutdown(std::chrono::seconds(2));
}

PeerSession::Snapshot PeerSession::connect(vnc_engine::SessionConfig config,
                                           std::chrono::milliseconds limit) {
    auto spawned = vnc_engine::session::spawn_session_on(std::move(config), rt_);
    if (!spawned) return nullptr;
    // `input()` and `framebuffer()` dereference what is stored here, so they may be called only
    // once the spawn has succeeded. They stay usable when the wait below times out.
    handle_.emplace(std::move(spawned->handle));
    input_.emplace(spawned->surface.input);
    framebuffer_ = spawned->surface.framebuffer;
    mailbox_ = spawned->surface.mailbox;
    return wait_for(
        [](const auto& snap) {
            // A final state ends the wait too, so a refused connection returns promptly. A
            // non-null result therefore does not mean connected; the caller has to look at the
            // state.
            return snap.state == session_core::session::SessionState::Connected ||
                   session_core::session::is_final(snap.state);
        },
        limit);
}

PeerSession::Snapshot PeerSession::wait_for(
    const std::function<bool(const vnc_engine::session::VncSnapshot&)>& wanted,
    std::chrono::milliseconds limit) {
    if (!handle_) return nullptr;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto snap = handle_->snapshot.borrow();
        // Tested before the deadline, so a zero limit still looks at the current snapshot once.
        // States that come and go between two polls 5 ms apart can be missed.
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
    // The result of the send is ignored: if the session has already ended, the wait finds its
    // final snapshot at once. Null means it did not end within the default limit.
    return wait_for([](const auto& snap) { return session_core::session::is_final(snap.state); });
}

std::uint64_t tally_of(const vnc_engine::session::VncSnapshot& snapshot, std::int32_t encoding) {
    // The first entry with this encoding decides; counts are not summed.
    for (const auto& t : snapshot.details.encodings)
        if (t.encoding == encoding) return t.count;
    return 0;
}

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
