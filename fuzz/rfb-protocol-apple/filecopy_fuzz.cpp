// File-copy readers and the inflater. The first byte picks the reader; an
// item that parses is written again and must read back unchanged.
#include <cstdlib>

#include "rfb_protocol/filecopy.hpp"

using namespace rfb_protocol::filecopy;

// Picks one of seven routes by the first byte modulo 7 and runs it on the rest of the input. Some
// routes only call a parser and ignore its result; the others encode or inflate what was parsed
// and abort when that fails to match. Input that a parser or the inflater refuses is a normal end,
// not a failure. Nothing is kept between inputs, as each inflater belongs to its own case.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteSpan payload(data + 1, size - 1);
    switch (data[0] % 7) {
        case 0:
            (void)parse_apple_file_copy_session_info(payload);
            break;
        case 1: {
            auto item = parse_apple_file_copy_new_item(payload);
            if (!item) break;
            auto bytes = encode_apple_file_copy_new_item(1, *item);
            if (!bytes) std::abort();
            // The encoder writes 14 bytes ahead of the part this parser takes, so they are skipped
            // before reading back.
            auto again = parse_apple_file_copy_new_item(ByteSpan(*bytes).subspan(14));
            if (!again) std::abort();
            FileCopyItem expected = *item;
            // Taking both blocks from the item read back leaves them out of the comparison for
            // links, while the other fields must still match.
            if (expected.kind == ItemKind::SymbolicLink) {
                // A link is always written with the fixed Finder blocks.
                expected.finder_info = again->finder_info;
                expected.extended_finder_info = again->extended_finder_info;
            }
            if (!(*again == expected)) std::abort();
            break;
        }
        case 2: {
            auto chunk = parse_apple_file_copy_file_data(payload);
            // Only chunks up to kMaxChunk are required to encode; a larger one may parse but is
            // not tried.
            if (chunk && chunk->size() <= kMaxChunk) {
                auto bytes = encode_apple_file_copy_file_data(1, *chunk);
                if (!bytes) std::abort();
            }
            break;
        }
        case 3: {
            auto chunk = parse_apple_file_copy_compressed_file_data(payload);
            if (!chunk) break;
            FileCopyInflater inflater;
            auto out = inflater.inflate(chunk->compressed, chunk->uncompressed_length);
            if (out && out->size() != chunk->uncompressed_length) std::abort();
            break;
        }
        case 4:
            (void)parse_apple_file_copy_end_status(payload);
            break;
        case 5:
            (void)parse_apple_file_request(7, payload);
            break;
        default: {
            // One stream fed chunk by chunk: a length byte, then that many bytes.
            FileCopyInflater inflater;
            std::size_t pos = 0;
            // Each chunk has two leading bytes, and needing both here keeps the subtraction below
            // from wrapping.
            while (pos + 2 <= payload.size()) {
                const std::size_t n = std::min<std::size_t>(payload[pos], payload.size() - pos - 2);
                // The second byte gives the expected size in steps of 64, so 3 asks for 192 bytes
                // and 255 for 16320.
                const std::uint32_t expected = payload[pos + 1] * 64u;
                auto out = inflater.inflate(payload.subspan(pos + 2, n), expected);
                if (out && out->size() != expected) std::abort();
                // Moves on even after a failed chunk, so the same inflater is also called again
                // after an error.
                pos += 2 + n;
            }
            break;
        }
    }
    return 0;
}
