// Hextile tile rows that the sink paints itself with a hextile::Painter: the
// framebuffer, the messages and the faults are those of painting in place,
// however the input is split, whatever the budget and the size of the
// pieces; the Painter refuses bytes it was not measured for.

#include <gtest/gtest.h>

#include <random>

#include "rfb_protocol_testing/decoder_harness.hpp"

using namespace rfb_test;

namespace {

WirePixelFormat bgr233() {
    WirePixelFormat f;
    f.bits_per_pixel = 8;
    f.depth = 8;
    f.red_max = 7;
    f.green_max = 7;
    f.blue_max = 3;
    f.red_shift = 0;
    f.green_shift = 3;
    f.blue_shift = 6;
    return f;
}

// The tiles of a w x h Hextile rectangle, of every kind at random: raw,
// colours given or inherited, plain and coloured subrectangles.
void random_tiles(StreamBuilder& b, std::mt19937& rng, std::uint16_t w, std::uint16_t h,
                  std::size_t bpp) {
    auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    auto pixel = [&] {
        for (std::size_t i = 0; i < bpp; ++i) b.u8(byte());
    };
    for (std::uint32_t y = 0; y < h; y += 16) {
        for (std::uint32_t x = 0; x < w; x += 16) {
            const unsigned tw = std::min<unsigned>(16, w - x), th = std::min<unsigned>(16, h - y);
            if (rng() % 8 == 0) {
                b.u8(1);
                for (unsigned i = 0; i < tw * th; ++i) pixel();
                continue;
            }
            const std::uint8_t sub = static_cast<std::uint8_t>((rng() % 16) << 1);
            b.u8(sub);
            if (sub & 2) pixel();
            if (sub & 4) pixel();
            if (!(sub & 8)) continue;
            const unsigned count = rng() % 40;
            b.u8(static_cast<std::uint8_t>(count));
            for (unsigned i = 0; i < count; ++i) {
                if (sub & 16) pixel();
                const unsigned sx = rng() % tw, sy = rng() % th;
                const unsigned sw = 1 + rng() % (tw - sx), sh = 1 + rng() % (th - sy);
                b.u8(static_cast<std::uint8_t>(sx << 4 | sy));
                b.u8(static_cast<std::uint8_t>((sw - 1) << 4 | (sh - 1)));
            }
        }
    }
}

// Three updates: wide and narrow rectangles whose last tiles are cut short,
// a rectangle of one tile, one over an earlier one, and another encoding
// (Raw) between two Hextile rectangles.
Fixture random_fixture(const WirePixelFormat& f, unsigned seed) {
    std::mt19937 rng(seed);
    const std::size_t bpp = f.bytes_per_pixel();
    StreamBuilder b;
    b.update(3);
    b.rect(0, 0, 150, 50, encoding::kHextile);
    random_tiles(b, rng, 150, 50, bpp);
    b.rect(3, 60, 37, 21, encoding::kHextile);
    random_tiles(b, rng, 37, 21, bpp);
    b.rect(100, 70, 5, 9, encoding::kHextile);
    random_tiles(b, rng, 5, 9, bpp);
    b.update(3);
    b.rect(10, 5, 64, 64, encoding::kHextile);
    random_tiles(b, rng, 64, 64, bpp);
    b.rect(20, 20, 3, 2, encoding::kRaw);
    for (int i = 0; i < 3 * 2 * static_cast<int>(bpp); ++i) b.u8(static_cast<std::uint8_t>(rng()));
    b.rect(0, 40, 160, 17, encoding::kHextile);
    random_tiles(b, rng, 160, 17, bpp);
    b.update(1);
    b.rect(0, 0, 160, 90, encoding::kHextile);
    random_tiles(b, rng, 160, 90, bpp);
    Fixture fx{"random hextile", f, 160, 90, ProtocolLimits{}, b.bytes};
    fx.min_input_budget = 1 + 16 * 16 * bpp;
    return fx;
}

void expect_same(const Outcome& o, const Outcome& base, const std::string& how) {
    EXPECT_EQ(o.error, base.error) << how;
    EXPECT_FALSE(o.stalled) << how;
    EXPECT_EQ(o.unread, base.unread) << how;
    EXPECT_EQ(o.events, base.events) << how;
    EXPECT_TRUE(o.messages == base.messages) << how;
    EXPECT_TRUE(o.fb == base.fb) << how;
}

}  // namespace

TEST(HextileRows, PaintedBySinkAsInPlace) {
    WirePixelFormat be32;
    be32.big_endian = true;
    for (const WirePixelFormat& format : {rgb888(), rgb565(true), bgr233(), be32}) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            const Fixture f = random_fixture(format, seed);
            SCOPED_TRACE(std::to_string(format.bits_per_pixel) + " bits, seed " +
                         std::to_string(seed));
            const Outcome base = run(f);
            ASSERT_FALSE(base.error) << base.error->text();
            ASSERT_EQ(base.messages.size(), 3u);
            struct Case {
                std::size_t piece;  // bytes the sink takes at a time
                Feed feed;
            };
            std::vector<Case> cases;
            for (std::size_t piece : {std::size_t{1}, std::size_t{300}, std::size_t{1} << 20}) {
                Feed all;
                all.defer_hextile = piece;
                cases.push_back({piece, all});
                for (std::size_t chunk : {std::size_t{7}, std::size_t{1000}}) {
                    Feed chunked = all;
                    chunked.chunk = chunk;
                    cases.push_back({piece, chunked});
                }
                Feed tight_budget = all;
                tight_budget.budget = DecodeBudget{f.min_input_budget + 5, 1u << 20, 3};
                cases.push_back({piece, tight_budget});
                Feed out_budget = all;
                out_budget.budget = DecodeBudget{UINT64_MAX, 1u << 14, UINT64_MAX};
                cases.push_back({piece, out_budget});
            }
            for (const Case& c : cases) {
                const std::string how = "piece " + std::to_string(c.piece) + ", chunk " +
                                        std::to_string(c.feed.chunk) + ", input budget " +
                                        std::to_string(c.feed.budget.input_bytes);
                const Outcome o = run(f, c.feed);
                expect_same(o, base, how);
                EXPECT_FALSE(o.deferred.empty()) << how;
                if (testing::Test::HasFailure()) return;
            }
            // Every split of the stream.
            for (std::size_t i = 1; i < f.stream.size(); i += 97) {
                Feed split;
                split.defer_hextile = 200;
                split.first_chunk = i;
                expect_same(run(f, split), base, "split at " + std::to_string(i));
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

// A fault in a later row, or in a later tile of a row, after rows the sink
// took: the same error, and the same pixels before it (the rows before the
// faulty one, and the tiles before the fault in its row).
TEST(HextileRows, AFaultEndsAsInPlace) {
    struct Case {
        const char* name;
        Buf faulty_tile;
        ProtocolError error;
    };
    const std::vector<Case> cases = {
        {"subencoding 32", {32}, ProtocolError::malformed("Hextile")},
        {"subrectangle at x 12, width 5",
         {8, 1, 0xC0, 0x40},
         ProtocolError::malformed("Hextile subrectangle")},
        {"subrectangle of height 2 at y 15",
         {8 | 16, 1, 1, 2, 3, 0, 0x0F, 0x01},
         ProtocolError::malformed("Hextile subrectangle")},
    };
    for (const Case& c : cases) {
        for (unsigned faulty_row : {0u, 1u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + " in tile row " + std::to_string(faulty_row));
            std::mt19937 rng(faulty_row);
            StreamBuilder b;
            b.update(faulty_row ? 2 : 1);
            if (faulty_row) {
                b.rect(0, 0, 48, static_cast<std::uint16_t>(16 * faulty_row), encoding::kHextile);
                random_tiles(b, rng, 48, static_cast<std::uint16_t>(16 * faulty_row), 4);
            }
            // A row, two good tiles and the fault, and what would follow.
            b.rect(0, static_cast<std::uint16_t>(16 * faulty_row), 48, 40, encoding::kHextile);
            random_tiles(b, rng, 48, 16, 4);
            random_tiles(b, rng, 32, 16, 4);
            b.raw(c.faulty_tile);
            random_tiles(b, rng, 48, 8, 4);
            const Fixture f{"hextile fault", rgb888(), 48, 128, ProtocolLimits{}, b.bytes};
            const Outcome base = run(f);
            ASSERT_TRUE(base.error);
            EXPECT_EQ(*base.error, c.error);
            for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
                for (std::size_t chunk : {std::size_t{0}, std::size_t{50}}) {
                    Feed feed;
                    feed.defer_hextile = piece;
                    feed.chunk = chunk;
                    const Outcome o = run(f, feed);
                    ASSERT_TRUE(o.error);
                    EXPECT_EQ(*o.error, c.error);
                    EXPECT_TRUE(o.fb == base.fb) << "piece " << piece << ", chunk " << chunk;
                    EXPECT_EQ(o.events, base.events);
                }
            }
        }
    }
}

// Bytes that are not what a decoder measured paint nothing outside their
// tiles, and say what is wrong with them.
TEST(HextilePainter, RefusesWhatItWasNotMeasuredFor) {
    const hextile::Painter painter(rgb888());
    constexpr std::uint16_t kW = 20, kH = 18;
    // Two tile rows: tiles of background only, then a subrectangle.
    // Row 1: a background and a subrectangle in the inherited foreground
    // (1,1 4x4), a background; row 2: a background, then the same one.
    StreamBuilder good;
    good.u8(2 | 8).px32(1, 2, 3).u8(1).u8(0x11).u8(0x33);
    good.u8(2).px32(4, 5, 6);
    good.u8(2).px32(7, 8, 9).u8(0);
    const hextile::TileRows rows{{0, 0, kW, kH}, {}};
    struct Case {
        const char* name;
        Buf bytes;
        std::size_t target_rows;
        std::optional<ProtocolError> error;
    };
    const Buf short_bytes(good.bytes.begin(), good.bytes.end() - 1);
    Buf long_bytes = good.bytes;
    long_bytes.push_back(0);
    Buf outside = good.bytes;
    outside[6] = 0xD1;  // 13,1 4x4 in the first tile
    Buf high = good.bytes;
    high[8] = 33;  // the second tile
    const std::vector<Case> cases = {
        {"as measured", good.bytes, kH, std::nullopt},
        {"a byte short", short_bytes, kH, ProtocolError::malformed("Hextile tile rows")},
        {"a byte over", long_bytes, kH, ProtocolError::malformed("Hextile tile rows")},
        {"a subrectangle outside its tile", outside, kH,
         ProtocolError::malformed("Hextile subrectangle")},
        {"subencoding 33", high, kH, ProtocolError::malformed("Hextile")},
        {"a target a row short", good.bytes, kH - 1,
         ProtocolError::sink_rejected("Hextile target")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A frame of guard pixels around the target.
        constexpr std::size_t kStride = (kW + 2) * 4;
        std::vector<std::uint8_t> pixels(kStride * (kH + 2), 0xEE);
        const hextile::Target target{pixels.data() + kStride + 4, kStride,
                                     kStride * (c.target_rows - 1) + kW * 4};
        const auto painted = painter.paint(c.bytes, rows, target);
        if (c.error) {
            ASSERT_FALSE(painted);
            EXPECT_EQ(painted.error(), *c.error);
        } else {
            ASSERT_TRUE(painted) << painted.error().text();
            EXPECT_EQ(painted->background, bgra_word(9, 8, 7, 255));
            EXPECT_EQ(painted->foreground, 0xFF000000u);
        }
        for (std::size_t y = 0; y < kH + 2; ++y)
            for (std::size_t x = 0; x < kW + 2; ++x) {
                const bool inside = y >= 1 && y <= kH && x >= 1 && x <= kW;
                if (!inside) {
                    ASSERT_EQ(pixels[y * kStride + x * 4], 0xEE) << x << "," << y;
                }
            }
        if (!c.error) {
            // The second tile's subrectangle-free background, the last row's.
            EXPECT_EQ(pixels[1 * kStride + 18 * 4], 6);
            EXPECT_EQ(pixels[18 * kStride + 1 * 4], 9);
            // The subrectangle in the inherited foreground.
            EXPECT_EQ(pixels[2 * kStride + 2 * 4 + 3], 0xFF);
            EXPECT_EQ(pixels[2 * kStride + 2 * 4], 0);
        }
    }
}
