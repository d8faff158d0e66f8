#include "session/io.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

namespace {

template <class Stream>
asio::awaitable<IoResult> read_exact_on(Stream& stream, std::span<std::uint8_t> out,
                                        const runtime::CancelToken& cancel) {
    if (cancel.is_cancelled()) co_return runtime::Err{SessionError::cancelled()};
    if (out.empty()) co_return IoResult{};
    auto raced = co_await (asio::async_read(stream, asio::buffer(out.data(), out.size()), kTuple) ||
                           cancel.cancelled());
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{from_io(ec)};
    (void)n;
    co_return IoResult{};
}

template <class Stream>
asio::awaitable<IoResult> write_all_on(Stream& stream, std::span<const std::uint8_t> bytes,
                                       const runtime::CancelToken& cancel) {
    if (cancel.is_cancelled()) co_return runtime::Err{SessionError::cancelled()};
    if (bytes.empty()) co_return IoResult{};
    auto raced =
        co_await (asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple) ||
                  cancel.cancelled());
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{from_io(ec)};
    (void)n;
    co_return IoResult{};
}

}  // namespace

asio::awaitable<IoResult> read_exact(tcp::socket& socket, std::span<std::uint8_t> out,
                                     const runtime::CancelToken& cancel) {
    return read_exact_on(socket, out, cancel);
}
asio::awaitable<IoResult> read_exact(LocalSocket& socket, std::span<std::uint8_t> out,
                                     const runtime::CancelToken& cancel) {
    return read_exact_on(socket, out, cancel);
}
asio::awaitable<IoResult> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes,
                                    const runtime::CancelToken& cancel) {
    return write_all_on(socket, bytes, cancel);
}
asio::awaitable<IoResult> write_all(LocalSocket& socket, std::span<const std::uint8_t> bytes,
                                    const runtime::CancelToken& cancel) {
    return write_all_on(socket, bytes, cancel);
}

runtime::Result<std::optional<std::size_t>, SessionError> read_available(
    tcp::socket& socket, std::span<std::uint8_t> out) {
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return runtime::Err{from_io(ec)};
    const std::size_t n = socket.read_some(asio::buffer(out.data(), out.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return std::optional<std::size_t>{};
    if (ec == asio::error::eof || (!ec && n == 0 && !out.empty()))
        return runtime::Err{SessionError(SessionErrorKind::Connect, "server closed the connection",
                                         session_core::error::FailureHint::Tag::Closed)};
    if (ec) return runtime::Err{from_io(ec)};
    return std::optional<std::size_t>{n};
}

struct ReadableSource::Wait {
    std::atomic<bool> ready{false};
    asio::cancellation_signal signal;
};

bool ReadableSource::poll() {
    if (wait_ && wait_->ready.load(std::memory_order_acquire)) return true;
    boost::system::error_code ec;
    const std::size_t n = socket_->available(ec);
    return ec || n > 0;
}

void ReadableSource::subscribe(const runtime::detail::WaiterPtr& waiter) {
    // A fresh record per wait: a withdrawn wait may still complete later and
    // must find its own record alive, not the next one's.
    // A completed wait stays ready (a closed stream has no bytes to count).
    if (wait_ && wait_->ready.load(std::memory_order_acquire)) return;
    auto wait = std::make_shared<Wait>();
    wait_ = wait;
    socket_->async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(wait->signal.slot(),
                                     [wait, waiter](const boost::system::error_code& ec) {
                                         if (ec == asio::error::operation_aborted) return;
                                         wait->ready.store(true, std::memory_order_release);
                                         runtime::detail::wake(waiter);
                                     }));
}

void ReadableSource::unsubscribe(const runtime::detail::WaiterPtr&) noexcept {
    if (wait_ && !wait_->ready.load(std::memory_order_acquire))
        wait_->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace vnc_engine::session::io
