// The RemoteFX block reader.

#include "remotefx/blocks.hpp"

#include <cstring>

#include "remotefx/le_bytes.hpp"

namespace rdp_codec::remotefx {

namespace {

// Splits a message into blocks and vouches for their sizes, so that code behind it can read fields
// without length checks. BlockReader::next frames one block, checks it by type and returns spans
// that point into the caller's data, which must outlive them. For a tile set it also runs
// check_tiles over the tile blocks; TileCursor and quantization_entry rely on those checks and
// make none of their own.
constexpr std::size_t kBlockHeader = 6;
// Block header plus codec id and channel id.
constexpr std::size_t kChannelHeader = 8;
constexpr std::uint16_t kTileBlock = 0xCAC3;
constexpr std::uint16_t kTileSetSubtype = 0xCAC2;
constexpr std::size_t kTileHeader = 19;
constexpr std::uint32_t kSyncMagic = 0xCACCACCA;
constexpr std::uint16_t kSyncVersion = 0x0100;
constexpr unsigned kEntropyRlgr1 = 0x01;
constexpr unsigned kEntropyRlgr3 = 0x04;

// Only the pointer is kept, so `what` must be a string literal or live as long as the error.
runtime::Err<BlockError> fail(const char* what) {
    return runtime::Err{BlockError{what}};
}

// Checks the tile blocks of a tile set: exactly `count` of them, each a
// tile whose three components lie inside it.
runtime::Result<void, BlockError> check_tiles(std::span<const std::uint8_t> data,
                                              std::uint16_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (data.size() < kTileHeader) return fail("tile set cut short");
        if (le16(data.data()) != kTileBlock)
            return fail("a tile set holds a block that is not a tile");
        const std::uint32_t len = le32(data.data() + 2);
        // Must come before the subtraction below, which would wrap for a shorter length. It also
        // makes each step move forward.
        if (len < kTileHeader) return fail("tile shorter than its header");
        if (len > data.size()) return fail("tile longer than the tile set");
        // Summed as size_t: three 16-bit lengths can reach 196605. A tile of 119 bytes has room
        // for 100 component bytes.
        const std::size_t components =
            std::size_t{le16(data.data() + 13)} + le16(data.data() + 15) + le16(data.data() + 17);
        if (components > len - kTileHeader) return fail("tile components longer than the tile");
        data = data.subspan(len);
    }
    return {};
}

}  // namespace

// Compares the texts, not the pointers, so equal messages from different places match.
bool BlockError::operator==(const BlockError& other) const {
    return std::strcmp(what, other.what) == 0;
}

// Reorders the nibbles from wire order to the order of kClassicBands, so that index b means the
// same band in both. With b[4] = 0x98, HL1 is 8 and HH1 is 9.
std::array<std::uint8_t, kBands> quantization_entry(std::span<const std::uint8_t, 5> b) {
    auto lo = [&](int i) { return static_cast<std::uint8_t>(b[i] & 0x0F); };
    auto hi = [&](int i) { return static_cast<std::uint8_t>(b[i] >> 4); };
    // The entry lists LL3, LH3, HL3, HH3, LH2, HL2, HH2, LH1, HL1, HH1, a
    // nibble each, low nibble first.
    return {lo(4) /*HL1*/, hi(3) /*LH1*/, hi(4) /*HH1*/, hi(2) /*HL2*/, lo(2) /*LH2*/,
            lo(3) /*HH2*/, lo(1) /*HL3*/, hi(0) /*LH3*/, hi(1) /*HH3*/, lo(0) /*LL3*/};
}

// No bounds check: `i` must be below `count`, for which next() has made sure that 8 bytes each are
// present.
RegionRect RegionBlock::rect(std::size_t i) const {
    const std::uint8_t* p = rects.data() + 8 * i;
    return {le16(p), le16(p + 2), le16(p + 4), le16(p + 6)};
}

// Call at most tile_count times on a span that check_tiles accepted; nothing is checked again
// here.
Tile TileCursor::next() {
    const std::uint8_t* p = rest_.data();
    const std::uint32_t len = le32(p + 2);
    Tile t;
    t.quant_y = p[6];
    t.quant_cb = p[7];
    t.quant_cr = p[8];
    t.x_idx = le16(p + 9);
    t.y_idx = le16(p + 11);
    const std::size_t ylen = le16(p + 13);
    const std::size_t cblen = le16(p + 15);
    const std::size_t crlen = le16(p + 17);
    // The components lie back to back after the header: with ylen 100 and cblen 20, cb starts at
    // byte 119 and cr at 139.
    t.y = rest_.subspan(kTileHeader, ylen);
    t.cb = rest_.subspan(kTileHeader + ylen, cblen);
    t.cr = rest_.subspan(kTileHeader + ylen + cblen, crlen);
    // Steps by the block's own length, not by the component sum, so spare bytes at the end of a
    // tile are skipped.
    rest_ = rest_.subspan(len);
    return t;
}

runtime::Result<Block, BlockError> BlockReader::next() {
    if (rest_.size() < kBlockHeader) return fail("block header cut short");
    const std::uint8_t* p = rest_.data();
    const std::uint16_t type = le16(p);
    const std::uint32_t len = le32(p + 2);
    if (len < kBlockHeader) return fail("block length below its header");
    if (len > rest_.size()) return fail("block longer than the data");
    const std::span<const std::uint8_t> block = rest_.first(len);
    // Taken before the body is checked: a body error leaves the reader behind this block, a
    // framing error above leaves it in place. Every step takes at least 6 bytes, so a loop until
    // done() ends.
    rest_ = rest_.subspan(len);

    Block out;
    out.type = type;
    switch (static_cast<BlockType>(type)) {
        case BlockType::Sync:
            if (len < 12) return fail("sync block cut short");
            if (le32(p + 6) != kSyncMagic || le16(p + 10) != kSyncVersion)
                return fail("sync block of another magic or version");
            break;
        case BlockType::CodecVersions:
            // The test for 7 guards both the read of p[6] and the subtraction. Two entries of 3
            // bytes need a block of 13 bytes.
            if (len < 7 || len - 7 < std::size_t{p[6]} * 3) return fail("codec versions cut short");
            break;
        case BlockType::Channels:
            if (len < 7 || len - 7 < std::size_t{p[6]} * 5) return fail("channels cut short");
            break;
        case BlockType::Context:
            if (len < kChannelHeader + 5) return fail("context cut short");
            break;
        case BlockType::FrameBegin:
            if (len < kChannelHeader + 6) return fail("frame begin cut short");
            break;
        case BlockType::FrameEnd:
            if (len < kChannelHeader) return fail("frame end cut short");
            break;
        case BlockType::Region: {
            if (len < kChannelHeader + 3) return fail("region cut short");
            const std::uint16_t count = le16(p + 9);
            // The rectangles start at byte 11 and 4 more bytes must follow them, so a region with
            // 2 rectangles needs 11 + 16 + 4 = 31 bytes. A count of 0 is accepted and gives an
            // empty span.
            const std::size_t rects = std::size_t{count} * 8;
            // regionType and numTilesets follow the rectangles.
            if (len - (kChannelHeader + 3) < rects + 4) return fail("region rectangles cut short");
            out.region.count = count;
            out.region.rects = block.subspan(kChannelHeader + 3, rects);
            break;
        }
        case BlockType::TileSet: {
            constexpr std::size_t kFixed = kChannelHeader + 14;
            if (len < kFixed) return fail("tile set cut short");
            if (le16(p + 8) != kTileSetSubtype) return fail("tile set of another subtype");
            // The algorithm sits in bits 10 to 13: 0x0400 gives 1 and 0x1000 gives 4.
            const unsigned entropy = (le16(p + 12) >> 10) & 0x0F;
            if (entropy == kEntropyRlgr1) {
                out.tile_set.mode = Rlgr::Rlgr1;
            } else if (entropy == kEntropyRlgr3) {
                out.tile_set.mode = Rlgr::Rlgr3;
            } else {
                return fail("tile set of an unknown entropy algorithm");
            }
            const std::uint8_t quant_count = p[14];
            if (p[15] != 64) return fail("tile size is not 64");
            const std::uint16_t tile_count = le16(p + 16);
            const std::uint32_t tiles_size = le32(p + 18);
            const std::size_t quant_size = std::size_t{quant_count} * 5;
            // The order matters: this test keeps the subtraction in the next one from wrapping.
            // With 2 quantization entries the tiles start at byte 22 + 10 = 32.
            if (len - kFixed < quant_size) return fail("quantization values cut short");
            if (len - kFixed - quant_size < tiles_size)
                return fail("tile data longer than the tile set");
            out.tile_set.quant_count = quant_count;
            out.tile_set.quant = block.subspan(kFixed, quant_size);
            out.tile_set.tile_count = tile_count;
            out.tile_set.tiles = block.subspan(kFixed + quant_size, tiles_size);
            if (auto r = check_tiles(out.tile_set.tiles, tile_count); !r)
                return runtime::Err{r.error()};
            break;
        }
        // Other types pass with only their length checked; the caller decides from `type` whether
        // to refuse them.
        default:
            break;
    }
    return out;
}

}  // namespace rdp_codec::remotefx
