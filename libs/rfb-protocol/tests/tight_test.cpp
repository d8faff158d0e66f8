/*
 * Checks the decoding of Tight rectangles step by step, from the control byte to finished BGRA
 * pixels. The header parsers report how many bytes they used, which streams to reset and how much
 * data follows; a FilterInput and the decompressed bytes then go through filter_run, a run of
 * pixels at a time. JPEG data takes another path: scan_jpeg_frame reads the frame header, and
 * JpegDecoder writes into the caller's rows only if that header is acceptable. Tests that need
 * real images are compiled where turbojpeg.h is found and skip themselves if the library has no
 * decoder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "rfb_protocol/tight.hpp"

// Test images are made with TurboJPEG's compressor where it is installed;
// the library's decoder reports through jpeg_available() whether it has one.
#if __has_include(<turbojpeg.h>)
#define TIGHT_TEST_MAKES_JPEG 1
#include <turbojpeg.h>
#endif

namespace {

using namespace rfb_protocol;
using namespace rfb_protocol::tight;
using types::Bgra;
using types::WirePixelFormat;
using Bytes = std::vector<std::uint8_t>;

// Relies on the default member values of WirePixelFormat; if those change, the three-byte pixels
// expected in most tests below no longer hold.
WirePixelFormat rgb888() {
    return WirePixelFormat{};
}  // 32 bpp, depth 24, maxima 255
// Maxima and shifts are each given in the order red, green, blue. The fourth member of the format
// is fixed at true.
WirePixelFormat format(std::uint8_t bpp, std::uint8_t depth, bool be, std::uint16_t rmax,
                       std::uint16_t gmax, std::uint16_t bmax, std::uint8_t rs, std::uint8_t gs,
                       std::uint8_t bs) {
    return WirePixelFormat{bpp, depth, be, true, rmax, gmax, bmax, rs, gs, bs};
}
// Red sits in bits 11 to 15, green in 5 to 10, blue in 0 to 4, so pure red is 0xF800 and pure
// green 0x07E0.
WirePixelFormat rgb565() {
    return format(16, 16, false, 31, 63, 31, 11, 5, 0);
}

// Writes 7 bits, 7 bits, then 8 bits, lowest first; the top bit of the first two bytes says that
// another follows. 300 becomes 0xAC 0x02. The largest value that fits is 4194303; higher bits
// would be lost in the last cast.
Bytes compact(std::uint32_t v) {
    Bytes out{static_cast<std::uint8_t>(v & 0x7F)};
    if (v > 0x7F) {
        out[0] |= 0x80;
        out.push_back(static_cast<std::uint8_t>((v >> 7) & 0x7F));
        if (v > 0x3FFF) {
            out[1] |= 0x80;
            out.push_back(static_cast<std::uint8_t>(v >> 14));
        }
    }
    return out;
}

// Joins header pieces, so that a compact length of one to three bytes can be placed after fixed
// bytes without counting them by hand.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// High nibble 8 is fill, 9 is JPEG, and 0 to 7 is basic; the low nibble is the mask of streams to
// reset. In a basic byte, bits 4 and 5 pick the stream and bit 6 says that a filter byte follows:
// 0x75 gives mask 5, stream 3 and an explicit filter.
TEST(Tight, ControlByte) {
    struct Case {
        std::uint8_t byte;
        Control expected;
    };
    const Case cases[] = {
        {0x8F, {Compression::Fill, 0xF, 0, false}},  {0x80, {Compression::Fill, 0x0, 0, false}},
        {0x93, {Compression::Jpeg, 0x3, 0, false}},  {0x00, {Compression::Basic, 0x0, 0, false}},
        {0x30, {Compression::Basic, 0x0, 3, false}}, {0x40, {Compression::Basic, 0x0, 0, true}},
        {0x75, {Compression::Basic, 0x5, 3, true}},  {0x5A, {Compression::Basic, 0xA, 1, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_control(c.byte).value(), c.expected) << int(c.byte);
    // Samples with a high nibble above 9, which name no compression this parser knows.
    for (const int b : {0xA0, 0xAF, 0xB0, 0xC5, 0xFF}) {
        EXPECT_EQ(parse_control(static_cast<std::uint8_t>(b)).error(),
                  ProtocolError::malformed("Tight control byte"));
    }
}

// Besides the value, the reader returns how many bytes the length took, so the caller knows where
// the payload starts. The stray 0xAA after 0x7F must be left alone.
TEST(Tight, CompactLength) {
    struct Case {
        Bytes in;
        std::uint32_t value;
        std::uint8_t size;
    };
    const Case cases[] = {
        {{0x00}, 0, 1},           {{0x7F, 0xAA}, 127, 1},         {{0x80, 0x01}, 128, 2},
        {{0xFF, 0x7F}, 16383, 2}, {{0x80, 0x80, 0x01}, 16384, 3}, {{0xFF, 0xFF, 0xFF}, 4194303, 3},
    };
    for (const auto& c : cases) {
        // The third byte counts with all 8 bits and has no continuation flag, so FF FF FF is 127 +
        // (127 << 7) + (255 << 14) = 4194303.
        EXPECT_EQ(read_compact_length(c.in).value(), (CompactLength{c.value, c.size}));
    }
    // The top bit of the last byte present promises another one. The reader can only ask for one
    // byte at a time, as it cannot know yet whether a third will be needed.
    for (const Bytes& open : {Bytes{}, Bytes{0x80}, Bytes{0xFF, 0x80}}) {
        EXPECT_EQ(read_compact_length(open).error(), ProtocolError::need_more(1));
    }
    // The values lie on both sides of 127 and 16383, where the encoding grows by a byte.
    for (const std::uint32_t v : {0u, 1u, 127u, 128u, 300u, 16383u, 16384u, 100000u, 4194303u}) {
        const Bytes b = compact(v);
        EXPECT_EQ(read_compact_length(b).value(),
                  (CompactLength{v, static_cast<std::uint8_t>(b.size())}));
    }

    // L - 1 >= limit refuses, so a zero length is refused whatever the limit.
    const auto limit = ProtocolError::limit("Tight compressed payload");
    // In unsigned arithmetic 0 - 1 wraps to the largest value, so a single comparison refuses both
    // a zero length and one that is too long.
    EXPECT_EQ(check_compact_length(0, 1000, "Tight compressed payload").error(), limit);
    EXPECT_EQ(check_compact_length(1001, 1000, "Tight compressed payload").error(), limit);
    EXPECT_TRUE(check_compact_length(1000, 1000, "Tight compressed payload"));
    EXPECT_TRUE(check_compact_length(1, 1, "Tight compressed payload"));
    // A limit of zero lets nothing through: for length 1 the test is 0 >= 0.
    EXPECT_EQ(check_compact_length(1, 0, "x").error(), ProtocolError::limit("x"));
}

// The short three-byte form is used in the cases with depth 24 and all maxima at 255. With another
// depth or other maxima, the pixel keeps its full wire size of bits per pixel divided by 8.
TEST(Tight, TPixelRule) {
    struct Case {
        WirePixelFormat f;
        std::size_t size;
        bool packed;
    };
    const Case cases[] = {
        {rgb888(), 3, true},
        {format(24, 24, true, 255, 255, 255, 0, 8, 16), 3, true},
        {format(32, 32, false, 255, 255, 255, 16, 8, 0), 4, false},  // depth 32
        {format(32, 24, false, 1023, 1023, 1023, 20, 10, 0), 4, false},
        {rgb565(), 2, false},
        {format(8, 8, false, 7, 7, 3, 0, 3, 6), 1, false},
    };
    for (const auto& c : cases) {
        const TPixelFormat t(c.f);
        EXPECT_EQ(t.size(), c.size);
        EXPECT_EQ(t.packed_rgb(), c.packed);
    }
    // Packed pixels are R, G, B whatever the wire byte order and shifts.
    const TPixelFormat packed(format(32, 24, true, 255, 255, 255, 0, 8, 16));
    // The format names big-endian order and red at shift 0, which would change the result if this
    // form obeyed them.
    const Bytes px = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::uint8_t out[8];
    ASSERT_TRUE(packed.to_bgra(px, 2, out));
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x33, 0x22, 0x11, 255, 0x66, 0x55, 0x44, 255}));
    // Whole wire pixels go through the pixel format: 565 little-endian red.
    const TPixelFormat p565(rgb565());
    // Read little-endian this is 0xF800. The red value 31 is the maximum, so it scales to 255.
    const Bytes red = {0x00, 0xF8};
    ASSERT_TRUE(p565.to_bgra(red, 1, out));
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 255, 255}));
    // decode() takes a bare pointer without a length, so the caller must make sure that size()
    // bytes are there.
    EXPECT_EQ(p565.decode(red.data()).value(), (Bgra{0, 0, 255, 255}));
}

TEST(Tight, FillAndJpegHeaders) {
    const TPixelFormat t(rgb888());
    // The final 0xEE belongs to whatever follows the rectangle and must not be counted.
    const Bytes fill = {0x8F, 0x10, 0x20, 0x30, 0xEE};
    auto h = parse_fill_header(fill, t);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header_bytes, 4u);  // exactly the control byte and one TPIXEL
    EXPECT_EQ(h->reset_streams, 0xF);
    EXPECT_EQ(h->colour, (Bgra{0x30, 0x20, 0x10, 255}));
    // One control byte and three pixel bytes are needed and two are present, so exactly two are
    // missing.
    EXPECT_EQ(parse_fill_header(Bytes{0x80, 1}, t).error(), ProtocolError::need_more(2));
    const TPixelFormat p565(rgb565());
    // E0 07 is 0x07E0 in little-endian order, full green. The header is one byte shorter than
    // before because the pixel is.
    auto h16 = parse_fill_header(Bytes{0x81, 0xE0, 0x07}, p565);
    ASSERT_TRUE(h16);
    EXPECT_EQ(h16->header_bytes, 3u);
    EXPECT_EQ(h16->colour, (Bgra{0, 255, 0, 255}));

    // 5000 needs two compact bytes, 0x88 0x27, which with the control byte makes a header of
    // three. The payload itself need not be present yet.
    auto j = parse_jpeg_header(cat({{0x92}, compact(5000)}), 1 << 20);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->length, 5000u);
    EXPECT_EQ(j->header_bytes, 3u);
    EXPECT_EQ(j->reset_streams, 2);
    EXPECT_EQ(parse_jpeg_header(Bytes{0x90}, 100).error(), ProtocolError::need_more(1));
    // A JPEG of zero length is refused as a limit error, by the same rule that
    // check_compact_length keeps.
    EXPECT_EQ(parse_jpeg_header(Bytes{0x90, 0x00}, 100).error(),
              ProtocolError::limit("Tight JPEG payload"));
    EXPECT_EQ(parse_jpeg_header(cat({{0x90}, compact(101)}), 100).error(),
              ProtocolError::limit("Tight JPEG payload"));
    EXPECT_TRUE(parse_jpeg_header(cat({{0x90}, compact(100)}), 100));
    // 0x40 is a valid control byte, but for basic compression. The JPEG parser does not rely on
    // its caller to have sorted the kinds.
    EXPECT_EQ(parse_jpeg_header(Bytes{0x40}, 100).error(),
              ProtocolError::malformed("Tight control byte"));
}

// Starts with a non-zero pattern in each entry, so that the test can see the parser clear the ones
// it does not fill.
struct Palette {
    std::array<std::uint32_t, 256> words;
    Palette() { words.fill(0xDEADBEEF); }
};

TEST(Tight, BasicHeaders) {
    const TPixelFormat t(rgb888());
    constexpr std::uint64_t kFb = 1 << 24, kZ = 1 << 20;
    Palette pal;

    // 2x1 copy: 6 decoded bytes travel raw, no length field.
    auto raw = parse_basic_header(Bytes{0x00, 1, 2, 3}, t, 2, 1, kFb, kZ, pal.words);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->raw);
    EXPECT_EQ(raw->decoded_size, 6u);
    EXPECT_EQ(raw->header_bytes, 1u);
    // The palette is cleared by every basic header.
    EXPECT_EQ(pal.words[0], 0u);
    EXPECT_EQ(pal.words[255], 0u);

    // 2x2 copy: 12 bytes, a compact length precedes the zlib data.
    auto z = parse_basic_header(cat({{0x10}, compact(200)}), t, 2, 2, kFb, kZ, pal.words);
    ASSERT_TRUE(z);
    EXPECT_FALSE(z->raw);
    EXPECT_EQ(z->stream, 1);
    EXPECT_EQ(z->decoded_size, 12u);
    EXPECT_EQ(z->compressed_length, 200u);
    EXPECT_EQ(z->header_bytes, 3u);
    EXPECT_EQ(parse_basic_header(Bytes{0x10}, t, 2, 2, kFb, kZ, pal.words).error(),
              ProtocolError::need_more(1));

    // Palette of 2 colours, width 10: 2 bytes per row.
    const Bytes two = cat({{0x64, 0x01, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF}, compact(30)});
    // 0x64 splits into mask 4, stream 2 and an explicit filter. Then come filter 1, the colour
    // count less one, two colours of three bytes and a one-byte length: 10 bytes in all.
    auto p2 = parse_basic_header(two, t, 10, 8, kFb, kZ, pal.words);
    ASSERT_TRUE(p2) << p2.error().text();
    EXPECT_EQ(p2->filter, Filter::Palette);
    EXPECT_EQ(p2->palette_size, 2);
    EXPECT_EQ(p2->stream, 2);
    EXPECT_EQ(p2->reset_streams, 4);
    // With two colours each pixel is one bit and each row starts on a new byte: ten pixels take 2
    // bytes, times 8 rows.
    EXPECT_EQ(p2->decoded_size, 16u);
    EXPECT_EQ(p2->header_bytes, two.size());
    EXPECT_EQ(pal.words[0], 0xFFFF0000u);  // red: bytes B, G, R, A = 00 00 FF FF
    EXPECT_EQ(pal.words[1], 0xFF0000FFu);  // blue
    EXPECT_EQ(pal.words[2], 0u);
    // Incomplete palette: the missing bytes are counted.
    EXPECT_EQ(parse_basic_header(ByteSpan(two).first(6), t, 10, 8, kFb, kZ, pal.words).error(),
              ProtocolError::need_more(3));
    // The control byte announces a filter byte that is not there; in the next check the filter is
    // present and the colour count is missing.
    EXPECT_EQ(parse_basic_header(Bytes{0x40}, t, 10, 8, kFb, kZ, pal.words).error(),
              ProtocolError::need_more(1));
    EXPECT_EQ(parse_basic_header(Bytes{0x40, 1}, t, 10, 8, kFb, kZ, pal.words).error(),
              ProtocolError::need_more(1));

    // Palette of 256 colours, one byte per pixel; 3 colours too.
    Bytes many = {0x40, 0x01, 0xFF};
    // The count byte 0xFF stands for 256 colours, a size that does not fit in eight bits.
    many.insert(many.end(), 256 * 3, 0x7F);
    auto p256 = parse_basic_header(cat({many, compact(9)}), t, 4, 4, kFb, kZ, pal.words);
    ASSERT_TRUE(p256);
    EXPECT_EQ(p256->palette_size, 256);
    EXPECT_EQ(p256->decoded_size, 16u);
    EXPECT_EQ(pal.words[255], 0xFF7F7F7Fu);

    // Gradient: 3 bytes per pixel; only with packed pixels.
    auto g = parse_basic_header(cat({{0x40, 0x02}, compact(7)}), t, 2, 2, kFb, kZ, pal.words);
    // Gradient data has the same size as a plain copy, 2 * 2 * 3, because each stored difference
    // takes the place of one colour component.
    ASSERT_TRUE(g);
    EXPECT_EQ(g->filter, Filter::Gradient);
    EXPECT_EQ(g->decoded_size, 12u);
    const TPixelFormat deep(format(32, 32, false, 255, 255, 255, 16, 8, 0));
    // Neither this input nor the next has a length field, yet the answer is not a request for more
    // bytes: the filter is judged before the length is read.
    EXPECT_EQ(parse_basic_header(Bytes{0x40, 0x02}, deep, 2, 2, kFb, kZ, pal.words).error(),
              ProtocolError::malformed("Tight gradient pixel format"));
    EXPECT_EQ(parse_basic_header(Bytes{0x40, 0x03}, t, 2, 2, kFb, kZ, pal.words).error(),
              ProtocolError::malformed("Tight filter"));

    // Limits: D - 1 >= max_framebuffer_bytes, L - 1 >= max_compressed_bytes.
    EXPECT_EQ(parse_basic_header(cat({{0x00}, compact(5)}), t, 2, 2, 11, kZ, pal.words).error(),
              ProtocolError::limit("Tight decoded rectangle"));
    EXPECT_TRUE(parse_basic_header(cat({{0x00}, compact(5)}), t, 2, 2, 12, kZ, pal.words));
    EXPECT_EQ(parse_basic_header(Bytes{0x00, 0x00}, t, 2, 2, kFb, kZ, pal.words).error(),
              ProtocolError::limit("Tight compressed payload"));
    // The limit on compressed bytes is separate from the decoded one: 11 announced bytes against a
    // limit of 10 fail although the picture is small.
    EXPECT_EQ(parse_basic_header(cat({{0x00}, compact(11)}), t, 2, 2, kFb, 10, pal.words).error(),
              ProtocolError::limit("Tight compressed payload"));
    // The largest rectangle's decoded size is computed without overflow.
    EXPECT_EQ(decoded_size(Filter::Copy, 0, 65535, 65535, 4), 65535ull * 65535 * 4);
    // Nine one-bit pixels take 2 bytes a row, so three rows make 6, whatever the pixel size is.
    EXPECT_EQ(decoded_size(Filter::Palette, 2, 9, 3, 3), 6u);
    // Only a palette of exactly two colours is packed into bits. With one colour there is still an
    // index byte per pixel, 9 * 3.
    EXPECT_EQ(decoded_size(Filter::Palette, 1, 9, 3, 3), 27u);
}

// Decodes a whole picture through filter_run in runs of at most `run` pixels. Rows and runs go
// strictly in order, because the gradient filter builds each pixel from those before it. `decoded`
// is writable since that filter changes it in place.
std::vector<std::uint8_t> run_all(const FilterInput& in, std::span<std::uint8_t> decoded,
                                  std::size_t run) {
    std::vector<std::uint8_t> out(std::size_t{in.width} * in.height * 4);
    for (std::size_t row = 0; row < in.height; ++row) {
        for (std::size_t col = 0; col < in.width;) {
            // Shortens the last run so that it stops at the row's end, as filter_run refuses to
            // cross it: width 10 with runs of 3 gives 3, 3, 3 and 1.
            const std::size_t n = std::min(run, in.width - col);
            auto r = filter_run(in, decoded, row * in.width + col, n,
                                out.data() + (row * in.width + col) * 4);
            EXPECT_TRUE(r) << r.error().text();
            col += n;
        }
    }
    return out;
}

TEST(Tight, CopyAndPaletteFilters) {
    const TPixelFormat t(rgb888());
    std::array<std::uint32_t, 256> pal{};
    pal[0] = 0xFF000000;  // black
    pal[1] = 0xFFFFFFFF;  // white
    pal[2] = 0xFF00FF00;  // green
    pal[3] = 0xFF0000FF;  // blue

    // Two colours, width 10: bit (7 - column mod 8) of byte row*2 + column/8.
    Bytes bits = {0b10000001, 0b01000000, 0b00000000, 0b10000000};
    const FilterInput two{Filter::Palette, &t, pal, 2, 10, 2};
    // Runs of 3 start at columns 0, 3, 6 and 9, so they begin in the middle of a byte, and the one
    // at column 6 crosses into the next byte.
    const auto out2 = run_all(two, bits, 3);
    const auto pixel = [](const std::vector<std::uint8_t>& img, std::size_t i) {
        return Bytes(img.begin() + i * 4, img.begin() + i * 4 + 4);
    };
    const Bytes white = {255, 255, 255, 255}, black = {0, 0, 0, 255};
    EXPECT_EQ(pixel(out2, 0), white);
    EXPECT_EQ(pixel(out2, 1), black);
    EXPECT_EQ(pixel(out2, 7), white);
    EXPECT_EQ(pixel(out2, 9), white);  // second byte, bit 6
    EXPECT_EQ(pixel(out2, 8), black);
    EXPECT_EQ(pixel(out2, 10), black);  // row 1 starts at byte 2
    EXPECT_EQ(pixel(out2, 18), white);  // row 1, column 8: byte 3, bit 7

    // Byte indices; an index at or above the palette size is refused.
    Bytes idx = {0, 1, 2, 3, 3, 2};
    const FilterInput four{Filter::Palette, &t, pal, 4, 3, 2};
    const auto out4 = run_all(four, idx, 2);
    // Pixel 3 is the first of row 1 and has index 3, blue. In memory the word 0xFF0000FF is B, G,
    // R, A = 255, 0, 0, 255.
    EXPECT_EQ(pixel(out4, 3), (Bytes{255, 0, 0, 255}));
    EXPECT_EQ(pixel(out4, 2), (Bytes{0, 255, 0, 255}));
    // Entry 4 is the middle pixel of row 1, so the bad index lies inside a run whose first pixel
    // is fine.
    idx[4] = 5;
    std::uint8_t sink[12];
    EXPECT_EQ(filter_run(four, idx, 3, 3, sink).error(),
              ProtocolError::malformed("Tight palette index"));
    // A one-colour palette is read by byte as well, and 0 is its only valid index.
    const FilterInput one{Filter::Palette, &t, pal, 1, 3, 2};
    Bytes ones = {0, 0, 0, 0, 0, 1};
    // Row 0 passes although row 1 holds a bad index: the check covers just the pixels of the run
    // asked for.
    EXPECT_TRUE(filter_run(one, ones, 0, 3, sink));
    EXPECT_EQ(filter_run(one, ones, 3, 3, sink).error(),
              ProtocolError::malformed("Tight palette index"));

    // Copy: TPIXELs in order.
    Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const FilterInput copy{Filter::Copy, &t, pal, 0, 2, 2};
    const auto outc = run_all(copy, rgb, 1);
    EXPECT_EQ(outc, (Bytes{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));

    // Runs outside the rectangle or across a row, and data of the wrong size.
    const auto cursor = ProtocolError::malformed("Tight pixel cursor");
    // Position 4 is one past the last of the four pixels. The next run starts at column 1 of a row
    // of two and would reach into row 1, and the last has 11 bytes where the rectangle needs 12.
    EXPECT_EQ(filter_run(copy, rgb, 4, 1, sink).error(), cursor);
    EXPECT_EQ(filter_run(copy, rgb, 1, 2, sink).error(), cursor);
    EXPECT_EQ(filter_run(copy, std::span(rgb).first(11), 0, 1, sink).error(), cursor);
}

// The encoder side of the gradient filter, for the round trip.
Bytes gradient_encode(const Bytes& rgb, std::size_t w, std::size_t h) {
    // Predictions use the original picture, while the differences go to a separate buffer; writing
    // them over the input would spoil the neighbours of later pixels.
    Bytes out(rgb.size());
    const auto at = [&](std::size_t x, std::size_t y, int k) -> int {
        return rgb[(y * w + x) * 3 + k];
    };
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            for (int k = 0; k < 3; ++k) {
                // Neighbours outside the picture count as zero, so the first pixel is stored as it
                // is and the first row and column depend on one neighbour only.
                const int left = x > 0 ? at(x - 1, y, k) : 0;
                const int above = y > 0 ? at(x, y - 1, k) : 0;
                const int above_left = x > 0 && y > 0 ? at(x - 1, y - 1, k) : 0;
                // The sum can leave the byte range: left 200, above 100 and above-left 20 give
                // 280, which becomes 255. The decoder must clamp in the same way or the error
                // spreads to all later pixels.
                const int predicted = std::clamp(left + above - above_left, 0, 255);
                // The difference is kept modulo 256. A value of 5 with prediction 250 is stored as
                // 11, and the decoder's 11 + 250 = 261 wraps back to 5.
                out[(y * w + x) * 3 + k] = static_cast<std::uint8_t>(at(x, y, k) - predicted);
            }
        }
    }
    return out;
}

TEST(Tight, GradientFilter) {
    const TPixelFormat t(rgb888());
    // 2x2 by hand: first pixel as stored, first row predicts from the left,
    // first column from above, the rest clamp(left + above - above-left).
    Bytes d = {10, 20, 30, 5,   5, 5,  //
               1,  2,  3,  250, 0, 100};
    const FilterInput in{Filter::Gradient, &t, {}, 0, 2, 2};
    // In the last pixel the red prediction is 15 + 11 - 10 = 16, and adding the stored 250 gives
    // 266, which wraps to 10. This covers the wrap in addition to the plain sums.
    const auto out = run_all(in, d, 2);
    EXPECT_EQ(out, (Bytes{30, 20, 10, 255, 35, 25, 15, 255,  //
                          33, 22, 11, 255,
                          // stored + clamp(left + above - above-left), per component
                          static_cast<std::uint8_t>(100 + std::clamp(35 + 33 - 30, 0, 255)),
                          static_cast<std::uint8_t>(0 + std::clamp(25 + 22 - 20, 0, 255)),
                          static_cast<std::uint8_t>(250 + std::clamp(15 + 11 - 10, 0, 255)), 255}));

    // Round trip of a busy image with clamping in both directions, decoded in
    // runs of several lengths.
    constexpr std::size_t w = 37, h = 11;
    Bytes img(w * h * 3);
    // A fixed seed gives the same picture on each run. The bytes come from bits 16 to 23 of the
    // state, because the low bits of such a generator repeat quickly.
    std::uint32_t seed = 12345;
    for (auto& b : img) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    // One pixel at a time, runs of 5 that leave 2 over at the end of a 37-pixel row, and whole
    // rows: the result must not depend on how the rows are split.
    for (const std::size_t run : {std::size_t{1}, std::size_t{5}, w}) {
        // Encoded anew for each run length, because decoding overwrites the differences with
        // colours.
        Bytes enc = gradient_encode(img, w, h);
        const FilterInput big{Filter::Gradient, &t, {}, 0, w, h};
        const auto decoded = run_all(big, enc, run);
        for (std::size_t i = 0; i < w * h; ++i) {
            ASSERT_EQ(decoded[i * 4 + 0], img[i * 3 + 2]) << i;
            ASSERT_EQ(decoded[i * 4 + 1], img[i * 3 + 1]) << i;
            ASSERT_EQ(decoded[i * 4 + 2], img[i * 3 + 0]) << i;
        }
        // After decoding, the buffer holds the real R, G, B values. Later pixels read their left
        // and upper neighbours from there, so the buffer must stay untouched between runs and each
        // pixel must be decoded just once.
        EXPECT_EQ(enc, img) << "rebuilt in place";
    }
}

// A minimal JPEG stream up to its frame header, for the pre-scan.
Bytes fake_jpeg(std::uint8_t sof, std::uint8_t precision, std::uint8_t components, std::uint16_t w,
                std::uint16_t h) {
    // Start marker, an application segment of length 4 that has to be skipped, then the frame
    // marker with an extra 0xFF before it, which JPEG allows as fill.
    Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xFF, sof};
    // The segment length counts its own two bytes, so three components give 8 + 9 = 17.
    const auto len = static_cast<std::uint16_t>(8 + 3 * components);
    // JPEG stores height before width, the reverse of this function's parameters.
    j.insert(j.end(),
             {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), precision,
              static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
              static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), components});
    for (int c = 0; c < components; ++c)
        j.insert(j.end(), {static_cast<std::uint8_t>(c + 1), 0x11, 0});
    // The end marker follows directly: there are no tables and no scan, so the stream serves for
    // header checks but holds no picture.
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

TEST(Tight, JpegFramePrescan) {
    EXPECT_EQ(scan_jpeg_frame(fake_jpeg(0xC0, 8, 3, 64, 32)).value(), (JpegFrame{8, 3, 64, 32}));
    // The expected frame names its marker only when it is not C0, so the last field also shows
    // which coding process the scan found.
    EXPECT_EQ(scan_jpeg_frame(fake_jpeg(0xC2, 12, 1, 5, 7)).value(),
              (JpegFrame{12, 1, 5, 7, 0xC2}));
    EXPECT_EQ(scan_jpeg_frame(fake_jpeg(0xCF, 8, 4, 1, 1)).value(), (JpegFrame{8, 4, 1, 1, 0xCF}));
    const auto metadata = ProtocolError::malformed("Tight JPEG metadata");
    const Bytes good = fake_jpeg(0xC0, 8, 3, 64, 32);
    // The frame header of this stream ends at byte 28: 19 bytes up to the component count and 3
    // for each of three components. A prefix that already holds the dimensions is still refused if
    // the component list is cut.
    for (std::size_t n = 0; n < 28; ++n) {
        EXPECT_EQ(scan_jpeg_frame(ByteSpan(good).first(n)).error(), metadata) << n;
    }
    // A table segment (C4) is no frame header; the scan starts before any.
    Bytes dht = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xDA, 0x00, 0x02};
    // C4 lies among the frame marker numbers but defines Huffman tables, so it must be skipped by
    // its length. Then DA opens a scan, and no frame header has been seen.
    EXPECT_EQ(scan_jpeg_frame(dht).error(), metadata);
    // After the start marker something other than 0xFF follows. The scan does not search ahead for
    // the next marker, although FF C0 comes right after.
    EXPECT_EQ(scan_jpeg_frame(Bytes{0xFF, 0xD8, 0x00, 0xFF, 0xC0}).error(), metadata);
    Bytes bad_len = good;
    // Bytes 4 and 5 are the length of the application segment. A length of 1 cannot even cover its
    // own two bytes.
    bad_len[4] = 0x00;
    bad_len[5] = 0x01;
    EXPECT_EQ(scan_jpeg_frame(bad_len).error(), metadata);

    // Refused layouts and coding processes never reach the decompressor.
    JpegDecoder dec;
    std::vector<std::uint8_t> bgra(4 * 4 * 4);
    // Room for exactly 4x4 pixels with 16 bytes a row; size and target fit the fake images, which
    // leaves only the header as a reason to refuse.
    const BgraTarget samples{bgra.data(), 16, bgra.size()};
    const auto layout = ProtocolError::malformed("Tight JPEG pixel format");
    const auto process = ProtocolError::malformed("non-baseline Tight JPEG");
    // Progressive, lossless, differential and arithmetic-coded frames.
    for (const std::uint8_t sof : {0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCF})
        EXPECT_EQ(dec.decode(fake_jpeg(sof, 8, 3, 4, 4), 4, 4, 1 << 20, samples).error(), process)
            << int{sof};
    // C1, extended sequential, passes the check of the coding process, and it is the 12-bit
    // precision that is refused, for colour and gray alike.
    EXPECT_EQ(dec.decode(fake_jpeg(0xC1, 12, 3, 4, 4), 4, 4, 1 << 20, samples).error(), layout);
    EXPECT_EQ(dec.decode(fake_jpeg(0xC1, 12, 1, 4, 4), 4, 4, 1 << 20, samples).error(), layout);
    // Four and two components are refused even with 8-bit baseline coding.
    EXPECT_EQ(dec.decode(fake_jpeg(0xC0, 8, 4, 4, 4), 4, 4, 1 << 20, samples).error(), layout);
    EXPECT_EQ(dec.decode(fake_jpeg(0xC0, 8, 2, 4, 4), 4, 4, 1 << 20, samples).error(), layout);
    EXPECT_EQ(dec.decode(Bytes{1, 2, 3}, 4, 4, 1 << 20, samples).error(), metadata);
}

// Shows as skipped in the test report when the library has no JPEG decoder, so that a build
// without one does not go unnoticed.
TEST(TightJpeg, DecoderBuiltIn) {
    if (!jpeg_available()) GTEST_SKIP() << "rfb-protocol was built without TurboJPEG";
    SUCCEED();
}

#ifdef TIGHT_TEST_MAKES_JPEG

// A smooth test picture, so that JPEG keeps it within a small tolerance.
Bytes picture(int w, int h, int channels) {
    Bytes img(static_cast<std::size_t>(w * h * channels));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < channels; ++c) {
                // The largest value used below is 30 + 63 + 47 + 80 = 220, so nothing wraps at 256
                // and no sharp edge appears that JPEG would blur.
                img[static_cast<std::size_t>((y * w + x) * channels + c)] =
                    static_cast<std::uint8_t>(30 + x + y + c * 40);
            }
        }
    }
    return img;
}

// With a null buffer TurboJPEG allocates the output itself, so it has to be released with tjFree
// after the copy. The pitch of 0 stands for rows without padding, and quality 95 keeps the loss
// small.
Bytes make_jpeg(const Bytes& img, int w, int h, int pixel_format, int subsamp) {
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, img.data(), w, 0, h, pixel_format, &buf, &size, subsamp, 95, 0);
    EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// Decodes into a BGRA picture whose rows are `pad` bytes wider than the
// image; the padding must stay as it was (0xAB).
struct Decoded {
    runtime::Result<JpegImage, ProtocolError> image;
    std::vector<std::uint8_t> bgra;
    std::size_t stride = 0;
};
Decoded decode_padded(JpegDecoder& dec, const Bytes& j, int w, int h, std::size_t pad = 12) {
    // The image starts as a placeholder that decode() replaces. For 64 pixels the stride is 256 +
    // 12 = 268 bytes.
    Decoded d{JpegImage{}, {}, std::size_t(w) * 4 + pad};
    d.bgra.assign(d.stride * std::size_t(h), 0xAB);
    d.image = dec.decode(j, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 1 << 20,
                         BgraTarget{d.bgra.data(), d.stride, d.bgra.size()});
    return d;
}

TEST(TightJpeg, DecodesRgbAndGrayWithinToleranceStraightIntoRows) {
    if (!jpeg_available()) GTEST_SKIP() << "rfb-protocol was built without TurboJPEG";
    constexpr int w = 64, h = 48;
    // One decoder serves the colour, gray and subsampled images in turn, so nothing from one image
    // may leak into the next.
    JpegDecoder dec;

    const Bytes rgb = picture(w, h, 3);
    const Bytes j = make_jpeg(rgb, w, h, TJPF_RGB, TJSAMP_444);
    EXPECT_EQ(scan_jpeg_frame(j).value(), (JpegFrame{8, 3, w, h}));
    const Decoded d = decode_padded(dec, j, w, h);
    ASSERT_TRUE(d.image) << d.image.error().text();
    EXPECT_FALSE(d.image->gray);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = d.bgra.data() + std::size_t(y) * d.stride;
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * w + x);
            for (int c = 0; c < 3; ++c) {
                // Output is B, G, R: channel c of the source lands at 2 - c.
                ASSERT_NEAR(row[x * 4 + 2 - c], rgb[i * 3 + c], 6) << x << "," << y;
            }
            ASSERT_EQ(row[x * 4 + 3], 255);
        }
        // Writes past the picture's own 256 bytes would show here; in a real target those bytes
        // could belong to neighbouring pixels.
        for (std::size_t k = w * 4; k < d.stride; ++k) ASSERT_EQ(row[k], 0xAB) << y;
    }

    const Bytes gray = picture(w, h, 1);
    const Decoded g = decode_padded(dec, make_jpeg(gray, w, h, TJPF_GRAY, TJSAMP_GRAY), w, h);
    ASSERT_TRUE(g.image) << g.image.error().text();
    EXPECT_TRUE(g.image->gray);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = g.bgra.data() + std::size_t(y) * g.stride + x * 4;
            ASSERT_NEAR(p[0], gray[std::size_t(y * w + x)], 4);
            // A gray image has one component, and the decoder repeats it in B, G and R, so the
            // three must be equal and not just close.
            ASSERT_EQ(p[0], p[1]);
            ASSERT_EQ(p[0], p[2]);
            ASSERT_EQ(p[3], 255);
        }

    // Chroma-subsampled images decode too (the usual case).
    EXPECT_TRUE(decode_padded(dec, make_jpeg(rgb, w, h, TJPF_RGB, TJSAMP_420), w, h).image);
}

TEST(TightJpeg, ProgressiveImagesAreRefusedBeforeDecoding) {
    // The fault: a progressive image of a few kilobytes can carry thousands
    // of scans, each a pass over the whole picture.
    if (!jpeg_available()) GTEST_SKIP() << "rfb-protocol was built without TurboJPEG";
    const Bytes rgb = picture(64, 32, 3);
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, rgb.data(), 64, 0, 32, TJPF_RGB, &buf, &size, TJSAMP_444, 90,
                          TJFLAG_PROGRESSIVE),
              0);
    const Bytes progressive(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    // Confirms first that the compressor really made a progressive frame; without that, the
    // refusal below could have another cause.
    EXPECT_EQ(scan_jpeg_frame(progressive)->marker, 0xC2);
    JpegDecoder dec;
    EXPECT_EQ(decode_padded(dec, progressive, 64, 32).image.error(),
              ProtocolError::malformed("non-baseline Tight JPEG"));
}

TEST(TightJpeg, Refusals) {
    if (!jpeg_available()) GTEST_SKIP() << "rfb-protocol was built without TurboJPEG";
    JpegDecoder dec;
    std::vector<std::uint8_t> bgra(64 * 64 * 4);
    // Has room for 64x64 pixels, more than the 64x32 image needs, so a mismatch in dimensions is
    // not hidden by a target that is too small.
    const BgraTarget samples{bgra.data(), 64 * 4, bgra.size()};
    const Bytes rgb = picture(64, 32, 3);
    const Bytes j = make_jpeg(rgb, 64, 32, TJPF_RGB, TJSAMP_444);

    // The image must have exactly the announced size: here the height differs, in the next check
    // the width.
    EXPECT_EQ(dec.decode(j, 64, 64, 1 << 20, samples).error(),
              ProtocolError::malformed("Tight JPEG dimensions"));
    EXPECT_EQ(dec.decode(j, 32, 32, 1 << 20, samples).error(),
              ProtocolError::malformed("Tight JPEG dimensions"));
    // The decoded size is checked before decoding.
    EXPECT_EQ(dec.decode(j, 64, 32, 64 * 32 * 3 - 1, samples).error(),
              ProtocolError::limit("Tight JPEG decoded bytes"));
    EXPECT_TRUE(dec.decode(j, 64, 32, 64 * 32 * 3, samples));
    // A target too short for the image is refused before decoding.
    EXPECT_EQ(
        dec.decode(j, 64, 32, 1 << 20, BgraTarget{bgra.data(), 64 * 4, 64 * 4 * 32 - 1}).error(),
        ProtocolError::malformed("Tight JPEG decoded length"));
    // The buffer is large enough as a whole, but a stride of 252 bytes cannot hold a row of 256,
    // and rows would overlap.
    EXPECT_EQ(
        dec.decode(j, 64, 32, 1 << 20, BgraTarget{bgra.data(), 64 * 4 - 4, bgra.size()}).error(),
        ProtocolError::malformed("Tight JPEG decoded length"));

    // A CMYK image (four components) is refused by its layout.
    const Bytes cmyk_src(64 * 32 * 4, 0x40);
    const Bytes cmyk = make_jpeg(cmyk_src, 64, 32, TJPF_CMYK, TJSAMP_444);
    EXPECT_EQ(scan_jpeg_frame(cmyk)->components, 4);
    EXPECT_EQ(dec.decode(cmyk, 64, 32, 1 << 20, samples).error(),
              ProtocolError::malformed("Tight JPEG pixel format"));

    // A 12-bit frame header is refused by its precision.
    Bytes twelve = j;
    // Finds the baseline frame marker; the precision comes after the two marker bytes and the two
    // length bytes, hence i + 4, which the loop condition keeps inside the buffer.
    for (std::size_t i = 2; i + 4 < twelve.size(); ++i) {
        if (twelve[i] == 0xFF && twelve[i + 1] == 0xC0) {
            twelve[i + 4] = 12;
            break;
        }
    }
    EXPECT_EQ(dec.decode(twelve, 64, 32, 1 << 20, samples).error(),
              ProtocolError::malformed("Tight JPEG pixel format"));

    // A frame header the decompressor cannot read.
    Bytes no_tables = fake_jpeg(0xC0, 8, 3, 64, 32);
    // This header passes the scan and matches the dimensions, so the refusal comes from the
    // decompressor, which finds no picture after it.
    EXPECT_EQ(dec.decode(no_tables, 64, 32, 1 << 20, samples).error(),
              ProtocolError::malformed("Tight JPEG metadata"));

    // Damaged entropy-coded data that the decompressor gives up on.
    Bytes broken = j;
    std::size_t sos = 0;
    // Keeps the last match. In compressed data a 0xFF is followed by a zero byte or a restart
    // marker, so FF DA does not turn up there by chance.
    for (std::size_t i = 2; i + 1 < broken.size(); ++i) {
        if (broken[i] == 0xFF && broken[i + 1] == 0xDA) sos = i;
    }
    ASSERT_GT(sos, 0u);
    broken.resize(sos + 2);  // the scan header itself is cut
    // Right after another failure: the decompressor must not answer with
    // the stale header of an earlier image.
    EXPECT_EQ(dec.decode(broken, 64, 32, 1 << 20, samples).error(),
              ProtocolError::malformed("Tight JPEG metadata"));
    // The same input a second time must fail in the same way, whatever state the first failure
    // left behind.
    EXPECT_EQ(dec.decode(broken, 64, 32, 1 << 20, samples).error(),
              ProtocolError::malformed("Tight JPEG metadata"));
    // And the decoder still works afterwards.
    auto again = dec.decode(j, 64, 32, 1 << 20, samples);
    // Failed images must not use up the decoder: the same object that refused all the inputs above
    // still decodes a good one.
    ASSERT_TRUE(again) << again.error().text();
}

#endif

}  // namespace
