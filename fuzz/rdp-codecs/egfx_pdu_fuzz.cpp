// Graphics Pipeline PDUs from the host: every PDU that decodes must encode
// to bytes that decode to the same PDU; the AVC streams' parsers run on
// every bitmap.

#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp_codecs/egfx/pdu.hpp"

using namespace rdp_codec::egfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    while (!rest.empty()) {
        const std::size_t before = rest.size();
        auto pdu = decode_pdu(rest);
        if (!pdu) break;
        if (rest.size() >= before) __builtin_trap();
        const Bytes again = encode_pdu(*pdu);
        std::span<const std::uint8_t> view(again);
        auto decoded = decode_pdu(view);
        if (!decoded || !view.empty() || !(*decoded == *pdu)) __builtin_trap();
        if (const auto* w = std::get_if<pdu::WireToSurface1>(&*pdu)) {
            (void)parse_avc420(w->bitmap_data);
            (void)parse_avc444(w->bitmap_data);
        }
    }
    return 0;
}
