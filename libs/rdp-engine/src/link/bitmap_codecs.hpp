#pragma once
// The protocol library's bitmap decoders, behind types of our own: the
// RDP 6.0 planar codec, interleaved RLE and the pointer shapes. Every
// output is BGRA, four bytes a pixel, top row first, without padding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rdp_engine::egfx {
class PlanarCodec;
}

namespace rdp_engine::link {

struct PaletteEntry {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const PaletteEntry&) const = default;
};
using Palette = std::array<PaletteEntry, 256>;

class PlanarDecoder {
  public:
    PlanarDecoder();
    ~PlanarDecoder();
    PlanarDecoder(const PlanarDecoder&) = delete;
    PlanarDecoder& operator=(const PlanarDecoder&) = delete;

    // A width × height stream into `bgra` (resized), every alpha 255.
    // `bottom_up`: the stream stores its last row first (classic bitmaps).
    bool decode(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                bool bottom_up, std::vector<std::uint8_t>& bgra);
    // The same into rows `stride` bytes apart (at least width × 4).
    bool decode(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                bool bottom_up, std::uint8_t* rows, std::size_t stride);

  private:
    void* context_ = nullptr;
};

// The planar decoder as the Graphics Pipeline takes it (top row first).
std::unique_ptr<egfx::PlanarCodec> graphics_planar_codec();

class InterleavedDecoder {
  public:
    InterleavedDecoder();
    ~InterleavedDecoder();
    InterleavedDecoder(const InterleavedDecoder&) = delete;
    InterleavedDecoder& operator=(const InterleavedDecoder&) = delete;

    // A width × height RLE bitmap at `bpp` (8, 15, 16 or 24) into `bgra`
    // (resized), every alpha 255; 8-bit pixels go through the palette.
    bool decode(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                std::uint32_t bpp, const Palette& palette, std::vector<std::uint8_t>& bgra);

  private:
    void* context_ = nullptr;
};

// Uncompressed bitmap rows at `bpp` (8, 15, 16, 24 or 32; `stride` bytes
// apart, the last row first when `bottom_up`) into `bgra`, every alpha
// 255; 8-bit pixels go through the palette.
bool convert_bitmap(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
                    std::uint32_t bpp, std::size_t stride, bool bottom_up, const Palette& palette,
                    std::vector<std::uint8_t>& bgra);

// A pointer shape as the host sends it: the XOR mask at xor_bpp (1, 8, 16,
// 24 or 32) and the 1-bit AND mask.
struct PointerShape {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t xor_bpp = 0;
    std::span<const std::uint8_t> xor_mask;
    std::span<const std::uint8_t> and_mask;
};

// The pointer image in straight (not premultiplied) alpha.
bool pointer_image(const PointerShape& shape, const Palette& palette,
                   std::vector<std::uint8_t>& bgra);

}  // namespace rdp_engine::link
