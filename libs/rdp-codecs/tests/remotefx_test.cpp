#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "rdp_codecs/remotefx/remotefx.hpp"
#include "rdp_codecs/simd/kernels.hpp"
#include "rdp_codecs_testing/codec_pictures.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"

namespace {

using codec_test::Picture;
using rdp_codec::SurfaceRect;
using rdp_codec::remotefx::RemoteFx;
using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    Picture surface;
    std::size_t pieces = 0;
    std::size_t sink_calls = 0;
    std::vector<SurfaceRect> rects;
    bool opaque = true;
    std::string error;
};

Decoded decode(RemoteFx& rfx, std::span<const std::uint8_t> stream, SurfaceRect dest,
               std::uint32_t w, std::uint32_t h) {
    Decoded d{Picture(w, h), 0, 0, {}, true, {}};
    auto r = rfx.decode(
        stream, dest, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
        [&](const SurfaceRect& rect, std::span<const std::uint8_t> px, std::size_t stride) {
            d.surface.paint(rect, px, stride);
            d.rects.push_back(rect);
            for (std::size_t y = 0; y < std::size_t(rect.bottom - rect.top); ++y)
                for (std::size_t x = 0; x < std::size_t(rect.right - rect.left); ++x)
                    d.opaque = d.opaque && px[y * stride + x * 4 + 3] == 255;
            ++d.sink_calls;
        });
    if (r)
        d.pieces = *r;
    else
        d.error = r.error().text();
    return d;
}

// Pictures the same encoded frame as the library does, for every
// quantization table shape and both entropy modes: bit for bit against the
// library's own tile routines, and within one step of each colour channel
// against its decoder (whose optimised colour conversion rounds apart from
// its portable one).
TEST(RemoteFxLibrary, MatchesTheLibraryForEveryQuantizationAndBothModes) {
    const Picture picture = codec_test::desktop_picture(200, 150, 3);
    const codec_test::RfxRect rects[] = {{0, 0, 200, 150}};
    std::vector<codec_test::QuantValues> tables = {codec_test::kDefaultQuant,
                                                   {6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                                   {14, 14, 13, 12, 11, 10, 9, 8, 7, 6},
                                                   {6, 6, 15, 6, 6, 15, 6, 6, 15, 6},
                                                   {6, 15, 6, 6, 15, 6, 6, 15, 6, 6}};
    // (An LL3 value of 15 scales the DC band past 16 bits, where the two
    // decoders overflow apart; such tables give no picture worth comparing.)
    for (std::uint32_t q = 6; q <= 14; ++q) tables.push_back({q, q, q, q, q, q, q, q, q, q});
    for (bool rlgr3 : {false, true}) {
        for (const auto& t : tables) {
            SCOPED_TRACE(testing::Message()
                         << "rlgr3 " << rlgr3 << " quant " << t[0] << "," << t[1] << "," << t[9]);
            codec_test::RfxEncoding enc;
            enc.rlgr3 = rlgr3;
            // Y and Cr with the table under test, Cb with the default one.
            enc.quants = {t, codec_test::kDefaultQuant};
            enc.quant_cb = 1;
            const auto encoded = codec_test::library_rfx_encode(picture, rects, enc);
            Picture theirs(256, 200);
            ASSERT_TRUE(codec_test::library_rfx_decode(encoded.stream, 10, 20, theirs));
            Picture exact(256, 200);
            codec_test::library_rfx_tiles(encoded, 10, 20, exact);
            RemoteFx rfx;
            const Decoded ours = decode(rfx, encoded.stream, {10, 20, 210, 170}, 256, 200);
            ASSERT_EQ(ours.error, "");
            EXPECT_TRUE(ours.opaque);
            EXPECT_EQ(ours.pieces, ours.sink_calls);
            const auto d1 = codec_test::compare_colour(ours.surface, exact);
            const auto d2 = codec_test::compare_colour(ours.surface, theirs);
            EXPECT_EQ(d1.pixels, 0u) << "max " << d1.max_channel;
            EXPECT_LE(d2.max_channel, 1) << d2.pixels;
        }
    }
}

// The blocks of a library-made message, by type, and ways to put them
// together again.
constexpr std::uint16_t kSync = 0xCCC0, kVersions = 0xCCC1, kChannels = 0xCCC2, kContext = 0xCCC3,
                        kBegin = 0xCCC4, kEnd = 0xCCC5, kRegion = 0xCCC6, kTileSet = 0xCCC7;

struct Message {
    std::map<std::uint16_t, Bytes> blocks;
    Bytes of(std::initializer_list<std::uint16_t> types) const {
        Bytes out;
        for (auto t : types) out.insert(out.end(), blocks.at(t).begin(), blocks.at(t).end());
        return out;
    }
    Bytes frame() const { return of({kBegin, kRegion, kTileSet, kEnd}); }
};

Message split(const Bytes& stream) {
    Message m;
    for (std::size_t off = 0; off + 6 <= stream.size();) {
        const std::uint16_t type = stream[off] | stream[off + 1] << 8;
        const std::uint32_t len = stream[off + 2] | stream[off + 3] << 8 | stream[off + 4] << 16 |
                                  std::uint32_t(stream[off + 5]) << 24;
        m.blocks[type].assign(stream.begin() + off, stream.begin() + off + len);
        off += len;
    }
    return m;
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A region block with the given rectangles (x, y, width, height).
Bytes region(std::initializer_list<codec_test::RfxRect> rects) {
    Bytes b(6 + 2 + 1 + 2);
    put16(b, 0, kRegion);
    b[6] = 1;     // codec id
    b[8] = 0x01;  // region flags
    put16(b, 9, static_cast<std::uint16_t>(rects.size()));
    for (const auto& r : rects) {
        const std::size_t at = b.size();
        b.resize(at + 8);
        put16(b, at, r.x);
        put16(b, at + 2, r.y);
        put16(b, at + 4, r.width);
        put16(b, at + 6, r.height);
    }
    const std::size_t at = b.size();
    b.resize(at + 4);
    put16(b, at, 0xCAC1);
    put16(b, at + 2, 1);
    const std::uint32_t len = static_cast<std::uint32_t>(b.size());
    std::memcpy(b.data() + 2, &len, 4);
    return b;
}

// Offsets of the tiles inside a tile set block.
std::vector<std::size_t> tile_offsets(const Bytes& tile_set) {
    std::vector<std::size_t> out;
    std::size_t off = 22 + std::size_t{tile_set[14]} * 5;
    const unsigned count = tile_set[16] | tile_set[17] << 8;
    for (unsigned i = 0; i < count; ++i) {
        out.push_back(off);
        off += tile_set[off + 2] | tile_set[off + 3] << 8 | tile_set[off + 4] << 16;
    }
    return out;
}

// Two tiles side by side: 128 x 64 at the surface's corner.
struct TwoTiles : testing::Test {
    Picture picture = codec_test::desktop_picture(128, 64, 11);
    Message message = [this] {
        const codec_test::RfxRect rects[] = {{0, 0, 128, 64}};
        return split(codec_test::library_rfx_encode(picture, rects, {}).stream);
    }();
    RemoteFx rfx;
};

TEST_F(TwoTiles, EmptyDataDrawsNothing) {
    const Decoded d = decode(rfx, {}, {0, 0, 128, 64}, 128, 64);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.pieces, 0u);
    EXPECT_EQ(d.sink_calls, 0u);
}

TEST_F(TwoTiles, HeaderBlocksAloneAndInAnyOrder) {
    // Header blocks on their own are skipped; after a sync any three of
    // them, repeats allowed.
    const Bytes alone = message.of({kChannels, kVersions});
    EXPECT_EQ(decode(rfx, alone, {0, 0, 128, 64}, 128, 64).error, "");
    Bytes s = message.of({kSync, kContext, kContext, kVersions});
    const Bytes f = message.frame();
    s.insert(s.end(), f.begin(), f.end());
    const Decoded d = decode(rfx, s, {0, 0, 128, 64}, 128, 64);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.pieces, 2u);
}

TEST_F(TwoTiles, StreamErrors) {
    struct Case {
        const char* name;
        Bytes stream;
        const char* error;
    };
    Bytes cut = message.frame();
    cut.resize(cut.size() - 1);
    const Case cases[] = {
        {"sync, two headers, end", message.of({kSync, kContext, kChannels}),
         "RemoteFX stream: headers cut short"},
        {"sync then a frame", message.of({kSync, kContext, kChannels, kBegin}),
         "RemoteFX stream: unexpected header block"},
        {"frame without region", message.of({kBegin, kTileSet, kEnd}),
         "RemoteFX stream: a region was expected"},
        {"frame without tile set", message.of({kBegin, kRegion, kEnd}),
         "RemoteFX stream: a tile set was expected"},
        {"frame without end", message.of({kBegin, kRegion, kTileSet, kTileSet}),
         "RemoteFX stream: a frame end was expected"},
        {"frame cut at its end", message.of({kBegin, kRegion, kTileSet}),
         "RemoteFX stream: a frame end was expected"},
        {"a lone tile set", message.of({kTileSet}), "RemoteFX stream: unexpected block"},
        {"a lone frame end", message.of({kEnd}), "RemoteFX stream: unexpected block"},
        {"a lone region", message.of({kRegion}), "RemoteFX stream: unexpected block"},
        {"last block cut short", cut, "RemoteFX block: block longer than the data"},
        {"five bytes", {0xC4, 0xCC, 6, 0, 0}, "RemoteFX block: block header cut short"},
        {"length below the header",
         {0xC4, 0xCC, 5, 0, 0, 0},
         "RemoteFX block: block length below its header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(rfx, c.stream, {0, 0, 128, 64}, 128, 64).error, c.error);
    }
}

TEST_F(TwoTiles, PiecesBeforeAnErrorStayDrawn) {
    Bytes s = message.frame();
    const Bytes bad = message.of({kTileSet});
    s.insert(s.end(), bad.begin(), bad.end());
    const Decoded d = decode(rfx, s, {0, 0, 128, 64}, 128, 64);
    EXPECT_EQ(d.error, "RemoteFX stream: unexpected block");
    EXPECT_EQ(d.sink_calls, 2u);
}

TEST_F(TwoTiles, PlacementAndClipping) {
    const Decoded whole = decode(rfx, message.frame(), {0, 0, 128, 64}, 128, 64);
    ASSERT_EQ(whole.error, "");
    ASSERT_EQ(whole.pieces, 2u);
    EXPECT_TRUE(whole.opaque);

    // A region without rectangles stands for the clipped destination.
    {
        Message m = message;
        m.blocks[kRegion] = region({});
        const Decoded d = decode(rfx, m.frame(), {0, 0, 128, 64}, 100, 64);
        EXPECT_EQ(d.error, "");
        ASSERT_EQ(d.rects.size(), 2u);
        EXPECT_EQ(d.rects[1], (SurfaceRect{64, 0, 100, 64}));
    }
    // Two rectangles through the first tile: two pieces of it, and the
    // picture is the same as drawn whole.
    {
        Message m = message;
        m.blocks[kRegion] = region({{0, 0, 20, 64}, {20, 0, 108, 64}});
        const Decoded d = decode(rfx, m.frame(), {0, 0, 128, 64}, 128, 64);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.pieces, 3u);
        EXPECT_EQ(codec_test::compare_colour(d.surface, whole.surface).pixels, 0u);
    }
    // The destination moves the tiles; the surface and the destination clip them.
    {
        const Decoded d = decode(rfx, message.frame(), {30, 10, 128, 64}, 150, 70);
        EXPECT_EQ(d.error, "");
        ASSERT_EQ(d.rects.size(), 2u);
        EXPECT_EQ(d.rects[0], (SurfaceRect{30, 10, 94, 64}));
        EXPECT_EQ(d.rects[1], (SurfaceRect{94, 10, 128, 64}));
        EXPECT_EQ(std::memcmp(d.surface.at(31, 11), whole.surface.at(1, 1), 4), 0);
    }
    // A destination wholly outside the surface draws nothing, frame after frame.
    {
        Bytes two = message.frame();
        const Bytes f = message.frame();
        two.insert(two.end(), f.begin(), f.end());
        const Decoded d = decode(rfx, two, {200, 0, 328, 64}, 128, 64);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.sink_calls, 0u);
    }
    // A tile index of 1024 lands at 65535: no piece.
    {
        Message m = message;
        put16(m.blocks[kTileSet], tile_offsets(m.blocks[kTileSet])[1] + 9, 1024);
        const Decoded d = decode(rfx, m.frame(), {0, 0, 128, 64}, 128, 64);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(d.pieces, 1u);
    }
}

TEST_F(TwoTiles, QuantizationIndexCheckedForVisibleTilesOnly) {
    Message m = message;
    const std::uint8_t entries = m.blocks[kTileSet][14];
    m.blocks[kTileSet][tile_offsets(m.blocks[kTileSet])[1] + 8] = entries;  // Cr of the second tile
    EXPECT_EQ(decode(rfx, m.frame(), {0, 0, 128, 64}, 128, 64).error,
              "RemoteFX stream: quantization index out of range");
    // With the second tile out of every rectangle, it is never looked at.
    m.blocks[kRegion] = region({{0, 0, 64, 64}});
    const Decoded d = decode(rfx, m.frame(), {0, 0, 128, 64}, 128, 64);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.pieces, 1u);
}

}  // namespace
