// The property list reader and the scanner on arbitrary bytes. A small
// plist limit keeps the fuzzer's inputs inside the interesting range.
#include <cstddef>
#include <cstdint>

#include "apple_media/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    apple_media::MediaLimits limits;
    const std::span<const std::uint8_t> bytes(data, size);
    (void)apple_media::plist::parse(bytes, limits);
    (void)apple_media::plist::embedded_values(bytes, limits);
    limits.max_plist_bytes = 256;
    (void)apple_media::plist::parse(bytes, limits);
    return 0;
}
