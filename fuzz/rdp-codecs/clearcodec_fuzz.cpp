// Fuzzes the ClearCodec decoder with its caches kept across calls: the
// first two bytes choose the rectangle; then come commands, each after its
// length (two bytes, little-endian), so that V-bar, short V-bar and glyph
// hits meet what earlier commands stored. A decoded picture must have the
// rectangle's size.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "rdp_codecs/clearcodec/clearcodec.hpp"

using rdp_codec::clearcodec::ClearCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static ClearCodec codec;  // caches as a long session leaves them
    const std::uint16_t w = static_cast<std::uint16_t>(data[0] * 2);
    const std::uint16_t h = static_cast<std::uint16_t>(data[1]);
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    std::vector<std::uint8_t> out;
    while (rest.size() >= 2) {
        const std::size_t n = std::min<std::size_t>(rest[0] | rest[1] << 8, rest.size() - 2);
        auto r = codec.decode(rest.subspan(2, n), w, h, out);
        rest = rest.subspan(2 + n);
        if (r && out.size() != std::size_t{w} * h * 4) std::abort();
    }
    return 0;
}
