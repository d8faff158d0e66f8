/*
 * Moves bytes over a session's socket in two ways. read_exact and write_all race a whole transfer
 * against the cancel token and turn either outcome into an IoResult. read_available takes what is
 * there without waiting, and ReadReadiness tells a select when such a read is worth trying. The
 * reading loop polls or subscribes, reads, then calls after_read to clear the fired flag. That
 * flag, the waiters and the cancellation signal live in a shared State, because the wait's handler
 * can run after the ReadReadiness is gone.
 */
#include "session/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

namespace vnc_engine::session::io {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session_core::error::SessionErrorKind;

namespace {

// Makes an I/O error an ordinary result instead of an exception. The || operator waits for the
// first branch that succeeds, so a thrown error would not end the race: it would go on waiting for
// the cancellation.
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
    // Index 1 is the cancel branch. The read that lost may already have taken some bytes, so the
    // position in the stream is unknown afterwards.
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{from_io(ec)};
    (void)n;
    // Without a completion condition async_read succeeds only once the whole buffer is full, so
    // the count tells nothing new.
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
    // Part of the bytes may be sent by now, so the same message cannot simply be written again on
    // this stream.
    if (raced.index() == 1) co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{from_io(ec)};
    (void)n;
    co_return IoResult{};
}

}  // namespace

// Not a coroutine itself: it hands on the awaitable of read_exact_on, which starts only when
// awaited. The socket, the memory behind `out` and the token must therefore live until the await
// ends.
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
    const asio::mutable_buffer one(out.data(), out.size());
    return read_available(socket, std::span(&one, 1));
}

runtime::Result<std::optional<std::size_t>, SessionError> read_available(
    tcp::socket& socket, std::span<const asio::mutable_buffer> out) {
    boost::system::error_code ec;
    // read_some would block on an empty socket without this. The mode stays on for later calls.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return runtime::Err{from_io(ec)};
    const std::size_t n = socket.read_some(out, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return std::optional<std::size_t>{};
    // An empty `out` reads zero bytes without the stream having ended, hence the size check. Such
    // a call gives a count of 0, not the empty optional.
    if (ec == asio::error::eof || (!ec && n == 0 && asio::buffer_size(out) != 0))
        return runtime::Err{SessionError(SessionErrorKind::Connect, "server closed the connection",
                                         session_core::error::FailureHint::Tag::Closed)};
    if (ec) return runtime::Err{from_io(ec)};
    return std::optional<std::size_t>{n};
}

struct ReadReadiness::State {
    std::mutex mutex;
    runtime::detail::WaitList waiters;
    bool armed = false;  // a wait is pending on the socket
    bool fired = false;  // a wait completed since the last read
    asio::cancellation_signal withdraw;
};

ReadReadiness::ReadReadiness(tcp::socket& socket)
    : socket_(&socket), state_(std::make_shared<State>()) {}

ReadReadiness::~ReadReadiness() {
    bool armed = false;
    {
        std::lock_guard lock(state_->mutex);
        armed = state_->armed;
    }
    if (armed) state_->withdraw.emit(asio::cancellation_type::terminal);
}

void ReadReadiness::after_read() noexcept {
    std::lock_guard lock(state_->mutex);
    state_->fired = false;
}

bool ReadReadiness::poll() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->fired) return true;
    }
    // Asked even right after a read that found nothing: on a busy stream
    // the next bytes are often in by then, and counting them is cheaper
    // than a wait's round through the runtime.
    boost::system::error_code ec;
    // A stream that has ended also counts 0 bytes here, so its end shows through the completed
    // wait above. An error counts as readable, and the read then reports it.
    const std::size_t n = socket_->available(ec);
    return ec || n > 0;
}

void ReadReadiness::subscribe(const runtime::detail::WaiterPtr& waiter) {
    {
        std::lock_guard lock(state_->mutex);
        state_->waiters.add(waiter);
        if (state_->armed || state_->fired) return;
        // Set before the wait starts, since its handler is what clears the flag. A second
        // subscriber meanwhile joins the waiters and shares the one wait.
        state_->armed = true;
    }
    // Arming the wait asks the socket again: bytes that came in since the
    // last look complete it at once.
    socket_->async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(state_->withdraw.slot(),
                                     [state = state_](const boost::system::error_code& ec) {
                                         std::lock_guard lock(state->mutex);
                                         state->armed = false;
                                         // A withdrawn wait says nothing about the socket. Other
                                         // errors do set `fired`, so that the loop reads and meets
                                         // them.
                                         if (ec == asio::error::operation_aborted) return;
                                         state->fired = true;
                                         state->waiters.wake_all();
                                     }));
}

void ReadReadiness::unsubscribe(const runtime::detail::WaiterPtr& waiter) noexcept {
    // The wait stays armed for the next select.
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(waiter);
}

}  // namespace vnc_engine::session::io
