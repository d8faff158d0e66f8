#pragma once
// Socket steps of the handshake, each raced against the session's
// cancellation: whichever completes first decides. There are no time-outs:
// a silent server keeps the step waiting until it closes the connection or
// the session is cancelled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>

#include "runtime/cancel.hpp"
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
// Reads whatever arrives (at least one byte) into `out`; the count read.
[[nodiscard]] boost::asio::awaitable<runtime::Result<std::size_t, SessionError>> read_some(
    tcp::socket& socket, std::span<std::uint8_t> out, const runtime::CancelToken& cancel);

}  // namespace vnc_engine::session::io
