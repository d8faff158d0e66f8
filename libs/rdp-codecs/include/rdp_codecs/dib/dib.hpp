#pragma once
// Clipboard images between the host's device-independent bitmaps (CF_DIB,
// CF_DIBV5: a packed DIB without the file header) and the PNG the local
// pasteboard carries. Pure functions; a refusal gives no result.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rdp_codec::dib {

inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = 16777216;
inline constexpr std::size_t kPngMemoryLimit = 67108864;
inline constexpr std::size_t kV5HeaderSize = 124;

// A packed DIB of 24 or 32 bits (BI_RGB, or BI_BITFIELDS with whole-byte
// masks) as an 8-bit RGBA PNG.
std::optional<std::vector<std::uint8_t>> to_png(std::span<const std::uint8_t> dib);

// A PNG as a CF_DIBV5 packed DIB: BITMAPV5HEADER, then 32-bit BGRA rows
// bottom-up.
std::optional<std::vector<std::uint8_t>> from_png(std::span<const std::uint8_t> png);

}  // namespace rdp_codec::dib
