#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rdp_codecs/clearcodec/clearcodec.hpp"
#include "rdp_codecs_testing/allocations.hpp"
#include "rdp_codecs_testing/clear_writer.hpp"
#include "rdp_codecs_testing/codec_pictures.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"

namespace {

using rdp_codec::clearcodec::ClearCodec;
using rdp_codec::clearcodec::nsc_plane;
using namespace codec_test;

using Bytes = std::vector<std::uint8_t>;

// Decodes with ours and with the library's decoder and expects the same
// bytes; returns ours.
Bytes decode_both(ClearCodec& ours, LibraryClearDecoder& lib, const Bytes& stream, std::uint16_t w,
                  std::uint16_t h) {
    Bytes a, b;
    auto r = ours.decode(stream, w, h, a);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(lib.decode(stream, w, h, b));
    EXPECT_EQ(a, b);
    return a;
}

std::string error_of(ClearCodec& codec, const Bytes& stream, std::uint16_t w, std::uint16_t h) {
    Bytes out;
    auto r = codec.decode(stream, w, h, out);
    return r ? std::string("no error") : r.error().text();
}

const std::uint8_t* px(const Bytes& out, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    return out.data() + (std::size_t{y} * w + x) * 4;
}

void expect_pixel(const Bytes& out, std::uint32_t w, std::uint32_t x, std::uint32_t y, Bgr c,
                  std::uint8_t a = 255) {
    const std::uint8_t* p = px(out, w, x, y);
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{c.b, c.g, c.r, a}))
        << "at " << x << "," << y;
}

TEST(ClearCodecLibrary, ResidualAndBandsGiveThePicture) {
    const Picture pic = desktop_picture(300, 120, 4);
    ClearCodec ours;
    LibraryClearDecoder lib;
    EXPECT_EQ(decode_both(ours, lib, clear_residual_stream(pic), 300, 120), pic.bgra);

    // The second and third pictures reuse the V-bars the first stored; the
    // third is shifted so that short V-bars are hit at other heights.
    Picture shifted(300, 120);
    for (std::uint32_t y = 0; y < 120; ++y)
        for (std::uint32_t x = 0; x < 300; ++x)
            std::memcpy(shifted.at(x, y), pic.at(x, (y + 7) % 120), 4);
    ClearBandEncoder enc;
    LibraryClearDecoder lib2;  // the band streams number themselves from 0
    std::vector<std::size_t> sizes;
    for (const Picture* p : {&pic, &pic, static_cast<const Picture*>(&shifted)}) {
        const Bytes stream = enc.encode(*p);
        sizes.push_back(stream.size());
        EXPECT_EQ(decode_both(ours, lib2, stream, 300, 120), p->bgra);
    }
    // The same picture again is all V-bar hits.
    EXPECT_LT(sizes[1], sizes[0] / 20);
    EXPECT_GT(ours.vbar_cursor(), 300u);
}

TEST(ClearCodecLibrary, SubcodecsMatchTheLibrary) {
    struct Case {
        const char* name;
        std::uint16_t x, y, w, h;
        std::uint8_t codec;
        Bytes data;
    };
    std::vector<Case> cases;
    {
        Bytes raw;
        for (int i = 0; i < 7 * 5; ++i)
            raw.insert(raw.end(),
                       {std::uint8_t(i * 7), std::uint8_t(i * 3 + 1), std::uint8_t(200 - i)});
        cases.push_back({"raw", 3, 2, 7, 5, 0, raw});
    }
    const std::vector<Bgr> palette = {
        {1, 2, 3}, {10, 20, 30}, {100, 110, 120}, {200, 210, 220}, {50, 60, 70}};
    {
        // Runs of one, two and three byte lengths, suites of several
        // colours, and a last segment cut off by the region's end.
        const RlexSegment segs[] = {{2, 2, 5}, {4, 0, 3}, {3, 1, 0}, {1, 1, 300}, {0, 0, 83}};
        cases.push_back({"rlex 5 colours", 3, 2, 20, 20, 2, rlex_data(palette, segs)});
    }
    {
        const RlexSegment segs[] = {{0, 0, 30}, {1, 1, 2}, {1, 0, 0}};
        cases.push_back(
            {"rlex 2 colours", 0, 0, 6, 6, 2, rlex_data(std::span(palette).first(2), segs)});
    }
    {
        const RlexSegment segs[] = {{0, 0, 35}};
        cases.push_back(
            {"rlex 1 colour", 1, 1, 6, 6, 2, rlex_data(std::span(palette).first(1), segs)});
    }
    {
        std::vector<Bgr> big;
        for (int i = 0; i < 127; ++i)
            big.push_back({std::uint8_t(i), std::uint8_t(2 * i), std::uint8_t(255 - i)});
        const RlexSegment segs[] = {{126, 1, 71992}, {15, 0, 1}, {100, 1, 2}};
        cases.push_back({"rlex 127 colours, long run", 0, 0, 300, 240, 2, rlex_data(big, segs)});
    }
    // NSCodec at every loss level, with and without subsampling and alpha;
    // chroma bytes cover negative values. (The library paints an NSCodec
    // region away from the corner short by its offset, in both directions,
    // so these regions start at the corner.)
    for (std::uint8_t loss = 1; loss <= 7; ++loss) {
        for (std::uint8_t sub = 0; sub < 2; ++sub) {
            const std::size_t w = 16, h = 8;
            const std::size_t cw = sub ? 8 : w, ch = sub ? 4 : h;
            Bytes luma(w * h), co(cw * ch), cg(cw * ch), alpha(w * h);
            for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = std::uint8_t((i / 6) * 37);
            for (std::size_t i = 0; i < co.size(); ++i) {
                co[i] = std::uint8_t((i / 4) * 53 + 7);
                cg[i] = std::uint8_t((i / 3) * 29 + 100);
            }
            for (std::size_t i = 0; i < alpha.size(); ++i) alpha[i] = std::uint8_t((i / 30) * 70);
            cases.push_back(
                {"nscodec with alpha", 0, 0, w, h, 1,
                 nscodec_data(nsc_rle(luma), nsc_rle(co), nsc_rle(cg), nsc_rle(alpha), loss, sub)});
            cases.push_back({"nscodec without alpha", 0, 0, w, h, 1,
                             nscodec_data(luma, nsc_rle(co), nsc_rle(cg), {}, loss, sub)});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t width = static_cast<std::uint16_t>(c.x + c.w + 2);
        const std::uint16_t height = static_cast<std::uint16_t>(c.y + c.h + 3);
        ClearWriter w;
        w.run({9, 9, 9}, std::uint32_t{width} * height);  // a backdrop the region paints over
        w.subcodec(c.x, c.y, c.w, c.h, c.codec, c.data);
        ClearCodec ours;
        LibraryClearDecoder lib;
        const Bytes out = decode_both(ours, lib, w.bytes(), width, height);
        ASSERT_FALSE(out.empty());
        expect_pixel(out, width, width - 1, height - 1, {9, 9, 9});
    }
}

// The colour conversion on hand-worked values: chroma is signed, shifted
// back by the loss level without a bias (at level 1 the colour is exact).
TEST(ClearCodec, NsCodecColour) {
    struct Case {
        std::uint8_t y, co, cg, loss;
        Bgr expected;
    };
    const Case cases[] = {
        {100, 10, 20, 1, {70, 120, 90}},    {100, 0xFA, 0, 1, {106, 100, 94}},  // Co = -6
        {100, 0, 0xF6, 1, {110, 90, 110}},                                      // Cg = -10
        {100, 250, 240, 3, {188, 36, 140}},  // Co = -24, Cg = -64 after the shift
        {250, 100, 0, 1, {150, 250, 255}},   // R clamps high
        {5, 0, 100, 1, {0, 105, 0}},         // B and R clamp low
    };
    for (const Case& c : cases) {
        const std::size_t w = 8, h = 2;
        Bytes luma(w * h, c.y), co(w * h, c.co), cg(w * h, c.cg);
        ClearWriter wr;
        wr.subcodec(0, 0, w, h, 1,
                    nscodec_data(nsc_rle(luma), nsc_rle(co), nsc_rle(cg), {}, c.loss, 0));
        ClearCodec ours;
        LibraryClearDecoder lib;
        const Bytes out = decode_both(ours, lib, wr.bytes(), w, h);
        ASSERT_EQ(out.size(), w * h * 4);
        expect_pixel(out, w, 5, 1, c.expected);
    }
}

// With subsampling the luma rows are the width rounded up to 8 and an odd
// height has its last pixel row on a chroma row of its own.
TEST(ClearCodec, NsCodecSubsampledOddSizes) {
    const std::size_t w = 7, h = 3, lw = 8, cw = 4, ch = 2;
    Bytes luma(lw * h, 0);
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < lw; ++c) luma[r * lw + c] = std::uint8_t(100 + r * 10);
    Bytes co(cw * ch), cg(cw * ch, 0);
    for (std::size_t i = 0; i < co.size(); ++i) co[i] = std::uint8_t(i < cw ? 4 : 20);
    ClearWriter wr;
    wr.subcodec(0, 0, w, h, 1, nscodec_data(nsc_rle(luma), nsc_rle(co), nsc_rle(cg), {}, 1, 1));
    ClearCodec ours;
    Bytes out;
    auto r = ours.decode(wr.bytes(), w, h, out);
    ASSERT_TRUE(r) << r.error().text();
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const int yv = 100 + int(y) * 10;
            const int cov = y < 2 ? 4 : 20;
            expect_pixel(out, w, x, y,
                         {std::uint8_t(yv - cov), std::uint8_t(yv), std::uint8_t(yv + cov)});
        }
    }
}

// A few bytes of run-length code describe planes of any size: decoding
// them costs the picture and a few rows, not four planes of the region's
// area on top.
TEST(ClearCodec, NsCodecPlanesCostRowsNotTheirArea) {
    const std::uint16_t w = 1024, h = 512;
    auto one_run = [](std::uint8_t v, std::uint32_t size) {  // a long run, then the end data
        const std::uint32_t n = size - 4;
        return Bytes{v,
                     v,
                     255,
                     std::uint8_t(n),
                     std::uint8_t(n >> 8),
                     std::uint8_t(n >> 16),
                     std::uint8_t(n >> 24),
                     v,
                     v,
                     v,
                     v};
    };
    const std::uint32_t area = std::uint32_t{w} * h;
    ClearWriter wr;
    wr.subcodec(0, 0, w, h, 1,
                nscodec_data(one_run(100, area), one_run(10, area), one_run(20, area),
                             one_run(200, area), 1, 0));
    const Bytes stream = wr.bytes();
    ClearCodec codec;
    Bytes out;
    {
        codec_test::AllocationWatch watch;
        auto r = codec.decode(stream, w, h, out);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_LE(watch.total(), std::size_t{area} * 4 + 64 * 1024);
    }
    expect_pixel(out, w, 0, 0, {70, 120, 90}, 200);
    expect_pixel(out, w, w - 1, h - 1, {70, 120, 90}, 200);
}

TEST(ClearCodec, NscPlane) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t raw;
        Bytes plane;        // when it decodes
        const char* error;  // otherwise
    };
    const Case cases[] = {
        {"raw size: copied even when it looks like runs", {5, 5, 3, 9}, 4, {5, 5, 3, 9}, nullptr},
        {"a run, single values and the end data",
         {7, 7, 2, 1, 2, 9, 9, 9, 9},
         10,
         {7, 7, 7, 7, 1, 2, 9, 9, 9, 9},
         nullptr},
        {"a long run",
         {3, 3, 255, 8, 0, 0, 0, 1, 1, 1, 1},
         12,
         {3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1},
         nullptr},
        {"end data only is a plane of four",
         {1, 2, 3},
         8,
         {},
         "NSCodec plane without its end data"},
        {"longer than the raw size",
         {1, 2, 3, 4, 5},
         4,
         {},
         "NSCodec plane longer than its raw size"},
        {"a run without its count", {7, 7, 1, 1, 1, 1}, 20, {}, "NSCodec run without its length"},
        {"a long run without its length",
         {7, 7, 255, 1, 0, 1, 1, 1, 1},
         20,
         {},
         "NSCodec long run without its length"},
        {"a run past the plane", {7, 7, 9, 1, 1, 1, 1}, 10, {}, "NSCodec runs past the plane"},
        {"a long run past the plane",
         {7, 7, 255, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 1, 1},
         12,
         {},
         "NSCodec runs past the plane"},
        {"too short to fill", {7, 1, 1, 1, 1}, 9, {}, "NSCodec plane not filled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes plane{42};
        auto r = nsc_plane(c.bytes, c.raw, plane);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), std::string("ClearCodec stream: ") + c.error);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(plane, c.plane);
        }
    }
}

TEST(ClearCodec, GlyphCache) {
    ClearCodec codec;
    auto glyph_stream = [](std::uint16_t index, Bgr colour) {
        ClearWriter w;
        w.glyph_index = index;
        w.run(colour, 100000);
        return w.bytes();
    };
    auto hit = [](std::uint16_t index) {
        ClearWriter w;
        w.flags = 0x02;
        w.glyph_index = index;
        w.composite = false;
        return w.bytes();
    };
    Bytes out;
    ASSERT_TRUE(codec.decode(glyph_stream(7, {1, 2, 3}), 10, 10, out));
    const Bytes stored = out;
    // A hit returns the stored pixels and reads no layer (the bytes after
    // the index would be a broken composite header).
    Bytes hit7 = hit(7);
    hit7.insert(hit7.end(), {0xFF, 0xFF});
    out.clear();
    ASSERT_TRUE(codec.decode(hit7, 10, 10, out));
    EXPECT_EQ(out, stored);
    // The same number of pixels in another shape is refused too.
    EXPECT_EQ(error_of(codec, hit(7), 5, 20),
              "ClearCodec stream: cached glyph's area differs from the rectangle's");
    EXPECT_EQ(error_of(codec, hit(7), 10, 9),
              "ClearCodec stream: cached glyph's area differs from the rectangle's");

    // 32 x 32 is the largest glyph kept; 33 x 32 leaves the slot empty.
    ASSERT_TRUE(codec.decode(glyph_stream(8, {4, 5, 6}), 32, 32, out));
    ASSERT_TRUE(codec.decode(glyph_stream(9, {4, 5, 6}), 33, 32, out));
    ASSERT_TRUE(codec.decode(hit(8), 32, 32, out));
    expect_pixel(out, 32, 31, 31, {4, 5, 6});
    EXPECT_EQ(error_of(codec, hit(9), 33, 32), "ClearCodec stream: glyph hit on an empty slot");
    // A larger glyph under a stored index leaves the old glyph in place.
    ASSERT_TRUE(codec.decode(glyph_stream(7, {9, 9, 9}), 40, 40, out));
    ASSERT_TRUE(codec.decode(hit(7), 10, 10, out));
    EXPECT_EQ(out, stored);

    ClearWriter no_index;
    no_index.flags = 0x02;
    no_index.composite = false;
    EXPECT_EQ(error_of(codec, no_index.bytes(), 10, 10),
              "ClearCodec stream: glyph hit without an index");
    EXPECT_EQ(error_of(codec, hit(4000), 10, 10),
              "ClearCodec stream: glyph index beyond the cache");
    EXPECT_EQ(error_of(codec, glyph_stream(4000, {1, 1, 1}), 10, 10),
              "ClearCodec stream: glyph index beyond the cache");
    ASSERT_TRUE(codec.decode(glyph_stream(3999, {1, 1, 1}), 4, 4, out));
    EXPECT_EQ(codec.glyph(3999).size(), 4u * 4 * 4);
}

TEST(ClearCodec, RectangleLimit) {
    // The layer would fail (a V-bar hit on an empty slot) but the size is
    // refused first.
    ClearWriter w;
    w.band(0, 0, 0, 0, {}).vbar_hit(5);
    ClearCodec codec;
    EXPECT_EQ(error_of(codec, w.bytes(), 8193, 1),
              "ClearCodec stream: rectangle beyond the decoder's limit");
    EXPECT_EQ(error_of(codec, w.bytes(), 1, 8193),
              "ClearCodec stream: rectangle beyond the decoder's limit");
    EXPECT_EQ(error_of(codec, w.bytes(), 8192, 1), "ClearCodec stream: V-bar hit on an empty slot");
    ClearWriter run;
    run.run({1, 2, 3}, 8192);
    Bytes out;
    ASSERT_TRUE(codec.decode(run.bytes(), 8192, 1, out));
    expect_pixel(out, 8192, 8191, 0, {1, 2, 3});
}

TEST(ClearCodec, ResidualRunsStopAtThePicturesEnd) {
    ClearWriter w;
    w.run({1, 1, 1}, 0).run({1, 2, 3}, 5).run({4, 5, 6}, 70000).run({7, 7, 7}, 3);
    // (The library refuses a run past the end.)
    ClearCodec ours;
    Bytes out;
    ASSERT_TRUE(ours.decode(w.bytes(), 4, 3, out));
    expect_pixel(out, 4, 0, 0, {1, 2, 3});
    expect_pixel(out, 4, 0, 1, {1, 2, 3});
    expect_pixel(out, 4, 1, 1, {4, 5, 6});
    expect_pixel(out, 4, 3, 2, {4, 5, 6});
}

// RLEX indices outside the palette are skipped and pixels past the
// region's end dropped. (The library refuses both.)
TEST(ClearCodec, RlexOutsideThePaletteAndTheRegion) {
    const Bgr a{1, 1, 1}, b{2, 2, 2}, c{3, 3, 3};
    const Bgr palette[] = {a, b, c};
    // Start 3 is outside: neither its run nor its index paints; start 1
    // through 3 paints b and c; then a twice; the last segment fills the
    // second row and the rest of it is past the region.
    const RlexSegment segs[] = {{3, 0, 5}, {3, 2, 0}, {0, 0, 1}, {2, 0, 9}};
    ClearWriter w;
    w.subcodec(1, 0, 4, 2, 2, rlex_data(palette, segs));
    ClearCodec codec;
    Bytes out;
    auto r = codec.decode(w.bytes(), 6, 2, out);
    ASSERT_TRUE(r) << r.error().text();
    const Bgr none{0, 0, 0};
    const Bgr rows[2][6] = {{none, b, c, a, a, none}, {none, c, c, c, c, none}};
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 6; ++x)
            expect_pixel(out, 6, x, y, rows[y][x], x == 0 || x == 5 ? 0 : 255);
}

TEST(ClearCodec, VBarsAndShortVBars) {
    ClearCodec codec;
    const Bgr bg{50, 50, 50};
    const Bgr a{1, 2, 3}, b{4, 5, 6};
    const Bgr two[] = {a, b};
    ClearWriter w;
    w.flags = 0x04;
    // Band rows 1..5 over columns 0..3 of a 4 x 5 rectangle: the last row
    // is past the rectangle and is not drawn.
    w.band(0, 3, 1, 5, bg)
        .short_miss(1, two)  // V-bar 0, short 0: bg a b bg bg
        .short_hit(0, 2)     // V-bar 1: bg bg a b bg
        .vbar_hit(0)         // V-bar 0 again
        .short_miss(0, {});  // V-bar 2: all background, short 1 empty
    Bytes out;
    ASSERT_TRUE(codec.decode(w.bytes(), 4, 5, out));
    const Bgr columns[4][4] = {{bg, a, b, bg}, {bg, bg, a, b}, {bg, a, b, bg}, {bg, bg, bg, bg}};
    for (std::uint32_t x = 0; x < 4; ++x) {
        expect_pixel(out, 4, x, 0, {0, 0, 0}, 0);
        for (std::uint32_t y = 1; y < 5; ++y) expect_pixel(out, 4, x, y, columns[x][y - 1]);
    }
    EXPECT_EQ(codec.vbar_cursor(), 3u);
    EXPECT_EQ(codec.short_vbar_cursor(), 2u);
    EXPECT_EQ(codec.vbar(1).size(), 5u * 3);

    struct Case {
        const char* name;
        ClearWriter stream;
        const char* error;
    };
    auto band = [&](std::uint16_t y_end) {
        ClearWriter c;
        c.band(0, 0, 0, y_end, bg);
        return c;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"V-bar hit on an empty slot", band(3), "ClearCodec stream: V-bar hit on an empty slot"});
    cases.back().stream.vbar_hit(100);
    cases.push_back({"short V-bar on an empty slot", band(3),
                     "ClearCodec stream: short V-bar hit on an empty slot"});
    cases.back().stream.short_hit(200, 0);
    // Short V-bar 0 holds two pixels; from row 3 of a band of 4 rows it
    // would end below the band.
    cases.push_back(
        {"short V-bar past its band", band(3), "ClearCodec stream: short V-bar past its band"});
    cases.back().stream.short_hit(0, 3);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(codec, c.stream.bytes(), 4, 5), c.error);
    }
    // From row 2 it just fits.
    ClearWriter fits = band(3);
    fits.short_hit(0, 2);
    ASSERT_TRUE(codec.decode(fits.bytes(), 4, 5, out));
    expect_pixel(out, 4, 0, 3, b);
}

TEST(ClearCodec, VBarCursorWrapsAndSkipsColumnsOutside) {
    ClearCodec codec;
    const Bgr pixel[] = {{9, 8, 7}};
    // After a reset, 4 bands of 8192 columns store V-bars 0 to 32767; the
    // next one lands in entry 0 again.
    ClearWriter w;
    w.flags = 0x04;
    for (int band = 0; band < 4; ++band) {
        w.band(0, 8191, 0, 0, {});
        for (int i = 0; i < 8192; ++i) w.short_miss(0, {});
    }
    w.band(0, 0, 0, 0, {}).short_miss(0, pixel);
    Bytes out;
    ASSERT_TRUE(codec.decode(w.bytes(), 8192, 1, out));
    EXPECT_EQ(codec.vbar_cursor(), 1u);
    EXPECT_EQ(codec.short_vbar_cursor(), 32769u % 16384);
    EXPECT_EQ(codec.vbar(0), (Bytes{9, 8, 7}));

    // Columns 3 to 9 of a band lie beyond a 3-pixel rectangle: their
    // references store nothing.
    ClearWriter wide;
    wide.flags = 0x04;
    wide.band(0, 9, 0, 0, {});
    for (int i = 0; i < 10; ++i) wide.short_miss(0, pixel);
    ASSERT_TRUE(codec.decode(wide.bytes(), 3, 1, out));
    EXPECT_EQ(codec.vbar_cursor(), 3u);
    EXPECT_EQ(codec.short_vbar_cursor(), 3u);
}

// A failure keeps what was cached before it and what was painted.
TEST(ClearCodec, FailureKeepsEarlierCacheChanges) {
    ClearCodec codec;
    const Bgr pixel[] = {{9, 8, 7}};
    ClearWriter w;
    w.band(0, 1, 0, 0, {}).short_miss(0, pixel).vbar_hit(4000);
    Bytes out;
    auto r = codec.decode(w.bytes(), 2, 1, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ClearCodec stream: V-bar hit on an empty slot");
    EXPECT_EQ(codec.vbar_cursor(), 1u);
    EXPECT_EQ(codec.vbar(0), (Bytes{9, 8, 7}));
    ASSERT_EQ(out.size(), 8u);
    expect_pixel(out, 2, 0, 0, {9, 8, 7});
}

TEST(ClearCodec, MalformedStreams) {
    auto composite = [](Bytes residual, Bytes bands, Bytes subcodecs) {
        ClearWriter w;
        w.residual = std::move(residual);
        w.bands = std::move(bands);
        w.subcodecs = std::move(subcodecs);
        return w.bytes();
    };
    auto subcodec = [](std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                       std::uint8_t codec, Bytes data) {
        ClearWriter c;
        c.subcodec(x, y, w, h, codec, data);
        return c.bytes();
    };
    auto nsc = [&](std::uint8_t loss, std::uint8_t sub, std::uint32_t l, std::uint32_t o,
                   std::uint32_t g, std::size_t body) {
        Bytes d = nscodec_data(Bytes(l), Bytes(o), Bytes(g), {}, loss, sub);
        d.resize(20 + body);
        return subcodec(0, 0, 4, 4, 1, d);
    };
    const Bytes band_head = {0, 0, 0, 0, 0, 0, 3, 0, 1, 2, 3};  // columns 0..0, rows 0..3
    struct Case {
        const char* name;
        Bytes stream;
        const char* error;
    };
    const Case cases[] = {
        {"one byte", {0}, "header cut short"},
        {"glyph index cut short", {0x01, 0, 5}, "glyph index cut short"},
        {"composite header cut short", {0, 0, 1, 0, 0, 0, 0}, "composite header cut short"},
        {"layers longer than the stream",
         {0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3},
         "composite layers longer than the stream"},
        {"layer sizes that overflow 32 bits",
         {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 1, 2},
         "composite layers longer than the stream"},
        {"residual colour without its length", composite({1, 2, 3}, {}, {}),
         "residual run cut short"},
        {"residual two-byte length cut short", composite({1, 2, 3, 0xFF, 1}, {}, {}),
         "residual run cut short"},
        {"residual four-byte length cut short",
         composite({1, 2, 3, 0xFF, 0xFF, 0xFF, 1, 0}, {}, {}), "residual run cut short"},
        {"band header cut short", composite({}, {0, 0, 0, 0, 0, 0, 3, 0, 1, 2}, {}),
         "band cut short"},
        {"band ends before it starts", composite({}, {1, 0, 0, 0, 0, 0, 3, 0, 1, 2, 3}, {}),
         "band ends before it starts"},
        {"band ends above its start", composite({}, {0, 0, 0, 0, 4, 0, 3, 0, 1, 2, 3}, {}),
         "band ends above its start"},
        {"band of 53 rows", composite({}, {0, 0, 0, 0, 0, 0, 52, 0, 1, 2, 3, 0, 0x80}, {}),
         "band taller than a V-bar"},
        {"V-bar reference missing", composite({}, band_head, {}), "V-bar cut short"},
        {"short V-bar hit without its yOn",
         [&] {
             Bytes b = band_head;
             b.insert(b.end(), {1, 0x40});
             return composite({}, b, {});
         }(),
         "V-bar cut short"},
        {"short V-bar pixels cut short",
         [&] {
             Bytes b = band_head;
             b.insert(b.end(), {0, 0x02, 1, 2, 3});
             return composite({}, b, {});
         }(),
         "short V-bar pixels cut short"},
        {"short V-bar ending above its start",
         [&] {
             Bytes b = band_head;
             b.insert(b.end(), {3, 0x01});
             return composite({}, b, {});
         }(),
         "short V-bar ends above its start"},
        {"subcodec header cut short", composite({}, {}, Bytes(12)), "subcodec header cut short"},
        {"subcodec data cut short",
         composite({}, {}, {0, 0, 0, 0, 1, 0, 1, 0, 9, 0, 0, 0, 0, 1, 2}),
         "subcodec data cut short"},
        {"unknown subcodec", subcodec(0, 0, 1, 1, 3, {1, 2, 3}), "unknown subcodec"},
        {"RLEX without a palette", subcodec(0, 0, 1, 1, 2, {}), "RLEX palette missing"},
        {"RLEX of no colour", subcodec(0, 0, 1, 1, 2, {0}), "RLEX palette count outside 1 to 127"},
        {"RLEX of 128 colours", subcodec(0, 0, 8, 8, 2, Bytes(1 + 128 * 3, 128)),
         "RLEX palette count outside 1 to 127"},
        {"RLEX palette cut short", subcodec(0, 0, 1, 1, 2, {2, 1, 2, 3, 4}),
         "RLEX palette cut short"},
        {"RLEX segment without its run", subcodec(0, 0, 1, 1, 2, {2, 1, 2, 3, 4, 5, 6, 1}),
         "RLEX segment cut short"},
        {"RLEX suite deeper than its stop",
         subcodec(0, 0, 4, 4, 2, {2, 1, 2, 3, 4, 5, 6, 0b100, 0}),
         "RLEX segment starts after it stops"},
        {"subcodec right of the rectangle", subcodec(3, 0, 2, 1, 0, Bytes(6)),
         "subcodec region outside the rectangle"},
        {"subcodec below the rectangle", subcodec(0, 4, 1, 1, 0, Bytes(3)),
         "subcodec region outside the rectangle"},
        {"subcodec data longer than its region", subcodec(0, 0, 1, 1, 0, Bytes(4)),
         "subcodec data longer than its region"},
        {"raw data shorter than its region", subcodec(0, 0, 2, 1, 0, Bytes(5)),
         "raw subcodec data shorter than its region"},
        {"NSCodec header cut short", subcodec(0, 0, 4, 4, 1, Bytes(19)),
         "NSCodec stream shorter than its header"},
        {"NSCodec loss level 0", nsc(0, 0, 1, 1, 1, 3), "NSCodec colour loss level outside 1 to 7"},
        {"NSCodec loss level 8", nsc(8, 0, 1, 1, 1, 3), "NSCodec colour loss level outside 1 to 7"},
        {"NSCodec subsampling level 2", nsc(1, 2, 1, 1, 1, 3), "NSCodec subsampling level above 1"},
        {"NSCodec without a green plane", nsc(1, 0, 1, 1, 0, 2), "NSCodec plane missing"},
        {"NSCodec planes longer than the stream", nsc(1, 0, 2, 1, 1, 3),
         "NSCodec plane lengths differ from the stream's"},
        {"NSCodec planes shorter than the stream", nsc(1, 0, 1, 1, 1, 4),
         "NSCodec plane lengths differ from the stream's"},
        {"NSCodec plane longer than its raw size", nsc(1, 0, 17, 1, 1, 19),
         "NSCodec plane longer than its raw size"},
        {"NSCodec plane not filled", nsc(1, 0, 5, 1, 1, 7), "NSCodec plane not filled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCodec codec;
        EXPECT_EQ(error_of(codec, c.stream, 4, 4), std::string("ClearCodec stream: ") + c.error);
    }
}

}  // namespace
