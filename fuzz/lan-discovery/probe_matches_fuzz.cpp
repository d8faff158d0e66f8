// WS-Discovery answers on arbitrary bytes, decoded as the probe decodes
// them. The element finder must stay inside the text and move forward.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bonjour_discovery/text.hpp"
#include "lan_discovery/messages.hpp"

// Repairs the bytes to valid UTF-8, parses them as a whole, then walks the text once per element
// name with the finder alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = bonjour_discovery::text::to_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!bonjour_discovery::text::is_valid_utf8(text)) std::abort();
    const auto matches = lan_discovery::parse_probe_matches(text);
    for (const auto& m : matches) {
        // An address may not be longer than the text it came from.
        if (m.address.size() > text.size()) std::abort();
    }
    for (const char* name : {"ProbeMatch", "Types", "Address"}) {
        std::size_t start = 0;
        while (auto found = lan_discovery::element(text, name, start)) {
            const char* begin = text.data();
            const char* end = begin + text.size();
            // Strict progress is what ends this loop: from start 0, after must be at least 1 and
            // at most the text's size.
            if (found->after <= start || found->after > text.size()) std::abort();
            // The content is a view, so its pointers are checked against the text's own bounds.
            if (found->content.data() < begin ||
                found->content.data() + found->content.size() > end)
                std::abort();
            start = found->after;
        }
    }
    return 0;
}
