// The media answer parser: property list scan, inflater and field reader.
#include <cstddef>
#include <cstdint>

#include "apple_media/offer.hpp"
#include "apple_media/proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)apple_media::offer::parse_answer(bytes, apple_media::MediaLimits{});
    // The inflater and the field reader on their own, so the fuzzer need
    // not build a property list to reach them.
    if (auto inflated = apple_media::offer::bounded_zlib_decompress(bytes, 1 << 16)) {
        apple_media::proto::Fields fields(*inflated);
        while (fields.next()) {
        }
    }
    apple_media::proto::Fields fields(bytes);
    while (auto f = fields.next()) {
        if (!*f) break;
    }
    return 0;
}
