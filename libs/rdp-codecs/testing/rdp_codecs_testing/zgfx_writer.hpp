#pragma once
// Building ZGFX streams for tests and benchmarks: a bit writer that emits
// tokens one by one (for hand-made streams, malformed ones included), the
// segment and message framing, and a small greedy LZ77 encoder that keeps
// the same history as a decoder, so its matches reach into earlier
// messages.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace zgfx_writer {

using Bytes = std::vector<std::uint8_t>;

// The tokens of one compressed segment, most significant bit first.
class BitWriter {
  public:
    void bits(std::uint64_t value, unsigned count);
    // A prefix written as text, such as "10111111".
    void prefix(const std::string& text);
    // The shortest literal code for `byte` (a fixed code where one exists).
    void literal(std::uint8_t byte);
    // The 9-bit raw form, whatever the byte.
    void raw_literal(std::uint8_t byte);
    // A match of `length` (at least 3) bytes `distance` back (1..2,500,000).
    void match(std::uint32_t distance, std::uint32_t length);
    // The escape for unencoded bytes: count, byte boundary, the bytes.
    void unencoded(std::span<const std::uint8_t> bytes);
    // The bit stream and the byte giving the unused bits of its last byte.
    Bytes finish() const;
    std::size_t bit_count() const { return bit_count_; }

  private:
    Bytes bytes_;
    std::size_t bit_count_ = 0;
};

// A segment: header byte and data.
Bytes raw_segment(std::span<const std::uint8_t> data);
Bytes compressed_segment(const BitWriter& tokens);
// ZGFX_SEGMENTED_SINGLE around one segment.
Bytes single(std::span<const std::uint8_t> segment);
// ZGFX_SEGMENTED_MULTIPART with the segments and the declared size.
Bytes multipart(const std::vector<Bytes>& segments, std::uint32_t declared);

// A greedy LZ77 encoder over a decoder's history: every message it encodes
// joins the history that later matches may reach into.
class Encoder {
  public:
    // Compressed segments of at most `segment_size` input bytes each, in one
    // message (single when one segment is enough).
    Bytes message(std::span<const std::uint8_t> data, std::size_t segment_size = 65535);
    // The tokens of one segment of `data`, which joins the history.
    BitWriter segment_tokens(std::span<const std::uint8_t> data);

  private:
    static std::uint32_t hash(const std::uint8_t* p);
    std::vector<std::uint8_t> history_;
    std::vector<std::int64_t> heads_ = std::vector<std::int64_t>(1 << 16, -1);
};

}  // namespace zgfx_writer
