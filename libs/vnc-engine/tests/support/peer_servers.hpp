#pragma once
// Real VNC servers for the peer tests and the benchmark, each on loopback
// and stopped by its process id: TigerVNC's Xvnc, x11vnc on an X display,
// and our own libvncserver program. Also the X tools the tests check the
// screen with, a reader for `xwd` captures, and a session driven from a
// test thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "runtime/runtime.hpp"
#include "vnc_engine/session.hpp"

namespace vnc_test {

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

// True when `program` is found on PATH.
bool have_program(const std::string& program);

// The text of the last lines of a log file, for failure messages.
std::string tail_of(const std::filesystem::path& log, std::size_t bytes = 2000);

// TigerVNC's Xvnc on a display it picks itself (-displayfd), its RFB port
// on loopback only.
class Xvnc {
  public:
    explicit Xvnc(std::vector<std::string> extra_args, std::uint32_t width = 320,
                  std::uint32_t height = 200);
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path log() const { return dir_.path() / "xvnc.log"; }

    // A VncAuth password file written by vncpasswd into `dir`.
    static std::string password_file(const std::filesystem::path& dir, const std::string& pw);

  private:
    ScratchDir dir_;
    Process process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::string display_;
};

// x11vnc serving an existing X display, without a password, shared, for
// any number of connections, its port on loopback only.
class X11vnc {
  public:
    explicit X11vnc(const std::string& display);
    ~X11vnc();
    X11vnc(const X11vnc&) = delete;
    X11vnc& operator=(const X11vnc&) = delete;
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log_tail() const { return tail_of(dir_.path() / "x11vnc.log"); }

  private:
    ScratchDir dir_;
    Process process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

// Our libvncserver program (see tests/servers/); `args` after the port.
// SIGUSR1 makes it copy the left half of its screen onto the right half.
class TestServer {
  public:
    explicit TestServer(std::vector<std::string> args);
    bool ready() const { return ready_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void copy_left_half() const;
    std::string log_tail() const { return tail_of(dir_.path() / "server.log"); }
    // The program's path: $VELLICAST_VNC_TEST_SERVER, else the one the build
    // made; empty when there is none.
    static std::string program();

  private:
    ScratchDir dir_;
    Process process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

// The output of a command run against an X display; stderr is dropped.
std::string x_output(const std::string& display, const std::string& command);
// The exit status of a command run against an X display.
int x_run(const std::string& display, const std::string& command);

// Polls `check` every 20 ms until it holds or `limit` passed.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A screen picture, four bytes per pixel in the framebuffer's order
// (blue, green, red, unused).
struct ScreenImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgrx;
};

// Reads an X window dump (the header, the colour table, then ZPixmap rows
// of 16, 24 or 32 bits per pixel, either byte order). None when it is
// malformed or in another layout.
std::optional<ScreenImage> parse_xwd(std::span<const std::uint8_t> dump);
// `xwd -root -silent` of a display, parsed.
std::optional<ScreenImage> capture_root(const std::string& display);

// None when the framebuffer holds exactly the image; else where it differs.
std::optional<std::string> difference(const framebuffer::SharedFramebuffer& shared,
                                      const ScreenImage& image);

// One engine session driven from the test thread: connect, wait for the
// snapshot to satisfy something, disconnect.
class PeerSession {
  public:
    using Snapshot = std::shared_ptr<const vnc_engine::session::VncSnapshot>;

    PeerSession();
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Starts the session and waits until it is Connected or final; null on
    // timeout or when it cannot be spawned.
    Snapshot connect(vnc_engine::SessionConfig config,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The first snapshot satisfying `wanted`, or null after `limit`.
    Snapshot wait_for(const std::function<bool(const vnc_engine::session::VncSnapshot&)>& wanted,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
    Snapshot latest() const;
    // Sends Disconnect and waits for the final snapshot.
    Snapshot disconnect();

    // Queues a command for the session; false when the channel is full or closed.
    bool send(vnc_engine::session::VncSessionCommand command);
    // The host's clipboard as the session last published it (null: none yet).
    session_core::session::SharedClipboard clipboard() const;

    const viewer_core::input::InputSender& input() const { return *input_; }
    const framebuffer::SharedFramebuffer& framebuffer() const { return *framebuffer_; }
    const std::shared_ptr<framebuffer::SurfaceMailbox>& mailbox() const { return mailbox_; }

  private:
    runtime::Runtime rt_{runtime::RuntimeOptions{2}};
    std::optional<vnc_engine::session::VncHandle> handle_;
    std::optional<viewer_core::input::InputSender> input_;
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
};

// The count the engine tallied for an encoding (0 when absent).
std::uint64_t tally_of(const vnc_engine::session::VncSnapshot& snapshot, std::int32_t encoding);
// The tallies as "encoding:count ...", for failure messages.
std::string tallies_text(const vnc_engine::session::VncSnapshot& snapshot);
// State, byte and rectangle counters, tallies and error, for failure messages.
std::string counters_text(const vnc_engine::session::VncSnapshot& snapshot);

}  // namespace vnc_test
