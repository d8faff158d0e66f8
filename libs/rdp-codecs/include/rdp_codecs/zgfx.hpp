#pragma once
// The RDP 8.0 bulk compression that wraps every Graphics Pipeline message:
// segmented data holding raw or LZ77-compressed segments, decompressed
// against a history of everything the channel produced before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace rdp_codec::zgfx {

inline constexpr std::size_t kHistorySize = 2'500'000;
// One message and one segment produce at most this much.
inline constexpr std::size_t kMessageLimit = 0x10000000;
inline constexpr std::size_t kSegmentLimit = 0x4000000;

inline constexpr std::uint8_t kSegmentedSingle = 0xE0;
inline constexpr std::uint8_t kSegmentedMultipart = 0xE1;
inline constexpr std::uint8_t kCompressionRdp8 = 0x04;
inline constexpr std::uint8_t kPacketCompressed = 0x20;

enum class TokenKind : std::uint8_t { None = 0, RawLiteral, Literal, Match };

// One entry of the 9-bit look-up table: the token whose prefix the next
// bits begin with, and the prefix's length in bits (0: no token).
struct Entry {
    TokenKind kind = TokenKind::None;
    std::uint8_t length = 0;
    // Extra bits of a match's distance.
    std::uint8_t extra_bits = 0;
    // The literal's byte, or the match's base distance.
    std::uint32_t value = 0;
};

// Indexed by the next 9 bits of the stream; built once.
const std::array<Entry, 512>& lookup();

enum class ZgfxErrorKind : std::uint8_t {
    Empty = 0,
    Truncated,
    Descriptor,
    CompressionType,
    BitStream,
    Distance,
    Length,
    Budget,
    Declared,
};

struct ZgfxError {
    ZgfxErrorKind kind = ZgfxErrorKind::Empty;
    // Descriptor and CompressionType: the byte; Distance: the distance;
    // Budget and Declared: the bytes written.
    std::uint64_t value = 0;
    // Budget: the limit; Declared: the declared size.
    std::uint64_t limit = 0;

    // "ZGFX: unknown descriptor 0xe2" and the like.
    std::string text() const;
    bool operator==(const ZgfxError&) const = default;
};

class Inflater {
  public:
    // The history, zeroed.
    Inflater();
    Inflater(Inflater&&) noexcept = default;
    Inflater& operator=(Inflater&&) noexcept = default;

    // Appends the decompressed message to `out`; the bytes produced. On an
    // error `out` may hold part of the message and the history keeps what
    // was produced.
    runtime::Result<std::size_t, ZgfxError> decompress(std::span<const std::uint8_t> message,
                                                       std::vector<std::uint8_t>& out);
    // One segment (its header byte and data), producing at most `budget`
    // bytes (and never more than a segment may).
    runtime::Result<std::size_t, ZgfxError> segment(std::span<const std::uint8_t> segment,
                                                    std::vector<std::uint8_t>& out,
                                                    std::size_t budget);

  private:
    runtime::Result<std::size_t, ZgfxError> inflate(std::span<const std::uint8_t> stream,
                                                    std::size_t bits,
                                                    std::vector<std::uint8_t>& out,
                                                    std::size_t budget);
    void remember(const std::uint8_t* data, std::size_t length);

    struct Free {
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Free> history_;
    std::size_t position_ = 0;
};

}  // namespace rdp_codec::zgfx
