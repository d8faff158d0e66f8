/*
 * Checks the progressive decoder from two sides: its pictures against those of a reference
 * library, and its error texts, tile state and clipping against streams built by hand. Pictures
 * are cut into 64 x 64 tiles, turned into coefficients and entropy coded, then wrapped in region
 * and frame blocks and given to Progressive::decode, which hands painted pieces to a callback and
 * returns their number. The decoder keeps tiles between calls for a surface id, so order matters:
 * a first pass has to reach the same object, at the same surface size, before its upgrades. Tables
 * of unrelated cases therefore build a fresh decoder per case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rdp_codecs/progressive/progressive.hpp"
#include "rdp_codecs/simd/kernels.hpp"
#include "rdp_codecs_testing/codec_pictures.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"
#include "rdp_codecs_testing/progressive_writer.hpp"

namespace {

using namespace codec_test;
using rdp_codec::SurfaceRect;
using rdp_codec::progressive::Progressive;
using Bytes = std::vector<std::uint8_t>;

// Decodes onto a real picture, whose size doubles as the surface size given to the decoder. A
// failed decode is recorded as a test failure with the error text and yields 0, so the caller
// carries on instead of reading an absent value.
std::size_t decode_into(Progressive& p, std::uint16_t id, Picture& surface,
                        std::span<const std::uint8_t> data) {
    auto r = p.decode(id, static_cast<std::uint16_t>(surface.width),
                      static_cast<std::uint16_t>(surface.height), data,
                      [&](const SurfaceRect& rect, std::span<const std::uint8_t> px,
                          std::size_t stride) { surface.paint(rect, px, stride); });
    EXPECT_TRUE(r.is_ok()) << (r ? "" : r.error().text());
    return r ? *r : 0;
}

// What one decode did, without the pixels. An empty error means success; on failure pieces stays
// 0, while rects still holds whatever was painted before the error.
struct Outcome {
    std::size_t pieces = 0;
    std::vector<SurfaceRect> rects;
    std::string error;
};
// Uses surface id 1 for all calls, so successive runs on one decoder meet the same stored tiles.
// That is what lets a test send a first pass in one call and its upgrade in the next. A failure is
// returned in the outcome, not asserted, because several tests expect one.
Outcome run(Progressive& p, std::uint16_t w, std::uint16_t h, std::span<const std::uint8_t> data) {
    Outcome out;
    auto r = p.decode(1, w, h, data,
                      [&](const SurfaceRect& rect, std::span<const std::uint8_t>, std::size_t) {
                          out.rects.push_back(rect);
                      });
    if (r)
        out.pieces = *r;
    else
        out.error = r.error().text();
    return out;
}

// Quantization values, one per band of a tile; the three sets below are bit positions for the same
// bands. They fall in every band from pass to pass: the first band goes 4, 2, 0, so each of its
// upgrades lowers it by two. An upgrade that raised a value would make the decoder drop the tile.
const Bands kQuant{8, 8, 9, 7, 7, 8, 6, 6, 6, 6};
const Bands kPass0{4, 4, 4, 3, 3, 3, 2, 2, 2, 3};
const Bands kPass1{2, 2, 2, 1, 1, 1, 1, 1, 1, 1};
const Bands kFull{};

// The library's own encoder makes simple tiles over the whole picture;
// its tables are replaced by other quantization shapes. With the library's
// colour conversion ours pictures them bit for bit; with our own the
// channels stay within one step.
TEST(ProgressiveLibrary, MatchesTheLibraryOnItsEncodersStreams) {
    // Neither side is a multiple of 64: the picture needs 5 x 4 tiles, with 44 pixels used in the
    // last column and 8 in the last row, so clipped edge tiles are compared too.
    const Picture picture = desktop_picture(300, 200, 5);
    const RfxRect rects[] = {{0, 0, 300, 200}};
    LibraryProgressiveEncoder enc;
    Bytes stream = enc.encode(picture, rects);
    const std::uint8_t tables[][5] = {{0x66, 0x66, 0x77, 0x88, 0x98},
                                      {0x66, 0x66, 0x77, 0x78, 0x99},
                                      {0x66, 0x66, 0x67, 0x88, 0x98},
                                      {0x76, 0x66, 0x77, 0x88, 0x98}};
    // The tables are swapped in without encoding the coefficients again, so the result no longer
    // resembles the source picture. That does no harm, as the two decoders are compared with each
    // other. The same stream is patched in place each time, and its block lengths stay valid
    // because five bytes replace five.
    for (const auto& q : tables) {
        SCOPED_TRACE(testing::Message() << "table " << int(q[0]) << " " << int(q[4]));
        // Walks the blocks by their six-byte header: a two-byte type, then a little-endian length
        // that counts the header itself, so adding it to the offset lands on the next block.
        for (std::size_t off = 0; off + 6 <= stream.size();) {
            const unsigned type = stream[off] | stream[off + 1] << 8;
            const unsigned len = stream[off + 2] | stream[off + 3] << 8 | stream[off + 4] << 16;
            if (type == 0xCCC4) {
                const unsigned rects_n = stream[off + 7] | stream[off + 8] << 8;
                // The first quantization table follows the 6-byte block header, 12 bytes of fixed
                // region fields and 8 bytes per rectangle. With one rectangle it starts 26 bytes
                // into the block.
                std::memcpy(&stream[off + 18 + rects_n * 8], q, 5);
            }
            off += len;
        }
        Picture theirs(300, 200);
        LibraryProgressiveDecoder lib;
        lib.create_surface(1, 300, 200);
        ASSERT_TRUE(lib.decode(1, stream, theirs));
        Picture ours(300, 200), exact(300, 200);
        // Two decoders, because tiles are kept per object and the two differ in colour conversion:
        // the one with the library's kernels has to match exactly, the default one within one
        // step.
        Progressive p, pe(kernels_with_library_colour());
        EXPECT_GT(decode_into(p, 1, ours, stream), 0u);
        decode_into(pe, 1, exact, stream);
        EXPECT_EQ(compare_colour(exact, theirs).pixels, 0u);
        EXPECT_LE(compare_colour(ours, theirs).max_channel, 1);
    }
}

// A first pass, then two upgrades down to BitPos 0, for four tiles in the
// classic and the reduce-extrapolate layouts. In the reduce-extrapolate
// layout every pass matches the library bit for bit (the library's
// classic-layout upgrades land off its own pictures, so they are no
// reference); every pass brings the picture closer to the source, and the
// last one gives exactly what simple tiles of full precision give.
TEST(ProgressiveLibrary, UpgradeSequences) {
    const Picture picture = desktop_picture(128, 128, 9);
    for (bool re : {false, true}) {
        SCOPED_TRACE(re ? "reduce-extrapolate" : "classic");
        std::vector<TileCoefficients> tiles;
        for (int t = 0; t < 4; ++t)
            tiles.push_back(
                forward_tile(picture, (t % 2) * 64, (t / 2) * 64, re, {kQuant, kQuant, kQuant}));
        // Everything the three messages share. The order of the progressive entries matters, since
        // tiles name them by index: quality 0 is the coarse pass, 1 the middle one, 2 full
        // precision.
        RegionBlock base;
        base.rects = {{0, 0, 128, 128}};
        base.quant = {pack_bands(kQuant)};
        base.progressive = {
            {kPass0, kPass0, kPass0}, {kPass1, kPass1, kPass1}, {kFull, kFull, kFull}};
        base.reduce_extrapolate = re;
        std::vector<Bytes> messages;
        // Copied while base still has no tiles; the upgrade regions below start from base as well
        // and must not inherit these.
        RegionBlock first = base, simple = base;
        for (int t = 0; t < 4; ++t) {
            std::array<std::vector<std::uint8_t>, 3> data, full;
            for (int c = 0; c < 3; ++c) {
                // The same coefficients are coded twice: at the coarse bit positions for the first
                // pass, and at full precision for the simple tiles that serve as the final
                // reference.
                data[c] = rlgr1_encode(first_pass_values(tiles[t].planes[c], re, kPass0));
                full[c] = rlgr1_encode(first_pass_values(tiles[t].planes[c], re, kFull));
            }
            const auto x = static_cast<std::uint16_t>(t % 2), y = static_cast<std::uint16_t>(t / 2);
            first.tiles.push_back(tile_first({0, 0, 0}, x, y, false, 0, data));
            simple.tiles.push_back(tile_simple({0, 0, 0}, x, y, false, full));
        }
        ProgressiveWriter w0;
        // Only this first message carries the sync and context blocks. The upgrades open with a
        // frame begin and build on what the decoders already hold.
        w0.sync().context().frame_begin().region(first).frame_end();
        messages.push_back(w0.bytes);
        const Bands* steps[] = {&kPass0, &kPass1, &kFull};
        // The step number does three jobs: it picks the bit positions to go from and to, it is the
        // quality index written in the tile, and it is passed to the frame begin. For s = 2 the
        // streams carry the bits between kPass1 and kFull.
        for (int s = 1; s < 3; ++s) {
            RegionBlock r = base;
            for (int t = 0; t < 4; ++t) {
                std::array<UpgradeStreams, 3> st;
                for (int c = 0; c < 3; ++c)
                    st[c] = upgrade_streams(tiles[t].planes[c], re, *steps[s - 1], *steps[s]);
                r.tiles.push_back(tile_upgrade({0, 0, 0}, static_cast<std::uint16_t>(t % 2),
                                               static_cast<std::uint16_t>(t / 2),
                                               static_cast<std::uint8_t>(s), st));
            }
            ProgressiveWriter w;
            w.frame_begin(s).region(r).frame_end();
            messages.push_back(w.bytes);
        }
        LibraryProgressiveDecoder lib;
        lib.create_surface(1, 128, 128);
        // Both decoders live across all the messages of one layout, since the upgrades refine
        // tiles stored by the earlier ones.
        Progressive exact(kernels_with_library_colour());
        Picture theirs(128, 128), mine(128, 128);
        std::vector<int> errors;
        for (const Bytes& m : messages) {
            // Each message is a frame of its own, with its own number, as
            // a session drives the library (given one number for all of
            // them it refines a tile wrongly in the last pass).
            const auto frame = static_cast<std::uint32_t>(errors.size() + 1);
            ASSERT_TRUE(lib.decode(1, m, theirs, frame));
            // The one rectangle covers the whole surface, so each of the four tiles comes out as a
            // single piece.
            EXPECT_EQ(decode_into(exact, 1, mine, m), 4u);
            if (re) {
                EXPECT_EQ(compare_colour(mine, theirs).pixels, 0u) << "message " << errors.size();
            }
            // The largest channel error against the source picture. The list also counts the
            // messages done so far, which gives the next frame number, so exactly one entry has to
            // be added per message.
            errors.push_back(compare_colour(mine, picture).max_channel);
        }
        ProgressiveWriter ws;
        ws.sync().context().frame_begin().region(simple).frame_end();
        // A separate decoder, so that the reference comes from the simple tiles alone and not from
        // the refined ones.
        Progressive once(kernels_with_library_colour());
        Picture full(128, 128);
        decode_into(once, 1, full, ws.bytes);
        // Strictly smaller each time: an upgrade that was ignored would leave the error as it was
        // and fail here.
        EXPECT_GT(errors[0], errors[1]);
        EXPECT_GT(errors[1], errors[2]);
        EXPECT_EQ(compare_colour(mine, full).pixels, 0u);
    }
}

// Two tiles side by side on a 128 x 64 surface.
struct ProgressiveTiles : testing::Test {
    Picture picture = desktop_picture(128, 64, 3);
    // Indexed by tile column, in the classic layout only. Regions built from these must leave
    // reduce_extrapolate off, unless a test wants the layouts to clash.
    std::array<TileCoefficients, 2> classic{
        forward_tile(picture, 0, 0, false, {kQuant, kQuant, kQuant}),
        forward_tile(picture, 64, 0, false, {kQuant, kQuant, kQuant})};
    Progressive p;

    // The three coded colour planes of a tile at the given bit positions; kFull gives the data of
    // a simple tile.
    std::array<std::vector<std::uint8_t>, 3> data(int t, const Bands& bit_pos) const {
        std::array<std::vector<std::uint8_t>, 3> d;
        for (int c = 0; c < 3; ++c)
            d[c] = rlgr1_encode(first_pass_values(classic[t].planes[c], false, bit_pos));
        return d;
    }
    // The streams that refine a tile from one set of bit positions to a lower one. They fit only a
    // tile that the decoder holds at `from`.
    std::array<UpgradeStreams, 3> upgrade(int t, const Bands& from, const Bands& to) const {
        std::array<UpgradeStreams, 3> s;
        for (int c = 0; c < 3; ++c) s[c] = upgrade_streams(classic[t].planes[c], false, from, to);
        return s;
    }
    // A tile-free region over the whole surface. Its second quantization table holds a 5, which
    // the decoder refuses, so tiles that should decode must use table 0. There are two progressive
    // entries, which makes quality 2 out of range.
    RegionBlock region() const {
        RegionBlock r;
        r.rects = {{0, 0, 128, 64}};
        r.quant = {pack_bands(kQuant), pack_bands({8, 8, 9, 7, 5, 8, 6, 6, 6, 6})};
        r.progressive = {{kPass0, kPass0, kPass0}, {kPass1, kPass1, kPass1}};
        return r;
    }
    // Wraps a region in a frame of its own without sync or context, which the decoder accepts.
    static Bytes framed(const RegionBlock& r) {
        ProgressiveWriter w;
        w.frame_begin().region(r).frame_end();
        return w.bytes;
    }
};

TEST_F(ProgressiveTiles, StreamErrors) {
    auto blocks = [](auto&& build) {
        ProgressiveWriter w;
        build(w);
        return w.bytes;
    };
    // A region body: tile size 64, the counts, the flags and the tile data
    // size, then `tail`.
    auto region = [](std::uint16_t rects, std::uint8_t quant, std::uint8_t prog,
                     std::uint16_t tiles, std::uint32_t tile_data, Bytes tail) {
        // The counts are written as given and not taken from the tail, so a case can promise more
        // than it delivers. The fixed part is 12 bytes long; the frame is left open because the
        // error is due before its end.
        Bytes b{64, std::uint8_t(rects), std::uint8_t(rects >> 8), quant, prog,
                0,  std::uint8_t(tiles), std::uint8_t(tiles >> 8)};
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(tile_data >> (8 * i)));
        b.insert(b.end(), tail.begin(), tail.end());
        ProgressiveWriter w;
        w.frame_begin().raw_block(0xCCC4, b);
        return w.bytes;
    };
    // The length is written as given, so it can contradict the bytes that follow.
    auto tile = [](std::uint16_t type, std::uint32_t len, Bytes rest) {
        Bytes b{std::uint8_t(type), std::uint8_t(type >> 8)};
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(len >> (8 * i)));
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    // A simple tile's header takes 22 bytes, block header included; this one has 21.
    const Bytes simple_short = tile(0xCCC5, 21, Bytes(15));
    // A complete 22-byte header whose Y length, raised to 1 below, points just past the end of the
    // tile.
    Bytes simple_cut = tile(0xCCC5, 22, Bytes(16));
    simple_cut[14] = 1;  // one byte of Y data that is not there
    const Bytes upgrade_short = tile(0xCCC7, 25, Bytes(19));
    struct Case {
        const char* name;
        Bytes stream;
        const char* error;
    };
    // Most of the region cases stop one byte short of what a field needs: 7 of a rectangle's 8
    // bytes, 4 of a quantization table's 5, 15 of a progressive entry's 16, 9 of 10 promised bytes
    // of tile data. The missing-tile case holds one good tile and a count of 2.
    const Case cases[] = {
        {"five bytes", {0xC1, 0xCC, 6, 0, 0}, "block header cut short"},
        {"length below the header", {0xC1, 0xCC, 5, 0, 0, 0}, "block shorter than its header"},
        {"length beyond the data", {0xC1, 0xCC, 7, 0, 0, 0}, "block longer than the payload"},
        {"sync of another magic", blocks([](ProgressiveWriter& w) {
             w.raw_block(0xCCC0, Bytes{0xCA, 0xAC, 0xCC, 0xCB, 0x00, 0x01});
         }),
         "sync block mismatch"},
        {"sync without a body", blocks([](ProgressiveWriter& w) { w.raw_block(0xCCC0, {}); }),
         "sync block mismatch"},
        {"context of 32-pixel tiles", blocks([](ProgressiveWriter& w) {
             w.raw_block(0xCCC3, Bytes{0, 32, 0, 0});
         }),
         "context tile size is not 64"},
        {"context cut short", blocks([](ProgressiveWriter& w) {
             // The tile size has lost its high byte, which is reported just like a wrong size.
             w.raw_block(0xCCC3, Bytes{0, 64});
         }),
         "context tile size is not 64"},
        {"tile at the top level",
         blocks([](ProgressiveWriter& w) { w.raw_block(0xCCC6, Bytes(20)); }),
         "tile block outside a region"},
        {"unknown block", blocks([](ProgressiveWriter& w) { w.raw_block(0xCCC8, {}); }),
         "unknown block type"},
        {"region of 32-pixel tiles", blocks([](ProgressiveWriter& w) {
             w.frame_begin().raw_block(0xCCC4, Bytes{32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         }),
         "region tile size is not 64"},
        {"region without a body",
         blocks([](ProgressiveWriter& w) { w.frame_begin().raw_block(0xCCC4, {}); }),
         "region tile size is not 64"},
        {"region header cut short", blocks([](ProgressiveWriter& w) {
             // The tile size is judged before the header's length, so the 64 has to be there to
             // reach this error; an empty body gives the tile size error instead.
             w.frame_begin().raw_block(0xCCC4, Bytes{64, 0, 0});
         }),
         "region header cut short"},
        {"rectangles cut short", region(1, 0, 0, 0, 0, Bytes(7)), "region rectangles cut short"},
        {"quantization cut short", region(0, 1, 0, 0, 0, Bytes(4)),
         "quantization tables cut short"},
        {"progressive tables cut short", region(0, 0, 1, 0, 0, Bytes(15)),
         "progressive tables cut short"},
        {"tile data beyond the region", region(0, 0, 0, 0, 10, Bytes(9)),
         "tile data longer than the region"},
        {"fewer tile bytes than a header", region(0, 0, 0, 1, 5, Bytes(5)), "tile block cut short"},
        {"tile longer than the tile data", region(0, 0, 0, 1, 6, tile(0xCCC5, 50, {})),
         "tile block cut short"},
        {"missing tile", region(0, 0, 0, 2, 22, tile(0xCCC5, 22, Bytes(16))),
         "tile block cut short"},
        {"simple tile header cut short", region(0, 0, 0, 1, 21, simple_short),
         "tile header cut short"},
        {"first tile header cut short", region(0, 0, 0, 1, 22, tile(0xCCC6, 22, Bytes(16))),
         "tile header cut short"},
        {"upgrade header cut short", region(0, 0, 0, 1, 25, upgrade_short),
         "tile header cut short"},
        {"tile data cut short", region(0, 0, 0, 1, 22, simple_cut), "tile data cut short"},
        {"a sync inside a region", region(0, 0, 0, 1, 6, tile(0xCCC0, 6, {})),
         "region holds a block that is not a tile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed per case, as many of these streams leave a frame open.
        Progressive fresh;
        EXPECT_EQ(run(fresh, 128, 64, c.stream).error,
                  std::string("progressive stream: ") + c.error);
    }
}

TEST_F(ProgressiveTiles, RegionsOutsideAFrameAreSkipped) {
    // Holds a sound tile that would give one piece inside a frame, so a count of zero can only
    // come from the skipping.
    RegionBlock r = region();
    r.tiles.push_back(tile_simple({0, 0, 0}, 0, 0, false, data(0, kFull)));
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one list. They cover no frame begin at all, a sync
    // that ends the open frame, and a frame already closed.
    for (auto* build :
         {+[](ProgressiveWriter&w, const RegionBlock&reg) { w.region(reg); },
          +[](ProgressiveWriter&w, const RegionBlock&reg) { w.frame_begin().sync().region(reg); },
          +[](ProgressiveWriter&w, const RegionBlock&reg) {
              w.frame_begin().frame_end().region(reg);
          }}) {
        ProgressiveWriter w;
        build(w, r);
        const Outcome out = run(p, 128, 64, w.bytes);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.pieces, 0u);
    }
}

TEST_F(ProgressiveTiles, FailedTilesAreDroppedAndTheRegionGoesOn) {
    struct Case {
        const char* name;
        TileBlock bad;
    };
    // Indices refer to the tables in region(): the second component picks the table with the 5,
    // index 2 lies past the two tables, and quality 2 past the two progressive entries.
    const Case cases[] = {
        {"quantization value of 5", tile_simple({0, 1, 0}, 0, 0, false, data(0, kFull))},
        {"quantization index beyond the table",
         tile_simple({0, 0, 2}, 0, 0, false, data(0, kFull))},
        {"quality beyond the progressive table",
         tile_first({0, 0, 0}, 0, 0, false, 2, data(0, kPass0))},
        {"difference without a tile", tile_simple({0, 0, 0}, 0, 0, true, data(0, kFull))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Progressive fresh;
        // A first tile in the slot, so that dropping empties it.
        RegionBlock r0 = region();
        r0.tiles.push_back(tile_first({0, 0, 0}, 0, 0, false, 0, data(0, kPass0)));
        // The last case needs an empty slot, because a difference tile fails only when there is
        // nothing to add it to.
        if (std::string(c.name) != "difference without a tile") {
            ASSERT_EQ(run(fresh, 128, 64, framed(r0)).pieces, 1u);
        }
        RegionBlock r = region();
        r.tiles.push_back(c.bad);
        // Column 2 starts at x = 128, just past the surface. It is passed over without an error
        // and without stopping the tile after it.
        r.tiles.push_back(tile_simple({0, 0, 0}, 2, 0, false, data(1, kFull)));  // outside the grid
        r.tiles.push_back(tile_simple({0, 0, 0}, 1, 0, false, data(1, kFull)));
        const Outcome out = run(fresh, 128, 64, framed(r));
        EXPECT_EQ(out.error, "");
        // One piece, from the good tile in column 1: the failed tile paints nothing, and neither
        // does the coarse one that was in its slot.
        ASSERT_EQ(out.rects.size(), 1u);
        EXPECT_EQ(out.rects[0], (SurfaceRect{64, 0, 128, 64}));
        // The slot is empty: an upgrade of it is ignored.
        RegionBlock u = region();
        // This upgrade would fit the coarse tile sent at the start, so zero pieces shows that the
        // failure removed that tile as well and did not just skip the new data.
        u.tiles.push_back(tile_upgrade({0, 0, 0}, 0, 0, 1, upgrade(0, kPass0, kPass1)));
        const Outcome after = run(fresh, 128, 64, framed(u));
        EXPECT_EQ(after.error, "");
        EXPECT_EQ(after.pieces, 0u);
    }
}

TEST_F(ProgressiveTiles, UpgradesThatRaiseABitPosOrChangeTheLayoutDropTheTile) {
    for (bool layout : {false, true}) {
        SCOPED_TRACE(layout ? "layout" : "BitPos");
        Progressive fresh;
        RegionBlock r0 = region();
        // Starts at quality 1, leaving quality 0 as the one that would raise the bit positions.
        r0.tiles.push_back(tile_first({0, 0, 0}, 0, 0, false, 1, data(0, kPass1)));
        ASSERT_EQ(run(fresh, 128, 64, framed(r0)).pieces, 1u);
        RegionBlock u = region();
        // In the layout round the upgrade keeps quality 1, so the changed layout is the only
        // reason to refuse it.
        u.reduce_extrapolate = layout;
        // Quality 0 (kPass0) lies above the tile's kPass1.
        u.tiles.push_back(
            tile_upgrade({0, 0, 0}, 0, 0, layout ? 1 : 0, upgrade(0, kPass0, kPass1)));
        EXPECT_EQ(run(fresh, 128, 64, framed(u)).pieces, 0u);
        RegionBlock again = region();
        // Uses the tile's own layout and quality, so neither reason for refusal applies any more;
        // nothing is drawn because the slot was emptied by the upgrade before.
        again.tiles.push_back(tile_upgrade({0, 0, 0}, 0, 0, 1, upgrade(0, kPass0, kPass1)));
        EXPECT_EQ(run(fresh, 128, 64, framed(again)).pieces, 0u);
    }
}

TEST_F(ProgressiveTiles, ClippingFramesAndSurfaceSizes) {
    RegionBlock r = region();
    r.tiles.push_back(tile_first({0, 0, 0}, 0, 0, false, 0, data(0, kPass0)));
    r.tiles.push_back(tile_first({0, 0, 0}, 1, 0, false, 0, data(1, kPass0)));
    // A rectangle partly outside is clipped; one wholly outside is dropped.
    r.rects = {{100, 10, 100, 100}, {200, 0, 10, 10}};
    // The first rectangle spans 100 to 200 by 10 to 110 and is cut to 128 by 64. What remains lies
    // wholly in the second tile, so the first is decoded but gives no piece.
    Outcome out = run(p, 128, 64, framed(r));
    EXPECT_EQ(out.error, "");
    ASSERT_EQ(out.rects.size(), 1u);
    EXPECT_EQ(out.rects[0], (SurfaceRect{100, 10, 128, 64}));

    // Inside one frame, a second region redraws the tiles the first
    // touched where its rectangles cover them; outside a frame it does not.
    RegionBlock second = region();
    second.tiles.push_back(tile_upgrade({0, 0, 0}, 1, 0, 1, upgrade(1, kPass0, kPass1)));
    // Opens a frame from the caller's side that spans several decode calls, although each message
    // also has a frame begin and end of its own.
    p.begin_frame();
    ASSERT_EQ(run(p, 128, 64, framed(r)).pieces, 1u);
    second.rects = {{0, 0, 128, 64}};
    // One piece is the upgraded tile; the other is the first tile, which the earlier message
    // decoded but did not show. Being touched in the frame is enough, even if no rectangle covered
    // it then.
    EXPECT_EQ(run(p, 128, 64, framed(second)).pieces, 2u);
    Progressive other;
    ASSERT_EQ(run(other, 128, 64, framed(r)).pieces, 1u);
    // The same two messages without begin_frame: only the upgraded tile is drawn. It also proves
    // that the upgrade works, which gives the zero counts below their meaning.
    EXPECT_EQ(run(other, 128, 64, framed(second)).pieces, 1u);

    // A new surface size drops every tile: the upgrade finds nothing.
    EXPECT_EQ(run(other, 128, 65, framed(second)).pieces, 0u);
    // So does deleting the surface.
    ASSERT_EQ(run(other, 128, 64, framed(r)).pieces, 1u);
    // The first pass was sent again just before, because the size change had emptied the slots;
    // the zero that follows is thus due to the deletion. The id is the one run() uses.
    other.delete_surface(1);
    EXPECT_EQ(run(other, 128, 64, framed(second)).pieces, 0u);
}

}  // namespace
