#pragma once
// SessionActor: the whole life of one RDP session, owned by its task and
// touched by nothing else. Each attempt resolves and connects, hands the
// socket to a link that runs the connection sequence and the active phase,
// answers the link's questions (trust) and the user's commands, and ends the
// session, asks for an account again or reconnects after a delay.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/player.hpp"
#include "cliprdr/clipboard.hpp"
#include "framebuffer/framebuffer.hpp"
#include "graphics.hpp"
#include "link/link.hpp"
#include "rdp_engine/session.hpp"
#include "runtime/cancel.hpp"
#include "runtime/notify.hpp"
#include "session/context.hpp"
#include "session/errors.hpp"
#include "viewer_core/input.hpp"

namespace runtime {
class Runtime;
}

namespace rdp_engine::session {

using EngineChannels = session_core::session::EngineChannels<RdpDetails, RdpCommand>;

inline constexpr std::uint32_t kMaxReconnectAttempts = 8;
// A connection that stood this long starts the count of reconnect attempts
// again; a shorter one does not, so that a host that ends every session soon
// after it starts is not signed in to without end.
inline constexpr std::chrono::seconds kSteadyConnection{60};
inline constexpr std::chrono::seconds kLinkStop{3};
inline constexpr std::chrono::seconds kTick{1};
// How often a frame held back by a busy compositor is ended again.
inline constexpr std::chrono::milliseconds kFrameRetry{50};

// How an active phase ended without an error.
struct Ended {
    enum class How : std::uint8_t { ClosedLocally, ByHost, ByHostWithReason };
    How how = How::ClosedLocally;
    HostReason reason;
};

template <class T>
using Task = boost::asio::awaitable<runtime::Result<T, SessionError>>;

class SessionActor {
  public:
    SessionActor(SessionConfig config, std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                 std::shared_ptr<framebuffer::SurfaceMailbox> mailbox,
                 viewer_core::input::InputGate input, EngineChannels channels,
                 runtime::CancelToken cancel, runtime::Runtime& runtime,
                 SessionEnvironment environment, logging::Span span);

    // Returns when the session is over, after publishing Closed or Failed.
    [[nodiscard]] boost::asio::awaitable<void> run();

  private:
    using Clock = std::chrono::steady_clock;
    struct Attempt;
    struct Opened;

    // One connection attempt, through the active phase.
    Task<Ended> connect_once(const Account* account);
    // A TCP connection to the first of `addresses` that answers.
    Task<Opened> open_socket(const std::vector<boost::asio::ip::tcp::endpoint>& addresses);
    // Hands the connection to a new link of `attempt`; `standard_security`:
    // the link asks for standard RDP security alone.
    void start_link(Attempt& attempt, Opened opened, const Account* account,
                    bool standard_security);
    // The sign-in prompt: an account, none (the user gave up) or an error.
    Task<std::optional<Account>> prompt_account(std::optional<std::string> reason);
    // The trust decision for a presented certificate.
    Task<void> prompt_trust(const Fingerprint& presented);
    // The user's consent to a connection over standard RDP security, which
    // protects nothing on it (asked on the trust prompt's terms).
    Task<void> consent_to_standard_security();
    // Handles commands until the user answers a trust prompt: accepted or
    // refused (a disconnect or a closed command channel refuses).
    Task<bool> await_trust_answer();
    // A command that arrives while no connection runs (a prompt or the
    // reconnect delay waits): settings are kept for the next connection, a
    // clipboard offer for its channel; a fetch is answered empty; the rest
    // waits for no connection and is dropped.
    void waiting_command(RdpSessionCommand& command);
    // The next command for a step that waits while no connection runs:
    // none once a Disconnect came or the command channel closed (both end
    // the wait), an error when the session is cancelled.
    Task<std::optional<RdpSessionCommand>> next_waiting_command();
    // The active phase.
    Task<Ended> stream_session(Attempt& attempt, const link::event::Connected& connected);
    Task<void> await_reconnect(const SessionError& error, std::uint32_t attempt);
    [[nodiscard]] boost::asio::awaitable<void> reconnect_commands();

    // The next event of the attempt's link; none when the session was
    // cancelled first.
    [[nodiscard]] boost::asio::awaitable<std::optional<link::LinkEvent>> next_event(
        Attempt& attempt);
    // Ends the link and waits (bounded) for its thread to finish.
    [[nodiscard]] boost::asio::awaitable<void> stop_link(Attempt& attempt);
    // Whether the link's thread reported `Stopped` within `limit`.
    [[nodiscard]] boost::asio::awaitable<bool> wait_stopped(Attempt& attempt,
                                                            Clock::duration limit);

    runtime::Result<void, SessionError> resize_desktop(std::uint16_t width, std::uint16_t height);
    // The active phase's steps (active.cpp).
    runtime::Result<void, SessionError> request_refresh(Attempt& attempt);
    runtime::Result<void, SessionError> send_desktop_size(Attempt& attempt, bool display_ready);
    runtime::Result<void, SessionError> retry_frames(Attempt& attempt);
    runtime::Result<void, SessionError> clipboard_command(Attempt& attempt,
                                                          RdpSessionCommand& command);
    void log_host_input(std::uint16_t flags);
    void store_desktop_size(std::uint32_t width, std::uint32_t height);
    void measure();
    void end_session(runtime::Result<Ended, SessionError> outcome);

    SessionConfig config_;
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
    viewer_core::input::InputGate input_;
    EngineChannels channels_;
    runtime::CancelToken cancel_;
    runtime::Runtime& runtime_;
    SessionEnvironment env_;
    // The test's clock and random source, else the steady clock and the
    // operating system's.
    runtime::TaskClock& clock_;
    runtime::RandomSource& random_;
    SessionContext context_;
    clipboard::Clipboard clipboard_;
    std::shared_ptr<link::LinkFactory> links_;

    stats::CodecPixels codec_pixels_;
    // Classic output for every connection of the session; the links wake
    // the session when it or the Graphics Pipeline drew something.
    std::shared_ptr<graphics::ClassicOutput> classic_;
    std::shared_ptr<runtime::Notify> graphics_ready_ = std::make_shared<runtime::Notify>();
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pending_desktop_size_;
    std::optional<link::ReconnectCookie> cookie_;
    // The certificate the user accepted in this session, for the attempts
    // that follow before one reaches Connected.
    std::optional<Fingerprint> accepted_fingerprint_;
    // The format the sound channel plays, written by its player.
    std::shared_ptr<audio::Playing> playing_ = std::make_shared<audio::Playing>();
    bool connected_once_ = false;
    // When this attempt reached Connected.
    std::optional<Clock::time_point> connected_since_;

    // The previous statistics sample.
    struct Sample {
        stats::CodecPixels codecs;
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        std::uint64_t frames = 0;
        Clock::time_point at{};
    } sample_;
};

}  // namespace rdp_engine::session
