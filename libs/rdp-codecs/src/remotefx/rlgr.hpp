#pragma once
// The adaptive run-length / Golomb-Rice entropy decoder of RemoteFX tiles
// (RLGR1 and RLGR3) and of progressive first passes (RLGR1).
//
// Decoding never fails: it stops when the data's bits are used up or the
// output is full; a run of zeros longer than the room left ends at the
// output's end; magnitudes above 32767 become 32767. The caller zeroes the
// output first: positions after the last decoded value are left as they
// are.

#include <cstddef>
#include <cstdint>
#include <span>

namespace rdp_codec::remotefx {

enum class Rlgr : std::uint8_t { Rlgr1, Rlgr3 };

// Decodes into `out`; returns how many values the data covered (zeros of a
// final run included).
std::size_t rlgr_decode(Rlgr mode, std::span<const std::uint8_t> data, std::span<std::int16_t> out);

}  // namespace rdp_codec::remotefx
