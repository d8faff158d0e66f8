// The Annex B splitter, then the synchronous H.264 decoder over the same
// bytes twice (the second call meets the session the first one may have
// built).
#include <cstddef>
#include <cstdint>

#include "media_linux/annexb.hpp"
#include "media_linux/h264_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    std::size_t total = 0;
    for (const auto unit : media_linux::split_annex_b(bytes)) {
        if (unit.empty() || unit.data() < data || unit.data() + unit.size() > data + size)
            __builtin_trap();
        total += unit.size();
    }
    if (total > size) __builtin_trap();
    media_linux::H264Decoder decoder;
    (void)decoder.decode(bytes);
    (void)decoder.decode(bytes);
    return 0;
}
