/*
 * Carries clipboard data both ways as a state machine driven by the host's messages and the
 * application's commands. Messages become entries in `events_`, which `after_frame` drains in
 * order; some are answered into the outbox, others reach the application through the `offer_` and
 * `demand_` watches. `link_` holds what lasts for one connection, including two queues: flavours
 * asked of the host, matched to its answers by order, and host requests that wait for `send`.
 * `local_offer_` outlives the connection, so the next channel start can announce it again.
 */
#include "cliprdr/clipboard.hpp"

#include "logging/log.hpp"
#include "rdp_codecs/dib/dib.hpp"

namespace rdp_engine::clipboard {

namespace {

constexpr const char* kTarget = "rdp_engine::clipboard";
using session_core::session::RemoteClipboardOffer;
namespace dib = rdp_codec::dib;

// An image is announced twice, as PNG and as a DIB that is made from the PNG when the host asks.
// TIFF is not announced. A format added here also needs a case in `wants` and in
// `answer_requests`.
std::vector<HostFormat> formats_for(const ClipboardFlavors& f) {
    std::vector<HostFormat> out;
    if (f.text) out.push_back({kUnicodeText, {}});
    if (f.png) {
        out.push_back({kPngId, std::string(kPngName)});
        out.push_back({kDibV5, {}});
    }
    if (f.rtf) out.push_back({kRtfId, std::string(kRtfName)});
    return out;
}

// A host bitmap counts as PNG, because `take_response` converts it before the application gets it.
ClipboardFlavors flavors_of(const Selection& s) {
    ClipboardFlavors f;
    f.text = s.text;
    f.png = s.image != Selection::Image::None;
    f.rtf = s.rtf_format.has_value();
    return f;
}

ClipboardFlavors flavors_of(const ClipboardContents& c) {
    return {c.text.has_value(), c.png.has_value(), c.tiff.has_value(), c.rtf.has_value()};
}

// Accepts just the ids that `formats_for` would have listed for these flavours.
bool wants(std::uint32_t format, const ClipboardFlavors& announced) {
    switch (format) {
        case kUnicodeText:
            return announced.text;
        case kDibV5:
        case kPngId:
            return announced.png;
        case kRtfId:
            return announced.rtf;
        default:
            return false;
    }
}

}  // namespace

Clipboard::Clipboard(runtime::WatchSender<SharedOffer> offer,
                     runtime::WatchSender<std::uint64_t> demand)
    : offer_(std::move(offer)), demand_(std::move(demand)) {}

Status Clipboard::receive(std::span<const std::uint8_t> pdu, outbound::Outbox& outbox) {
    // The layout of a format list depends on `long_names`, so the host's capabilities must be
    // handled before its first list.
    auto message = read_message(pdu, link_.long_names);
    if (!message) {
        logging::warn(kTarget, "a clipboard message from the host was dropped",
                      logging::field("error", message.error()));
        return after_frame(outbox);
    }
    Status sent{};
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, host::MonitorReady>) {
                // The channel's start: our capabilities, then our format list.
                sent = outbox.append_bulk(capabilities_pdu(link_.long_names));
                // The order matters: the first event sends the list and clears `announce_pending`,
                // so `Ready` does not send a second one.
                events_.push_back(event::FormatListWanted{});
                events_.push_back(event::Ready{});
            } else if constexpr (std::is_same_v<M, host::Capabilities>) {
                link_.long_names = m.long_names;
            } else if constexpr (std::is_same_v<M, host::FormatList>) {
                // A list that reads is accepted even when it holds no format of use here.
                sent = outbox.append_bulk(format_list_response_pdu(true));
                events_.push_back(event::RemoteCopy{select(m.formats)});
            } else if constexpr (std::is_same_v<M, host::DataRequest>) {
                events_.push_back(event::DataRequest{m.format});
            } else if constexpr (std::is_same_v<M, host::DataResponse>) {
                events_.push_back(event::DataResponse{std::move(m.data)});
            }
        },
        *message);
    if (!sent) return sent;
    return after_frame(outbox);
}

// Records the flavours only after the list is in the outbox, so that host requests are judged
// against what was really announced. With no flavour set, an empty list goes out.
Status Clipboard::advertise(const ClipboardFlavors& flavors, outbound::Outbox& outbox) {
    if (auto r = outbox.append_bulk(format_list_pdu(formats_for(flavors), link_.long_names)); !r)
        return r;
    logging::debug(kTarget, "local clipboard offered to the host",
                   logging::raw_field("flavors", session_core::session::debug_text(flavors)));
    link_.advertised = flavors;
    return {};
}

Status Clipboard::refuse_request(std::uint32_t format, outbound::Outbox& outbox) {
    logging::debug(kTarget, "host clipboard request refused", logging::field("format", format));
    return outbox.append_bulk(data_response_pdu(std::nullopt));
}

// Raises the counter by one so that the watch changes; the formats asked for stay in
// `host_requests`.
void Clipboard::host_request() {
    demand_.send(*demand_.borrow() + 1);
}

// An answer does not name its format, so it belongs to the oldest pending flavour. That flavour is
// taken off even if the answer failed or is too large, and the contents go out once none is
// pending. With text and RTF pending, a good text answer and a failed RTF one give contents with
// text alone.
void Clipboard::take_response(std::optional<Bytes> data) {
    if (link_.pending_fetches.empty()) {
        logging::debug(kTarget, "an unrequested clipboard answer from the host dropped");
        return;
    }
    const Flavor flavor = link_.pending_fetches.front();
    link_.pending_fetches.pop_front();
    auto past_limit = [] {
        logging::debug(kTarget, "host clipboard answer past the limit dropped");
    };
    if (data) {
        auto& c = link_.collected;
        switch (flavor) {
            case Flavor::Text:
                if (data->size() > kMaxHostText)
                    past_limit();
                else
                    c.text = local_text(*data);
                break;
            case Flavor::Png:
                if (data->size() > kMaxPng)
                    past_limit();
                else
                    c.png = std::move(*data);
                break;
            case Flavor::Bitmap:
                // A bitmap that cannot be converted leaves `png` as it was, and the fetch goes on.
                if (auto png = dib::to_png(*data)) c.png = std::move(*png);
                break;
            case Flavor::Rtf:
                if (data->size() > kMaxRtf) {
                    past_limit();
                } else {
                    while (!data->empty() && data->back() == 0) data->pop_back();
                    c.rtf = std::move(*data);
                }
                break;
        }
    }
    if (link_.pending_fetches.empty()) {
        answer_fetch(std::move(link_.collected));
        // A moved-from optional still holds a value, so without this reset the next fetch would
        // start with flavours that only look present.
        link_.collected = {};
    }
}

Status Clipboard::after_frame(outbound::Outbox& outbox) {
    // An event leaves the queue before it is handled: after an outbox error the failed one is
    // gone, while those behind it wait for the next call.
    while (!events_.empty()) {
        ChannelEvent e = std::move(events_.front());
        events_.pop_front();
        Status done{};
        if (std::holds_alternative<event::FormatListWanted>(e)) {
            link_.announce_pending = false;
            // Without a local offer this sends an empty list, since the channel's start calls for
            // one either way.
            done = advertise(local_offer_.value_or(ClipboardFlavors{}), outbox);
        } else if (std::holds_alternative<event::Ready>(e)) {
            logging::debug(kTarget, "clipboard channel ready");
            link_.ready = true;
            if (link_.announce_pending) {
                link_.announce_pending = false;
                done = advertise(local_offer_.value_or(ClipboardFlavors{}), outbox);
            }
        } else if (auto* copy = std::get_if<event::RemoteCopy>(&e)) {
            // The host owns the clipboard now.
            local_offer_.reset();
            // A pending announcement would now take the clipboard back from the host with an empty
            // list.
            link_.announce_pending = false;
            link_.host_offer = copy->selection;
            const auto flavors = flavors_of(copy->selection);
            logging::debug(
                kTarget, "the host's clipboard changed",
                logging::raw_field("flavors", session_core::session::debug_text(flavors)));
            // A copy without a usable flavour is not published, yet it has replaced `host_offer`,
            // so a later fetch asks for nothing and is answered empty.
            if (flavors.text || flavors.png || flavors.rtf)
                offer_.send(std::make_shared<const RemoteClipboardOffer>(
                    RemoteClipboardOffer{{}, flavors, false}));
        } else if (auto* request = std::get_if<event::DataRequest>(&e)) {
            // The host gets a refusal at once if nothing was announced, if the format was not
            // among it, or if `kMaxHostRequests` requests already wait: the ninth is refused.
            if (link_.advertised && link_.host_requests.size() < kMaxHostRequests &&
                wants(request->format, *link_.advertised)) {
                link_.host_requests.push_back(request->format);
                host_request();
            } else {
                done = refuse_request(request->format, outbox);
            }
        } else if (auto* response = std::get_if<event::DataResponse>(&e)) {
            take_response(std::move(response->data));
        }
        if (!done) return done;
    }
    return {};
}

Status Clipboard::offer(const ClipboardFlavors& flavors, outbound::Outbox& outbox) {
    local_offer_ = flavors;
    if (link_.ready) {
        if (auto r = advertise(flavors, outbox); !r) return r;
    } else if (link_.advertised) {
        // Before the first list there is nothing to mark, because `FormatListWanted` reads
        // `local_offer_` when it is handled.
        link_.announce_pending = true;
    }
    return after_frame(outbox);
}

Status Clipboard::fetch(outbound::Outbox& outbox) {
    // A fetch already under way serves this call too; asking again would queue each flavour twice.
    if (!link_.pending_fetches.empty()) return {};
    if (link_.ready && link_.host_offer) {
        const auto& s = *link_.host_offer;
        auto ask = [&](std::uint32_t format, Flavor flavor) -> Status {
            if (auto r = outbox.append_bulk(data_request_pdu(format)); !r) return r;
            // Queued only once the request is in the outbox, so the queue matches the requests
            // sent, in the same order.
            link_.pending_fetches.push_back(flavor);
            return {};
        };
        Status r{};
        if (s.text) r = ask(kUnicodeText, Flavor::Text);
        if (r && s.image != Selection::Image::None)
            r = ask(s.image_format,
                    s.image == Selection::Image::Png ? Flavor::Png : Flavor::Bitmap);
        if (r && s.rtf_format) r = ask(*s.rtf_format, Flavor::Rtf);
        if (!r) return r;
    }
    // Nothing could be asked, so no answer will come from the host; the application gets empty
    // contents instead of waiting.
    if (link_.pending_fetches.empty()) answer_fetch({});
    return after_frame(outbox);
}

void Clipboard::answer_fetch(ClipboardContents contents) {
    offer_.send(std::make_shared<const RemoteClipboardOffer>(
        RemoteClipboardOffer{std::move(contents), {}, true}));
}

// Each request gets one answer, in the order of arrival. A flavour that is missing or over its
// limit leaves `data` empty, which becomes a failure response.
Status Clipboard::answer_requests(const ClipboardContents& contents, outbound::Outbox& outbox) {
    while (!link_.host_requests.empty()) {
        const std::uint32_t format = link_.host_requests.front();
        link_.host_requests.pop_front();
        std::optional<Bytes> data;
        switch (format) {
            case kUnicodeText:
                if (contents.text && contents.text->size() <= kMaxText)
                    data = host_text(*contents.text);
                break;
            case kDibV5:
                if (contents.png && contents.png->size() <= kMaxPng)
                    data = dib::from_png(*contents.png);
                break;
            case kPngId:
                if (contents.png && contents.png->size() <= kMaxPng) data = *contents.png;
                break;
            case kRtfId:
                if (contents.rtf && contents.rtf->size() <= kMaxRtf) data = *contents.rtf;
                break;
            default:
                break;
        }
        // An answer that would fill the backlog is refused rather than
        // holding up input.
        if (data) {
            const std::uint64_t size = data->size();
            // Asks for a margin of a 32nd of the size plus 4096 bytes: 1048576 bytes need 1048576
            // + 32768 + 4096 = 1085440 of room.
            if (size + size / 32 + 4096 > outbox.bulk_room()) data.reset();
        }
        if (auto r = outbox.append_bulk(data_response_pdu(data)); !r) return r;
    }
    return {};
}

// The state of the queue decides what the contents mean. With host requests waiting they are the
// answer, and the local offer stays as it is; otherwise they are a new local copy, of which only
// the flavours are kept and announced.
Status Clipboard::send(const ClipboardContents& contents, outbound::Outbox& outbox) {
    if (link_.host_requests.empty()) {
        const auto flavors = flavors_of(contents);
        local_offer_ = flavors;
        if (link_.ready) {
            if (auto r = advertise(flavors, outbox); !r) return r;
        } else if (link_.advertised) {
            link_.announce_pending = true;
        }
        return after_frame(outbox);
    }
    if (auto r = answer_requests(contents, outbox); !r) return r;
    return after_frame(outbox);
}

void Clipboard::disconnected() {
    // Must come before the reset, which forgets that a fetch was waiting. Flavours collected so
    // far are dropped with the link.
    if (!link_.pending_fetches.empty()) answer_fetch({});
    link_ = Link{};
    events_.clear();
}

}  // namespace rdp_engine::clipboard
