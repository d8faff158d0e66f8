// A host's pasteboard or drag scrap (already inflated) read the ways the
// clipboard reads it: as an eager pasteboard, as a lazy offer and as a drag,
// plus the flavour summary of the debug log. What comes out must survive a
// round trip through the client's own scrap writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rfb_protocol/scrap.hpp"
#include "session/clipboard.hpp"

namespace clip = vnc_engine::session::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    const auto contents = clip::remote_clipboard_from_scrap(bytes);
    const auto offer = clip::remote_offer_from_scrap(bytes);
    const auto drag = clip::drag_contents_from_scrap(bytes);
    (void)clip::describe_scrap_flavors(bytes);

    // Whatever yields contents also yields an offer with the same data.
    if (contents && (!offer || offer->contents != *contents)) std::abort();
    if (offer && offer->ready) std::abort();

    // Contents the client took from a host scrap write back to the same.
    if (contents) {
        const auto flavors = clip::scrap_flavors(*contents);
        if (!flavors.empty()) {
            const auto again =
                clip::remote_clipboard_from_scrap(rfb_protocol::scrap::apple_scrap(flavors));
            if (!again || *again != *contents) std::abort();
        }
    }

    // Item paths are absolute local paths.
    if (drag) {
        for (const auto& item : drag->items)
            if (item.empty() || item.front() != '/') std::abort();
    }

    // Latin-1 never grows the text.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (clip::cut_text_latin1(text).size() > size) std::abort();
    return 0;
}
