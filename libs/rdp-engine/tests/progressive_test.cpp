/*
 * Feeds the same progressive streams to this engine's decoder and to a library's, and prints how
 * far the resulting pictures lie from each other and from the source. The streams come from the
 * library's encoder with a table overwritten, or are built block by block as a first pass followed
 * by upgrades. Both decoders carry tile state from message to message, so the messages of one
 * stream must go to the same decoder in order, under the same surface id. The tests fail when a
 * decode fails; pixel differences are printed, not asserted.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "progressive/progressive.hpp"
#include "simd/kernels.hpp"
#include "support/codec_pictures.hpp"
#include "support/library_codecs.hpp"

namespace {

using codec_test::Picture;
using rdp_engine::compositor::SurfaceRect;
using rdp_engine::progressive::Progressive;

// Decodes one message and paints the rectangles handed to the callback into the surface. A failure
// is recorded without stopping the test and gives 0. The size is narrowed to 16 bits, so neither
// side of the surface may exceed 65535.
std::size_t decode_into(Progressive& p, std::uint16_t id, Picture& surface,
                        std::span<const std::uint8_t> data) {
    auto r = p.decode(id, static_cast<std::uint16_t>(surface.width),
                      static_cast<std::uint16_t>(surface.height), data,
                      [&](const SurfaceRect& rect, std::span<const std::uint8_t> px,
                          std::size_t stride) { surface.paint(rect, px, stride); });
    EXPECT_TRUE(r.is_ok()) << (r ? "" : r.error().text());
    return r ? *r : 0;
}

TEST(ProgressiveLibrary, Probe) {
    const Picture picture = codec_test::desktop_picture(300, 200, 5);
    const codec_test::RfxRect rects[] = {{0, 0, 300, 200}};
    codec_test::LibraryProgressiveEncoder enc;
    auto stream = enc.encode(picture, rects);
    const std::uint8_t tables[][5] = {{0x66, 0x66, 0x77, 0x88, 0x98}, {0x66, 0x66, 0x77, 0x78, 0x99}, {0x66, 0x66, 0x67, 0x88, 0x98}, {0x76, 0x66, 0x77, 0x88, 0x98}};
    // Each round overwrites the table left by the round before, in the same stream. The
    // coefficients stay as the encoder quantised them, so a large distance from the source need
    // not be a decoder's error; the gap between the two decoders is what tells.
    for (auto& q : tables) {
        // rewrite the quant table of the region
        std::size_t off = 0;
        // Walks the blocks by their six-byte header: a little-endian 16-bit type, then a 32-bit
        // length. The bound keeps the header reads inside the stream.
        while (off + 6 <= stream.size()) {
            const unsigned t = stream[off] | stream[off + 1] << 8;
            const unsigned l = stream[off + 2] | stream[off + 3] << 8 | stream[off + 4] << 16 | stream[off + 5] << 24;
            if (t == 0xCCC4) {
                const unsigned nr = stream[off + 7] | stream[off + 8] << 8;
                // The table follows 18 fixed bytes and nr rectangles of 8 bytes each. With one
                // rectangle it starts at off + 26.
                std::memcpy(&stream[off + 18 + nr * 8], q, 5);
            }
            // The length counts the block's own header, so adding it lands on the next block.
            off += l;
        }
        Picture theirs(300, 200);
        codec_test::LibraryProgressiveDecoder lib;
        // The library needs its surface created before the first decode, while Progressive is
        // given the size with each call.
        lib.create_surface(1, 300, 200);
        ASSERT_TRUE(lib.decode(1, stream, theirs));
        Picture ours(300, 200);
        Progressive p;
        decode_into(p, 1, ours, stream);
        const auto d = codec_test::compare_colour(ours, theirs);
        const auto e = codec_test::compare_colour(ours, picture);
        const auto e2 = codec_test::compare_colour(theirs, picture);
        Picture exact(300, 200);
        // The same decoder with the library's colour conversion. A difference that remains here
        // comes from the steps before colour, whereas the plain decoder's difference may also hold
        // colour rounding.
        Progressive pe(codec_test::kernels_with_library_colour());
        decode_into(pe, 1, exact, stream);
        const auto dx = codec_test::compare_colour(exact, theirs);
        printf("diff %zu/%d  err %d %d exact %zu/%d\n", d.pixels, d.max_channel, e.max_channel, e2.max_channel, dx.pixels, dx.max_channel);
    }
}

}  // namespace
#include "support/progressive_writer.hpp"
namespace {
// Sends four tiles in three passes, with both settings of reduce_extrapolate, and compares the
// pictures after each pass.
TEST(ProgressiveLibrary, Passes) {
    using namespace codec_test;
    const Picture picture = desktop_picture(128, 128, 9);
    for (bool re : {false, true}) {
        const Bands q{8, 8, 9, 7, 7, 8, 6, 6, 6, 6};
        const std::array<Bands, 3> quant{q, q, q};
        // The bits held back per band after each pass. The first entry goes 4, 2, 0, so each
        // upgrade adds two bits to that band; b2 is all zero and holds nothing back.
        const Bands b0{4, 4, 4, 3, 3, 3, 2, 2, 2, 3};
        const Bands b1{2, 2, 2, 1, 1, 1, 1, 1, 1, 1};
        const Bands b2{};
        std::vector<TileCoefficients> tiles;
        // Tiles are 64 pixels square and run row by row: t = 3 is column 1, row 1, at (64, 64).
        // The coefficients are computed once, and all passes draw on them.
        for (int t = 0; t < 4; ++t) tiles.push_back(forward_tile(picture, (t % 2) * 64, (t / 2) * 64, re, quant));
        RegionBlock base;
        base.rects = {{0, 0, 128, 128}};
        base.quant = {pack_bands(q)};
        // The position in this list is the number a tile names: the first pass uses 0, and the
        // upgrades pass s, so the order must match steps below.
        base.progressive = {{b0, b0, b0}, {b1, b1, b1}, {b2, b2, b2}};
        base.reduce_extrapolate = re;
        std::vector<std::vector<std::uint8_t>> messages;
        {
            // A copy per message, so that the tiles of one pass do not end up in the next.
            RegionBlock r = base;
            for (int t = 0; t < 4; ++t) {
                std::array<std::vector<std::uint8_t>, 3> data;
                for (int c = 0; c < 3; ++c) data[c] = rlgr1_encode(first_pass_values(tiles[t].planes[c], re, b0));
                r.tiles.push_back(tile_first({0, 0, 0}, t % 2, t / 2, false, 0, data));
            }
            ProgressiveWriter w;
            w.sync().context().frame_begin().region(r).frame_end();
            messages.push_back(w.bytes);
        }
        const Bands* steps[] = {&b0, &b1, &b2};
        // Starts at 1 because an upgrade carries the bits between two neighbouring steps: s = 1
        // goes from b0 to b1, s = 2 from b1 to b2. These messages continue the stream, so they
        // leave out sync and context.
        for (int s = 1; s < 3; ++s) {
            RegionBlock r = base;
            for (int t = 0; t < 4; ++t) {
                std::array<UpgradeStreams, 3> st;
                for (int c = 0; c < 3; ++c) st[c] = upgrade_streams(tiles[t].planes[c], re, *steps[s - 1], *steps[s]);
                r.tiles.push_back(tile_upgrade({0, 0, 0}, t % 2, t / 2, static_cast<std::uint8_t>(s), st));
            }
            ProgressiveWriter w;
            w.frame_begin(s).region(r).frame_end();
            messages.push_back(w.bytes);
        }
        // Made once for all three messages, since an upgrade refines what the earlier passes left
        // in the decoder.
        LibraryProgressiveDecoder lib;
        lib.create_surface(1, 128, 128);
        Progressive ours, exact(kernels_with_library_colour());
        Picture theirs(128, 128), mine(128, 128), mine_exact(128, 128);
        for (auto& m : messages) {
            ASSERT_TRUE(lib.decode(1, m, theirs));
            decode_into(ours, 1, mine, m);
            decode_into(exact, 1, mine_exact, m);
            const auto d = compare_colour(mine, theirs);
            const auto dx = compare_colour(mine_exact, theirs);
            const auto e = compare_colour(mine, picture); const auto e2 = compare_colour(theirs, picture); printf("lib err %d\n", e2.max_channel);
            printf("re %d: diff %zu/%d exact %zu/%d err %d\n", re, d.pixels, d.max_channel, dx.pixels, dx.max_channel, e.max_channel);
        }
    }
}
}
namespace {
// Narrows a difference down to single bands: one tile, one first pass and one upgrade per case.
TEST(ProgressiveLibrary, Isolate) {
    using namespace codec_test;
    const Picture picture = desktop_picture(64, 64, 9);
    struct Case { Bands b0, b1; };
    // The first six cases hold back bits in a single band and release them all in the upgrade. The
    // last goes from 2 to 1 in all bands, so one bit is still missing at the end and its picture
    // may differ from the full one.
    const Case cases[] = {
        {{0,0,0,0,0,0,0,0,0,2}, {0,0,0,0,0,0,0,0,0,0}},
        {{0,0,0,0,0,0,2,0,0,0}, {0,0,0,0,0,0,0,0,0,0}},
        {{0,0,0,0,0,0,1,0,0,0}, {0,0,0,0,0,0,0,0,0,0}},
        {{2,0,0,0,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0,0,0}},
        {{0,0,0,2,0,0,0,0,0,0}, {0,0,0,0,0,0,0,0,0,0}},
        {{0,0,0,0,0,0,0,0,2,0}, {0,0,0,0,0,0,0,0,0,0}},
        {{2,2,2,2,2,2,2,2,2,2}, {1,1,1,1,1,1,1,1,1,1}},
    };
    // Both loops share the one body: two settings by seven cases, 14 runs.
    for (bool re : {false, true})
    for (const Case& cs : cases) {
        const Bands q{8, 8, 9, 7, 7, 8, 6, 6, 6, 6};
        const std::array<Bands, 3> quant{q, q, q};
        TileCoefficients tile = forward_tile(picture, 0, 0, re, quant);
        RegionBlock base;
        base.rects = {{0, 0, 64, 64}};
        base.quant = {pack_bands(q)};
        base.progressive = {{cs.b0, cs.b0, cs.b0}, {cs.b1, cs.b1, cs.b1}};
        base.reduce_extrapolate = re;
        std::vector<std::vector<std::uint8_t>> messages;
        {
            RegionBlock r = base;
            std::array<std::vector<std::uint8_t>, 3> data;
            for (int c = 0; c < 3; ++c) data[c] = rlgr1_encode(first_pass_values(tile.planes[c], re, cs.b0));
            r.tiles.push_back(tile_first({0, 0, 0}, 0, 0, false, 0, data));
            ProgressiveWriter w;
            w.sync().context().frame_begin().region(r).frame_end();
            messages.push_back(w.bytes);
        }
        {
            RegionBlock r = base;
            std::array<UpgradeStreams, 3> st;
            for (int c = 0; c < 3; ++c) st[c] = upgrade_streams(tile.planes[c], re, cs.b0, cs.b1);
            r.tiles.push_back(tile_upgrade({0, 0, 0}, 0, 0, 1, st));
            ProgressiveWriter w;
            w.frame_begin(1).region(r).frame_end();
            messages.push_back(w.bytes);
        }
        LibraryProgressiveDecoder lib;
        lib.create_surface(1, 64, 64);
        // Library colour alone is used here, so that colour rounding does not hide a difference in
        // the bands.
        Progressive exact(kernels_with_library_colour());
        Picture theirs(64, 64), mine_exact(64, 64);
        for (auto& m : messages) {
            ASSERT_TRUE(lib.decode(1, m, theirs));
            decode_into(exact, 1, mine_exact, m);
        }
        // The reference: the same coefficients sent in a single pass with nothing held back.
        Picture full(64, 64);
        {
            RegionBlock r = base;
            std::array<std::vector<std::uint8_t>, 3> data;
            for (int c = 0; c < 3; ++c) data[c] = rlgr1_encode(first_pass_values(tile.planes[c], re, Bands{}));
            r.tiles.push_back(tile_simple({0, 0, 0}, 0, 0, false, data));
            ProgressiveWriter w;
            w.sync().context().frame_begin().region(r).frame_end();
            // A decoder of its own, so that the reference does not touch the tile state built up
            // by the two passes.
            LibraryProgressiveDecoder lib2;
            lib2.create_surface(1, 64, 64);
            ASSERT_TRUE(lib2.decode(1, w.bytes, full));
        }
        // Tells which decoder's two passes stray from the single-pass picture, which comparing the
        // two with each other cannot show.
        printf("vs full: ours %zu theirs %zu\n", compare_colour(mine_exact, full).pixels, compare_colour(theirs, full).pixels);
        const auto dx = compare_colour(mine_exact, theirs);
        printf("re %d case: exact diff %zu/%d errs %d %d\n", re, dx.pixels, dx.max_channel, compare_colour(mine_exact, picture).max_channel, compare_colour(theirs, picture).max_channel);
    }
}
}
