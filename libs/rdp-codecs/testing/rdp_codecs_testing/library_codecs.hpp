#pragma once
// The RDP protocol library's codecs as stream makers and as the oracle the
// engine's decoders are held to: its RemoteFX and progressive encoders,
// its RemoteFX, progressive and ClearCodec decoders, and the RemoteFX
// tile pipeline assembled from the library's own routines.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rdp_codecs/simd/kernels.hpp"
#include "rdp_codecs_testing/codec_pictures.hpp"

namespace codec_test {

struct RfxRect {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
};

// One quantization entry in the library's order: LL3, LH3, HL3, HH3, LH2,
// HL2, HH2, LH1, HL1, HH1.
using QuantValues = std::array<std::uint32_t, 10>;
inline constexpr QuantValues kDefaultQuant{6, 6, 6, 6, 7, 7, 8, 8, 8, 9};

struct RfxEncoding {
    bool rlgr3 = false;
    std::vector<QuantValues> quants{kDefaultQuant};
    std::uint8_t quant_y = 0, quant_cb = 0, quant_cr = 0;
};

// One encoded tile as the encoder made it.
struct RfxTileData {
    std::uint16_t x_idx = 0, y_idx = 0;
    std::uint8_t quant_y = 0, quant_cb = 0, quant_cr = 0;
    std::vector<std::uint8_t> y, cb, cr;
};

struct EncodedRfx {
    std::vector<std::uint8_t> stream;  // header blocks and one frame
    std::vector<RfxTileData> tiles;
    std::vector<QuantValues> quants;
    std::vector<RfxRect> rects;
    bool rlgr3 = false;
};

// Encodes the rectangles of `picture` (the rectangles are clipped to the
// picture by the encoder).
EncodedRfx library_rfx_encode(const Picture& picture, std::span<const RfxRect> rects,
                              const RfxEncoding& encoding);

// The library's decoder on a surface: the message's frame drawn with its
// top-left corner at (left, top). False when the library refuses it.
bool library_rfx_decode(std::span<const std::uint8_t> stream, std::uint32_t left, std::uint32_t top,
                        Picture& surface);

// The library's tile routines (entropy decoder, dequantization, inverse
// DWT and its portable colour conversion) on the encoder's tiles, each
// painted where the frame's rectangles and the surface let it show.
void library_rfx_tiles(const EncodedRfx& encoded, std::uint32_t left, std::uint32_t top,
                       Picture& surface);

// The engine's fastest kernel table with both colour conversions replaced
// by the library's own (its optimised YCbCr to RGB), so that a decoder's
// output can be compared with the library's decoders byte for byte.
const rdp_codec::simd::Kernels& kernels_with_library_colour();
// The library's portable YCbCr to RGB on one 64 x 64 tile, into BGRA.
void library_colour(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                    std::uint8_t* bgra, bool optimised);

// The library's progressive encoder on the whole of `picture`: every call
// gives a complete message of simple tiles for the changed rectangles.
class LibraryProgressiveEncoder {
  public:
    LibraryProgressiveEncoder();
    ~LibraryProgressiveEncoder();
    std::vector<std::uint8_t> encode(const Picture& picture, std::span<const RfxRect> rects);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The library's progressive decoder with its surface contexts.
class LibraryProgressiveDecoder {
  public:
    LibraryProgressiveDecoder();
    ~LibraryProgressiveDecoder();
    void create_surface(std::uint16_t id, std::uint32_t width, std::uint32_t height);
    // Draws into `surface` (the surface's own size); false on a refusal.
    bool decode(std::uint16_t id, std::span<const std::uint8_t> data, Picture& surface,
                std::uint32_t frame = 0);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The library's ClearCodec decoder, keeping its caches between calls.
class LibraryClearDecoder {
  public:
    LibraryClearDecoder();
    ~LibraryClearDecoder();
    // Decodes a width x height rectangle into BGRA; false on a refusal.
    bool decode(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t>& bgra);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace codec_test
