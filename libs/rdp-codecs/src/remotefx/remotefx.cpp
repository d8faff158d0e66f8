// The RemoteFX decoder: block order, tile placement and clipping, tile
// decoding (entropy, DC differences, dequantization, inverse DWT, colour)
// and piece output.

#include "rdp_codecs/remotefx/remotefx.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "rdp_codecs/simd/kernels.hpp"
#include "remotefx/blocks.hpp"

namespace rdp_codec::remotefx {

namespace {

using simd::kTileStride;
using simd::kTileValues;

// Decodes a RemoteFX message into 4-byte pixels and hands the visible rectangles to a sink.
// decode() enforces the block order and calls draw() for each complete frame; draw() first plans
// which tiles are visible and how they are cut, then decodes them in batches through the workers
// and emits each batch in tile order. The plan, the lanes and the batch buffer are members reused
// from call to call, so one object can run only one decode at a time.
runtime::Err<RemoteFxError> stream_error(const char* what) {
    return runtime::Err{RemoteFxError{RemoteFxError::Kind::Stream, what}};
}
runtime::Err<RemoteFxError> block_error(const BlockError& e) {
    return runtime::Err{RemoteFxError{RemoteFxError::Kind::Block, e.what}};
}

// 16-bit addition that stops at 65535.
inline std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
    // Operands here stay at or below 65535, so the 32-bit sum cannot wrap before it is clamped.
    return std::min(a + b, 65535u);
}
// Index 1023 gives 65472; from 1024 on the offset sticks at 65535. The right edge of such a tile
// sticks there too, so it is empty and gets no pieces.
inline std::uint32_t tile_offset(std::uint32_t index) {
    return std::min(index * 64, 65535u);
}

// Sync is not in the list, so a second sync among the three headers is refused.
bool is_header(std::uint16_t type) {
    return type == static_cast<std::uint16_t>(BlockType::CodecVersions) ||
           type == static_cast<std::uint16_t>(BlockType::Channels) ||
           type == static_cast<std::uint16_t>(BlockType::Context);
}

}  // namespace

std::string RemoteFxError::text() const {
    switch (kind) {
        case Kind::Block:
            return fmt::format("RemoteFX block: {}", detail);
        case Kind::Tile:
            return fmt::format("RemoteFX tile: {}", detail);
        case Kind::Colour:
            return fmt::format("RemoteFX colour conversion: {}", detail);
        // Leaves the switch for the shared return below, which also covers a kind outside the
        // enum.
        case Kind::Stream:
            break;
    }
    return fmt::format("RemoteFX stream: {}", detail);
}

bool RemoteFxError::operator==(const RemoteFxError& other) const {
    return kind == other.kind && std::strcmp(detail, other.detail) == 0;
}

// One frame's region and tile set, with the clipped destination.
struct RemoteFx::Frame {
    // The spans in region and tiles point into the data given to decode(), so a Frame must not
    // outlive that call.
    RegionBlock region;
    TileSetBlock tiles;
    // left and top are not clipped, so left may be at or past right; draw() treats that as nothing
    // to do.
    std::uint32_t left, top, right, bottom;  // right and bottom clipped to the surface
};

// A tile with at least one visible piece: its place and its pieces.
struct RemoteFx::Planned {
    Tile tile;
    std::uint32_t left, top;
    // A range in pieces_, kept as indices because that vector may move its storage while it grows.
    std::size_t first_piece, piece_count;
};

// One lane is the full set of coefficient buffers for one tile, so tiles decoded on different
// lanes share no writable memory.
RemoteFx::Lane::Lane()
    : y(new std::int16_t[kTileValues]()),
      cb(new std::int16_t[kTileValues]()),
      cr(new std::int16_t[kTileValues]()),
      work(new std::int16_t[kTileValues]()) {}

RemoteFx::RemoteFx() : RemoteFx(simd::kernels()) {}

// Sets up the inline worker, the lanes and the batch buffer, so decode() works even if
// set_workers() is never called.
RemoteFx::RemoteFx(const simd::Kernels& kernels) : kernels_(kernels) {
    set_workers(nullptr);
}
RemoteFx::~RemoteFx() = default;

// The pointer is not owned: the workers must outlive their use here. Null goes back to the inline
// worker. Must not run during a decode, since it replaces the lanes and the batch buffer.
void RemoteFx::set_workers(tiles::TileWorkers* workers) {
    workers_ = workers ? workers : &inline_;
    const std::size_t lanes = workers_->lanes();
    lanes_.resize(std::max<std::size_t>(lanes, 1));
    // One tile at a time on its own keeps the tile in the cache between
    // its decoding and its pieces; lanes share batches of several tiles.
    batch_tiles_ = lanes > 1 ? lanes * 4 : 1;
    // One slot of kTileBytes for each tile of a batch: 4 lanes give 16 slots, a single lane gives
    // 1.
    batch_.reset(new std::uint8_t[batch_tiles_ * simd::kTileBytes]());
}

runtime::Result<std::size_t, RemoteFxError> RemoteFx::decode(std::span<const std::uint8_t> data,
                                                             SurfaceRect destination,
                                                             std::uint16_t surface_width,
                                                             std::uint16_t surface_height,
                                                             PieceSink sink) {
    if (data.empty()) return std::size_t{0};
    Frame frame{};
    frame.left = destination.left;
    frame.top = destination.top;
    // Surface sizes are 16-bit, so clipping here keeps every piece coordinate within 16 bits for
    // the casts in emit().
    frame.right = std::min(destination.right, surface_width);
    frame.bottom = std::min(destination.bottom, surface_height);

    BlockReader reader(data);
    std::size_t pieces = 0;
    // An error ends the call at once. Pieces of earlier frames have reached the sink by then, but
    // their count is not returned.
    while (!reader.done()) {
        auto block = reader.next();
        if (!block) return block_error(block.error());
        switch (static_cast<BlockType>(block->type)) {
            case BlockType::Sync:
                // Exactly three header blocks follow, in any order.
                for (int i = 0; i < 3; ++i) {
                    if (reader.done()) return stream_error("headers cut short");
                    auto header = reader.next();
                    if (!header) return block_error(header.error());
                    if (!is_header(header->type)) return stream_error("unexpected header block");
                }
                break;
            // Also accepted without a sync before them, and skipped: nothing in them affects the
            // decoding here.
            case BlockType::CodecVersions:
            case BlockType::Channels:
            case BlockType::Context:
                break;
            case BlockType::FrameBegin: {
                // `what` serves both for data that ends too early and for a block of the wrong
                // type; a block that cannot be read keeps the reader's own text.
                auto expect = [&](BlockType type,
                                  const char* what) -> runtime::Result<Block, RemoteFxError> {
                    if (reader.done()) return stream_error(what);
                    auto b = reader.next();
                    if (!b) return block_error(b.error());
                    if (b->type != static_cast<std::uint16_t>(type)) return stream_error(what);
                    return std::move(*b);
                };
                VC_TRY_ASSIGN(Block region, expect(BlockType::Region, "a region was expected"));
                VC_TRY_ASSIGN(Block tile_set,
                              expect(BlockType::TileSet, "a tile set was expected"));
                // The frame end is required before anything is drawn, so a frame that breaks off
                // leaves the surface untouched.
                VC_TRY(expect(BlockType::FrameEnd, "a frame end was expected"));
                frame.region = region.region;
                frame.tiles = tile_set.tile_set;
                VC_TRY_ASSIGN(std::size_t drawn, draw(frame, sink));
                pieces += drawn;
                break;
            }
            default:
                return stream_error("unexpected block");
        }
    }
    return pieces;
}

runtime::Result<std::size_t, RemoteFxError> RemoteFx::draw(const Frame& f, PieceSink sink) {
    if (f.left >= f.right || f.top >= f.bottom) return std::size_t{0};
    const std::uint32_t width = f.right - f.left;
    const std::uint32_t height = f.bottom - f.top;
    // A region without rectangles means the whole clipped destination, handled as one rectangle at
    // offset 0, 0.
    const std::size_t rect_count = f.region.count == 0 ? 1 : f.region.count;
    auto rect = [&](std::size_t i) {
        return f.region.count == 0 ? RegionRect{0, 0, static_cast<std::uint16_t>(width),
                                                static_cast<std::uint16_t>(height)}
                                   : f.region.rect(i);
    };

    // The tiles to decode and their pieces, in the tile set's order, up to
    // the first tile that cannot be decoded: the tiles before it still
    // reach the sink.
    planned_.clear();
    pieces_.clear();
    bool refused = false;
    const std::uint8_t n = f.tiles.quant_count;
    TileCursor cursor(f.tiles.tiles);
    for (std::uint32_t t = 0; t < f.tiles.tile_count; ++t) {
        const Tile tile = cursor.next();
        // Edges are in surface coordinates. With a destination left of 10, a tile with x_idx 1
        // covers x from 74 up to but not including 138.
        const std::uint32_t tile_left = sat_add(f.left, tile_offset(tile.x_idx));
        const std::uint32_t tile_top = sat_add(f.top, tile_offset(tile.y_idx));
        const std::uint32_t tile_right = sat_add(f.left, sat_add(tile_offset(tile.x_idx), 64));
        const std::uint32_t tile_bottom = sat_add(f.top, sat_add(tile_offset(tile.y_idx), 64));
        const std::size_t first = pieces_.size();
        for (std::size_t r = 0; r < rect_count; ++r) {
            const RegionRect rr = rect(r);
            const std::uint32_t rx = sat_add(f.left, rr.x);
            const std::uint32_t ry = sat_add(f.top, rr.y);
            // Intersects tile, rectangle and destination. For that tile, a rectangle at x 0 of
            // width 100 covers 10 to 110, which leaves a piece from 74 to 110. Overlapping
            // rectangles each give their own piece.
            const std::uint32_t x0 = std::max(tile_left, std::min(rx, f.right));
            const std::uint32_t y0 = std::max(tile_top, std::min(ry, f.bottom));
            const std::uint32_t x1 = std::min(tile_right, std::min(rx + rr.width, f.right));
            const std::uint32_t y1 = std::min(tile_bottom, std::min(ry + rr.height, f.bottom));
            if (x0 >= x1 || y0 >= y1) continue;
            pieces_.push_back({x0, y0, x1, y1});
        }
        // An invisible tile is dropped before its quantization indices are looked at, so bad ones
        // there cause no error.
        if (pieces_.size() == first) continue;
        // decode_tile() indexes the quantization entries without a check, so this test must stay
        // ahead of it. With no entries at all, the first visible tile is refused.
        if (tile.quant_y >= n || tile.quant_cb >= n || tile.quant_cr >= n) {
            // Takes back this tile's pieces, as no planned tile will refer to them.
            pieces_.resize(first);
            refused = true;
            break;
        }
        planned_.push_back({tile, tile_left, tile_top, first, pieces_.size() - first});
    }

    std::size_t pieces = 0;
    for (std::size_t start = 0; start < planned_.size(); start += batch_tiles_) {
        const std::size_t count = std::min(batch_tiles_, planned_.size() - start);
        // Each job writes only slot i and the buffers of its lane. The loop below reads the slots,
        // so run() must not return before all jobs are done.
        workers_->run(count, [&](std::size_t i, std::size_t lane) {
            decode_tile(f, planned_[start + i].tile, lanes_[lane],
                        batch_.get() + i * simd::kTileBytes);
        });
        // Runs on the calling thread, so the sink sees pieces in tile set order whichever lane
        // finished first.
        for (std::size_t i = 0; i < count; ++i)
            pieces += emit(planned_[start + i], batch_.get() + i * simd::kTileBytes, sink);
    }
    // Reported only now, after the tiles ahead of the refused one have been drawn.
    if (refused) return stream_error("quantization index out of range");
    return pieces;
}

std::size_t RemoteFx::emit(const Planned& tile, const std::uint8_t* bgra, PieceSink sink) {
    for (std::size_t k = 0; k < tile.piece_count; ++k) {
        const Piece& p = pieces_[tile.first_piece + k];
        const std::size_t w = p.x1 - p.x0;
        const std::size_t h = p.y1 - p.y0;
        // Pieces hold surface coordinates, so the tile's origin is taken off first: a piece 6
        // pixels right of the tile's left edge starts 24 bytes into the row.
        const std::uint8_t* src = bgra + (p.y0 - tile.top) * kTileStride + (p.x0 - tile.left) * 4;
        const SurfaceRect rect{static_cast<std::uint16_t>(p.x0), static_cast<std::uint16_t>(p.y0),
                               static_cast<std::uint16_t>(p.x1), static_cast<std::uint16_t>(p.y1)};
        // A true result means the sink took the rows straight from the tile buffer. That memory is
        // overwritten by the next batch, so the sink must not keep the pointer.
        if (sink.write_lent(rect, src, kTileStride)) continue;
        // Otherwise the rows are packed without gaps into a reused buffer, whose stride is w * 4
        // instead of kTileStride.
        piece_.resize(w * h * 4);
        for (std::size_t row = 0; row < h; ++row)
            std::memcpy(piece_.data() + row * w * 4, src + row * kTileStride, w * 4);
        sink(rect, piece_, w * 4);
    }
    return tile.piece_count;
}

// Runs on several lanes at once: it is const, and all it writes is the lane and its own output
// slot.
void RemoteFx::decode_tile(const Frame& f, const Tile& tile, Lane& lane, std::uint8_t* bgra) const {
    struct Component {
        std::span<const std::uint8_t> data;
        std::uint8_t quant;
        std::int16_t* values;
    };
    const Component components[3] = {{tile.y, tile.quant_y, lane.y.get()},
                                     {tile.cb, tile.quant_cb, lane.cb.get()},
                                     {tile.cr, tile.quant_cr, lane.cr.get()}};
    for (const Component& c : components) {
        // The buffer still holds the previous tile of this lane; without the clearing, any
        // coefficient the entropy decoder leaves unwritten would carry over.
        std::fill_n(c.values, kTileValues, std::int16_t{0});
        // The first LL3 value is absolute and the sum below starts at the second: 5, -2, 3 becomes
        // 5, 3, 6.
        rlgr_decode(f.tiles.mode, c.data, {c.values, kTileValues});
        // The LL3 band holds differences from the value before, in 16-bit
        // wrapping arithmetic.
        for (std::size_t i = kLl3Offset + 1; i < kLl3Offset + kLl3Count; ++i)
            c.values[i] = static_cast<std::int16_t>(c.values[i] + c.values[i - 1]);
        const auto quant = f.tiles.quantization(c.quant);
        for (std::size_t b = 0; b < kBands; ++b) {
            // A value of 6 shifts the band left by 5, a factor of 32. Values 0 and 1 leave it as
            // it is, and the test also keeps 0 - 1 from wrapping into a huge shift.
            if (quant[b] > 1)
                kernels_.shift_left(c.values + kClassicBands[b].offset, kClassicBands[b].count,
                                    quant[b] - 1u);
        }
        // Works in place, with lane.work as scratch space that the three components use in turn.
        kernels_.classic_dwt(c.values, lane.work.get());
    }
    // Needs all three planes finished. Each has kTileValues entries, so chroma comes at the same
    // resolution as luma.
    kernels_.remotefx_colour(lane.y.get(), lane.cb.get(), lane.cr.get(), bgra);
}

}  // namespace rdp_codec::remotefx
