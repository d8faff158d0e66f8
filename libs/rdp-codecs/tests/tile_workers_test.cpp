// The tiled decoders with a pool of workers: the pool runs every job once,
// on lanes that never overlap, and the decoders hand out the same pieces
// with the same bytes, in the same order, with the same errors and log
// events as on their own.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "rdp_codecs/egfx/tile_pool.hpp"
#include "rdp_codecs/progressive/progressive.hpp"
#include "rdp_codecs/remotefx/remotefx.hpp"
#include "rdp_codecs_testing/codec_pictures.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"
#include "rdp_codecs_testing/progressive_writer.hpp"

namespace {

using namespace codec_test;
using rdp_codec::SurfaceRect;
using rdp_codec::egfx::TilePool;
using Bytes = std::vector<std::uint8_t>;

TEST(TilePool, RunsEveryJobOnceOnLanesThatNeverOverlap) {
    TilePool pool(4);
    ASSERT_EQ(pool.lanes(), 4u);
    for (std::size_t count : {0u, 1u, 3u, 500u}) {
        for (int batch = 0; batch < 20; ++batch) {
            std::vector<std::atomic<int>> runs(count);
            std::array<std::atomic<bool>, 4> busy{};
            std::atomic<bool> overlap{false}, bad_lane{false};
            pool.run(count, [&](std::size_t job, std::size_t lane) {
                if (lane >= busy.size()) {
                    bad_lane = true;
                    return;
                }
                if (busy[lane].exchange(true)) overlap = true;
                runs[job].fetch_add(1);
                busy[lane] = false;
            });
            EXPECT_FALSE(overlap);
            EXPECT_FALSE(bad_lane);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[i].load(), 1) << "job " << i << " of " << count;
        }
    }
}

// What a decoder handed its sink, and how the call ended.
struct Record {
    std::vector<SurfaceRect> rects;
    std::vector<Bytes> pixels;  // each piece's rows, packed
    std::vector<std::string> results;
    std::vector<std::string> events;

    auto sink() {
        return [this](const SurfaceRect& r, std::span<const std::uint8_t> px, std::size_t stride) {
            rects.push_back(r);
            Bytes packed;
            for (std::size_t y = 0; y < r.height(); ++y)
                packed.insert(packed.end(), px.begin() + y * stride,
                              px.begin() + y * stride + r.width() * 4);
            pixels.push_back(std::move(packed));
        };
    }
    template <class R>
    void result(const R& r) {
        results.push_back(r ? std::to_string(*r) : r.error().text());
    }
    void take_events(const logging::testing::Capture& capture) {
        for (const auto& e : capture.events()) {
            std::string line = e.message;
            for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
            events.push_back(line);
        }
    }
};

void expect_same(const Record& alone, const Record& pooled) {
    EXPECT_EQ(alone.results, pooled.results);
    EXPECT_EQ(alone.events, pooled.events);
    ASSERT_EQ(alone.rects.size(), pooled.rects.size());
    for (std::size_t i = 0; i < alone.rects.size(); ++i) {
        ASSERT_EQ(alone.rects[i], pooled.rects[i]) << "piece " << i;
        ASSERT_EQ(alone.pixels[i], pooled.pixels[i]) << "piece " << i;
    }
}

// The offsets of the tiles in a message's tile set.
std::vector<std::size_t> tile_offsets(const Bytes& message, std::size_t& quant_count_at) {
    std::vector<std::size_t> tiles;
    for (std::size_t at = 0; at + 6 <= message.size();) {
        const std::uint16_t type = std::uint16_t(message[at] | message[at + 1] << 8);
        const std::uint32_t len =
            std::uint32_t(message[at + 2] | message[at + 3] << 8 | message[at + 4] << 16 |
                          std::uint32_t(message[at + 5]) << 24);
        if (type == 0xCCC7) {  // the tile set
            quant_count_at = at + 14;
            std::size_t t = at + 22 + 5 * std::size_t{message[at + 14]};
            const unsigned count = message[at + 16] | message[at + 17] << 8;
            for (unsigned i = 0; i < count; ++i) {
                tiles.push_back(t);
                t += std::uint32_t(message[t + 2] | message[t + 3] << 8 | message[t + 4] << 16);
            }
        }
        at += len;
    }
    return tiles;
}

TEST(TileWorkers, RemoteFxPiecesAreTheSameWithAPool) {
    const Picture picture = desktop_picture(640, 360, 11);
    // Overlapping rectangles cut tiles into several pieces each.
    const RfxRect rects[] = {{0, 0, 400, 360}, {300, 40, 340, 200}, {10, 300, 600, 60}};
    const Bytes stream = library_rfx_encode(picture, rects, {}).stream;
    std::size_t quant_count_at = 0;
    const std::vector<std::size_t> tiles = tile_offsets(stream, quant_count_at);
    ASSERT_GT(tiles.size(), 40u);
    // The same frame with a tile halfway that cannot be decoded: the tiles
    // before it still reach the sink.
    Bytes refused = stream;
    refused[tiles[tiles.size() / 2] + 8] = stream[quant_count_at];

    TilePool pool(4);
    for (const Bytes* s : {&stream, static_cast<const Bytes*>(&refused)}) {
        Record alone, pooled;
        rdp_codec::remotefx::RemoteFx one, many;
        many.set_workers(&pool);
        for (int repeat = 0; repeat < 3; ++repeat) {
            alone.result(one.decode(*s, {5, 3, 645, 363}, 700, 400, alone.sink()));
            pooled.result(many.decode(*s, {5, 3, 645, 363}, 700, 400, pooled.sink()));
        }
        EXPECT_GT(alone.rects.size(), 3 * tiles.size() / 2);
        EXPECT_EQ(alone.results[0], s == &stream
                                        ? std::to_string(alone.rects.size() / 3)
                                        : "RemoteFX stream: quantization index out of range");
        expect_same(alone, pooled);
    }
}

// Progressive messages over a 7 x 3 tile surface: first passes, a tile
// dropped and made again in one region, two passes of one tile in one
// region, a tile outside the grid, an upgrade of an empty slot, a frame of
// two regions, upgrades, and a region cut short after some of its tiles.
TEST(TileWorkers, ProgressivePiecesAndEventsAreTheSameWithAPool) {
    const std::uint16_t w = 448, h = 180;
    const Picture picture = desktop_picture(w, h, 12);
    const Bands quant{8, 8, 9, 7, 7, 8, 6, 6, 6, 6};
    const Bands pass0{4, 4, 4, 3, 3, 3, 2, 2, 2, 3};
    const Bands pass1{2, 2, 2, 1, 1, 1, 1, 1, 1, 1};
    std::vector<TileCoefficients> coefficients;
    for (std::uint16_t t = 0; t < 21; ++t)
        coefficients.push_back(
            forward_tile(picture, (t % 7) * 64u, (t / 7) * 64u, true, {quant, quant, quant}));
    auto first = [&](std::uint16_t t, std::array<std::uint8_t, 3> q = {0, 0, 0}) {
        std::array<std::vector<std::uint8_t>, 3> d;
        for (int c = 0; c < 3; ++c)
            d[c] = rlgr1_encode(first_pass_values(coefficients[t].planes[c], true, pass0));
        return tile_first(q, t % 7, t / 7, false, 0, d);
    };
    auto upgrade = [&](std::uint16_t t) {
        std::array<UpgradeStreams, 3> s;
        for (int c = 0; c < 3; ++c)
            s[c] = upgrade_streams(coefficients[t].planes[c], true, pass0, pass1);
        return tile_upgrade({0, 0, 0}, t % 7, t / 7, 1, s);
    };
    RegionBlock base;
    base.quant = {pack_bands(quant), pack_bands({8, 8, 9, 7, 5, 8, 6, 6, 6, 6})};
    base.progressive = {{pass0, pass0, pass0}, {pass1, pass1, pass1}};
    base.reduce_extrapolate = true;

    std::vector<Bytes> messages;
    {
        RegionBlock r = base;
        r.rects = {{0, 0, w, h}};
        for (std::uint16_t t = 0; t < 21; ++t)
            if (t != 20) r.tiles.push_back(first(t));
        r.tiles.push_back(first(3, {0, 1, 0}));  // a quantization value of 5: tile 3 dropped
        r.tiles.push_back(first(3));             // and made again
        r.tiles.push_back(upgrade(5));           // a second pass of tile 5
        r.tiles.push_back(tile_upgrade({0, 0, 0}, 9, 0, 1, {}));  // outside the grid
        r.tiles.push_back(upgrade(20));                           // an empty slot
        ProgressiveWriter m;
        m.sync().context().frame_begin().region(r).frame_end();
        messages.push_back(m.bytes);
    }
    {
        RegionBlock a = base, b = base;
        a.rects = {{0, 0, 200, 180}};
        b.rects = {{100, 30, 300, 100}, {0, 150, 448, 30}};
        for (std::uint16_t t = 0; t < 20; t += 2) a.tiles.push_back(upgrade(t));
        for (std::uint16_t t = 1; t < 20; t += 2) b.tiles.push_back(upgrade(t));
        ProgressiveWriter m;
        m.frame_begin(1, 2).region(a).region(b).frame_end();
        messages.push_back(m.bytes);
    }
    {
        RegionBlock r = base;
        r.rects = {{0, 0, w, h}};
        for (std::uint16_t t = 0; t < 8; ++t) r.tiles.push_back(first(t));
        // The last tile block claims more than the region holds: the region
        // fails unpainted, after its first tiles' passes.
        r.tiles.push_back(TileBlock{{0xC6, 0xCC, 0xFF, 0, 0, 0}});
        ProgressiveWriter m;
        m.frame_begin(2).region(r).frame_end();
        messages.push_back(m.bytes);
        RegionBlock all = base;
        all.rects = {{0, 0, w, h}};
        ProgressiveWriter again;
        again.frame_begin(3).region(all).frame_end();
        messages.push_back(again.bytes);
    }

    TilePool pool(3);
    Record alone, pooled;
    for (bool with_pool : {false, true}) {
        Record& record = with_pool ? pooled : alone;
        rdp_codec::progressive::Progressive p;
        if (with_pool) p.set_workers(&pool);
        logging::testing::Capture capture;
        // The second message is a frame of its own; the last two share one,
        // so that the last draws the tiles the cut region passed.
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i == 1 || i == 2) p.begin_frame();
            record.result(p.decode(1, w, h, messages[i], record.sink()));
            if (i == 1 || i == 3) p.end_frame();
        }
        record.take_events(capture);
    }
    EXPECT_EQ(alone.results[2], "progressive stream: tile block cut short");
    EXPECT_EQ(alone.results[3], "8");
    EXPECT_GT(alone.rects.size(), 40u);
    EXPECT_GE(alone.events.size(), 3u);
    expect_same(alone, pooled);
}

}  // namespace
