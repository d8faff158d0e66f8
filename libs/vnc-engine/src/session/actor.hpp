#pragma once
// SessionActor: the whole life of one VNC session, owned by its task and
// touched by nothing else. It connects, negotiates and signs in, runs the
// connection until it ends, then ends the session, asks for credentials
// again or reconnects after a delay.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "framebuffer/framebuffer.hpp"
#include "runtime/cancel.hpp"
#include "session/context.hpp"
#include "session/negotiate.hpp"
#include "session/prompt.hpp"
#include "viewer_core/input.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine/session/media_control.hpp"

namespace runtime {
class Runtime;
}

namespace vnc_engine::session::actor {

using boost::asio::ip::tcp;
using EngineChannels = session_core::session::EngineChannels<VncDetails, VncCommand>;

inline constexpr std::uint32_t kMaxReconnectAttempts = 8;
inline constexpr std::chrono::seconds kRepromptWindow{90};
inline constexpr std::chrono::seconds kWriterJoin{3};
inline constexpr std::size_t kReceiveBuffer = 256 * 1024;
inline constexpr std::size_t kReceiveTail = 16 * 1024;

class SessionActor {
  public:
    SessionActor(SessionConfig config, std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer,
                 std::shared_ptr<framebuffer::SurfaceMailbox> mailbox,
                 viewer_core::input::InputGate input, EngineChannels channels,
                 runtime::CancelToken cancel, runtime::Runtime& runtime,
                 SessionEnvironment environment, logging::Span span);

    // Ends with nothing when the session closed, with the error when it failed.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> run();

  private:
    using Clock = std::chrono::steady_clock;

    // One connection attempt: resolve, connect, negotiate, run.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> run_inner();
    // Announces the next attempt and waits for it; Cancelled when the session
    // is to close instead.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> await_reconnect(
        const SessionError& error, std::uint32_t attempt);
    // The connected phase. Gives nothing when the user disconnected.
    [[nodiscard]] boost::asio::awaitable<runtime::Result<void, SessionError>> running_loop(
        tcp::socket& socket, negotiate::NegotiatedSession& session);

    void reset_for_reconnect();
    void publish_closed();
    void teardown_media() { media_.teardown(); }

    Clock::time_point now() const;
    [[nodiscard]] boost::asio::awaitable<void> sleep(Clock::duration duration);
    runtime::RandomSource& random();
    // Completes when the reconnect wait is to end early: cancellation,
    // Disconnect or a closed channel. SetViewOnly is taken on the way.
    [[nodiscard]] boost::asio::awaitable<void> reconnect_commands();

    SessionConfig config_;
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer_;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox_;
    viewer_core::input::InputGate input_;
    EngineChannels channels_;
    runtime::CancelToken cancel_;
    runtime::Runtime& runtime_;
    SessionEnvironment env_;
    SessionContext context_;
    media_control::MediaControl media_;
    PromptMemory prompt_memory_;
    std::optional<tcp::endpoint> peer_;
    bool connected_once_ = false;
    bool picture_delivered_ = false;
    // The security the last attempt chose, for the re-prompt after a rejection.
    std::optional<session_core::session::ConnectionSecurity> attempted_security_;
};

}  // namespace vnc_engine::session::actor
