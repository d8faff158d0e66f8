/*
 * Moves queued outgoing bytes from the outbox to the socket, in the clear or sealed into records,
 * and runs such a writer as a spawned coroutine that can be joined or aborted. The serving loop
 * takes a batch into scratch_, writes all of it, then takes the next, and sleeps when nothing is
 * queued. A pending sealer becomes the current one only when scratch_ is empty, so bytes taken
 * before the switch never go out under the new sealer. When serving returns, a last flush with its
 * own deadline drains the queue and shuts the sending side down. The task keeps the body's outcome
 * and publishes its end through ended_.
 */
#include "session/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/select.hpp"

namespace vnc_engine::session::outbox {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using session_core::error::SessionErrorKind;

namespace {

// Errors come back as values. The || operator waits for the first operand that does not throw, so
// a failed write that threw would leave the race waiting for the other side.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One write of `bytes` raced against the token (cancellation wins).
asio::awaitable<runtime::Result<std::size_t, SessionError>> write_some(
    asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes,
    const runtime::CancelToken& cancel) {
    // `bytes` must not be empty: a write of nothing also completes with n == 0, which is answered
    // as an error below.
    if (cancel.is_cancelled()) co_return runtime::Err{SessionError::cancelled()};
    auto raced =
        co_await (socket.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple) ||
                  cancel.cancelled());
    // The token is looked at again because the write may have completed first while the
    // cancellation came in beside it.
    if (raced.index() == 1 || cancel.is_cancelled())
        co_return runtime::Err{SessionError::cancelled()};
    auto [ec, n] = std::get<0>(raced);
    if (ec) co_return runtime::Err{SessionError::io(SessionErrorKind::Connect, ec)};
    // Without this, a caller looping until its bytes are gone would spin without progress.
    if (n == 0)
        co_return runtime::Err{
            SessionError{SessionErrorKind::Connect, "transport write returned EOF"}};
    co_return n;
}

// A whole write limited by a deadline; false on any failure or time-out.
asio::awaitable<bool> write_until(asio::ip::tcp::socket& socket,
                                  std::span<const std::uint8_t> bytes,
                                  std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(socket.get_executor(), deadline);
    auto raced =
        co_await (asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple) ||
                  timer.async_wait(kTuple));
    // Index 0 is the write; anything else means the timer fired first and the write was cancelled,
    // perhaps after sending part of the bytes.
    if (raced.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(raced);
    co_return !ec && n == bytes.size();
}

}  // namespace

OutboundWriter::OutboundWriter(asio::ip::tcp::socket& socket, std::shared_ptr<Outbox> outbox,
                               runtime::CancelToken cancel,
                               std::shared_ptr<std::atomic<std::uint64_t>> sent)
    : socket_(socket),
      outbox_(std::move(outbox)),
      cancel_(std::move(cancel)),
      sent_(std::move(sent)) {}

// The last flush also follows a cancellation or a write error; it reports nothing, so the caller
// gets the outcome of serving.
asio::awaitable<OutboundOutcome> OutboundWriter::run() {
    auto outcome = co_await serve();
    co_await finish();
    co_return outcome;
}

// Returns with scratch_ empty, or with the first error. Each round seals or writes what the buffer
// still holds, since one write may take only part of it.
asio::awaitable<Status> OutboundWriter::flush() {
    while (!scratch_.empty()) {
        if (sealers_.current) {
            auto record = sealers_.current->seal_from(scratch_);
            if (!record) co_return runtime::Err{std::move(record.error())};
            std::span<const std::uint8_t> left = *record;
            // A record goes out whole before the next is sealed: if 60 bytes of a 100-byte record
            // are accepted, the next write starts at byte 60 with the 40 left.
            while (!left.empty()) {
                auto n = co_await write_some(socket_, left, cancel_);
                if (!n) co_return runtime::Err{std::move(n.error())};
                left = left.subspan(*n);
                sent_->fetch_add(*n, std::memory_order_relaxed);
            }
        } else {
            auto n = co_await write_some(socket_, scratch_.readable(), cancel_);
            if (!n) co_return runtime::Err{std::move(n.error())};
            (void)scratch_.consume(*n);
            sent_->fetch_add(*n, std::memory_order_relaxed);
        }
    }
    // Reached only with scratch_ empty. Resetting next matters: left set, the moved-from sealer
    // would be installed again after the following batch.
    if (sealers_.next) {
        sealers_.current.reset();
        sealers_.current.emplace(std::move(*sealers_.next));
        sealers_.next.reset();
    }
    outbox_->space().notify_one();
    co_return Status{};
}

// Ends with an error, or with nullopt once the outbox is closed and drained. A wake only leads to
// another take, so one that finds nothing does no harm.
asio::awaitable<OutboundOutcome> OutboundWriter::serve() {
    for (;;) {
        auto taken = outbox_->take(scratch_, sealers_);
        if (!taken) co_return std::move(taken.error());
        switch (*taken) {
            case Taken::Moved: {
                auto flushed = co_await flush();
                if (!flushed) co_return std::move(flushed.error());
                break;
            }
            case Taken::NothingToSend: {
                const auto which =
                    co_await runtime::select(runtime::when_cancelled(cancel_),
                                             runtime::when_notified(outbox_->writer_wake()));
                if (which == 0) co_return SessionError::cancelled();
                break;
            }
            case Taken::ClosedAndDrained:
                co_return std::nullopt;
        }
    }
}

asio::awaitable<void> OutboundWriter::finish() {
    // What is still queued (the releases of every key and button the host
    // sees down, at least) goes out exactly as serve would have sent it: up
    // to a pending switch in the clear, sealed from there on.
    outbox_->begin_finish();
    // One point in time for the whole flush, not a limit per write: many small batches cannot
    // stretch it. cancel_ is not consulted here, so a cancelled writer still gets this time.
    const auto deadline = std::chrono::steady_clock::now() + kFinishFlushLimit;
    bool ok = true;
    std::vector<std::uint8_t> sealed;
    while (ok) {
        if (scratch_.empty()) {
            // Serving may have stopped before its own switch, so a pending sealer is installed
            // here before more is taken.
            if (sealers_.next) {
                sealers_.current.reset();
                sealers_.current.emplace(std::move(*sealers_.next));
                sealers_.next.reset();
            }
            auto taken = outbox_->take(scratch_, sealers_);
            // An empty queue ends the flush; unlike serving, nothing waits here for more.
            if (!taken || *taken != Taken::Moved) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (sealers_.current) {
            auto record = sealers_.current->seal_from(scratch_);
            if (!record) break;
            sealed.assign(record->begin(), record->end());
            ok = co_await write_until(socket_, sealed, deadline);
            // Only complete writes are counted; one that times out adds nothing, even if part of
            // it was sent.
            if (ok) sent_->fetch_add(sealed.size(), std::memory_order_relaxed);
        } else {
            const auto bytes = scratch_.readable();
            ok = co_await write_until(socket_, bytes, deadline);
            if (ok) {
                sent_->fetch_add(bytes.size(), std::memory_order_relaxed);
                (void)scratch_.consume(bytes.size());
            }
        }
    }
    // Shutting the sending side down does not wait on the peer.
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// ---------------------------------------------------------------- task

std::shared_ptr<WriterTask> WriterTask::spawn(const asio::any_io_executor& executor, Body body,
                                              std::shared_ptr<void> keep) {
    auto task = std::make_shared<WriterTask>();
    // The closure holds the body and `keep` for as long as the coroutine runs, so what the body
    // refers to outlives whoever called spawn.
    auto job = [task, body = std::move(body), keep = std::move(keep)]() -> asio::awaitable<void> {
        auto run = body();
        task->outcome_ = co_await std::move(run);
    };
    // The completion comes with the exception that ended the body, if one
    // did (an abort ends it with operation_aborted).
    auto completion = [task](std::exception_ptr error) {
        task->failed_.store(error != nullptr, std::memory_order_relaxed);
        // The release store comes after outcome_ and failed_ are written; a reader that sees
        // ended_ with acquire sees both.
        task->ended_.store(true, std::memory_order_release);
        task->done_.notify_one();
    };
    asio::co_spawn(executor, std::move(job),
                   asio::bind_cancellation_slot(task->abort_.slot(), std::move(completion)));
    return task;
}

// For a writer that has already ended: ended_ is not checked here. Even an end without an error
// becomes one, as the session still needed its writer.
SessionError WriterTask::take_early_end() {
    joined_ = true;
    if (failed_.load(std::memory_order_acquire))
        return SessionError(SessionErrorKind::Connect, "socket writer failed");
    if (outcome_) return std::move(*outcome_);
    return SessionError(SessionErrorKind::Connect, "socket writer ended");
}

asio::awaitable<std::optional<SessionError>> WriterTask::join(
    std::chrono::steady_clock::duration limit, const runtime::CancelToken& writer_token) {
    joined_ = true;
    if (!ended_.load(std::memory_order_acquire)) {
        const std::size_t which =
            co_await runtime::select(runtime::when_notified(done_), runtime::when_elapsed(limit));
        // The writer may end just as the limit passes; ended_ decides, so a finished writer is not
        // reported as stuck.
        if (which == 1 && !ended_.load(std::memory_order_acquire)) {
            // Everything the writer waits on races its token, and the abort
            // ends whatever it waits on now; what it writes to stays alive
            // until it has unwound, so nothing here waits for that.
            writer_token.cancel();
            abort_.emit(asio::cancellation_type::terminal);
            // Leaves without reading outcome_, which the body may still be writing.
            co_return SessionError(SessionErrorKind::Connect, "socket writer did not finish");
        }
    }
    if (failed_.load(std::memory_order_acquire))
        co_return SessionError(SessionErrorKind::Connect, "socket writer failed");
    // Cancellation is an expected way to stop, so it counts as a clean end.
    if (outcome_ && outcome_->kind != SessionErrorKind::Cancelled) co_return std::move(*outcome_);
    co_return std::nullopt;
}

}  // namespace vnc_engine::session::outbox
