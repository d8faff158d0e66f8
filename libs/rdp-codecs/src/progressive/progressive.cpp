// The progressive decoder: the block sequence, regions with their tables
// and tile blocks, and the drawing of the touched tiles.

#include "rdp_codecs/progressive/progressive.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "rdp_codecs/simd/kernels.hpp"
#include "remotefx/le_bytes.hpp"

namespace rdp_codec::progressive {

namespace {

using remotefx::le16;
using remotefx::le32;

// A block starts with one of these types in 2 bytes, followed by a 4-byte length that includes
// these 6 bytes.
constexpr std::uint16_t kSync = 0xCCC0;
constexpr std::uint16_t kFrameBegin = 0xCCC1;
constexpr std::uint16_t kFrameEnd = 0xCCC2;
constexpr std::uint16_t kContext = 0xCCC3;
constexpr std::uint16_t kRegion = 0xCCC4;
constexpr std::uint16_t kTileSimple = 0xCCC5;
constexpr std::uint16_t kTileFirst = 0xCCC6;
constexpr std::uint16_t kTileUpgrade = 0xCCC7;
constexpr std::uint32_t kSyncMagic = 0xCACCACCA;
constexpr std::uint16_t kSyncVersion = 0x0100;
// The two flags share a value but sit in different bytes: this one in the region header, the next
// in a tile header.
constexpr std::uint8_t kReduceExtrapolate = 0x01;
constexpr std::uint8_t kTileDifference = 0x01;
// Tile-rectangle pairs one region may ask to clip.
constexpr std::uint64_t kClippingBudget = 4'194'304;
// The slot of a tile block outside the surface's grid.
constexpr std::size_t kOutside = SIZE_MAX;

runtime::Err<ProgressiveError> fail(const char* what) {
    return runtime::Err{ProgressiveError{what}};
}

// Rounds up to whole tiles of 64: 1080 gives 17, and 65535 gives 1024 because the sum is taken in
// a wider type.
std::uint16_t grid(std::uint16_t size) {
    return static_cast<std::uint16_t>((size + 63u) / 64u);
}

// A quantization entry of 5 bytes, one 4-bit value per band.
BandValues entry(const std::uint8_t* b) {
    auto lo = [&](int i) { return static_cast<std::uint8_t>(b[i] & 0x0F); };
    auto hi = [&](int i) { return static_cast<std::uint8_t>(b[i] >> 4); };
    // The bytes hold the coarsest band first, while the result follows the order of Layout, finest
    // level first and LL3 last. A first byte of 0x76 gives LL3 = 6 and HL3 = 7.
    return {hi(3) /*HL1*/, lo(4) /*LH1*/, hi(4) /*HH1*/, lo(2) /*HL2*/, hi(2) /*LH2*/,
            lo(3) /*HH2*/, hi(0) /*HL3*/, lo(1) /*LH3*/, hi(1) /*HH3*/, lo(0) /*LL3*/};
}

}  // namespace

std::string ProgressiveError::text() const {
    return fmt::format("progressive stream: {}", detail);
}

// Compares the text, since equal messages need not share an address.
bool ProgressiveError::operator==(const ProgressiveError& other) const {
    return std::strcmp(detail, other.detail) == 0;
}

std::string tile_error_text(TileError error) {
    switch (error) {
        case TileError::OutsideGrid:
            return "tile outside the surface's grid";
        case TileError::QuantIndex:
            return "quantization index beyond the region's table";
        case TileError::Quality:
            return "quality beyond the region's progressive table";
        case TileError::QuantTooSmall:
            return fmt::format("quantization value below {}", 6);
        case TileError::DifferenceWithoutTile:
            return "difference tile without a decoded tile";
        case TileError::LayoutDiffers:
            return "wavelet layout differs from the tile's first pass";
        case TileError::BitPosRaised:
            return "upgrade pass raises a band's BitPos";
    }
    return "unknown tile error";
}

Progressive::Progressive() : Progressive(simd::kernels()) {}
Progressive::Progressive(const simd::Kernels& kernels) : scratch_(kernels) {
    set_workers(nullptr);
}

// Null selects the inline workers. The pointer is kept, so the workers must outlive their use
// here. A change of workers also resizes the lanes and the batch buffer, so it must not happen
// during a decode.
void Progressive::set_workers(tiles::TileWorkers* workers) {
    workers_ = workers ? workers : &inline_;
    const std::size_t lanes = std::max<std::size_t>(workers_->lanes(), 1);
    lanes_.resize(lanes);
    // Lane 0 uses scratch_, so lanes_[0] stays empty; scratches made earlier are kept.
    for (std::size_t i = 1; i < lanes; ++i)
        if (!lanes_[i]) lanes_[i] = std::make_unique<Scratch>(scratch_.kernels());
    // On its own one tile at a time stays in the cache from its rebuilding
    // to its pieces; lanes share batches of several tiles.
    batch_tiles_ = lanes > 1 ? lanes * 4 : 1;
    batch_.reset(new std::uint8_t[batch_tiles_ * simd::kTileBytes]());
}

// Clears the touched marks of all surfaces. While in_frame_ is set, decode leaves the marks alone,
// so the tiles of several payloads in one frame add up.
void Progressive::begin_frame() {
    in_frame_ = true;
    for (auto& [id, surface] : surfaces_)
        for (auto& slot : surface.slots)
            if (slot) slot->touched = false;
}

void Progressive::delete_surface(std::uint16_t surface) {
    surfaces_.erase(surface);
}

// Gives null for an id that has no surface.
const Surface* Progressive::surface(std::uint16_t id) const {
    const auto it = surfaces_.find(id);
    return it == surfaces_.end() ? nullptr : &it->second;
}

// Walks the blocks of one payload and returns the number of pieces handed to the sink. An error
// ends the walk at once, but pieces drawn by earlier regions have already gone out and their tiles
// stay decoded.
runtime::Result<std::size_t, ProgressiveError> Progressive::decode(
    std::uint16_t id, std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> data,
    PieceSink sink) {
    Surface& surface = surfaces_[id];
    // A new surface or a changed size starts with an empty grid: old tiles would lie at the wrong
    // slots, as a slot's index depends on the grid's width.
    if (surface.width != width || surface.height != height || surface.slots.empty()) {
        surface.width = width;
        surface.height = height;
        surface.grid_width = grid(width);
        surface.grid_height = grid(height);
        surface.slots.clear();
        surface.slots.resize(std::size_t{surface.grid_width} * surface.grid_height);
    }
    // Without begin_frame each payload counts as a frame of its own.
    if (!in_frame_)
        for (auto& slot : surface.slots)
            if (slot) slot->touched = false;

    // Tells whether a frame-begin block is open. It starts closed with each payload, and sync and
    // context blocks close it as well as frame end.
    bool inside = false;
    std::size_t pieces = 0;
    std::span<const std::uint8_t> rest = data;
    while (!rest.empty()) {
        if (rest.size() < 6) return fail("block header cut short");
        const std::uint16_t type = le16(rest.data());
        const std::uint32_t len = le32(rest.data() + 2);
        // A length of at least 6 also makes sure that the loop moves forward.
        if (len < 6) return fail("block shorter than its header");
        if (len > rest.size()) return fail("block longer than the payload");
        const std::span<const std::uint8_t> block = rest.first(len);
        rest = rest.subspan(len);
        const std::uint8_t* p = block.data();
        switch (type) {
            case kSync:
                // The length is tested first, so the fields are read only when the block holds
                // them.
                if (len < 12 || le32(p + 6) != kSyncMagic || le16(p + 10) != kSyncVersion)
                    return fail("sync block mismatch");
                inside = false;
                break;
            case kFrameBegin:
                inside = true;
                break;
            case kFrameEnd:
                inside = false;
                break;
            case kContext:
                if (len < 9 || le16(p + 7) != 64) return fail("context tile size is not 64");
                inside = false;
                break;
            case kRegion:
                // Such a region is skipped whole: its tables and tiles are not read, and the walk
                // goes on with the next block.
                if (!inside) {
                    logging::trace("rdp_engine::egfx",
                                   "progressive region outside a frame ignored");
                    break;
                }
                {
                    VC_TRY_ASSIGN(std::size_t drawn, region(surface, block, sink));
                    pieces += drawn;
                }
                break;
            case kTileSimple:
            case kTileFirst:
            case kTileUpgrade:
                return fail("tile block outside a region");
            default:
                return fail("unknown block type");
        }
    }
    return pieces;
}

// Reads the region's tables into scratch_ and its tile blocks into passes_, runs the passes, logs
// their failures and then draws. An error in the header or the tables returns before a pass has
// run.
runtime::Result<std::size_t, ProgressiveError> Progressive::region(
    Surface& surface, std::span<const std::uint8_t> block, PieceSink sink) {
    const std::uint8_t* p = block.data();
    const std::size_t len = block.size();
    // decode guarantees the first 6 bytes; the length test keeps p[6] from being read in a block
    // that has nothing more.
    if (len == 6 || p[6] != 64) return fail("region tile size is not 64");
    if (len < 18) return fail("region header cut short");
    const std::uint16_t rect_count = le16(p + 7);
    const std::uint8_t quant_count = p[9];
    const std::uint8_t prog_count = p[10];
    const std::uint8_t flags = p[11];
    const std::uint16_t tile_count = le16(p + 12);
    const std::uint32_t tile_data_size = le32(p + 14);
    std::size_t off = 18;

    Scratch& s = scratch_;
    s.rects.clear();
    for (std::uint32_t i = 0; i < rect_count; ++i) {
        // `off` never passes `len`, as each step is checked before it is taken, so the subtraction
        // cannot wrap.
        if (len - off < 8) return fail("region rectangles cut short");
        const std::uint32_t x = le16(p + off);
        const std::uint32_t y = le16(p + off + 2);
        // The sum is taken in 32 bits and then cut to the surface: x 1900 with width 100 on a
        // surface 1920 wide ends at 1920. In 16 bits a large sum could wrap to a small edge.
        const std::uint32_t right = std::min<std::uint32_t>(x + le16(p + off + 4), surface.width);
        const std::uint32_t bottom = std::min<std::uint32_t>(y + le16(p + off + 6), surface.height);
        off += 8;
        // Rectangles that are empty or begin outside the surface are left out, so draw can rely on
        // left < right and top < bottom.
        if (x < right && y < bottom)
            s.rects.push_back({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                               static_cast<std::uint16_t>(right),
                               static_cast<std::uint16_t>(bottom)});
    }
    if (len - off < std::size_t{quant_count} * 5) return fail("quantization tables cut short");
    s.quant.clear();
    for (std::uint32_t i = 0; i < quant_count; ++i, off += 5) s.quant.push_back(entry(p + off));
    if (len - off < std::size_t{prog_count} * 16) return fail("progressive tables cut short");
    s.progressive_quant.clear();
    for (std::uint32_t i = 0; i < prog_count; ++i, off += 16) {
        // A quality byte that is not used, then Y, Cb and Cr.
        std::array<std::uint8_t, 3 * kBands> bp{};
        // The three components go into one flat array, component c starting at c * kBands, which
        // is how the passes index it.
        for (std::size_t c = 0; c < 3; ++c) {
            const BandValues e = entry(p + off + 1 + 5 * c);
            std::copy(e.begin(), e.end(), bp.begin() + c * kBands);
        }
        s.progressive_quant.push_back(bp);
    }
    // The tile blocks may use only this many bytes; what the region holds after them is not read.
    if (tile_data_size > len - off) return fail("tile data longer than the region");
    s.reduce_extrapolate = (flags & kReduceExtrapolate) != 0;

    // The tile blocks are read first, up to the first one that does not
    // read; the passes before it still run.
    passes_.clear();
    // Remembers the first reading error, so that it can be reported after the good passes have
    // run.
    const char* unreadable = nullptr;
    std::span<const std::uint8_t> tiles = block.subspan(off, tile_data_size);
    for (std::uint32_t i = 0; i < tile_count; ++i) {
        if (tiles.size() < 6) {
            unreadable = "tile block cut short";
            break;
        }
        const std::uint16_t type = le16(tiles.data());
        const std::uint32_t tlen = le32(tiles.data() + 2);
        // Both limits are needed: a shorter length could not cover the header, and a longer one
        // would reach past the tile data.
        if (tlen < 6 || tlen > tiles.size()) {
            unreadable = "tile block cut short";
            break;
        }
        const std::uint8_t* t = tiles.data();
        const std::span<const std::uint8_t> tile = tiles.first(tlen);
        tiles = tiles.subspan(tlen);
        // The quantization indices at 6 to 8, read once the block is known
        // to hold its header.
        auto quant_idx = [t] { return std::array<std::uint8_t, 3>{t[6], t[7], t[8]}; };
        // Starts from an empty pass, as only the half chosen by `upgrade` is filled in below.
        Pass pass{};
        if (type == kTileSimple || type == kTileFirst) {
            // The first-pass tile has one byte more than the simple one: its quality at offset 14.
            const std::size_t header = type == kTileSimple ? 22 : 23;
            if (tlen < header) {
                unreadable = "tile header cut short";
                break;
            }
            pass.x_idx = le16(t + 9);
            pass.y_idx = le16(t + 11);
            // The four lengths close the header, so they start at 14 or 15. The tail length is not
            // read, and bytes after the three streams are ignored.
            const std::size_t at = header - 8;  // yLen, cbLen, crLen, tailLen
            const std::size_t ylen = le16(t + at);
            const std::size_t cblen = le16(t + at + 2);
            const std::size_t crlen = le16(t + at + 4);
            // The sum of three 16-bit lengths cannot wrap in size_t, and the subtraction is
            // covered by the header check above.
            if (ylen + cblen + crlen > tlen - header) {
                unreadable = "tile data cut short";
                break;
            }
            pass.upgrade = false;
            // The spans point into the payload and copy nothing, so the passes have to run before
            // decode returns.
            pass.first =
                Scratch::FirstPass{quant_idx(),
                                   pass.x_idx,
                                   pass.y_idx,
                                   (t[13] & kTileDifference) != 0,
                                   type == kTileSimple ? std::uint8_t{0xFF} : t[14],
                                   {tile.subspan(header, ylen), tile.subspan(header + ylen, cblen),
                                    tile.subspan(header + ylen + cblen, crlen)}};
        } else if (type == kTileUpgrade) {
            if (tlen < 26) {
                unreadable = "tile header cut short";
                break;
            }
            pass.x_idx = le16(t + 9);
            pass.y_idx = le16(t + 11);
            std::size_t lens[6];
            std::size_t total = 0;
            // Stores each length and adds it up in one step. The six fields from 14 to 25 are the
            // SRL and raw lengths of the first component, then of the second and the third.
            for (int k = 0; k < 6; ++k) total += lens[k] = le16(t + 14 + 2 * k);
            if (total > tlen - 26) {
                unreadable = "tile data cut short";
                break;
            }
            pass.upgrade = true;
            pass.up = Scratch::Upgrade{quant_idx(), pass.x_idx, pass.y_idx, t[13], {}, {}};
            std::size_t at = 26;
            // The data follows in the order of the lengths, SRL before raw within each component.
            for (std::size_t c = 0; c < 3; ++c) {
                pass.up.srl[c] = tile.subspan(at, lens[2 * c]);
                at += lens[2 * c];
                pass.up.raw[c] = tile.subspan(at, lens[2 * c + 1]);
                at += lens[2 * c + 1];
            }
        } else {
            unreadable = "region holds a block that is not a tile";
            break;
        }
        // A tile outside the grid is kept in the list so that it gets logged, but its slot of
        // kOutside keeps it out of run_passes.
        const bool inside = pass.x_idx < surface.grid_width && pass.y_idx < surface.grid_height;
        pass.slot = inside ? std::size_t{pass.y_idx} * surface.grid_width + pass.x_idx : kOutside;
        pass.result = inside ? kPassOk : static_cast<std::uint8_t>(TileError::OutsideGrid);
        passes_.push_back(pass);
    }
    run_passes(surface);
    // Logging waits until the lanes are done, so messages come from the calling thread and in
    // stream order. A dropped tile does not fail the region.
    for (const Pass& pass : passes_) {
        if (pass.result == kPassIgnored) {
            logging::debug("rdp_engine::egfx", "progressive upgrade of a tile never decoded",
                           logging::field("x_idx", pass.x_idx),
                           logging::field("y_idx", pass.y_idx));
        } else if (pass.result != kPassOk) {
            logging::warn(
                "rdp_engine::egfx", "progressive tile dropped", logging::field("x_idx", pass.x_idx),
                logging::field("y_idx", pass.y_idx),
                logging::field("error", tile_error_text(static_cast<TileError>(pass.result))));
        }
    }
    // The region then fails without being drawn, though the passes before the bad block have
    // already changed their tiles.
    if (unreadable) return fail(unreadable);
    return draw(surface, sink);
}

// Each slot's passes run in their order on one lane; slots run side by
// side. A failed pass empties its slot before the slot's next pass.
void Progressive::run_passes(Surface& surface) {
    // Builds a list of passes sorted by slot and the start of each slot's group in it. Slots 5, 2,
    // 5 give the order 1, 0, 2 and the groups 0, 1, 3, so two jobs.
    order_.clear();
    for (std::size_t i = 0; i < passes_.size(); ++i)
        if (passes_[i].slot != kOutside) order_.push_back(i);
    if (order_.empty()) return;
    // The sort must be stable: an upgrade builds on the pass before it in the stream.
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
        return passes_[a].slot < passes_[b].slot;
    });
    groups_.clear();
    for (std::size_t k = 0; k < order_.size(); ++k)
        if (k == 0 || passes_[order_[k]].slot != passes_[order_[k - 1]].slot) groups_.push_back(k);
    // The end mark lets the job read groups_[g + 1] for the last group too.
    groups_.push_back(order_.size());
    const std::size_t jobs = groups_.size() - 1;
    // The other lanes need the current tables before they start. Leaving this out for one job
    // relies on a single job running on lane 0, as TilePool::run does it.
    if (jobs > 1)
        for (std::size_t lane = 1; lane < lanes_.size(); ++lane)
            lanes_[lane]->copy_tables(scratch_);
    // No lock is needed: a slot belongs to one group, so two lanes never write the same tile or
    // pass, and the slot list keeps its size meanwhile.
    workers_->run(jobs, [&](std::size_t g, std::size_t lane) {
        Scratch& s = lane == 0 ? scratch_ : *lanes_[lane];
        for (std::size_t k = groups_[g]; k < groups_[g + 1]; ++k) {
            Pass& pass = passes_[order_[k]];
            pass.result =
                pass.upgrade ? s.upgrade(surface, pass.up) : s.first_pass(surface, pass.first);
            // After this a difference for the slot fails and an upgrade is ignored, until a full
            // first pass makes a new tile. An ignored pass needs no reset, as its slot is already
            // empty.
            if (pass.result != kPassOk && pass.result != kPassIgnored)
                surface.slots[pass.slot].reset();
        }
    });
}

// Draws the touched tiles of the surface, clipped to this region's rectangles. It goes by the
// marks and not by the region's own tiles, so within a frame a tile decoded by an earlier region
// can be drawn again here.
runtime::Result<std::size_t, ProgressiveError> Progressive::draw(Surface& surface, PieceSink sink) {
    Scratch& s = scratch_;
    if (s.rects.empty() || surface.slots.empty()) return std::size_t{0};
    std::uint64_t touched = 0;
    for (const auto& slot : surface.slots)
        if (slot && slot->touched) ++touched;
    // Each rectangle is tried against each touched tile, so the product bounds the work before it
    // starts. 4096 tiles with 1024 rectangles just fit; one more of either fails.
    if (touched * s.rects.size() > kClippingBudget)
        return fail("region rectangles against tiles exceed the clipping budget");

    planned_.clear();
    pieces_.clear();
    for (std::uint32_t row = 0; row < surface.grid_height; ++row) {
        for (std::uint32_t col = 0; col < surface.grid_width; ++col) {
            const Tile* tile = surface.slots[std::size_t{row} * surface.grid_width + col].get();
            if (tile == nullptr || !tile->touched) continue;
            const std::uint32_t left = col * 64;
            const std::uint32_t top = row * 64;
            const std::uint32_t right = std::min<std::uint32_t>(left + 64, surface.width);
            const std::uint32_t bottom = std::min<std::uint32_t>(top + 64, surface.height);
            // An index and not a pointer, as pieces_ may move while it grows.
            const std::size_t first = pieces_.size();
            for (const SurfaceRect& r : s.rects) {
                // The overlap of tile and rectangle, with right and bottom exclusive: a tile from
                // 64 to 128 and a rectangle from 100 to 200 give 100 to 128.
                const std::uint32_t x0 = std::max<std::uint32_t>(left, r.left);
                const std::uint32_t y0 = std::max<std::uint32_t>(top, r.top);
                const std::uint32_t x1 = std::min<std::uint32_t>(right, r.right);
                const std::uint32_t y1 = std::min<std::uint32_t>(bottom, r.bottom);
                if (x0 >= x1 || y0 >= y1) continue;
                pieces_.push_back(
                    SurfaceRect{static_cast<std::uint16_t>(x0), static_cast<std::uint16_t>(y0),
                                static_cast<std::uint16_t>(x1), static_cast<std::uint16_t>(y1)});
            }
            // A tile that no rectangle meets is not rebuilt; its coefficients stay for later
            // passes.
            if (pieces_.size() > first)
                planned_.push_back({tile, left, top, first, pieces_.size() - first});
        }
    }

    std::size_t pieces = 0;
    // Each round rebuilds up to batch_tiles_ tiles, then hands out their pieces before the next
    // round overwrites batch_.
    for (std::size_t start = 0; start < planned_.size(); start += batch_tiles_) {
        const std::size_t count = std::min(batch_tiles_, planned_.size() - start);
        workers_->run(count, [&](std::size_t i, std::size_t lane) {
            Scratch& lane_scratch = lane == 0 ? scratch_ : *lanes_[lane];
            // Job i writes only the i-th tile area of batch_, so the lanes do not meet.
            lane_scratch.rebuild(*planned_[start + i].tile, batch_.get() + i * simd::kTileBytes);
        });
        // The sink is called on this thread, with tiles row by row and pieces in the order of the
        // rectangles, whichever lane finished first.
        for (std::size_t i = 0; i < count; ++i) {
            const Planned& t = planned_[start + i];
            const std::uint8_t* bgra = batch_.get() + i * simd::kTileBytes;
            for (std::size_t k = 0; k < t.piece_count; ++k) {
                const SurfaceRect& p = pieces_[t.first_piece + k];
                // The piece's first pixel within the tile, at 4 bytes a pixel. A piece at 100, 70
                // in the tile at 64, 64 starts 6 lines and 144 bytes in.
                const std::size_t offset =
                    (p.top - t.top) * simd::kTileStride + (p.left - t.left) * 4;
                // When write_lent returns true the piece is done; otherwise it goes through the
                // plain call below.
                if (sink.write_lent(p, bgra + offset, simd::kTileStride)) continue;
                // The last line counts only up to the piece's right edge. A piece 28 wide and 10
                // high spans 9 strides and 112 bytes; a full tenth stride could run past the
                // tile's picture.
                const std::size_t bytes = (p.height() - 1) * simd::kTileStride + p.width() * 4;
                sink(p, {bgra + offset, bytes}, simd::kTileStride);
            }
            pieces += t.piece_count;
        }
    }
    return pieces;
}

}  // namespace rdp_codec::progressive
