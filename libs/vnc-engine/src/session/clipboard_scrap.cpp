// The pure half of the clipboard module: what goes into a scrap, what a
// host's scrap means, and the Latin-1 form of classic cut text. Kept apart
// from the handlers so that it can be fuzzed without the outbox.

#include <string>

#include "session/clipboard.hpp"

namespace vnc_engine::session::clipboard {

namespace scrap = rfb_protocol::scrap;

namespace {

// The span only borrows the characters, so the string behind the view has to outlive it.
// scrap_flavors relies on this to hand out text without copying it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A promise is a flavour that carries a name but no data. An entry whose data is present but empty
// is not a promise, and entries without a name are skipped. If a name occurs twice, once with data
// and once without, it still counts as promised.
bool has_promise(std::span<const scrap::ScrapFlavor> flavors, std::string_view name) {
    for (const auto& f : flavors)
        if (f.type_name && *f.type_name == name && !f.data) return true;
    return false;
}

// Looks at every flavour whatever its name, so a flavour that contents_of does not pick up is
// enough for a true result.
bool has_any_data(std::span<const scrap::ScrapFlavor> flavors) {
    for (const auto& f : flavors)
        if (f.data) return true;
    return false;
}

// Narrower than has_any_data: only the four fields that contents_of fills count here.
bool has_data_flavor(const ClipboardContents& c) {
    return c.text || c.png || c.tiff || c.rtf;
}

ClipboardContents contents_of(std::span<const scrap::ScrapFlavor> flavors) {
    ClipboardContents c;
    c.text = scrap::scrap_text(flavors);
    c.png = scrap::scrap_data(flavors, kPngFlavor);
    c.tiff = scrap::scrap_data(flavors, kTiffFlavor);
    c.rtf = scrap::scrap_data(flavors, kRtfFlavor);
    return c;
}

}  // namespace

std::vector<scrap::ScrapBuildFlavor> scrap_flavors(const ClipboardContents& contents) {
    std::vector<scrap::ScrapBuildFlavor> out;
    out.reserve(4);
    // Presence decides, not size: a text that is set but empty still goes out as a flavour of
    // length zero.
    if (contents.text) out.push_back({scrap::kUtf8PlainText, as_bytes(*contents.text)});
    if (contents.png) out.push_back({kPngFlavor, *contents.png});
    if (contents.tiff) out.push_back({kTiffFlavor, *contents.tiff});
    if (contents.rtf) out.push_back({kRtfFlavor, *contents.rtf});
    return out;
}

std::optional<RemoteClipboardOffer> remote_offer_from_scrap(std::span<const std::uint8_t> bytes) {
    auto parsed = scrap::parse_apple_scrap(bytes);
    if (!parsed) return std::nullopt;
    const auto& flavors = *parsed;
    RemoteClipboardOffer offer;
    offer.contents = contents_of(flavors);
    offer.flavors.text = has_promise(flavors, scrap::kUtf8PlainText);
    offer.flavors.png = has_promise(flavors, kPngFlavor);
    offer.flavors.tiff = has_promise(flavors, kTiffFlavor);
    offer.flavors.rtf = has_promise(flavors, kRtfFlavor);
    const auto& f = offer.flavors;
    // Either kind of entry is enough. A scrap with PNG data and a promised text gives an offer
    // with `contents.png` and `flavors.text` set; one with promises alone gives an offer without
    // data.
    if (!has_any_data(flavors) && !f.text && !f.png && !f.tiff && !f.rtf) return std::nullopt;
    return offer;
}

std::optional<ClipboardContents> remote_clipboard_from_scrap(std::span<const std::uint8_t> bytes) {
    auto parsed = scrap::parse_apple_scrap(bytes);
    if (!parsed || !has_any_data(*parsed)) return std::nullopt;
    return contents_of(*parsed);
}

std::optional<RemoteDrag> drag_contents_from_scrap(std::span<const std::uint8_t> bytes) {
    auto parsed = scrap::parse_apple_scrap(bytes);
    if (!parsed) return std::nullopt;
    RemoteDrag drag;
    drag.contents = contents_of(*parsed);
    drag.items = scrap::scrap_file_paths(*parsed);
    drag.image = scrap::scrap_data(*parsed, kDragImageFlavor);
    // Tested on the extracted fields rather than with has_any_data, because a scrap holding
    // nothing but the drag image has data and yet nothing to drop. Item paths alone are enough.
    if (!has_data_flavor(drag.contents) && drag.items.empty()) return std::nullopt;
    return drag;
}

std::string describe_scrap_flavors(std::span<const std::uint8_t> bytes) {
    auto parsed = scrap::parse_apple_scrap(bytes);
    if (!parsed) return {};
    std::string out;
    for (const auto& f : *parsed) {
        if (!out.empty()) out += ' ';
        out += f.type_name ? *f.type_name : std::string("?");
        out += ':';
        // A promise prints as length 0, just like empty data, so the log line does not tell the
        // two apart.
        out += std::to_string(f.data ? f.data->size() : 0);
    }
    return out;
}

std::string cut_text_latin1(std::string_view utf8) {
    std::string out;
    // Each step consumes at least one byte and writes exactly one, so the result is never longer
    // than the input and this reservation suffices.
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte, which
        // rules out overlong forms, surrogates and code points past U+10FFFF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        std::uint32_t cp = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
            cp = lead & 0x0F;
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
            cp = lead & 0x07;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        // One "?" for each malformed part: the lead and the continuation
        // bytes that were still valid before the sequence broke off.
        std::size_t taken = 1;
        // Leads 0x80 to 0xC1 and 0xF5 to 0xFF match no branch above and leave `len` at 0. The loop
        // is then skipped, and the lead alone becomes one "?".
        bool complete = len != 0;
        for (std::size_t k = 1; complete && k < len; ++k) {
            if (i + k >= n) {
                complete = false;
                break;
            }
            const unsigned char c = s[i + k];
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            // The offending byte is not counted in `taken`, so the next round reads it as a new
            // lead. E2 82 41 therefore gives "?" followed by "A", and the letter is not lost.
            if (c < min || c > max) {
                complete = false;
                break;
            }
            cp = cp << 6 | (c & 0x3F);
            ++taken;
        }
        // For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 is 0xE9, which fits one byte. E2 82 AC is
        // well formed but gives 0x20AC, so it becomes a single "?".
        if (complete && cp <= 0xFF) {
            out.push_back(static_cast<char>(cp));
        } else {
            out.push_back('?');
        }
        i += taken;
    }
    return out;
}

}  // namespace vnc_engine::session::clipboard
