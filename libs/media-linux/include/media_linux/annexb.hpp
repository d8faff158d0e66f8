#pragma once
// NAL units of an Annex B byte stream (start codes 00 00 01 and 00 00 00 01).

#include <cstdint>
#include <span>
#include <vector>

namespace media_linux {

// Bytes before the first start code are ignored; each unit runs to the next
// start code or the end without its trailing zero bytes (the leading zero of
// a four-byte start code is not part of the unit before it); a unit of zero
// bytes only is left out.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes);

}  // namespace media_linux
