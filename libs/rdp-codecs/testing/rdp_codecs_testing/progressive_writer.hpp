#pragma once
// Progressive RemoteFX streams made by the tests: a forward transform of
// 64 x 64 tiles (classic or reduce-extrapolate), quantisation, first passes
// at chosen bit positions (entropy-coded by the library's RLGR1 encoder)
// and the SRL and raw-bit streams of upgrade passes, framed as the codec's
// blocks. The transforms only need to be close to the decoder's inverse:
// both decoders under test read the same stream.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rdp_codecs_testing/codec_pictures.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"

namespace codec_test {

// Ten values a component in band order: HL1, LH1, HH1, HL2, LH2, HH2, HL3,
// LH3, HH3, LL3.
using Bands = std::array<std::uint8_t, 10>;
// The five bytes of a quantization or BitPos entry.
std::array<std::uint8_t, 5> pack_bands(const Bands& values);

// Quantised coefficients of one tile: Y, Cb, Cr of 4096 values each.
struct TileCoefficients {
    std::array<std::vector<std::int16_t>, 3> planes;
};
TileCoefficients forward_tile(const Picture& picture, std::uint32_t x0, std::uint32_t y0,
                              bool reduce_extrapolate, const std::array<Bands, 3>& quant);

// The values a first pass at `bit_pos` sends (DC differences included),
// for the library's RLGR1 encoder.
std::vector<std::int16_t> first_pass_values(const std::vector<std::int16_t>& plane,
                                            bool reduce_extrapolate, const Bands& bit_pos);
std::vector<std::uint8_t> rlgr1_encode(std::span<const std::int16_t> values);

struct UpgradeStreams {
    std::vector<std::uint8_t> srl, raw;
};
// The refinement of `plane` from bit positions `from` to `to`.
UpgradeStreams upgrade_streams(const std::vector<std::int16_t>& plane, bool reduce_extrapolate,
                               const Bands& from, const Bands& to);

// Block framing.
struct TileBlock {
    std::vector<std::uint8_t> bytes;
};
TileBlock tile_simple(std::array<std::uint8_t, 3> quant_idx, std::uint16_t x, std::uint16_t y,
                      bool difference, const std::array<std::vector<std::uint8_t>, 3>& data);
TileBlock tile_first(std::array<std::uint8_t, 3> quant_idx, std::uint16_t x, std::uint16_t y,
                     bool difference, std::uint8_t quality,
                     const std::array<std::vector<std::uint8_t>, 3>& data);
TileBlock tile_upgrade(std::array<std::uint8_t, 3> quant_idx, std::uint16_t x, std::uint16_t y,
                       std::uint8_t quality, const std::array<UpgradeStreams, 3>& streams);

struct RegionBlock {
    std::vector<RfxRect> rects;
    std::vector<std::array<std::uint8_t, 5>> quant;
    // Per quality: Y, Cb and Cr BitPos entries.
    std::vector<std::array<Bands, 3>> progressive;
    bool reduce_extrapolate = false;
    std::vector<TileBlock> tiles;
};

class ProgressiveWriter {
  public:
    ProgressiveWriter& sync();
    // The library's decoder applies upgrade passes only with sub-band
    // diffing announced in the context.
    ProgressiveWriter& context(bool subband_diffing = true);
    ProgressiveWriter& frame_begin(std::uint32_t index = 0, std::uint16_t regions = 1);
    ProgressiveWriter& frame_end();
    ProgressiveWriter& region(const RegionBlock& region);
    // A block of any type with the given body.
    ProgressiveWriter& raw_block(std::uint16_t type, std::span<const std::uint8_t> body);
    std::vector<std::uint8_t> bytes;
};

}  // namespace codec_test
