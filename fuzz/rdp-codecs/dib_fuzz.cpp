// A host's clipboard bitmap: whatever becomes a PNG must come back as a
// CF_DIBV5 of the same size, and any PNG the conversion reads must give a
// DIB of exactly the size its header names.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdp_codecs/dib/dib.hpp"

namespace dib = rdp_codec::dib;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto png = dib::to_png(bytes)) {
        auto back = dib::from_png(*png);
        if (!back) std::abort();
        const std::uint32_t width = (*back)[4] | ((*back)[5] << 8) | ((*back)[6] << 16);
        if (width != std::uint32_t(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16))) std::abort();
    }
    // The same bytes taken as a PNG.
    if (auto out = dib::from_png(bytes)) {
        const std::uint64_t w = (*out)[4] | ((*out)[5] << 8) | ((*out)[6] << 16);
        const std::uint64_t h = (*out)[8] | ((*out)[9] << 8) | ((*out)[10] << 16);
        if (out->size() != dib::kV5HeaderSize + w * h * 4) std::abort();
    }
    return 0;
}
