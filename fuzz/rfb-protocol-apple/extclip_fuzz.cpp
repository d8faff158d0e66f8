// Extended clipboard reader: the first four bytes are the flags, the rest
// the payload. Provided text without carriage returns survives a round trip.
#include <cstdlib>
#include <variant>

#include "rfb_protocol/extclip.hpp"

using namespace rfb_protocol::extclip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t flags = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                (std::uint32_t{data[2]} << 8) | data[3];
    constexpr std::uint64_t kLimit = 1 << 20;
    auto msg = parse_extended_clipboard(flags, ByteSpan(data + 4, size - 4), kLimit);
    if (!msg) return 0;
    if (const auto* p = std::get_if<Provide>(&*msg);
        p && p->text && p->text->find('\r') == std::string::npos) {
        auto bytes = encode_extended_clipboard_provide_text(*p->text);
        if (!bytes) std::abort();
        // CR LF doubles the size of the worst text; allow for it.
        auto again = parse_extended_clipboard(kProvide | kText, ByteSpan(*bytes).subspan(12),
                                              kLimit * 2 + 16);
        if (!again || !(std::get<Provide>(*again) == *p)) std::abort();
    }
    return 0;
}
