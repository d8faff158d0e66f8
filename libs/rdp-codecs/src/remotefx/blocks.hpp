#pragma once
// Reading the blocks of a RemoteFX encode message: the block header, the
// header blocks (sync, codec versions, channels, context) and the data
// blocks (frame begin, region, tile set with its quantization values and
// tiles, frame end). Every length and count comes from the host: a block
// is accepted only when everything it announces lies inside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "remotefx/rlgr.hpp"
#include "runtime/result.hpp"

namespace rdp_codec::remotefx {

enum class BlockType : std::uint16_t {
    Sync = 0xCCC0,
    CodecVersions = 0xCCC1,
    Channels = 0xCCC2,
    Context = 0xCCC3,
    FrameBegin = 0xCCC4,
    FrameEnd = 0xCCC5,
    Region = 0xCCC6,
    TileSet = 0xCCC7,
};

// A block that could not be read; `what` is a fixed text.
struct BlockError {
    const char* what;
    bool operator==(const BlockError& other) const;
};

// Bands of a tile component in coefficient order: HL1, LH1, HH1, HL2, LH2,
// HH2, HL3, LH3, HH3, LL3.
inline constexpr std::size_t kBands = 10;
struct BandLayout {
    std::uint16_t offset;
    std::uint16_t count;
};
inline constexpr std::array<BandLayout, kBands> kClassicBands{{{0, 1024},
                                                               {1024, 1024},
                                                               {2048, 1024},
                                                               {3072, 256},
                                                               {3328, 256},
                                                               {3584, 256},
                                                               {3840, 64},
                                                               {3904, 64},
                                                               {3968, 64},
                                                               {4032, 64}}};
// The LL3 band of the classic layout: its values are sent as differences.
inline constexpr std::size_t kLl3Offset = 4032;
inline constexpr std::size_t kLl3Count = 64;

// One quantization entry (5 bytes, a 4-bit value per band) in coefficient
// band order.
std::array<std::uint8_t, kBands> quantization_entry(std::span<const std::uint8_t, 5> bytes);

struct RegionRect {
    std::uint16_t x, y, width, height;
};

struct RegionBlock {
    std::span<const std::uint8_t> rects;  // count x 8 bytes
    std::uint16_t count = 0;
    RegionRect rect(std::size_t i) const;
};

struct Tile {
    std::uint8_t quant_y = 0, quant_cb = 0, quant_cr = 0;
    std::uint16_t x_idx = 0, y_idx = 0;
    std::span<const std::uint8_t> y, cb, cr;
};

struct TileSetBlock {
    Rlgr mode = Rlgr::Rlgr1;
    std::uint8_t quant_count = 0;
    std::span<const std::uint8_t> quant;  // quant_count x 5 bytes
    std::uint16_t tile_count = 0;
    std::span<const std::uint8_t> tiles;  // tile_count tile blocks, already checked

    std::array<std::uint8_t, kBands> quantization(std::size_t i) const {
        return quantization_entry(quant.subspan(5 * i).first<5>());
    }
};

// Walks the tiles of a tile set that `BlockReader` accepted.
class TileCursor {
  public:
    explicit TileCursor(std::span<const std::uint8_t> tiles) : rest_(tiles) {}
    Tile next();

  private:
    std::span<const std::uint8_t> rest_;
};

struct Block {
    std::uint16_t type = 0;  // a BlockType, or another value the reader only framed
    RegionBlock region;      // type Region
    TileSetBlock tile_set;   // type TileSet
};

// Reads one block after another from the data of one message.
class BlockReader {
  public:
    explicit BlockReader(std::span<const std::uint8_t> data) : rest_(data) {}
    bool done() const { return rest_.empty(); }
    runtime::Result<Block, BlockError> next();

  private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace rdp_codec::remotefx
