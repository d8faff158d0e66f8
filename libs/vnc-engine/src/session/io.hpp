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

// A branch of the runtime's select that is ready once the socket has bytes
// to read (or has ended or failed: the read then says so). Waiting arms a
// readiness wait on the socket that is withdrawn when another branch wins,
// so no byte is ever taken by a read that lost the race.
class ReadableSource final : public runtime::detail::SelectSource {
  public:
    explicit ReadableSource(tcp::socket& socket) : socket_(&socket) {}
    bool poll() override;
    void subscribe(const runtime::detail::WaiterPtr& waiter) override;
    void unsubscribe(const runtime::detail::WaiterPtr& waiter) noexcept override;

  private:
    struct Wait;
    tcp::socket* socket_;
    std::shared_ptr<Wait> wait_;
};

inline ReadableSource when_readable(tcp::socket& socket) {
    return ReadableSource(socket);
}

}  // namespace vnc_engine::session::io
