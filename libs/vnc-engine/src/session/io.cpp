#include "session/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vnc_engine::session::io {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session_core::error::SessionErrorKind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

SessionError from_io(const boost::system::error_code& ec) {
    return SessionError::io(SessionErrorKind::Connect, ec);
}

}  // namespace

asio::awaitable<IoResult> read_exact(tcp::socket& socket, std::span<std::uint8_t> out,
                                     const runtime::CancelToken& cancel) {
    if (cancel.is_cancelled()) co_return runtime::Err{SessionError::cancelled()};
    if (out.empty()) co_return IoResult{};
    auto raced = co_await (asio::async_read(socket, asio::buffer(out.data(), out.size()), kTuple) ||
                           cancel.cancelled());
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{from_io(ec)};
    (void)n;
    co_return IoResult{};
}

asio::awaitable<IoResult> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes,
                                    const runtime::CancelToken& cancel) {
    if (cancel.is_cancelled()) co_return runtime::Err{SessionError::cancelled()};
    if (bytes.empty()) co_return IoResult{};
    auto raced =
        co_await (asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple) ||
                  cancel.cancelled());
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{from_io(ec)};
    (void)n;
    co_return IoResult{};
}

asio::awaitable<runtime::Result<std::size_t, SessionError>> read_some(
    tcp::socket& socket, std::span<std::uint8_t> out, const runtime::CancelToken& cancel) {
    if (cancel.is_cancelled()) co_return runtime::Err{SessionError::cancelled()};
    auto raced = co_await (socket.async_read_some(asio::buffer(out.data(), out.size()), kTuple) ||
                           cancel.cancelled());
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{from_io(ec)};
    co_return n;
}

}  // namespace vnc_engine::session::io
