#pragma once
// RDP servers for the peer tests, on loopback and stopped by pid: FreeRDP's
// shadow server on an Xvfb display, and a session driven from the test
// thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rdp_engine/session.hpp"
#include "runtime/runtime.hpp"
#include "test_support/process.hpp"

namespace rdp_test {

using test_support::Process;
using test_support::ScratchDir;

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_port();
// Whether the process `pid` itself listens on 127.0.0.1:port (another
// process that took the port in between does not count).
bool listens(pid_t pid, std::uint16_t port);
// Waits until `process` listens on 127.0.0.1:port; false when it ended or
// `limit` passed first.
bool wait_for_listener(Process& process, std::uint16_t port, std::chrono::milliseconds limit);
// Starts a server on `port` (a new free one when 0 or not `keep_port`) and
// waits until it listens there; a server that died because the port was
// taken meanwhile is started again on another port.
bool start_listening(Process& process,
                     const std::function<std::vector<std::string>(std::uint16_t)>& argv,
                     const std::filesystem::path& log, std::uint16_t& port, bool keep_port);

// An Xvfb display of its own (-displayfd).
class Display {
  public:
    explicit Display(std::uint32_t width = 640, std::uint32_t height = 480);
    bool ready() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

  private:
    ScratchDir dir_{"xvfb"};
    Process process_;
    std::string name_;
};

// freerdp-shadow-cli sharing a display, with the account tester/Secret123
// in its SAM file. Its certificate lives in its own HOME and stays there
// across restarts unless `forget_certificate` removes it.
class ShadowServer {
  public:
    // `security`: "nla", "tls", "rdp" or "" (the server's default set).
    // `trace_frames`: the server logs each frame it hands a client, for
    // `frames_sent`.
    ShadowServer(const std::string& display, std::string security, bool trace_frames = false);
    ~ShadowServer();
    // On `port`, or on a new free port when 0.
    bool start(std::uint16_t port = 0);
    void stop();
    void forget_certificate();
    // SIGSTOP and SIGCONT make it stop and resume reading.
    void signal(int number) const { process_.signal(number); }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log_tail() const;
    pid_t pid() const { return process_.pid(); }
    // With frame tracing: the frames the server has handed its clients so
    // far (one client at a time: that client's frames).
    std::uint64_t frames_sent() const;

  private:
    std::string display_;
    std::string security_;
    bool trace_frames_ = false;
    ScratchDir home_{"shadow"};
    Process process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

// x11vnc serving a display, and xrdp 0.9 in front of it (no system
// account). A session that gives any account skips xrdp's sign-in screen:
// xrdp starts the VNC session to the display at once.
class XrdpServer {
  public:
    // `security_layer`: "tls" (TLS only) or "rdp" (standard RDP security
    // only), as xrdp.ini names them.
    explicit XrdpServer(const std::string& display, const std::string& security_layer = "tls");
    ~XrdpServer();
    bool ready() const { return ready_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    std::string log_tail() const;

  private:
    ScratchDir dir_{"xrdp"};
    Process vnc_;
    Process xrdp_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

// One engine session driven from the test thread.
class PeerSession {
  public:
    using Snapshot = std::shared_ptr<const rdp_engine::session::RdpSnapshot>;
    using Predicate = std::function<bool(const rdp_engine::session::RdpSnapshot&)>;

    PeerSession();
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    bool spawn(rdp_engine::SessionConfig config, rdp_engine::session::SessionEnvironment env = {});
    // The first snapshot satisfying `wanted`, or null after `limit` (by
    // default far above what a loaded machine makes of a real peer's
    // answers).
    Snapshot wait_for(const Predicate& wanted,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
    Snapshot wait_for_state(session_core::session::SessionState state,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));
    Snapshot latest() const;
    bool send(rdp_engine::session::RdpSessionCommand command);
    bool answer_trust(bool accept);
    void cancel();
    // Sends Disconnect and waits for the final snapshot.
    Snapshot disconnect();

    const viewer_core::input::InputSender& input() const { return *input_; }
    // The host's clipboard offer and the count of its requests.
    session_core::session::SharedOffer offer() const {
        return handle_ ? *handle_->offer.borrow() : nullptr;
    }
    std::uint64_t clipboard_demand() const {
        return handle_ ? *handle_->clipboard_demand.borrow() : 0;
    }
    const framebuffer::SharedFramebuffer& framebuffer() const { return *framebuffer_; }
    const std::shared_ptr<framebuffer::SharedFramebuffer>& shared_framebuffer() const {
        return framebuffer_;
    }
    const std::shared_ptr<framebuffer::SurfaceMailbox>& mailbox() const { return mailbox_; }

  private:
    runtime::Runtime rt_{runtime::RuntimeOptions{2}};
    std::optional<rdp_engine::session::RdpHandle> handle_;
    std::optional<viewer_core::input::InputSender> input_;
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
};

// State, error and security of a snapshot, for failure messages.
std::string describe(const rdp_engine::session::RdpSnapshot& snapshot);

// An asymmetric picture on `display`: a coloured background and xlogo's
// window (run by `window`) near the top left corner.
bool paint_display(const std::string& display, Process& window, const std::filesystem::path& log);
// Waits until the session's framebuffer shows what `display` shows: none
// then, else the last difference seen.
std::optional<std::string> settles(const PeerSession& session, const std::string& display,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace rdp_test
