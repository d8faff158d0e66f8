#pragma once
// OutboundWriter: the one task per connection that drains the outbox into
// the socket, sealing batches into records once the Apple record layer is on.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/cancel.hpp"
#include "runtime/notify.hpp"
#include "session/outbox.hpp"

namespace vnc_engine::session::outbox {

using OutboundOutcome = std::optional<SessionError>;

inline constexpr std::chrono::seconds kFinishFlushLimit{1};
inline constexpr std::chrono::seconds kShutdownLimit{1};

class OutboundWriter {
  public:
    OutboundWriter(boost::asio::ip::tcp::socket& socket, std::shared_ptr<Outbox> outbox,
                   runtime::CancelToken cancel, std::shared_ptr<std::atomic<std::uint64_t>> sent);

    // serve, then finish; answers serve's outcome.
    [[nodiscard]] boost::asio::awaitable<OutboundOutcome> run();

  private:
    [[nodiscard]] boost::asio::awaitable<OutboundOutcome> serve();
    [[nodiscard]] boost::asio::awaitable<Status> flush();
    [[nodiscard]] boost::asio::awaitable<void> finish();

    boost::asio::ip::tcp::socket& socket_;
    std::shared_ptr<Outbox> outbox_;
    FixedIoBuffer scratch_{kBatch};
    WriterSealers sealers_;
    runtime::CancelToken cancel_;
    std::shared_ptr<std::atomic<std::uint64_t>> sent_;
};

// The writer's task as the two loops of a connection see it. It runs beside
// the reading loop on the session's strand; `done` is raised once it has
// ended, whether it ran to its end or an exception ended it.
class WriterTask {
  public:
    using Body = std::function<boost::asio::awaitable<OutboundOutcome>()>;

    // Starts `body` on `executor`. `keep` (what the body writes to) lives
    // until the body has ended, also after an abort, when nobody waits for
    // it any more.
    static std::shared_ptr<WriterTask> spawn(const boost::asio::any_io_executor& executor,
                                             Body body, std::shared_ptr<void> keep = {});

    runtime::Notify& done() noexcept { return done_; }
    bool joined() const noexcept { return joined_; }

    // For the reading loop, once `done` was raised: the writer's error, kind
    // Connect "socket writer ended" when it stopped without one, or "socket
    // writer failed" when it did not run to its end. The task is joined.
    SessionError take_early_end();

    // For the running loop, once the outbox is closed: waits for the end for
    // at most `limit` and answers the writer's error (Cancelled counts as
    // none) or "socket writer failed". When `limit` passes first,
    // `writer_token` is cancelled and the task aborted (what it waits on ends
    // at once) and not waited for any longer: kind Connect "socket writer did
    // not finish". The task is joined.
    [[nodiscard]] boost::asio::awaitable<std::optional<SessionError>> join(
        std::chrono::steady_clock::duration limit, const runtime::CancelToken& writer_token);

  private:
    runtime::Notify done_;
    boost::asio::cancellation_signal abort_;
    std::atomic<bool> ended_{false};
    std::atomic<bool> failed_{false};
    bool joined_ = false;
    OutboundOutcome outcome_;
};

}  // namespace vnc_engine::session::outbox
