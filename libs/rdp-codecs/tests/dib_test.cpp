// Clipboard images: host DIBs of every header the clipboard meets, read back
// from the PNG they became; PNGs of several colour types as CF_DIBV5.

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rdp_codecs/dib/dib.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using rdp_codec::dib::from_png;
using rdp_codec::dib::to_png;

// Four bytes without padding, in the order R, G, B, A: decode() has spng write RGBA8 pixels
// straight into a vector of these, so neither the order nor the size may change.
struct Rgba {
    std::uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// Stores v in little-endian order and grows the buffer with zeros when it ends too soon. Called
// with at equal to b.size(), it therefore appends four bytes, which make_dib() uses for masks and
// colour tables.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Does no bounds check, so the caller must know that four bytes exist at the offset. The top byte
// is cast before its shift because a promoted int of 0x80 or more would be shifted into the sign
// bit.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The 3 x 2 picture every DIB below stores, top row first.
const std::vector<Rgba> kPicture = {
    {255, 0, 0, 10},  {0, 255, 0, 20},    {0, 0, 255, 30},
    {10, 20, 30, 40}, {200, 100, 50, 50}, {1, 2, 3, 60},
};
// The odd width matters at 24 bits: a row is 9 bytes of pixels and needs 3 of padding, so a reader
// that forgets the padding gets the second row wrong.
constexpr int kW = 3, kH = 2;

// The defaults describe a plain 24-bit bottom-up DIB with bytes in the order B, G, R, and each
// case names only what differs. Designated initialisers must follow the order of the members here,
// so moving a member breaks the cases.
struct DibSpec {
    std::string name{};
    std::uint32_t header = 40;
    std::uint16_t bits = 24;
    // 0 stores plain pixels; 3 means bit fields, the one value for which make_dib() writes masks.
    std::uint32_t compression = 0;
    // Byte of R, G, B, A within a pixel (A: -1 for none), as the masks name them.
    int r = 2, g = 1, b = 0, a = -1;
    bool top_down = false;
    std::uint32_t colours = 0;
    // The masks written after the 40-byte header rather than inside it.
    bool masks_after = false;
    // Keeps the alpha byte in each pixel but writes 0 to it, the picture that expected() wants
    // back as opaque.
    bool zero_alpha = false;
};

// Byte 2 gives 0x00FF0000, since a pixel is read as a little-endian number; -1 gives 0, an empty
// mask.
std::uint32_t mask_of(int byte) {
    return byte < 0 ? 0 : 0xFFu << (8 * byte);
}

// Lays out header, masks, colour table and rows in that order, each appended at the current end.
// It does not check that the fields fit together, so the refusal tests can build contradictory
// DIBs with it. The r, g and b positions must stay below the bytes per pixel.
Bytes make_dib(const DibSpec& s) {
    Bytes d(s.header, 0);
    put32(d, 0, s.header);
    put32(d, 4, kW);
    // A negative height marks rows stored top first: -2 becomes 0xFFFFFFFE in the field.
    put32(d, 8, static_cast<std::uint32_t>(s.top_down ? -kH : kH));
    d[12] = 1;
    d[14] = static_cast<std::uint8_t>(s.bits);
    put32(d, 16, s.compression);
    put32(d, 32, s.colours);
    if (s.compression == 3) {
        if (s.masks_after) {
            // Three masks and no alpha add 12 bytes, so with a 40-byte header the colour table or
            // the pixels start at byte 52.
            for (int m : {s.r, s.g, s.b}) put32(d, d.size(), mask_of(m));
        } else {
            put32(d, 40, mask_of(s.r));
            put32(d, 44, mask_of(s.g));
            put32(d, 48, mask_of(s.b));
            // The alpha mask takes bytes 52 to 55. Writing it with a 52-byte header would lengthen
            // the buffer and push the pixels four bytes away from where the header puts them.
            if (s.header >= 56) put32(d, 52, mask_of(s.a));
        }
    }
    // A colour table, whose bytes must be skipped.
    for (std::uint32_t i = 0; i < s.colours; ++i) put32(d, d.size(), 0xDEADBEEF);
    const std::size_t bpp = s.bits / 8;
    // Rows are rounded up to a multiple of four bytes: 3 pixels of 24 bits give (9 + 3) / 4 * 4 =
    // 12, and at 16 bits (6 + 3) / 4 * 4 = 8.
    const std::size_t stride = (kW * bpp + 3) / 4 * 4;
    for (int row = 0; row < kH; ++row) {
        // Bottom-up storage begins with the last picture row, so row 0 of the file takes y = 1.
        const int y = s.top_down ? row : kH - 1 - row;
        // Padding is filled with 0xEE rather than zero so that it shows up as a wrong colour if it
        // is ever read as a pixel.
        Bytes line(stride, 0xEE);
        for (int x = 0; x < kW; ++x) {
            const Rgba p = kPicture[static_cast<std::size_t>(y * kW + x)];
            std::uint8_t* px = line.data() + static_cast<std::size_t>(x) * bpp;
            // Clears the bytes that no channel claims, as in 32-bit pixels without alpha, which
            // would otherwise keep the 0xEE filler.
            std::memset(px, 0, bpp);
            px[s.r] = p.r;
            px[s.g] = p.g;
            px[s.b] = p.b;
            if (s.a >= 0) px[s.a] = s.zero_alpha ? 0 : p.a;
        }
        d.insert(d.end(), line.begin(), line.end());
    }
    return d;
}

struct Decoded {
    std::uint32_t width = 0, height = 0;
    // Taken from the PNG header, not from the decoded form, which is RGBA8 whatever the file
    // holds.
    std::uint8_t color_type = 0;
    std::vector<Rgba> pixels;
};

// Reads a PNG with spng alone, independently of the code under test. An error at any step leaves
// the result empty, and all paths reach the one spng_ctx_free().
std::optional<Decoded> decode(const Bytes& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    std::optional<Decoded> out;
    // spng returns 0 for success, hence the negations. The size is in bytes, four for each RGBA8
    // pixel, so size / 4 pixels hold the picture exactly.
    if (!spng_get_ihdr(ctx, &ihdr) && !spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size)) {
        Decoded d{ihdr.width, ihdr.height, ihdr.color_type, std::vector<Rgba>(size / 4)};
        if (!spng_decode_image(ctx, d.pixels.data(), size, SPNG_FMT_RGBA8, 0)) out = std::move(d);
    }
    spng_ctx_free(ctx);
    return out;
}

// Makes 8-bit PNGs as input for from_png(). The data must already be in the layout of the colour
// type, without row padding: one byte per greyscale or indexed pixel, three for truecolour. A
// palette may have at most 256 entries, the size of spng's array, and its alpha is not stored.
Bytes encode(std::uint32_t w, std::uint32_t h, std::uint8_t type, const Bytes& data,
             const std::vector<Rgba>& palette = {}) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 8;
    ihdr.color_type = type;
    spng_set_ihdr(ctx, &ihdr);
    if (!palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(palette.size());
        for (std::size_t i = 0; i < palette.size(); ++i)
            plte.entries[i] = {palette[i].r, palette[i].g, palette[i].b, 0};
        spng_set_plte(ctx, &plte);
    }
    spng_encode_image(ctx, data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t size = 0;
    int err = 0;
    // The finished buffer passes to the caller, so it is copied into the vector and released with
    // free(); freeing the context would not release it.
    auto* p = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &err));
    Bytes out(p, p + size);
    std::free(p);
    spng_ctx_free(ctx);
    return out;
}

// Alpha survives only if the DIB has an alpha byte that is not zero throughout; otherwise every
// pixel must come back as 255. The alphas in kPicture are all nonzero, so a lost one is noticed.
std::vector<Rgba> expected(const DibSpec& s) {
    auto px = kPicture;
    for (auto& p : px) p.a = s.a < 0 || s.zero_alpha ? 255 : p.a;
    return px;
}

TEST(DibToPng, EveryHeaderTheClipboardMeets) {
    const std::vector<DibSpec> cases = {
        {.name = "40, 24 bits, bottom-up"},
        {.name = "40, 24 bits, top-down", .top_down = true},
        {.name = "40, 24 bits, colour table skipped", .colours = 2},
        {.name = "40, 32 bits, alpha kept", .bits = 32, .a = 3},
        {.name = "40, 32 bits, zero alpha is opaque", .bits = 32, .a = 3, .zero_alpha = true},
        {.name = "40, bit fields after the header",
         .bits = 32,
         .compression = 3,
         .masks_after = true},
        {.name = "40, bit fields, red in the low byte",
         .bits = 32,
         .compression = 3,
         .r = 0,
         .g = 1,
         .b = 3,
         .masks_after = true},
        {.name = "52, masks inside the header",
         .header = 52,
         .bits = 32,
         .compression = 3,
         .r = 1,
         .g = 2,
         .b = 3},
        {.name = "56, alpha mask", .header = 56, .bits = 32, .compression = 3, .a = 3},
        {.name = "56, no alpha mask",
         .header = 56,
         .bits = 32,
         .compression = 3,
         .r = 3,
         .g = 2,
         .b = 1},
        {.name = "108, top-down with alpha",
         .header = 108,
         .bits = 32,
         .compression = 3,
         .r = 1,
         .g = 2,
         .b = 3,
         .a = 0,
         .top_down = true},
        {.name = "124, bit fields and alpha", .header = 124, .bits = 32, .compression = 3, .a = 3},
        {.name = "124, plain 24 bits", .header = 124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dib = make_dib(c);
        auto png = to_png(dib);
        ASSERT_TRUE(png);
        auto decoded = decode(*png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 3u);
        EXPECT_EQ(decoded->height, 2u);
        EXPECT_EQ(decoded->color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        EXPECT_EQ(decoded->pixels, expected(c));
        // Bytes past the picture are ignored.
        dib.resize(dib.size() + 100, 0x55);
        // The whole result is compared, not just its pixels, so the same picture must be encoded
        // to the same bytes each time.
        EXPECT_EQ(to_png(dib), png);
    }
}

TEST(DibToPng, BottomUpAndTopDownGiveTheSamePng) {
    EXPECT_EQ(to_png(make_dib({.bits = 32, .a = 3})),
              to_png(make_dib({.bits = 32, .a = 3, .top_down = true})));
}

TEST(DibToPng, Refusals) {
    // 76 bytes: a 40-byte header, 12 of masks and two rows of 12. The cuts below count on this, as
    // 48 bytes hold only two of the three masks.
    const auto base = make_dib({.bits = 32, .compression = 3, .masks_after = true});
    // Changes a fresh copy, so each case differs from the accepted layout in its own way only.
    auto with = [&](auto change) {
        Bytes d = base;
        change(d);
        return d;
    };
    struct Case {
        std::string name;
        Bytes dib;
    };
    // Some values probe arithmetic. A height of 0x80000000 is the smallest 32-bit integer and has
    // no positive counterpart, and 0x40000000 colours of four bytes come to 2^32, which wraps to 0
    // in 32 bits and would look like no table at all.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"three bytes", {40, 0, 0}},
        {"header below 40", with([](Bytes& d) { put32(d, 0, 39); })},
        {"shorter than its header", Bytes(base.begin(), base.begin() + 30)},
        {"16 bits", make_dib({.bits = 16, .r = 1, .g = 0, .b = 0})},
        {"8 bits", with([](Bytes& d) { d[14] = 8; })},
        {"run-length compression", with([](Bytes& d) { put32(d, 16, 1); })},
        {"bit fields at 24 bits", make_dib({.bits = 24, .compression = 3, .masks_after = true})},
        {"a mask of two bytes", with([](Bytes& d) { put32(d, 40, 0x00FFFF00); })},
        {"bit fields in a 44-byte header", make_dib({.header = 44, .bits = 32, .compression = 3})},
        {"masks cut off after the header", Bytes(base.begin(), base.begin() + 48)},
        {"truncated rows", Bytes(base.begin(), base.end() - 1)},
        {"negative width", with([](Bytes& d) { put32(d, 4, 0xFFFFFFFD); })},
        {"zero height", with([](Bytes& d) { put32(d, 8, 0); })},
        {"smallest height", with([](Bytes& d) { put32(d, 8, 0x80000000); })},
        {"16385 wide", with([](Bytes& d) { put32(d, 4, 16385); })},
        {"too many pixels", with([](Bytes& d) {
             // The width is one below the 16385 refused just above, so the size in question is the
             // product, 16384 x 1025 = 16,793,600 pixels.
             put32(d, 4, 16384);
             put32(d, 8, 1025);
         })},
        {"a colour table past the end", with([](Bytes& d) { put32(d, 32, 0x40000000); })},
    };
    auto alpha = make_dib({.header = 56, .bits = 32, .compression = 3, .a = 3});
    // The colour masks stay valid, so the alpha mask is the one fault; it also overlaps green at
    // 0x0000FF00.
    put32(alpha, 52, 0xFF00FF00);
    EXPECT_FALSE(to_png(alpha)) << "an alpha mask of two bytes";
    for (const auto& c : cases) {
        EXPECT_FALSE(to_png(c.dib)) << c.name;
    }
}

TEST(PngToDib, ARedPixelAndTheHeader) {
    const auto dib = from_png(encode(1, 1, SPNG_COLOR_TYPE_TRUECOLOR, {255, 0, 0}));
    ASSERT_TRUE(dib);
    // 124 bytes of header and one 4-byte pixel. This must stop the test on failure because the
    // reads below do not check bounds.
    ASSERT_EQ(dib->size(), 128u);
    // Memory order is B, G, R, A, which agrees with the masks expected at offsets 40 to 52; a PNG
    // without alpha becomes opaque.
    EXPECT_EQ(Bytes(dib->end() - 4, dib->end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
    // Pairs of byte offset and 32-bit value. The positive height at offset 8 says that rows are
    // stored bottom-up.
    const std::pair<std::size_t, std::uint32_t> fields[] = {
        {0, 124},         {4, 1},           {8, 1},           {16, 3},          {20, 4},
        {24, 2835},       {28, 2835},       {32, 0},          {40, 0x00FF0000}, {44, 0x0000FF00},
        {48, 0x000000FF}, {52, 0xFF000000}, {56, 0x73524742}, {60, 0},          {96, 0},
        {108, 4},         {112, 0},         {120, 0},
    };
    for (const auto& [at, value] : fields) EXPECT_EQ(get32(*dib, at), value) << "offset " << at;
    EXPECT_EQ((*dib)[12], 1);
    EXPECT_EQ((*dib)[14], 32);
}

TEST(PngToDib, ColourTypesComeBackThroughTheDib) {
    struct Case {
        std::string name;
        Bytes png;
        std::vector<Rgba> pixels;  // top row first
    };
    // The indexed pixels {1, 0} pick the second palette entry first, so ignoring the indices would
    // swap the colours. The greyscale pixel with alpha 0 stays transparent because its neighbour
    // has 128. The two-row cases show whether both directions agree on row order.
    const std::vector<Case> cases = {
        {"truecolour with alpha",
         encode(2, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
         {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}}},
        {"greyscale",
         encode(2, 1, SPNG_COLOR_TYPE_GRAYSCALE, {7, 200}),
         {{7, 7, 7, 255}, {200, 200, 200, 255}}},
        {"greyscale with alpha",
         encode(1, 2, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, {9, 128, 50, 0}),
         {{9, 9, 9, 128}, {50, 50, 50, 0}}},
        {"palette",
         encode(2, 1, SPNG_COLOR_TYPE_INDEXED, {1, 0}, {{10, 20, 30, 0}, {40, 50, 60, 0}}),
         {{40, 50, 60, 255}, {10, 20, 30, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dib = from_png(c.png);
        ASSERT_TRUE(dib);
        const auto back = to_png(*dib);
        ASSERT_TRUE(back);
        const auto decoded = decode(*back);
        ASSERT_TRUE(decoded);
        // All-zero alpha would read as opaque; no case has it.
        EXPECT_EQ(decoded->pixels, c.pixels);
    }
}

TEST(PngToDib, Refusals) {
    // A well-formed PNG, one byte per pixel, so its width is what should get it refused.
    const Bytes wide = encode(16385, 1, SPNG_COLOR_TYPE_GRAYSCALE, Bytes(16385, 0));
    EXPECT_FALSE(from_png(wide));
    auto good = encode(1, 1, SPNG_COLOR_TYPE_TRUECOLOR, {1, 2, 3});
    // Twenty bytes remove the 12-byte IEND chunk and the last 8 bytes of the image data chunk,
    // while the header stays readable.
    EXPECT_FALSE(from_png(Bytes(good.begin(), good.end() - 20)));
    EXPECT_FALSE(from_png({}));
    // Nine bytes are enough to hold the eight-byte PNG signature, but do not match it.
    EXPECT_FALSE(from_png(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}));
}

}  // namespace
