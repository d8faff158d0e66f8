#pragma once
// The session's clipboard over the host's CLIPRDR channel. The host's PDUs
// arrive from the link as whole messages; `Clipboard` reads them into
// channel events, answers what the channel itself must answer at once, and
// then drains the events: the host's copies become lazy offers for the
// application, the host's requests wait for the local contents, and a
// fetch asks the host for each flavour it offered. Everything sent goes to
// the outbox's clipboard backlog, so input overtakes large transfers.

#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "cliprdr/pdu.hpp"
#include "outbound/outbox.hpp"
#include "runtime/watch.hpp"
#include "session_core/session.hpp"

namespace rdp_engine::clipboard {

using session_core::session::ClipboardContents;
using session_core::session::ClipboardFlavors;
using session_core::session::SharedOffer;
using Status = outbound::Status;

// One pending fetch.
enum class Flavor : std::uint8_t { Text = 0, Png = 1, Bitmap = 2, Rtf = 3 };

inline constexpr std::size_t kMaxHostRequests = 8;
inline constexpr std::uint64_t kMaxText = 16777216;      // local text, as UTF-8
inline constexpr std::uint64_t kMaxHostText = 33554432;  // host text, as UTF-16
inline constexpr std::uint64_t kMaxPng = 67108864;
inline constexpr std::uint64_t kMaxRtf = 16777216;

namespace event {
struct FormatListWanted {};
struct Ready {};
struct RemoteCopy {
    Selection selection;
};
struct DataRequest {
    std::uint32_t format = 0;
};
struct DataResponse {
    std::optional<Bytes> data;
};
}  // namespace event
using ChannelEvent = std::variant<event::FormatListWanted, event::Ready, event::RemoteCopy,
                                  event::DataRequest, event::DataResponse>;

class Clipboard {
  public:
    Clipboard(runtime::WatchSender<SharedOffer> offer, runtime::WatchSender<std::uint64_t> demand);

    // One whole PDU that came on the channel. A message that does not read
    // is dropped with a warning; only an outbox error is returned.
    Status receive(std::span<const std::uint8_t> pdu, outbound::Outbox& outbox);
    // Drains the channel's events.
    Status after_frame(outbound::Outbox& outbox);

    // The application's commands.
    Status offer(const ClipboardFlavors& flavors, outbound::Outbox& outbox);
    Status fetch(outbound::Outbox& outbox);
    Status send(const ClipboardContents& contents, outbound::Outbox& outbox);
    // Without a connection: an offer is only kept, a fetch answered empty.
    void keep_offer(const ClipboardFlavors& flavors) { local_offer_ = flavors; }
    void answer_fetch(ClipboardContents contents);

    // The connection ended: a waiting fetch is answered empty and what
    // belonged to the connection is forgotten. The local offer stays.
    void disconnected();

    // For tests.
    bool ready() const { return link_.ready; }
    std::size_t waiting_requests() const { return link_.host_requests.size(); }

  private:
    Status advertise(const ClipboardFlavors& flavors, outbound::Outbox& outbox);
    Status refuse_request(std::uint32_t format, outbound::Outbox& outbox);
    Status answer_requests(const ClipboardContents& contents, outbound::Outbox& outbox);
    void take_response(std::optional<Bytes> data);
    void host_request();

    struct Link {
        std::deque<Flavor> pending_fetches;
        std::deque<std::uint32_t> host_requests;
        ClipboardContents collected;
        std::optional<Selection> host_offer;
        std::optional<ClipboardFlavors> advertised;
        bool ready = false;
        bool announce_pending = false;
        bool long_names = false;
    } link_;
    std::deque<ChannelEvent> events_;
    runtime::WatchSender<SharedOffer> offer_;
    runtime::WatchSender<std::uint64_t> demand_;
    std::optional<ClipboardFlavors> local_offer_;
};

}  // namespace rdp_engine::clipboard
