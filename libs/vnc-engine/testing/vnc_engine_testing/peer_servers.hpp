#pragma once
// Real VNC servers for the peer tests and the benchmark, each on loopback
// and stopped by its process id: TigerVNC's Xvnc, x11vnc and TigerVNC's
// scraping server on an X display, and our own libvncserver program. Also the X tools the tests
// check the screen with, a reader for `xwd` captures, and a session driven from a test thread.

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
#include "test_support/peers.hpp"
#include "test_support/process.hpp"
#include "test_support/screen.hpp"
#include "vnc_engine/session.hpp"

namespace vnc_test {

using test_support::capture_root;
using test_support::difference;
using test_support::eventually;
using test_support::parse_xwd;
using test_support::Process;
using test_support::ScratchDir;
using test_support::ScreenImage;
using test_support::tail_of;
using test_support::x_output;
using test_support::x_run;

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

// TigerVNC's server of an existing X display (x0vncserver's program),
// without a password, its port on loopback only. It follows the display's
// size when xrandr changes it.
class X0vnc {
  public:
    explicit X0vnc(const std::string& display);
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log_tail() const { return tail_of(dir_.path() / "x0vnc.log"); }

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

// One engine session driven from the test thread: connect, wait for the
// snapshot to satisfy something, disconnect.
class PeerSession {
  public:
    using Snapshot = std::shared_ptr<const vnc_engine::session::VncSnapshot>;

    // `threads`: the runtime's worker threads (one: the whole session runs
    // on one thread, as a single-threaded peer does).
    explicit PeerSession(std::size_t threads = 2);
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Starts the session and waits until it is Connected or final; null on
    // timeout or when it cannot be spawned. The bounds are far above what a
    // loaded machine makes of a real peer's answers.
    Snapshot connect(vnc_engine::SessionConfig config,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The first snapshot satisfying `wanted`, or null after `limit`.
    Snapshot wait_for(const std::function<bool(const vnc_engine::session::VncSnapshot&)>& wanted,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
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
    runtime::Runtime rt_;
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
