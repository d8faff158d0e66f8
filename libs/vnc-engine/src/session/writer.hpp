#pragma once
// OutboundWriter: the one task per connection that drains the outbox into
// the socket, sealing batches into records once the Apple record layer is on.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "runtime/cancel.hpp"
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
    // Stops a writer that overran its join limit.
    void cancel() const noexcept { cancel_.cancel(); }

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

}  // namespace vnc_engine::session::outbox
