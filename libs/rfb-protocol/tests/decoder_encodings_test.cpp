// Raw, CopyRect, Hextile, Zlib, ZRLE and the Apple packed-row encodings,
// and the split/budget invariance of every decoder fixture.

#include <gtest/gtest.h>

#include <functional>

#include "rfb_protocol/tight.hpp"
#include "rfb_protocol_testing/decoder_harness.hpp"
#include "rfb_protocol_testing/mvs_encoder.hpp"
#include "rfb_protocol_testing/rect_fixtures.hpp"

using namespace rfb_test;

namespace {

constexpr BgraWord rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return bgra_word(b, g, r, 255);
}

// Pixel pattern of the tests: depends on the position only.
std::uint8_t pr(std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint8_t>(x * 7 + y);
}
std::uint8_t pg(std::uint32_t, std::uint32_t y) {
    return static_cast<std::uint8_t>(y * 5);
}
std::uint8_t pb(std::uint32_t x, std::uint32_t) {
    return static_cast<std::uint8_t>(255 - x);
}

Buf raw_pixels(std::uint16_t w, std::uint16_t h, std::uint32_t x0 = 0, std::uint32_t y0 = 0) {
    StreamBuilder b;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            b.px32(pr(x0 + x, y0 + y), pg(x0 + x, y0 + y), pb(x0 + x, y0 + y));
    return b.bytes;
}

// 3-byte CPIXEL of the default format (little-endian: B, G, R).
void cpixel(StreamBuilder& b, std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
    b.u8(bl).u8(g).u8(r);
}

Fixture fixture(std::string name, Buf stream, std::uint32_t w = 64, std::uint32_t h = 64,
                WirePixelFormat f = rgb888()) {
    return Fixture{std::move(name), f, w, h, ProtocolLimits{}, std::move(stream)};
}

// ---- Fixtures -----------------------------------------------------------------

Fixture raw_fixture() {
    StreamBuilder b;
    b.update(2).rect(1, 2, 5, 3, encoding::kRaw).raw(raw_pixels(5, 3, 1, 2));
    b.rect(60, 63, 4, 1, encoding::kRaw).raw(raw_pixels(4, 1, 60, 63));
    return fixture("raw", b.bytes);
}

Fixture raw_formats_fixture(WirePixelFormat f, std::string name) {
    StreamBuilder b;
    const std::size_t bpp = f.bytes_per_pixel();
    b.update(1).rect(0, 0, 7, 3, encoding::kRaw);
    for (int i = 0; i < 7 * 3 * static_cast<int>(bpp); ++i) b.u8(static_cast<std::uint8_t>(i * 37));
    return fixture(std::move(name), b.bytes, 16, 16, f);
}

Fixture copyrect_fixture() {
    StreamBuilder b;
    b.update(3).rect(0, 0, 4, 4, encoding::kRaw).raw(raw_pixels(4, 4));
    b.rect(10, 10, 4, 4, encoding::kCopyRect).u16(0).u16(0);
    b.rect(1, 1, 4, 4, encoding::kCopyRect).u16(0).u16(0);  // overlapping
    return fixture("copyrect", b.bytes);
}

Fixture hextile_fixture() {
    StreamBuilder b;
    b.update(2).rect(3, 4, 20, 18, encoding::kHextile);
    // Tile 1 (16x16): raw.
    b.u8(1).raw(raw_pixels(16, 16, 3, 4));
    // Tile 2 (4x16): background, foreground, two plain subrectangles.
    b.u8(2 | 4 | 8).px32(10, 20, 30).px32(200, 100, 50).u8(2);
    b.u8(0x00).u8(0x11);  // 0,0 2x2
    b.u8(0x2F).u8(0x10);  // 2,15 2x1
    // Tile 3 (16x2): subrectangles only, reusing tile 2's colours.
    b.u8(8).u8(1).u8(0x51).u8(0x30);  // 5,1 4x1
    // Tile 4 (4x2): coloured subrectangles over the stored background.
    b.u8(8 | 16).u8(2).px32(1, 2, 3).u8(0x00).u8(0x00).px32(4, 5, 6).u8(0x31).u8(0x00);
    // A second rectangle starts again from opaque black.
    b.rect(40, 40, 3, 3, encoding::kHextile).u8(0);
    Fixture f = fixture("hextile", b.bytes);
    f.min_input_budget = 1 + 16 * 16 * 4;
    return f;
}

// One tile row of four tiles decoded together: colours carry from tile to
// tile inside the row, and the last tile is narrow.
Fixture hextile_row_fixture() {
    StreamBuilder b;
    b.update(1).rect(1, 2, 52, 20, encoding::kHextile);
    // Row 1: raw; background, foreground and a subrectangle; a subrectangle
    // in the stored foreground; coloured subrectangles on a new background.
    b.u8(1).raw(raw_pixels(16, 16, 1, 2));
    b.u8(2 | 4 | 8).px32(10, 20, 30).px32(200, 100, 50).u8(1).u8(0x12).u8(0x21);  // 1,2 3x2
    b.u8(8).u8(1).u8(0xF0).u8(0x0F);                                              // 15,0 1x16
    b.u8(2 | 8 | 16)
        .px32(7, 8, 9)
        .u8(2)
        .px32(1, 2, 3)
        .u8(0x00)
        .u8(0x30)
        .px32(4, 5, 6)
        .u8(0x0F)
        .u8(0x00);
    // Row 2 (4 pixels high): backgrounds only, then the stored one.
    b.u8(2).px32(90, 91, 92).u8(0).u8(2).px32(60, 61, 62).u8(0);
    Fixture f = fixture("hextile row", b.bytes);
    f.min_input_budget = 1 + 16 * 16 * 4;
    return f;
}

Fixture zlib_fixture() {
    Deflater d;
    StreamBuilder b;
    b.update(2);
    for (auto [x, y, w, h] : {std::array<std::uint16_t, 4>{2, 3, 9, 5}, {30, 40, 17, 2}}) {
        const Buf z = d.chunk(raw_pixels(w, h, x, y));
        b.rect(x, y, w, h, encoding::kZlib).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    }
    return fixture("zlib", b.bytes);
}

void run_lengths(StreamBuilder& t, std::size_t len) {
    std::size_t v = len - 1;
    while (v >= 255) {
        t.u8(255);
        v -= 255;
    }
    t.u8(static_cast<std::uint8_t>(v));
}

Fixture zrle_fixture() {
    // Tile 1 (64x64): palette RLE, 3 colours: 1 pixel of red, a 521-pixel run
    // of green, the rest blue.
    StreamBuilder t;
    t.u8(128 + 3);
    cpixel(t, 255, 0, 0);
    cpixel(t, 0, 255, 0);
    cpixel(t, 0, 0, 255);
    t.u8(0);
    t.u8(128 + 1);
    run_lengths(t, 521);
    t.u8(128 + 2);
    run_lengths(t, 64 * 64 - 522);
    // Tile 2 (6x64): raw CPIXELs.
    t.u8(0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 6; ++x) cpixel(t, pr(x, y), pg(x, y), pb(x, y));
    // Tile 3 (64x2): packed palette of 17 entries (8 bits per index).
    t.u8(17);
    for (int i = 0; i < 17; ++i) cpixel(t, static_cast<std::uint8_t>(i * 10), 1, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 64; ++x) t.u8(static_cast<std::uint8_t>((x + y) % 17));
    // Tile 4 (6x2): plain RLE, two runs.
    t.u8(128);
    cpixel(t, 9, 8, 7);
    run_lengths(t, 5);
    cpixel(t, 1, 1, 1);
    run_lengths(t, 7);
    // Second rectangle (5x3, one tile): packed palette of 3 (2 bits) then solid.
    StreamBuilder u;
    u.u8(3);
    cpixel(u, 1, 0, 0);
    cpixel(u, 2, 0, 0);
    cpixel(u, 3, 0, 0);
    for (int y = 0; y < 3; ++y) u.u8(0b00011000 | (y == 2 ? 1 : 0)).u8(0b10000000);
    StreamBuilder v;
    v.u8(1);
    cpixel(v, 44, 55, 66);
    v.u8(2);  // packed palette of 2: 1 bit per index
    cpixel(v, 0, 0, 0);
    cpixel(v, 255, 255, 255);
    v.u8(0b10100000);

    Deflater d;
    StreamBuilder b;
    b.update(4);
    Buf z = d.chunk(t.bytes);
    b.rect(0, 0, 70, 66, encoding::kZrle).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    z = d.chunk(u.bytes);
    b.rect(70, 0, 5, 3, encoding::kZrle).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    Buf solid(v.bytes.begin(), v.bytes.begin() + 4);
    Buf two(v.bytes.begin() + 4, v.bytes.end());
    z = d.chunk(solid);
    b.rect(70, 10, 4, 4, encoding::kZrle).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    z = d.chunk(two);
    b.rect(70, 20, 3, 1, encoding::kZrle).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    return fixture("zrle", b.bytes, 80, 70);
}

Fixture zrle565_fixture() {
    // Two tiles of a 68x2 rectangle: 64x2 raw, then 4x2 solid.
    Deflater d;
    StreamBuilder b;
    b.update(1);
    StreamBuilder full;
    full.u8(0);
    for (int i = 0; i < 64 * 2; ++i)
        full.u8(static_cast<std::uint8_t>(i)).u8(static_cast<std::uint8_t>(i * 7));
    full.u8(1).u8(0xE0).u8(0x07);  // little-endian 0x07E0
    const Buf z = d.chunk(full.bytes);
    b.rect(0, 0, 68, 2, encoding::kZrle).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    return fixture("zrle565", b.bytes, 70, 4, rgb565());
}

Fixture packed_rows_fixture() {
    Deflater mono, gray, rgb555;
    StreamBuilder b;
    b.update(4);
    Buf m = mono.chunk({0x80, 0b10101010, 0x01, 0xFF});  // width 10: 2 bytes a row
    b.rect(0, 0, 10, 2, encoding::kZlibMono).u32(static_cast<std::uint32_t>(m.size())).raw(m);
    Buf g = gray.chunk({0x7A, 0xF0, 0x12, 0x34});  // width 3: 2 bytes a row
    b.rect(0, 4, 3, 2, encoding::kZlibGray).u32(static_cast<std::uint32_t>(g.size())).raw(g);
    Buf r = rgb555.chunk({0x7C, 0x00, 0x03, 0xE0, 0x00, 0x1F, 0x80, 0x01});
    b.rect(0, 8, 2, 2, encoding::kZlibRgb555).u32(static_cast<std::uint32_t>(r.size())).raw(r);
    Buf m2 = mono.chunk({0x0F});  // the stream goes on in the next rectangle
    b.rect(20, 0, 3, 1, encoding::kZlibMono).u32(static_cast<std::uint32_t>(m2.size())).raw(m2);
    return fixture("packed rows", b.bytes);
}

Fixture messages_fixture() {
    StreamBuilder b;
    b.u8(2);
    b.u8(3).u8(0).u16(0).u32(4).str("caf").u8(0xE9);
    b.u8(3).u8(0).u16(0).s32(-6).u32(1).u8(9).u8(8);
    b.u8(1).u8(0).u16(0).u16(2).raw(Buf(12, 7));
    b.u8(20).u8(0).u16(5).u16(1).u16(2).u8(3);
    const Buf scrap{1, 2, 3, 4, 5, 6, 7, 8};
    const Buf z = deflate_whole(scrap);
    b.u8(31).u8(0).u16(0).u32(5).u32(8).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    b.u8(30).u8(0).u16(0).u32(3).u32(4).str("/tmp");
    b.u8(34).u8(0).u32(10).u16(1).u16(2).u32(99).u8(1).u8(2);
    b.u8(0)
        .u8(0)
        .u16(4)
        .rect(3, 4, 0, 0, encoding::kPointerPos)
        .rect(0, 0, 0, 0, encoding::kMediaInfo)
        .u16(2)
        .u8(1)
        .u8(2)
        .rect(0, 0, 0, 0, encoding::kAppleEncryptionInfo)
        .raw(Buf(36, 1))
        .rect(0, 0, 0, 0, encoding::kAppleEncryptionInfo)
        .raw(Buf(36, 2));
    b.u8(2);
    return fixture("messages", b.bytes);
}

Buf multi_variant_payload() {
    // Cells of a 20x16 rectangle, row by row: (0,0) (8,0) (16,0) / (0,8) (8,8) (16,8).
    std::vector<mvs_test::IntraCell> cells(6);
    cells[0].kind = 0;  // white
    cells[1].kind = 1;  // copy of the previous cell
    cells[2].kind = 5;  // DCT, partial cell (4x8): rendered into the scratch
    cells[2].dct.d_y = 40;
    cells[3].kind = 2;  // copy of the cell above
    cells[4].kind = 5;  // DCT, full cell: rendered into lent rows
    cells[4].dct.d_y = -25;
    cells[4].dct.levels[1] = 3;
    cells[5].kind = 4;  // two colours, partial cell
    cells[5].two_colours = true;
    cells[5].first = {200, 10, 50};
    cells[5].second = {30, 40, 20};
    cells[5].rows = {0xF0, 0x0F, 0xAA, 0x55, 0, 0, 0, 0};
    return mvs_test::encode_intra(cells);
}

Fixture multi_variant_fixture() {
    StreamBuilder b;
    const Buf payload = multi_variant_payload();
    Buf quant(129, 3);
    quant[0] = 2;
    b.update(3)
        .rect(0, 0, 20, 16, encoding::kMultiVariant)
        .u32(static_cast<std::uint32_t>(payload.size()))
        .raw(payload);
    b.rect(0, 0, 24, 16, encoding::kMultiVariant).u32(129).raw(quant);
    // An empty rectangle still carries its payload.
    b.rect(4, 4, 0, 0, encoding::kMultiVariant).u32(129).raw(quant);
    return fixture("multivariant", b.bytes, 24, 16);
}

std::vector<Fixture> all_fixtures() {
    WirePixelFormat bgr233;
    bgr233.bits_per_pixel = 8;
    bgr233.depth = 8;
    bgr233.red_max = 7;
    bgr233.green_max = 7;
    bgr233.blue_max = 3;
    bgr233.red_shift = 0;
    bgr233.green_shift = 3;
    bgr233.blue_shift = 6;
    WirePixelFormat rgb24 = rgb888();
    rgb24.bits_per_pixel = 24;
    WirePixelFormat be32 = rgb888();
    be32.big_endian = true;
    std::vector<Fixture> all{raw_fixture(),
                             raw_formats_fixture(rgb565(true), "raw 565 big-endian"),
                             raw_formats_fixture(bgr233, "raw 233"),
                             raw_formats_fixture(rgb24, "raw 24-bit"),
                             raw_formats_fixture(be32, "raw 32-bit big-endian"),
                             copyrect_fixture(),
                             hextile_fixture(),
                             hextile_row_fixture(),
                             zlib_fixture(),
                             zrle_fixture(),
                             zrle565_fixture(),
                             packed_rows_fixture(),
                             multi_variant_fixture(),
                             messages_fixture(),
                             tight_case().fixture,
                             tight565_case().fixture,
                             pseudo_fixture()};
    if (can_make_jpeg() && tight::jpeg_available()) all.push_back(tight_jpeg_case().fixture);
    return all;
}

Outcome decode_ok(const Fixture& f, const Feed& feed = {}) {
    Outcome o = run(f, feed);
    EXPECT_FALSE(o.error) << f.name << ": " << o.error->text();
    EXPECT_FALSE(o.stalled) << f.name;
    EXPECT_EQ(o.unread, 0u) << f.name;
    return o;
}

BgraWord at(const Outcome& o, std::uint32_t x, std::uint32_t y) {
    return o.fb[y * o.width + x];
}

}  // namespace

// ---- Byte vectors per encoding ----------------------------------------------------

TEST(DecoderRaw, PixelsAndRuns) {
    const auto o = decode_ok(raw_fixture());
    for (std::uint32_t y = 2; y < 5; ++y)
        for (std::uint32_t x = 1; x < 6; ++x)
            EXPECT_EQ(at(o, x, y), rgb(pr(x, y), pg(x, y), pb(x, y)));
    EXPECT_EQ(at(o, 63, 63), rgb(pr(63, 63), pg(63, 63), pb(63, 63)));
    EXPECT_EQ(at(o, 0, 0), 0u);
}

// Every layout of a pixel, through the copy for the framebuffer's own
// layout and through the converter: runs of 1, 5 and 37 pixels (the wide
// copy's blocks and every tail) at odd columns, each pixel against the
// scaled value of its components.
TEST(DecoderRaw, PixelFormatsAgainstTheirComponents) {
    auto format = [](std::uint8_t bpp, bool big, std::uint16_t rm, std::uint16_t gm,
                     std::uint16_t bm, std::uint8_t rs, std::uint8_t gs, std::uint8_t bs) {
        WirePixelFormat f;
        f.bits_per_pixel = bpp;
        f.depth = bpp == 32 ? 24 : bpp;
        f.big_endian = big;
        f.red_max = rm, f.green_max = gm, f.blue_max = bm;
        f.red_shift = rs, f.green_shift = gs, f.blue_shift = bs;
        return f;
    };
    struct Case {
        const char* name;
        WirePixelFormat f;
    };
    const std::vector<Case> cases = {
        {"32-bit, the framebuffer's layout", rgb888()},
        {"24-bit, the framebuffer's order", format(24, false, 255, 255, 255, 16, 8, 0)},
        {"24-bit big-endian", format(24, true, 255, 255, 255, 16, 8, 0)},
        {"32-bit big-endian", format(32, true, 255, 255, 255, 16, 8, 0)},
        {"32-bit, red in the low byte", format(32, false, 255, 255, 255, 0, 8, 16)},
        {"32-bit, padding in the low byte", format(32, false, 255, 255, 255, 24, 16, 8)},
        {"32-bit, 10 bits a component", format(32, false, 1023, 1023, 1023, 20, 10, 0)},
        {"16-bit 565", rgb565(false)},
        {"16-bit 565 big-endian", rgb565(true)},
        {"16-bit 555", format(16, false, 31, 31, 31, 10, 5, 0)},
        {"8-bit 233", format(8, false, 7, 7, 3, 0, 3, 6)},
    };
    struct Run {
        std::uint16_t x, y, w;
    };
    const Run runs[] = {{3, 1, 1}, {7, 2, 5}, {1, 4, 37}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WirePixelFormat& f = c.f;
        const std::size_t bytes = f.bits_per_pixel / 8u;
        // Components of pixel i, each within its maximum.
        auto comp = [](std::uint32_t i, std::uint32_t mul, std::uint32_t add, std::uint16_t max) {
            return (i * mul + add) % (std::uint32_t{max} + 1);
        };
        StreamBuilder b;
        b.update(3);
        std::uint32_t i = 0;
        for (const Run& r : runs) {
            b.rect(r.x, r.y, r.w, 2, encoding::kRaw);
            for (std::uint32_t n = 0; n < 2u * r.w; ++n, ++i) {
                const std::uint32_t v = comp(i, 7, 1, f.red_max) << f.red_shift |
                                        comp(i, 13, 5, f.green_max) << f.green_shift |
                                        comp(i, 29, 3, f.blue_max) << f.blue_shift;
                for (std::size_t k = 0; k < bytes; ++k)
                    b.u8(static_cast<std::uint8_t>(v >> (8 * (f.big_endian ? bytes - 1 - k : k))));
            }
        }
        const auto o = decode_ok(fixture(c.name, b.bytes, 48, 8, f));
        i = 0;
        for (const Run& r : runs)
            for (std::uint32_t y = r.y; y < r.y + 2u; ++y)
                for (std::uint32_t x = r.x; x < std::uint32_t{r.x} + r.w; ++x, ++i) {
                    auto scaled = [](std::uint32_t v, std::uint16_t max) {
                        return static_cast<std::uint8_t>(v * 255u / max);
                    };
                    const BgraWord want = rgb(scaled(comp(i, 7, 1, f.red_max), f.red_max),
                                              scaled(comp(i, 13, 5, f.green_max), f.green_max),
                                              scaled(comp(i, 29, 3, f.blue_max), f.blue_max));
                    ASSERT_EQ(at(o, x, y), want) << "pixel " << x << "," << y;
                }
        // Nothing outside the runs.
        EXPECT_EQ(at(o, 2, 1), 0u);
        EXPECT_EQ(at(o, 38, 4), 0u);
    }
}

TEST(DecoderRaw, OnePixelAtATime) {
    auto created = ServerDecoder::create(rgb888(), 64, 64, ProtocolLimits{});
    ASSERT_TRUE(created.is_ok()) << created.error().text();
    ServerDecoder dec = std::move(*created);
    RecordingSink sink(64, 64);
    DecodeScratch scratch(64);
    DecodeBudget b;
    StreamBuilder s;
    s.update(1).rect(0, 0, 3, 1, 0);
    Buf in = s.bytes;
    while (!in.empty()) {
        auto r = dec.step(in, sink, scratch, b);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
    }
    auto r = dec.step(Buf{1, 2}, sink, scratch, b);
    EXPECT_EQ(r->kind, DecodeStep::Kind::NeedBytes);
    EXPECT_EQ(r->needed, 2u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dec.step(Buf{1, 2, 3, 4}, sink, scratch, b).is_ok());
    // Each pixel went straight into the rows lent for it.
    ASSERT_EQ(sink.lends, (std::vector<std::string>{"0,0 1x1", "1,0 1x1", "2,0 1x1"}));
    EXPECT_EQ(sink.pixel(2, 0), bgra_word(1, 2, 3, 255));
    // An output budget of 7 bytes allows one pixel.
    EXPECT_EQ(dec.step(Buf{2}, sink, scratch, b)->input, 1u);
}

// Raw pixels read straight into the framebuffer: the run offered (the rest
// of a row, else whole rows within the byte limit), the alpha byte set
// whatever the wire's padding, the damage of exactly what arrived, and the
// refusals of what does not fit the run.
TEST(DecoderRaw, ReceivedInPlace) {
    auto created = ServerDecoder::create(rgb888(), 64, 64, ProtocolLimits{});
    ASSERT_TRUE(created.is_ok()) << created.error().text();
    ServerDecoder dec = std::move(*created);
    RecordingSink sink(64, 64);
    DecodeScratch scratch(64);
    auto b = DecodeBudget::unlimited();
    EXPECT_FALSE(dec.raw_in_place(1 << 20));
    EXPECT_FALSE(dec.took_raw_in_place(1, sink).is_ok());
    StreamBuilder s;
    s.update(2).rect(2, 3, 10, 5, encoding::kRaw);
    Buf in = s.bytes;
    while (!in.empty()) {
        auto r = dec.step(in, sink, scratch, b);
        ASSERT_TRUE(r.is_ok());
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
    }
    auto same = [](std::optional<Rect> got, Rect want) {
        return got && got->x == want.x && got->y == want.y && got->width == want.width &&
               got->height == want.height;
    };
    EXPECT_TRUE(same(dec.raw_in_place(0), {2, 3, 10, 1}));   // one row at least
    EXPECT_TRUE(same(dec.raw_in_place(85), {2, 3, 10, 2}));  // whole rows that fit
    EXPECT_TRUE(same(dec.raw_in_place(1 << 20), {2, 3, 10, 5}));
    // Wire pixels with a padding byte that is not opaque, as the reader
    // would leave them in the rows.
    auto arrive = [&](std::uint32_t x, std::uint32_t y, std::uint8_t pad) {
        sink.fb[y * 64 + x] =
            bgra_word(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, pad);
    };
    for (std::uint32_t x = 2; x < 12; ++x) arrive(x, 3, 0);
    for (std::uint32_t x = 2; x < 5; ++x) arrive(x, 4, 0x7F);
    sink.lends.clear();
    EXPECT_FALSE(dec.took_raw_in_place(0, sink).is_ok());
    EXPECT_FALSE(dec.took_raw_in_place(51, sink).is_ok());
    auto r = dec.took_raw_in_place(13, sink);
    ASSERT_TRUE(r.is_ok()) << r.error().text();
    EXPECT_EQ(r->kind, DecodeStep::Kind::Consumed);
    EXPECT_EQ(r->input, 0u);
    EXPECT_EQ(r->output, 52u);
    EXPECT_EQ(sink.lends, (std::vector<std::string>{"2,3 10x1", "2,4 3x1"}));
    EXPECT_EQ(sink.pixel(11, 3), bgra_word(11, 3, 7, 255));
    EXPECT_EQ(sink.pixel(4, 4), bgra_word(4, 4, 7, 255));
    EXPECT_EQ(sink.pixel(5, 4), 0u);
    // The rest of the row, then whole rows; more than the rest is refused.
    EXPECT_TRUE(same(dec.raw_in_place(1 << 20), {5, 4, 7, 1}));
    EXPECT_FALSE(dec.took_raw_in_place(8, sink).is_ok());
    ASSERT_TRUE(dec.took_raw_in_place(7, sink).is_ok());
    EXPECT_TRUE(same(dec.raw_in_place(1 << 20), {2, 5, 10, 3}));
    r = dec.took_raw_in_place(30, sink);
    ASSERT_TRUE(r.is_ok());
    // The rectangle is done; the next one's header comes from the input.
    EXPECT_EQ(r->kind, DecodeStep::Kind::Consumed);
    EXPECT_FALSE(dec.raw_in_place(1 << 20));
    StreamBuilder last;
    last.rect(0, 0, 1, 1, encoding::kRaw).px32(1, 2, 3);
    in = last.bytes;
    std::vector<ServerMessage> messages;
    while (!in.empty()) {
        r = dec.step(in, sink, scratch, b);
        ASSERT_TRUE(r.is_ok());
        if (r->message) messages.push_back(*r->message);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
    }
    EXPECT_TRUE(messages == std::vector<ServerMessage>{UpdateDone{2}});
    // Layouts that need converting are never offered.
    for (const WirePixelFormat& f : {rgb565(false),
                                     [] {
                                         WirePixelFormat b24 = rgb888();
                                         b24.bits_per_pixel = 24;
                                         return b24;
                                     }(),
                                     [] {
                                         WirePixelFormat big = rgb888();
                                         big.big_endian = true;
                                         return big;
                                     }()}) {
        auto other = ServerDecoder::create(f, 8, 8, ProtocolLimits{});
        ASSERT_TRUE(other.is_ok());
        RecordingSink small(8, 8);
        DecodeScratch small_scratch(8);
        StreamBuilder h;
        h.update(1).rect(0, 0, 4, 4, encoding::kRaw);
        Buf header = h.bytes;
        while (!header.empty()) {
            auto step = other->step(header, small, small_scratch, b);
            ASSERT_TRUE(step.is_ok());
            header.erase(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(step->input));
        }
        EXPECT_FALSE(other->raw_in_place(1 << 20));
    }
}

TEST(DecoderRaw, PixelFormats) {
    // 565 big-endian: 0xF800 is pure red; 24-bit reads three bytes.
    StreamBuilder b;
    b.update(1).rect(0, 0, 2, 1, 0).u16(0xF800).u16(0x001F);
    auto o = decode_ok(fixture("565", b.bytes, 4, 4, rgb565(true)));
    EXPECT_EQ(at(o, 0, 0), rgb(255, 0, 0));
    EXPECT_EQ(at(o, 1, 0), rgb(0, 0, 255));
    WirePixelFormat f24 = rgb888();
    f24.bits_per_pixel = 24;
    StreamBuilder c;
    c.update(1).rect(0, 0, 2, 1, 0).u8(0x11).u8(0x22).u8(0x33).u8(1).u8(2).u8(3);
    o = decode_ok(fixture("24", c.bytes, 4, 4, f24));
    EXPECT_EQ(at(o, 0, 0), bgra_word(0x11, 0x22, 0x33, 255));
    EXPECT_EQ(at(o, 1, 0), bgra_word(1, 2, 3, 255));
}

TEST(DecoderCopyRect, CopiesWithinFramebuffer) {
    const auto o = decode_ok(copyrect_fixture());
    EXPECT_EQ(at(o, 13, 13), rgb(pr(3, 3), pg(3, 3), pb(3, 3)));
    EXPECT_EQ(at(o, 1, 1), rgb(pr(0, 0), pg(0, 0), pb(0, 0)));
    EXPECT_EQ(o.events[0], "copy 10,10 4x4 from 0,0");
    // The sink checks the source.
    StreamBuilder b;
    b.update(1).rect(0, 0, 4, 4, encoding::kCopyRect).u16(62).u16(0);
    const auto bad = run(fixture("bad copy", b.bytes));
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->kind, ProtocolErrorKind::SinkRejected);
}

TEST(DecoderHextile, TilesAndColours) {
    const auto o = decode_ok(hextile_fixture());
    // Tile 1 raw.
    EXPECT_EQ(at(o, 3, 4), rgb(pr(3, 4), pg(3, 4), pb(3, 4)));
    EXPECT_EQ(at(o, 18, 19), rgb(pr(18, 19), pg(18, 19), pb(18, 19)));
    // Tile 2 at (19, 4), 4x16.
    const BgraWord bg = rgb(10, 20, 30), fg = rgb(200, 100, 50);
    EXPECT_EQ(at(o, 19, 4), fg);
    EXPECT_EQ(at(o, 20, 5), fg);
    EXPECT_EQ(at(o, 21, 4), bg);
    EXPECT_EQ(at(o, 21, 19), fg);
    EXPECT_EQ(at(o, 22, 19), fg);
    EXPECT_EQ(at(o, 19, 19), bg);
    // Tile 3 at (3, 20), 16x2: the stored colours carry over.
    EXPECT_EQ(at(o, 3, 20), bg);
    EXPECT_EQ(at(o, 8, 21), fg);
    EXPECT_EQ(at(o, 11, 21), fg);
    EXPECT_EQ(at(o, 12, 21), bg);
    // Tile 4 at (19, 20), 4x2, coloured subrectangles.
    EXPECT_EQ(at(o, 19, 20), rgb(1, 2, 3));
    EXPECT_EQ(at(o, 22, 21), rgb(4, 5, 6));
    EXPECT_EQ(at(o, 20, 21), bg);
    // The second rectangle starts from opaque black.
    EXPECT_EQ(at(o, 41, 41), kOpaqueBlack);
}

TEST(DecoderHextile, ColoursCarryAlongARow) {
    const auto o = decode_ok(hextile_row_fixture());
    const BgraWord bg = rgb(10, 20, 30), fg = rgb(200, 100, 50);
    EXPECT_EQ(at(o, 16, 17), rgb(pr(16, 17), pg(16, 17), pb(16, 17)));
    // Tile 2 at (17, 2).
    EXPECT_EQ(at(o, 17, 2), bg);
    EXPECT_EQ(at(o, 18, 4), fg);
    EXPECT_EQ(at(o, 20, 5), fg);
    EXPECT_EQ(at(o, 21, 5), bg);
    // Tile 3 at (33, 2): its column 15 in tile 2's foreground.
    EXPECT_EQ(at(o, 48, 2), fg);
    EXPECT_EQ(at(o, 48, 17), fg);
    EXPECT_EQ(at(o, 47, 17), bg);
    // Tile 4 at (49, 2), 4 pixels wide.
    EXPECT_EQ(at(o, 49, 2), rgb(1, 2, 3));
    EXPECT_EQ(at(o, 52, 2), rgb(1, 2, 3));
    EXPECT_EQ(at(o, 49, 17), rgb(4, 5, 6));
    EXPECT_EQ(at(o, 50, 3), rgb(7, 8, 9));
    EXPECT_EQ(at(o, 53, 2), 0u);
    // Row 2 at y 18..21.
    EXPECT_EQ(at(o, 1, 21), rgb(90, 91, 92));
    EXPECT_EQ(at(o, 17, 18), rgb(90, 91, 92));
    EXPECT_EQ(at(o, 33, 21), rgb(60, 61, 62));
    EXPECT_EQ(at(o, 52, 21), rgb(60, 61, 62));
    EXPECT_EQ(at(o, 1, 22), 0u);
}

TEST(DecoderHextile, Errors) {
    struct Case {
        Buf tile;
        ProtocolError error;
    };
    const std::vector<Case> cases = {
        {{32}, ProtocolError::malformed("Hextile")},
        // x 12, width 5 in a 16-pixel tile.
        {{8, 1, 0xC0, 0x40}, ProtocolError::malformed("Hextile subrectangle")},
        {{8, 1, 0x0F, 0x01}, ProtocolError::malformed("Hextile subrectangle")},
        // The fault in the second tile of a row.
        {{2, 1, 2, 3, 0, 32}, ProtocolError::malformed("Hextile")},
        {{2, 1, 2, 3, 0, 8, 1, 0x0F, 0x01}, ProtocolError::malformed("Hextile subrectangle")},
    };
    for (const auto& c : cases) {
        StreamBuilder b;
        b.update(1).rect(0, 0, 32, 16, encoding::kHextile).raw(c.tile);
        const auto o = run(fixture("hextile error", b.bytes));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, c.error);
    }
}

TEST(DecoderHextile, WaitsForWholeTile) {
    ServerDecoder dec = *ServerDecoder::create(rgb888(), 64, 64, {});
    RecordingSink sink(64, 64);
    DecodeScratch scratch(64);
    DecodeBudget b;
    StreamBuilder s;
    s.update(1).rect(0, 0, 16, 16, encoding::kHextile);
    Buf in = s.bytes;
    while (!in.empty()) {
        auto r = dec.step(in, sink, scratch, b);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
    }
    EXPECT_EQ(dec.step(Buf{8 | 16}, sink, scratch, b)->needed, 1u);
    EXPECT_EQ(dec.step(Buf{8 | 16, 2}, sink, scratch, b)->needed, 12u);
    EXPECT_EQ(dec.step(Buf{1}, sink, scratch, b)->needed, 1024u);
    EXPECT_EQ(sink.log.size(), 0u);
}

// Every subrectangle width at every offset it fits, plain and coloured,
// against a pixel-by-pixel painter. Each tile is the last of its row and the
// rectangle does not reach the framebuffer's edge, so a fill that strays
// past its subrectangle shows up outside the rectangle or in the next row.
TEST(DecoderHextile, EverySubrectangleShapeMatchesAPlainPainter) {
    constexpr std::uint32_t kX = 8, kW = 40, kH = 16 * 16 * 2 + 8;
    for (bool coloured : {false, true}) {
        std::vector<BgraWord> want(std::size_t{kW} * kH, 0);
        StreamBuilder b;
        b.update(1).rect(kX, 0, 16, 16 * 16 * 2, encoding::kHextile);
        // Tile row 2w - 2 paints width w from the left, row 2w - 1 the same
        // shapes from the right.
        for (unsigned w = 1; w <= 16; ++w) {
            for (unsigned mirror = 0; mirror < 2; ++mirror) {
                const std::uint32_t top = (2 * (w - 1) + mirror) * 16;
                const auto bg =
                    rgb(static_cast<std::uint8_t>(w), 7, static_cast<std::uint8_t>(mirror));
                const auto fg = rgb(250, static_cast<std::uint8_t>(w), 9);
                const unsigned count = 17 - w;
                b.u8(2 | 8 | (coloured ? 16 : 4)).px32(w, 7, static_cast<std::uint8_t>(mirror));
                if (!coloured) b.px32(250, static_cast<std::uint8_t>(w), 9);
                b.u8(static_cast<std::uint8_t>(count));
                for (std::uint32_t y = 0; y < 16; ++y)
                    for (std::uint32_t x = 0; x < 16; ++x) want[(top + y) * kW + kX + x] = bg;
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned sx = mirror ? 16 - w - i : i;
                    const unsigned sy = (i * 5) % 16, sh = 1 + (w + i) % (16 - sy);
                    BgraWord colour = fg;
                    if (coloured) {
                        const auto r = static_cast<std::uint8_t>(i * 13),
                                   g = static_cast<std::uint8_t>(w * 11);
                        b.px32(r, g, 200);
                        colour = rgb(r, g, 200);
                    }
                    b.u8(static_cast<std::uint8_t>(sx << 4 | sy))
                        .u8(static_cast<std::uint8_t>((w - 1) << 4 | (sh - 1)));
                    for (std::uint32_t y = sy; y < sy + sh; ++y)
                        for (std::uint32_t x = sx; x < sx + w; ++x)
                            want[(top + y) * kW + kX + x] = colour;
                }
            }
        }
        const auto o = decode_ok(fixture("hextile shapes", b.bytes, kW, kH));
        ASSERT_EQ(o.fb.size(), want.size());
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x)
                ASSERT_EQ(o.fb[y * kW + x], want[y * kW + x])
                    << "at " << x << "," << y << (coloured ? ", coloured" : "");
    }
}

TEST(DecoderZlib, TwoRectanglesShareTheStream) {
    const auto o = decode_ok(zlib_fixture());
    EXPECT_EQ(at(o, 2, 3), rgb(pr(2, 3), pg(2, 3), pb(2, 3)));
    EXPECT_EQ(at(o, 10, 7), rgb(pr(10, 7), pg(10, 7), pb(10, 7)));
    EXPECT_EQ(at(o, 46, 41), rgb(pr(46, 41), pg(46, 41), pb(46, 41)));
}

TEST(DecoderZlib, Errors) {
    auto zlib_rect = [](std::uint16_t w, std::uint16_t h, const Buf& z, std::uint32_t len) {
        StreamBuilder b;
        b.update(1).rect(0, 0, w, h, encoding::kZlib).u32(len).raw(z);
        return b.bytes;
    };
    // Above the limit: refused before any data byte.
    auto o = run(fixture("big", zlib_rect(4, 4, {}, 64u * 1024 * 1024 + 1)));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::limit("compressed rectangle payload"));
    // One expanded byte too many.
    Buf z = deflate_whole(Buf(4 * 4 * 4 + 1, 1));
    o = run(fixture("long", zlib_rect(4, 4, z, static_cast<std::uint32_t>(z.size()))));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("compressed rectangle expanded length"));
    // A zero length for a non-empty rectangle.
    o = run(fixture("zero", zlib_rect(4, 4, {}, 0)));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("truncated compressed rectangle"));
    // Corrupt data.
    o = run(fixture("corrupt", zlib_rect(4, 4, {0x12, 0x34, 0x56}, 3)));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("zlib rectangle stream"));
    // Short data: the stream ends before the rectangle is complete.
    z = deflate_whole(Buf(10, 1));
    o = run(fixture("short", zlib_rect(4, 4, z, static_cast<std::uint32_t>(z.size()))));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("truncated compressed rectangle"));
}

TEST(DecoderZrle, Subencodings) {
    const auto o = decode_ok(zrle_fixture());
    // Tile 1: palette RLE.
    EXPECT_EQ(at(o, 0, 0), rgb(255, 0, 0));
    EXPECT_EQ(at(o, 1, 0), rgb(0, 255, 0));
    EXPECT_EQ(at(o, 521 % 64, 521 / 64), rgb(0, 255, 0));
    EXPECT_EQ(at(o, 522 % 64, 522 / 64), rgb(0, 0, 255));
    EXPECT_EQ(at(o, 63, 63), rgb(0, 0, 255));
    // Tile 2: raw CPIXELs at (64, 0).
    EXPECT_EQ(at(o, 64, 0), rgb(pr(0, 0), pg(0, 0), pb(0, 0)));
    EXPECT_EQ(at(o, 69, 63), rgb(pr(5, 63), pg(5, 63), pb(5, 63)));
    // Tile 3: 17-entry palette at (0, 64).
    EXPECT_EQ(at(o, 16, 64), rgb(160, 1, 2));
    EXPECT_EQ(at(o, 16, 65), rgb(0, 1, 2));
    // Tile 4: plain RLE at (64, 64), 6x2.
    EXPECT_EQ(at(o, 68, 64), rgb(9, 8, 7));
    EXPECT_EQ(at(o, 69, 64), rgb(1, 1, 1));
    EXPECT_EQ(at(o, 69, 65), rgb(1, 1, 1));
    // Second rectangle: 2-bit palette, rows 00 01 10 00 0, last row 00 01 10 01 1.
    EXPECT_EQ(at(o, 70, 0), rgb(1, 0, 0));
    EXPECT_EQ(at(o, 71, 0), rgb(2, 0, 0));
    EXPECT_EQ(at(o, 72, 0), rgb(3, 0, 0));
    EXPECT_EQ(at(o, 74, 0), rgb(3, 0, 0));
    EXPECT_EQ(at(o, 73, 2), rgb(2, 0, 0));
    // Solid and 1-bit palette.
    EXPECT_EQ(at(o, 73, 13), rgb(44, 55, 66));
    EXPECT_EQ(at(o, 70, 20), rgb(255, 255, 255));
    EXPECT_EQ(at(o, 71, 20), rgb(0, 0, 0));
    EXPECT_EQ(at(o, 72, 20), rgb(255, 255, 255));
}

TEST(DecoderZrle, CpixelOfTwoBytes) {
    const auto o = decode_ok(zrle565_fixture());
    EXPECT_EQ(at(o, 64, 0), rgb(0, 255, 0));
    EXPECT_EQ(at(o, 67, 1), rgb(0, 255, 0));
}

TEST(DecoderZrle, BigEndianCpixel) {
    WirePixelFormat be = rgb888();
    be.big_endian = true;
    StreamBuilder t;
    t.u8(1).u8(0x11).u8(0x22).u8(0x33);  // zero byte in front: 0x00112233
    Deflater d;
    const Buf z = d.chunk(t.bytes);
    StreamBuilder b;
    b.update(1).rect(0, 0, 2, 2, encoding::kZrle).u32(static_cast<std::uint32_t>(z.size())).raw(z);
    const auto o = decode_ok(fixture("zrle be", b.bytes, 4, 4, be));
    EXPECT_EQ(at(o, 1, 1), rgb(0x11, 0x22, 0x33));
}

TEST(DecoderZrle, Errors) {
    auto zrle = [](std::uint16_t w, std::uint16_t h, const Buf& tiles) {
        Deflater d;
        const Buf z = d.chunk(tiles);
        StreamBuilder b;
        b.update(1)
            .rect(0, 0, w, h, encoding::kZrle)
            .u32(static_cast<std::uint32_t>(z.size()))
            .raw(z);
        return fixture("zrle error", b.bytes);
    };
    struct Case {
        Buf tiles;
        ProtocolError error;
    };
    StreamBuilder long_run;
    long_run.u8(128).u8(1).u8(2).u8(3);
    run_lengths(long_run, 4097);
    StreamBuilder bad_index;
    bad_index.u8(3).raw(Buf(9, 0)).u8(0b11000000).raw(Buf(64 * 16 - 1, 0));
    StreamBuilder bad_rle;
    bad_rle.u8(130).raw(Buf(6, 0)).u8(2);
    StreamBuilder trailing;
    trailing.u8(1).raw(Buf(3, 0)).u8(1).raw(Buf(3, 0));
    const std::vector<Case> cases = {
        {long_run.bytes, ProtocolError::malformed("ZRLE run length")},
        {bad_index.bytes, ProtocolError::malformed("ZRLE palette index")},
        {bad_rle.bytes, ProtocolError::malformed("ZRLE palette RLE")},
        {trailing.bytes,
         ProtocolError::malformed("compressed rectangle has trailing expanded bytes")},
    };
    for (const auto& c : cases) {
        const auto o = run(zrle(64, 64, c.tiles));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, c.error);
    }
}

TEST(DecoderZrle, TileSplitAcrossInflateChunks) {
    // A 64x64 raw tile: 12289 expanded bytes, inflated in pieces by a small
    // output budget and still decoded whole.
    StreamBuilder t;
    t.u8(0);
    for (int i = 0; i < 64 * 64; ++i) cpixel(t, static_cast<std::uint8_t>(i), 2, 3);
    Deflater d;
    const Buf z = d.chunk(t.bytes);
    StreamBuilder b;
    b.update(1)
        .rect(0, 0, 64, 64, encoding::kZrle)
        .u32(static_cast<std::uint32_t>(z.size()))
        .raw(z);
    Feed feed;
    feed.chunk = 100;
    const auto o = decode_ok(fixture("zrle split", b.bytes), feed);
    EXPECT_EQ(at(o, 63, 63), rgb(static_cast<std::uint8_t>(4095), 2, 3));
}

// The server's zlib streams run for the whole connection: a rectangle after
// the framebuffer grew wider continues the stream of one before it, through
// either way a host announces the new size. The new width is beyond the
// scratch's first row buffer, so the rows grow under the streams too.
TEST(DecoderCompressed, StreamsGoOnAcrossAWiderFramebuffer) {
    enum class Kind { Zlib, Zrle, Tight };
    struct Case {
        const char* name;
        Kind kind;
        std::uint8_t tight_stream = 0;
    };
    const Case cases[] = {{"Zlib", Kind::Zlib},        {"ZRLE", Kind::Zrle},
                          {"Tight 0", Kind::Tight, 0}, {"Tight 1", Kind::Tight, 1},
                          {"Tight 2", Kind::Tight, 2}, {"Tight 3", Kind::Tight, 3}};
    constexpr std::uint16_t kWide = 4200, kHigh = 24;
    static_assert(std::size_t{kWide} * 4 > DecodeScratch::kMinRowBytes);
    // The rectangle's pixels on its stream (each rectangle one chunk of it).
    auto rect = [](StreamBuilder& b, Deflater& z, const Case& c, std::uint16_t x, std::uint16_t y,
                   std::uint16_t w, std::uint16_t h) {
        StreamBuilder data;
        switch (c.kind) {
            case Kind::Zlib:
                data.raw(raw_pixels(w, h, x, y));
                break;
            case Kind::Zrle:
                // Raw tiles of 3-byte CPIXELs.
                for (std::uint32_t ty = 0; ty < h; ty += 64)
                    for (std::uint32_t tx = 0; tx < w; tx += 64) {
                        data.u8(0);
                        for (std::uint32_t py = ty; py < std::min<std::uint32_t>(h, ty + 64); ++py)
                            for (std::uint32_t px = tx; px < std::min<std::uint32_t>(w, tx + 64);
                                 ++px)
                                cpixel(data, pr(x + px, y + py), pg(x + px, y + py),
                                       pb(x + px, y + py));
                    }
                break;
            case Kind::Tight:
                // The copy filter: R, G, B for each pixel.
                for (std::uint32_t py = 0; py < h; ++py)
                    for (std::uint32_t px = 0; px < w; ++px)
                        data.u8(pr(x + px, y + py)).u8(pg(x + px, y + py)).u8(pb(x + px, y + py));
                break;
        }
        const Buf compressed = z.chunk(data.bytes);
        const auto n = static_cast<std::uint32_t>(compressed.size());
        switch (c.kind) {
            case Kind::Zlib:
                b.rect(x, y, w, h, encoding::kZlib).u32(n);
                break;
            case Kind::Zrle:
                b.rect(x, y, w, h, encoding::kZrle).u32(n);
                break;
            case Kind::Tight:
                b.rect(x, y, w, h, encoding::kTight)
                    .u8(static_cast<std::uint8_t>(c.tight_stream << 4))
                    .raw(compact_length(n));
                break;
        }
        b.raw(compressed);
    };
    // Tight rectangles are at most 2048 wide: the one after the resize lies
    // right of the old width, the others span the whole new width.
    for (const Case& c : cases) {
        for (const bool apple : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (apple ? " after display info" : " after DesktopSize"));
            Deflater z;
            StreamBuilder b;
            b.update(1);
            rect(b, z, c, 0, 0, 64, 8);
            b.update(1);
            if (apple) {
                b.rect(0, 0, 0, 0, encoding::kAppleDisplayInfo2)
                    .u16(20)
                    .u16(0)
                    .u16(kWide)
                    .u16(kHigh)
                    .u16(kWide)
                    .u16(kHigh)
                    .u32(0xFFFFFFFF)
                    .u8(0)
                    .u8(0)
                    .u8(0)
                    .u8(0)
                    .u16(0);
            } else {
                b.rect(0, 0, kWide, kHigh, encoding::kDesktopSize);
            }
            const std::uint16_t x = c.kind == Kind::Tight ? kWide - 2048 : 0;
            const std::uint16_t w = kWide - x;
            b.update(1);
            rect(b, z, c, x, 3, w, 9);
            const auto o = decode_ok(fixture(c.name, b.bytes, 64, 16));
            ASSERT_EQ(o.width, kWide);
            std::size_t wrong = 0;
            for (std::uint32_t py = 3; py < 12; ++py)
                for (std::uint32_t px = x; px < kWide; ++px)
                    wrong += at(o, px, py) != rgb(pr(px, py), pg(px, py), pb(px, py));
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(DecoderPackedRows, MonoGrayRgb555) {
    const auto o = decode_ok(packed_rows_fixture());
    const BgraWord white = rgb(255, 255, 255), black = rgb(0, 0, 0);
    // Mono 0x80 at width 10 (first row): white then black.
    EXPECT_EQ(at(o, 0, 0), white);
    EXPECT_EQ(at(o, 1, 0), black);
    EXPECT_EQ(at(o, 8, 0), white);  // 0b10101010: bit 7 of the second byte
    EXPECT_EQ(at(o, 9, 0), black);
    EXPECT_EQ(at(o, 7, 1), white);  // 0x01
    EXPECT_EQ(at(o, 9, 1), white);  // 0xFF
    // Gray 0x7A: levels 0x77 and 0xAA; 0xF0 gives 0xFF for the third pixel.
    EXPECT_EQ(at(o, 0, 4), rgb(0x77, 0x77, 0x77));
    EXPECT_EQ(at(o, 1, 4), rgb(0xAA, 0xAA, 0xAA));
    EXPECT_EQ(at(o, 2, 4), rgb(0xFF, 0xFF, 0xFF));
    EXPECT_EQ(at(o, 2, 5), rgb(0x33, 0x33, 0x33));
    // RGB555 0x7C00 red, 0x03E0 green, 0x001F blue, 0x8001 bit 15 ignored.
    EXPECT_EQ(at(o, 0, 8), rgb(255, 0, 0));
    EXPECT_EQ(at(o, 1, 8), rgb(0, 255, 0));
    EXPECT_EQ(at(o, 0, 9), rgb(0, 0, 255));
    EXPECT_EQ(at(o, 1, 9), rgb(0, 0, 8));
    // The mono stream went on: 0x0F at width 3 is black, black, black.
    EXPECT_EQ(at(o, 20, 0), black);
    EXPECT_EQ(at(o, 22, 0), black);
}

TEST(DecoderCompressed, CanProgressWithoutInput) {
    ServerDecoder dec = *ServerDecoder::create(rgb888(), 64, 64, {});
    RecordingSink sink(64, 64);
    DecodeScratch scratch(64);
    Deflater d;
    const Buf z = d.chunk(raw_pixels(8, 8));
    StreamBuilder b;
    b.update(1).rect(0, 0, 8, 8, encoding::kZlib);
    Buf in = b.bytes;
    DecodeBudget budget;
    while (!in.empty()) {
        auto r = dec.step(in, sink, scratch, budget);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
    }
    EXPECT_FALSE(dec.can_progress_without_input());  // waiting for the length
    StreamBuilder len;
    len.u32(static_cast<std::uint32_t>(z.size()));
    ASSERT_EQ(dec.step(len.bytes, sink, scratch, budget)->input, 4u);
    EXPECT_TRUE(dec.can_progress_without_input());
    // All compressed bytes in one step, then rows come out without input.
    ASSERT_EQ(dec.step(z, sink, scratch, budget)->input, z.size());
    int messages = 0;
    for (int i = 0; i < 20 && dec.can_progress_without_input(); ++i) {
        auto r = dec.step({}, sink, scratch, budget);
        ASSERT_TRUE(r.is_ok());
        if (r->kind == DecodeStep::Kind::Message) ++messages;
    }
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(sink.writes.size(), 8u);
}

TEST(DecoderMultiVariant, CellsReachTheSink) {
    const auto o = decode_ok(multi_variant_fixture());
    const BgraWord white = 0xFFFFFFFFu;
    EXPECT_EQ(at(o, 0, 0), white);
    EXPECT_EQ(at(o, 15, 7), white);         // copy of the white cell
    EXPECT_EQ(at(o, 7, 15), white);         // copy of the cell above
    EXPECT_NE(at(o, 17, 3), 0u);            // partial DCT cell was drawn
    EXPECT_EQ(at(o, 20, 3), 0u);            // ... but not beyond the rectangle
    EXPECT_NE(at(o, 12, 12), 0u);           // full DCT cell, in lent rows
    EXPECT_NE(at(o, 16, 8), at(o, 16, 9));  // two-colour rows 0xF0 / 0x0F
    EXPECT_EQ(at(o, 20, 8), 0u);
    EXPECT_EQ(at(o, 21, 15), 0u);
    EXPECT_EQ(std::count(o.lends.begin(), o.lends.end(), "8,8 8x8"), 1);
}

TEST(DecoderMultiVariant, LentRowsAndScratchAgree) {
    Fixture f = multi_variant_fixture();
    ServerDecoder dec = *ServerDecoder::create(f.format, f.width, f.height, {});
    RecordingSink sink(f.width, f.height);
    sink.lend = false;
    DecodeScratch scratch(f.width);
    Buf in = f.stream;
    for (int guard = 0; guard < 10000 && !in.empty(); ++guard) {
        DecodeBudget b;
        auto r = dec.step(in, sink, scratch, b);
        ASSERT_TRUE(r.is_ok()) << r.error().text();
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
    }
    EXPECT_TRUE(sink.fb == decode_ok(f).fb);
}

TEST(DecoderMultiVariant, PayloadLimits) {
    for (std::uint32_t len : {0u, 64u * 1024 * 1024 + 1}) {
        StreamBuilder b;
        b.update(1).rect(0, 0, 8, 8, encoding::kMultiVariant).u32(len);
        const auto o = run(fixture("mvs limit", b.bytes));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, ProtocolError::limit("MultiVariant payload"));
    }
    // Codec errors come back as the step's error.
    StreamBuilder b;
    b.update(1).rect(0, 0, 8, 8, encoding::kMultiVariant).u32(3).u8(9).u8(0).u8(0);
    const auto o = run(fixture("mvs type", b.bytes));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ProtocolError::malformed("MultiVariant update type"));
}

TEST(DecoderMultiVariant, OutputBudgetStopsBetweenCells) {
    Fixture f = multi_variant_fixture();
    ServerDecoder dec = *ServerDecoder::create(f.format, f.width, f.height, {});
    RecordingSink sink(f.width, f.height);
    DecodeScratch scratch(f.width);
    Buf in = f.stream;
    std::vector<std::uint64_t> outputs;
    for (int guard = 0; guard < 10000 && !in.empty(); ++guard) {
        DecodeBudget b{UINT64_MAX, 300, UINT64_MAX};
        auto r = dec.step(in, sink, scratch, b);
        ASSERT_TRUE(r.is_ok()) << r.error().text();
        if (std::holds_alternative<state::MultiVariant>(dec.state()) && r->output)
            outputs.push_back(r->output);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r->input));
    }
    // One cell per call: more than 255 bytes left before each, never more than 300 spent.
    ASSERT_FALSE(outputs.empty());
    for (auto n : outputs) EXPECT_LE(n, 256u);
}

// ---- Every fixture, every split, tiny budgets ----------------------------------

TEST(DecoderResumable, SameSinkCallsForEverySplitAndBudget) {
    for (const Fixture& f : all_fixtures()) {
        SCOPED_TRACE(f.name);
        const Outcome base = decode_ok(f);
        ASSERT_FALSE(base.messages.empty());
        auto same = [&](const Outcome& o, const std::string& how) {
            EXPECT_FALSE(o.error) << how << ": " << o.error->text();
            EXPECT_FALSE(o.stalled) << how;
            EXPECT_EQ(o.unread, 0u) << how;
            EXPECT_TRUE(o.log == base.log) << how;
            EXPECT_EQ(o.events, base.events) << how;
            EXPECT_TRUE(o.messages == base.messages) << how;
            EXPECT_TRUE(o.fb == base.fb) << how;
        };
        for (std::size_t i = 1; i < f.stream.size(); ++i) {
            Feed feed;
            feed.first_chunk = i;
            same(run(f, feed), "split at " + std::to_string(i));
            if (testing::Test::HasFailure()) return;
        }
        Feed bytewise;
        bytewise.chunk = 1;
        same(run(f, bytewise), "one byte at a time");
        for (std::uint64_t input : {f.min_input_budget, f.min_input_budget + 23}) {
            Feed tiny;
            tiny.budget = DecodeBudget{input, 1u << 20, 1};
            same(run(f, tiny), "input budget " + std::to_string(input));
            tiny.chunk = 3;
            same(run(f, tiny), "3-byte chunks, input budget " + std::to_string(input));
        }
        Feed out_budget;
        out_budget.budget = DecodeBudget{UINT64_MAX, 1u << 15, 2};
        same(run(f, out_budget), "output budget 32 KiB");
        // Raw pixels received straight into the rows, in reads that cut
        // pixels and rows anywhere.
        for (const auto& [in_place, chunk] :
             {std::pair<std::size_t, std::size_t>{5, 3}, {22, 7}, {4096, 0}}) {
            Feed direct;
            direct.in_place = in_place;
            direct.chunk = chunk;
            same(run(f, direct), "in place " + std::to_string(in_place));
        }
        // A sink that lends no rows gets the same picture by write_bgra.
        Feed no_lend;
        no_lend.lend = false;
        no_lend.chunk = 5;
        const Outcome o = run(f, no_lend);
        EXPECT_FALSE(o.error) << "no lending: " << o.error->text();
        EXPECT_TRUE(o.fb == base.fb) << "no lending";
        EXPECT_TRUE(o.messages == base.messages) << "no lending";
    }
}
