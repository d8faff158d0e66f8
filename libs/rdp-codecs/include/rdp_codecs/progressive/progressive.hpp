#pragma once
// Progressive RemoteFX bitmaps of the Graphics Pipeline. Unlike plain
// RemoteFX the decoder keeps state between commands: per surface a grid of
// 64 x 64 tiles, each with its wavelet coefficients, their signs and the
// bit positions received so far, so that upgrade passes can refine a tile.
// After each region the tiles touched in the current frame are rebuilt
// (classic or reduce-extrapolate inverse transform, colour conversion) and
// their visible pieces handed to a sink as opaque BGRA rows.
//
// A `ProgressiveError` ends a call; a tile that fails its pass is dropped
// and logged while the region goes on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rdp_codecs/remotefx/remotefx.hpp"
#include "rdp_codecs/surface_rect.hpp"
#include "rdp_codecs/tiles/workers.hpp"
#include "runtime/result.hpp"

namespace rdp_codec::simd {
struct Kernels;
}

namespace rdp_codec::progressive {

using remotefx::PieceSink;

struct ProgressiveError {
    const char* detail = "";  // a fixed text
    // "progressive stream: {}"
    std::string text() const;
    bool operator==(const ProgressiveError& other) const;
};

// Why one tile pass failed; the tile is dropped.
enum class TileError : std::uint8_t {
    OutsideGrid = 0,
    QuantIndex = 1,
    Quality = 2,
    QuantTooSmall = 3,
    DifferenceWithoutTile = 4,
    LayoutDiffers = 5,
    BitPosRaised = 6,
};
// What a pass returns when it succeeded, and when it was an upgrade of a
// slot without a tile (ignored).
inline constexpr std::uint8_t kPassOk = 255;
inline constexpr std::uint8_t kPassIgnored = 254;
std::string tile_error_text(TileError error);

// Bands of one component: HL1, LH1, HH1, HL2, LH2, HH2, HL3, LH3, HH3, LL3.
inline constexpr std::size_t kBands = 10;
using BandValues = std::array<std::uint8_t, kBands>;

struct Tile {
    std::unique_ptr<std::int16_t[]> coefficients;  // Y, Cb, Cr: 3 x 4096
    std::unique_ptr<std::int8_t[]> signs;          // 3 x 4096, each -1, 0 or +1
    std::array<std::uint8_t, 3 * kBands> bit_pos{};
    bool reduce_extrapolate = false;
    bool touched = false;

    Tile();
};

struct Surface {
    std::vector<std::unique_ptr<Tile>> slots;  // row-major, grid width x grid height
    std::uint16_t width = 0, height = 0;
    std::uint16_t grid_width = 0, grid_height = 0;
};

// The work area of one decoder: the current region's tables and buffers
// for one tile.
class Scratch {
  public:
    explicit Scratch(const simd::Kernels& kernels);

    std::vector<SurfaceRect> rects;
    std::vector<BandValues> quant;  // the region's entries
    std::vector<std::array<std::uint8_t, 3 * kBands>> progressive_quant;
    bool reduce_extrapolate = false;

    struct Lookup {
        std::array<BandValues, 3> quant;  // Y, Cb, Cr
        std::array<std::uint8_t, 3 * kBands> bit_pos;
    };
    // The quantization of a pass: kPassOk or a TileError code.
    std::uint8_t tables(const std::array<std::uint8_t, 3>& quant_idx, std::uint8_t quality,
                        Lookup& out) const;

    struct FirstPass {
        std::array<std::uint8_t, 3> quant_idx;
        std::uint16_t x_idx, y_idx;
        bool difference;
        std::uint8_t quality;
        std::array<std::span<const std::uint8_t>, 3> data;  // RLGR1 data of Y, Cb, Cr
    };
    std::uint8_t first_pass(Surface& surface, const FirstPass& pass);

    struct Upgrade {
        std::array<std::uint8_t, 3> quant_idx;
        std::uint16_t x_idx, y_idx;
        std::uint8_t quality;
        std::array<std::span<const std::uint8_t>, 3> srl, raw;
    };
    std::uint8_t upgrade(Surface& surface, const Upgrade& pass);

    // Rebuilds a tile into `bgra` (64 x 64 BGRA, rows of 256 bytes).
    void rebuild(const Tile& tile, std::uint8_t* bgra);
    // Takes the region's tables of another scratch.
    void copy_tables(const Scratch& from);
    const simd::Kernels& kernels() const { return kernels_; }

  private:
    const simd::Kernels& kernels_;
    std::unique_ptr<std::int16_t[]> coefficients_;  // 3 x 4096
    std::unique_ptr<std::int16_t[]> work_;          // 4096
};

class Progressive {
  public:
    Progressive();
    explicit Progressive(const simd::Kernels& kernels);

    // StartFrame: from now on touched flags accumulate until `end_frame`.
    void begin_frame();
    void end_frame() { in_frame_ = false; }
    bool in_frame() const { return in_frame_; }
    // Forgets a surface and frees its tiles; an unknown id does nothing.
    void delete_surface(std::uint16_t surface);

    // Decodes one command's data for a surface of the given size; returns
    // the number of pieces passed to `sink` (bytes from the piece's first
    // pixel in the tile picture, stride 256).
    runtime::Result<std::size_t, ProgressiveError> decode(std::uint16_t surface,
                                                          std::uint16_t width, std::uint16_t height,
                                                          std::span<const std::uint8_t> data,
                                                          PieceSink sink);

    // For tests: the surface's record, null when there is none.
    const Surface* surface(std::uint16_t id) const;

    // Where tile passes and rebuilds run: the caller's workers (kept alive
    // by the caller while the decoder uses them), or null for this thread
    // alone. Pieces and log events come out in the same order either way.
    void set_workers(tiles::TileWorkers* workers);

  private:
    // One tile block of a region, read before any pass runs.
    struct Pass {
        bool upgrade;
        std::size_t slot;  // the slot's index, or kOutside
        Scratch::FirstPass first;
        Scratch::Upgrade up;
        std::uint16_t x_idx, y_idx;
        std::uint8_t result;
    };
    struct Planned {
        const Tile* tile;
        std::uint32_t left, top;
        std::size_t first_piece, piece_count;
    };
    void run_passes(Surface& surface);
    runtime::Result<std::size_t, ProgressiveError> region(Surface& surface,
                                                          std::span<const std::uint8_t> block,
                                                          PieceSink sink);
    runtime::Result<std::size_t, ProgressiveError> draw(Surface& surface, PieceSink sink);

    Scratch scratch_;
    std::map<std::uint16_t, Surface> surfaces_;
    bool in_frame_ = false;

    tiles::TileWorkers* workers_ = nullptr;
    tiles::InlineWorkers inline_;
    // Lane 0 is `scratch_`; the others take its tables for each region.
    std::vector<std::unique_ptr<Scratch>> lanes_;
    std::vector<Pass> passes_;
    std::vector<std::size_t> order_;   // passes by slot, then by position
    std::vector<std::size_t> groups_;  // where each slot's passes start in order_
    std::vector<Planned> planned_;
    std::vector<SurfaceRect> pieces_;
    std::unique_ptr<std::uint8_t[]> batch_;  // rebuilt tiles, 64 x 64 BGRA each
    std::size_t batch_tiles_ = 0;
};

}  // namespace rdp_codec::progressive
