#pragma once
// Socket steps of the handshake, each raced against the session's
// cancellation: whichever completes first decides. There are no time-outs:
// a silent server keeps the step waiting until it closes the connection or
// the session is cancelled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <span>

#include <memory>
#include <optional>
#include "runtime/cancel.hpp"
#include "runtime/detail/wait.hpp"
#include "runtime/result.hpp"
#include "session_core/error.hpp"

namespace vnc_engine::session::io {

using boost::asio::ip::tcp;
using session_core::error::SessionError;
using IoResult = runtime::Result<void, SessionError>;

// Fills `out` completely. An I/O error is kind Connect; cancellation gives
// SessionError::cancelled.
[[nodiscard]] boost::asio::awaitable<IoResult> read_exact(tcp::socket& socket,
                                                          std::span<std::uint8_t> out,
                                                          const runtime::CancelToken& cancel);
[[nodiscard]] boost::asio::awaitable<IoResult> write_all(tcp::socket& socket,
                                                         std::span<const std::uint8_t> bytes,
                                                         const runtime::CancelToken& cancel);
// The same over a local stream socket (socket pairs in tests).
using LocalSocket = boost::asio::local::stream_protocol::socket;
[[nodiscard]] boost::asio::awaitable<IoResult> read_exact(LocalSocket& socket,
                                                          std::span<std::uint8_t> out,
                                                          const runtime::CancelToken& cancel);
[[nodiscard]] boost::asio::awaitable<IoResult> write_all(LocalSocket& socket,
                                                         std::span<const std::uint8_t> bytes,
                                                         const runtime::CancelToken& cancel);

// Reads what the socket holds without waiting: the count read, or nothing
// when no byte is there yet. The host closing the stream is kind Connect
// "server closed the connection" with the Closed hint.
runtime::Result<std::optional<std::size_t>, SessionError> read_available(
    tcp::socket& socket, std::span<std::uint8_t> out);
// The same into several pieces of memory, filled in order.
runtime::Result<std::optional<std::size_t>, SessionError> read_available(
    tcp::socket& socket, std::span<const boost::asio::mutable_buffer> out);

// Whether the socket has bytes for the reading loop, kept from one of its
// selects to the next. A readiness wait armed on the socket stays armed
// until it completes, whichever branch wins meanwhile (a wait withdrawn at
// each lost select costs a system call to arm it again and a cancelled
// operation for the runtime to run, for nothing), and takes no bytes: the
// loop reads them itself, so no byte is taken by a branch that lost.
//
// Used by one task (the socket's strand); the socket outlives it.
class ReadReadiness {
  public:
    explicit ReadReadiness(tcp::socket& socket);
    // Withdraws a wait still pending.
    ~ReadReadiness();
    ReadReadiness(const ReadReadiness&) = delete;
    ReadReadiness& operator=(const ReadReadiness&) = delete;

    // The loop read from the socket: a completed wait no longer tells
    // anything (the read may have taken every byte).
    void after_read() noexcept;

    // The socket has bytes to read, or has ended or failed (the read then
    // says so).
    bool poll();
    void subscribe(const runtime::detail::WaiterPtr& waiter);
    void unsubscribe(const runtime::detail::WaiterPtr& waiter) noexcept;

  private:
    struct State;
    tcp::socket* socket_;
    std::shared_ptr<State> state_;
};

// A branch of the runtime's select on a socket's readiness.
class ReadableSource final : public runtime::detail::SelectSource {
  public:
    explicit ReadableSource(ReadReadiness& readiness) : readiness_(&readiness) {}
    bool poll() override { return readiness_->poll(); }
    void subscribe(const runtime::detail::WaiterPtr& waiter) override {
        readiness_->subscribe(waiter);
    }
    void unsubscribe(const runtime::detail::WaiterPtr& waiter) noexcept override {
        readiness_->unsubscribe(waiter);
    }

  private:
    ReadReadiness* readiness_;
};

inline ReadableSource when_readable(ReadReadiness& readiness) {
    return ReadableSource(readiness);
}

}  // namespace vnc_engine::session::io
