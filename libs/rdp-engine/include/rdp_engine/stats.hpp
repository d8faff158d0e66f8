#pragma once
// Per-codec pixel statistics of an RDP session.

#include <array>
#include <cstdint>
#include <vector>

namespace rdp_engine::stats {

enum class Codec : std::uint8_t {
    // Classic bitmap updates (RLE, planar and uncompressed).
    Bitmap = 0,
    Uncompressed = 1,
    ClearCodec = 2,
    Planar = 3,
    RemoteFx = 4,
    Progressive = 5,
    Avc420 = 6,
    Avc444 = 7,
};
inline constexpr std::size_t kCodecCount = 8;

const char* debug_name(Codec codec) noexcept;

// Pixels decoded with one codec since the previous sample.
struct CodecTally {
    std::uint64_t pixels = 0;
    Codec codec = Codec::Bitmap;
    bool operator==(const CodecTally&) const = default;
};

// One counter per codec for the whole session; each saturates.
struct CodecPixels {
    std::array<std::uint64_t, kCodecCount> counts{};

    void add(Codec codec, std::uint64_t pixels) noexcept;
    void add(const CodecPixels& other) noexcept;
    // Rebuilds `tallies` from the growth since `previous`; leaves them as
    // they are when nothing grew, so the last tallies stay visible.
    void since(const CodecPixels& previous, std::vector<CodecTally>& tallies) const;
    bool operator==(const CodecPixels&) const = default;
};

}  // namespace rdp_engine::stats
