// ZGFX messages from the host: the input is cut into messages at 0xFF 0xFF
// pairs and all of them run through one inflater, so that later messages
// reach into the history the earlier ones left.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rdp_codecs/zgfx.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static rdp_codec::zgfx::Inflater* inflater = new rdp_codec::zgfx::Inflater();
    std::vector<std::uint8_t> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        const bool cut = i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFF;
        if (i == size || cut) {
            out.clear();
            out.push_back(0x5A);
            auto r = inflater->decompress(std::span(data + start, i - start), out);
            if (r && out.size() != *r + 1) __builtin_trap();
            if (out.size() > rdp_codec::zgfx::kMessageLimit + 1) __builtin_trap();
            start = i + 2;
            ++i;
        }
    }
    return 0;
}
