// The host's clipboard channel: each input is a series of PDUs (a 2-byte
// length before each) taken by the session's clipboard, with local offers,
// fetches and contents in between. Nothing may crash, and every message the
// clipboard queues must be a whole clipboard PDU.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cliprdr/clipboard.hpp"

namespace cb = rdp_engine::clipboard;
namespace ob = rdp_engine::outbound;

namespace {

// Plays a host's clipboard messages and local clipboard actions against one Clipboard, whose
// messages go out through an Outbox. The input is cut into records; each one either goes to
// receive() as a PDU or picks a local action, and the writer is pumped after it. Bulk records that
// reach the sink must be exactly as long as the clipboard PDU they hold, or the run aborts.
// Clipboard and outbox last for one input, so later records meet the state earlier ones left.
struct Sink final : ob::RecordSink {
    ob::Status send(const ob::Record& r) override {
        if (const auto* bulk = std::get_if<ob::record::Bulk>(&r)) {
            auto size = ob::clipboard_pdu_size(bulk->bytes);
            if (!size || *size != bulk->bytes.size()) std::abort();
        }
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [offer_tx, offer_rx] = runtime::watch(session_core::session::SharedOffer{});
    auto [demand_tx, demand_rx] = runtime::watch(std::uint64_t{0});
    cb::Clipboard clipboard(std::move(offer_tx), std::move(demand_tx));
    auto box = std::make_shared<ob::Outbox>(
        rdp_engine::input::InputState(0x0139, rdp_engine::KeyboardMode::Remote, {0, 1, 2}), false);
    Sink sink;
    ob::OutboundWriter writer(box, sink);
    std::span<const std::uint8_t> in(data, size);
    while (in.size() >= 2) {
        // The top bit of the second byte marks a local action and the other 15 bits are the
        // length, so 05 80 is a local record of five bytes. A length past the end is cut to what
        // is left.
        const std::size_t n = in[0] | ((in[1] & 0x7F) << 8);
        const bool local = in[1] & 0x80;
        in = in.subspan(2);
        const auto part = in.first(std::min(n, in.size()));
        in = in.subspan(part.size());
        // A local record without data has no byte to choose an action, so it goes to receive() as
        // an empty PDU.
        if (local && !part.empty()) {
            session_core::session::ClipboardContents contents;
            switch (part[0] % 4) {
                // The low two bits choose the action, which leaves bits 2 to 4 free as offer
                // flags: 0x14 lands here and sets the first and the last of the four.
                case 0:
                    (void)clipboard.offer({part[0] & 4 ? true : false, part[0] & 8 ? true : false,
                                           false, part[0] & 16 ? true : false},
                                          *box);
                    break;
                case 1:
                    (void)clipboard.fetch(*box);
                    break;
                case 2:
                    contents.text = std::string(part.begin() + 1, part.end());
                    contents.png = std::vector<std::uint8_t>(part.begin() + 1, part.end());
                    contents.rtf = std::vector<std::uint8_t>(part.begin() + 1, part.end());
                    (void)clipboard.send(contents, *box);
                    break;
                default:
                    clipboard.disconnected();
                    break;
            }
        } else {
            (void)clipboard.receive(part, *box);
        }
        if (!writer.pump()) std::abort();
    }
    return 0;
}
