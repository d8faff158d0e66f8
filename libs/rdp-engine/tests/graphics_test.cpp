// Classic bitmap and pointer output: rectangles into the framebuffer (row
// order, padding, depths, the palette, the library's codecs), what is
// skipped and logged, and the pointer cache.

#include <freerdp/codec/color.h>
#include <freerdp/codec/interleaved.h>
#include <freerdp/codec/planar.h>
#include <gtest/gtest.h>

#include "graphics.hpp"
#include "logging/capture.hpp"

namespace {

using namespace rdp_engine::graphics;
using Bytes = std::vector<std::uint8_t>;
constexpr const char* kTarget = "rdp_engine::graphics";

// A 16 x 8 framebuffer for one test. Pixels nobody has drawn read as four zeros while drawn ones
// have alpha 255, so the tests can tell an untouched pixel from a black one.
struct Screen {
    framebuffer::SharedFramebuffer fb{
        framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), 16, 8)
            .value()};
    // B, G, R, A of one pixel.
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) {
        // The read guard lives until the four bytes are copied into the result. Rows are found
        // through the stride, not through width * 4.
        auto r = fb.read();
        const auto* p = r->pixels().data() + y * r->stride() + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// Builds an update for a w x h destination at x, y. The right and bottom edges are inclusive, so x
// = 2 and w = 3 give dest_right = 4. A bitmap_width of 0 means the bitmap is as wide as its
// destination; another value makes the two disagree on purpose.
BitmapData bitmap(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                  std::uint16_t bpp, const Bytes& data, std::uint16_t bitmap_width = 0) {
    BitmapData b;
    b.dest_left = x;
    b.dest_top = y;
    b.dest_right = static_cast<std::uint16_t>(x + w - 1);
    b.dest_bottom = static_cast<std::uint16_t>(y + h - 1);
    b.width = bitmap_width ? bitmap_width : w;
    b.height = h;
    b.bits_per_pixel = bpp;
    b.data = data;
    return b;
}

using Px = std::array<std::uint8_t, 4>;

TEST(Graphics, UncompressedRowsArePaddedAndStoredBottomUp) {
    logging::testing::Capture capture;
    Screen s;
    Graphics g;
    Effects e;
    // 24 bpp, width 3: rows of 9 bytes padded to 12. The first row in the
    // data is the bottom one.
    Bytes data = {1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0,  // bottom row
                  11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    // The destination covers columns 2 to 4 and rows 1 to 2. The second row of the data must
    // therefore appear at y = 1 and the first one at y = 2.
    const BitmapData one[] = {bitmap(2, 1, 3, 2, 24, data)};
    g.apply_bitmaps(one, s.fb, e);
    EXPECT_EQ(s.at(2, 1), (Px{11, 12, 13, 255}));
    EXPECT_EQ(s.at(4, 1), (Px{17, 18, 19, 255}));
    EXPECT_EQ(s.at(2, 2), (Px{1, 2, 3, 255}));
    EXPECT_EQ(e.rectangles, 1u);
    EXPECT_EQ(e.pixels, 6u);
    // The codec counter is in pixels, not rectangles: 3 * 2 = 6.
    EXPECT_EQ(e.codecs.counts[0], 6u);
    ASSERT_EQ(e.damage.count(), 1u);
    // Damage is given as position and size, unlike the inclusive corners of the update.
    EXPECT_EQ(e.damage.rects()[0], (framebuffer::Rect{2, 1, 3, 2}));

    // One byte short of two rows: refused and logged, the others go on.
    Bytes short_data(data.begin(), data.end() - 1);
    // The fourth byte of a 32 bpp pixel is 0 here and must still come out as alpha 0xFF.
    Bytes red32 = {0, 0, 0xFF, 0};
    // The short bitmap has 23 of the 2 * 12 = 24 bytes it needs. It comes first, so the red pixel
    // proves that the loop goes on after a refusal.
    const BitmapData two[] = {bitmap(8, 0, 3, 2, 24, short_data), bitmap(0, 0, 1, 1, 32, red32)};
    g.apply_bitmaps(two, s.fb, e);
    const auto event = capture.find(kTarget, "bitmap not applied");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text_field("error"),
              "protocol error: bitmap data is shorter than its declared size");
    // A refused bitmap leaves no trace, not even of the row for which there was enough data.
    EXPECT_EQ(s.at(8, 0), (Px{0, 0, 0, 0}));
    EXPECT_EQ(s.at(0, 0), (Px{0, 0, 0xFF, 0xFF}));
}

TEST(Graphics, OnlyTheDestinationsColumnsAreShown) {
    Screen s;
    Graphics g;
    Effects e;
    // A 4-pixel-wide bitmap for a 2-pixel-wide destination.
    Bytes data = {10, 10, 10, 0, 20, 20, 20, 0, 30, 30, 30, 0, 40, 40, 40, 0};
    // The last argument makes the bitmap 4 pixels wide while its rectangle spans 2, so the source
    // row is 16 bytes long and only its first 8 are drawn.
    const BitmapData b[] = {bitmap(0, 0, 2, 1, 32, data, 4)};
    g.apply_bitmaps(b, s.fb, e);
    EXPECT_EQ(s.at(0, 0), (Px{10, 10, 10, 255}));
    EXPECT_EQ(s.at(1, 0), (Px{20, 20, 20, 255}));
    // The third source pixel, 30, must not spill over the right edge of the destination.
    EXPECT_EQ(s.at(2, 0), (Px{0, 0, 0, 0}));
}

TEST(Graphics, RectanglesThatDoNotFitAreSkipped) {
    logging::testing::Capture capture;
    Screen s;
    Graphics g;
    Effects e;
    // 256 bytes are more than any case here needs (4 * 4 * 4 = 64 at most), so a skip cannot be
    // blamed on short data.
    Bytes data(64 * 4, 0x55);
    BitmapData inverted = bitmap(0, 0, 1, 1, 32, data);
    // With left 3 and right 0, an unchecked right - left + 1 would be -2, or 65534 in sixteen
    // bits.
    inverted.dest_right = 0;
    inverted.dest_left = 3;
    const BitmapData cases[] = {
        bitmap(14, 6, 4, 4, 32, data),    // partly outside the framebuffer: silently
        inverted,                         // right before left: silently
        bitmap(0, 0, 4, 2, 32, data, 3),  // narrower than its destination
    };
    g.apply_bitmaps(cases, s.fb, e);
    EXPECT_TRUE(e.empty());
    // This pixel lies in the part of the first rectangle that does fit (columns 14 to 17, rows 6
    // to 9, on a 16 x 8 screen). It stays untouched because such a rectangle is dropped whole, not
    // clipped.
    EXPECT_EQ(s.at(15, 7), (Px{0, 0, 0, 0}));
    EXPECT_EQ(capture.count(kTarget, "bitmap not applied"), 0u);
    EXPECT_EQ(capture.count(kTarget, "bitmap size disagrees with its rectangle"), 1u);

    // This rectangle fits and agrees with its bitmap, so the depth alone is what gets it refused.
    const BitmapData odd[] = {bitmap(0, 0, 1, 1, 12, data)};
    g.apply_bitmaps(odd, s.fb, e);
    EXPECT_EQ(capture.find(kTarget, "bitmap not applied")->text_field("error"),
              "protocol error: uncompressed bitmap at 12 bits per pixel");
}

TEST(Graphics, DepthsAndThePalette) {
    logging::testing::Capture capture;
    Screen s;
    Graphics g;
    Effects e;
    // 8 bpp before any palette update: the static colours (index 9).
    Bytes indexed = {9, 255, 0, 0};
    // 16 bpp 5-6-5 and 15 bpp 5-5-5, little-endian.
    Bytes rgb16 = {0x00, 0xF8, 0xE0, 0x07};
    // Read as words, the 16 bpp pixels above are 0xF800 (all red bits) and 0x07E0 (all green
    // bits), and these are 0x7C00 (red) and 0x001F (blue). A channel with all its bits set must
    // widen to 0xFF. Two pixels of two bytes fill a four-byte row, so only the 8 bpp row above has
    // padding.
    Bytes rgb15 = {0x00, 0x7C, 0x1F, 0x00};
    const BitmapData b[] = {bitmap(0, 0, 2, 1, 8, indexed), bitmap(0, 1, 2, 1, 16, rgb16),
                            bitmap(0, 2, 2, 1, 15, rgb15)};
    g.apply_bitmaps(b, s.fb, e);
    // The palette entry is red 0xA6, green 0xCA, blue 0xF0; the framebuffer stores blue first, so
    // the bytes come out reversed.
    EXPECT_EQ(s.at(0, 0), (Px{0xF0, 0xCA, 0xA6, 255}));
    EXPECT_EQ(s.at(1, 0), (Px{0xFF, 0xFF, 0xFF, 255}));
    EXPECT_EQ(s.at(0, 1), (Px{0, 0, 0xFF, 255}));
    EXPECT_EQ(s.at(1, 1), (Px{0, 0xFF, 0, 255}));
    EXPECT_EQ(s.at(0, 2), (Px{0, 0, 0xFF, 255}));
    EXPECT_EQ(s.at(1, 2), (Px{0xFF, 0, 0, 255}));

    // A palette of 16 colours is ignored; one of 256 replaces the palette.
    std::vector<rdp_engine::link::PaletteEntry> entries(256, {1, 2, 3});
    // The count argument decides: it says 16 although 256 entries are passed with it.
    g.apply_palette(16, entries);
    const auto ignored = capture.find(kTarget, "palette update ignored");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->field("count"), "16");
    // Entry 9 still has its static colour, so the ignored update changed nothing.
    EXPECT_EQ(g.palette()[9], (rdp_engine::link::PaletteEntry{0xA6, 0xCA, 0xF0}));
    g.apply_palette(256, entries);
    // Only the first bitmap, the indexed one, is drawn again. Index 9 now stands for red 1, green
    // 2, blue 3, stored as 3, 2, 1.
    g.apply_bitmaps(std::span(b, 1), s.fb, e);
    EXPECT_EQ(s.at(0, 0), (Px{3, 2, 1, 255}));
}

// A picture with distinct rows and columns, top row first, BGRX.
Bytes picture(std::uint32_t w, std::uint32_t h) {
    Bytes px(w * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &px[(y * w + x) * 4];
            // Blue grows with the column, green with the row, and red alternates like a
            // chessboard, so a shifted, flipped or swapped picture does not match. The byte wraps
            // at column 16 and green at row 8, so a picture larger than 16 x 8 would repeat its
            // values.
            p[0] = static_cast<std::uint8_t>(x * 16);
            p[1] = static_cast<std::uint8_t>(y * 32);
            p[2] = static_cast<std::uint8_t>((x + y) % 2 ? 0xF8 : 0x08);
            p[3] = 0xFF;
        }
    return px;
}

TEST(Graphics, CompressedBitmapsThroughTheLibrarysCodecs) {
    constexpr std::uint32_t kW = 8, kH = 4;
    const Bytes source = picture(kW, kH);
    // RDP 6.0 planar at 32 bpp.
    BITMAP_PLANAR_CONTEXT* planar =
        freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE, kW, kH);
    UINT32 size = 0;
    // With nullptr as the destination the library allocates the output. The bytes are copied into
    // planar_data before free gives that memory back.
    BYTE* encoded = freerdp_bitmap_compress_planar(planar, source.data(), PIXEL_FORMAT_BGRX32, kW,
                                                   kH, kW * 4, nullptr, &size);
    ASSERT_NE(encoded, nullptr);
    const Bytes planar_data(encoded, encoded + size);
    free(encoded);
    freerdp_bitmap_planar_context_free(planar);
    // Interleaved RLE at 24 bpp.
    BITMAP_INTERLEAVED_CONTEXT* rle = bitmap_interleaved_context_new(TRUE);
    Bytes rle_data(kW * kH * 4 + 64);
    // The size goes in as the buffer's capacity and comes back as the encoded length, to which the
    // buffer is then cut.
    UINT32 rle_size = static_cast<UINT32>(rle_data.size());
    ASSERT_TRUE(interleaved_compress(rle, rle_data.data(), &rle_size, kW, kH, source.data(),
                                     PIXEL_FORMAT_BGRX32, kW * 4, 0, 0, nullptr, 24));
    rle_data.resize(rle_size);
    bitmap_interleaved_context_free(rle);

    // The depth selects the codec for compressed data: planar at 32 bits per pixel, interleaved
    // RLE at 24. Each pass has its own Screen, so pixels drawn by the first cannot make the second
    // succeed.
    for (const auto& [bpp, data] :
         {std::pair{std::uint16_t{32}, planar_data}, std::pair{std::uint16_t{24}, rle_data}}) {
        SCOPED_TRACE(bpp);
        Screen s;
        Graphics g;
        Effects e;
        // The 8 x 4 picture lands on columns 4 to 11 and rows 2 to 5, away from the origin, so a
        // destination offset that is ignored shows up.
        BitmapData b = bitmap(4, 2, kW, kH, bpp, data);
        b.compressed = true;
        g.apply_bitmaps(std::span(&b, 1), s.fb, e);
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) {
                // The source has its top row first and is compared without flipping, so the
                // decoded picture must come out upright. Both codecs are lossless here, so the
                // colours must match exactly.
                const auto* p = &source[(y * kW + x) * 4];
                ASSERT_EQ(s.at(4 + x, 2 + y), (Px{p[0], p[1], p[2], 255})) << x << "," << y;
            }
    }

    logging::testing::Capture capture;
    Screen s;
    Graphics g;
    Effects e;
    // Two bytes cannot describe a 4 x 4 picture. The error names the planar codec, which shows
    // that the depth chose the decoder here too.
    const Bytes junk = {0xFF, 0x01};
    BitmapData b = bitmap(0, 0, 4, 4, 32, junk);
    b.compressed = true;
    g.apply_bitmaps(std::span(&b, 1), s.fb, e);
    const auto event = capture.find(kTarget, "bitmap not applied");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->text_field("error"),
              "framebuffer decode failed: a planar bitmap at 32 bits per pixel did not decode");
}

// Each shape has its hot spot at 1, 2, two different values, so that swapped coordinates would be
// noticed.
PointerUpdate shape(std::uint16_t index, std::uint16_t w, std::uint16_t h, const Bytes& xor_mask,
                    const Bytes& and_mask, std::uint32_t bpp = 24) {
    return pointer::Shape{index, 1, 2,
                          rdp_engine::link::PointerShape{w, h, bpp, xor_mask, and_mask}};
}

TEST(Graphics, PointersAndTheirCache) {
    logging::testing::Capture capture;
    Graphics g;
    // 2 x 2 at 24 bpp, rows bottom-up and padded to two bytes: the AND mask
    // makes the bottom-left pixel transparent.
    const Bytes xor_mask = {0, 0, 0,    0xFF, 0xFF, 0xFF,  // bottom row: black (transparent), white
                            0, 0, 0xFF, 0,    0xFF, 0};    // top row: red, green
    // One bit per pixel, the highest bit leftmost: 0x80 marks the left pixel of its row. Two
    // pixels need one byte, which the padding makes two, while the XOR rows of 6 bytes are already
    // even.
    const Bytes and_mask = {0x80, 0, 0x00, 0};             // bottom row first
    Effects e;
    g.apply_pointer(shape(5, 2, 2, xor_mask, and_mask), e);
    // The cursor has two levels. An empty optional means this update changed no cursor; an
    // optional holding a null pointer, as for Default below, means the system's own pointer.
    ASSERT_TRUE(e.cursor && *e.cursor);
    const auto& cursor = **e.cursor;
    EXPECT_EQ(cursor.width, 2);
    EXPECT_EQ(cursor.height, 2);
    EXPECT_EQ(cursor.hot_x, 1);
    EXPECT_EQ(cursor.hot_y, 2);
    // The pixels come out top row first, as B, G, R, A: red, green, the transparent one with all
    // four bytes zero, then white.
    EXPECT_EQ(cursor.pixels,
              (Bytes{0, 0, 0xFF, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(e.visibility, Visibility::Shown);

    Effects cached;
    g.apply_pointer(pointer::Cached{5}, cached);
    // Both sides are pointers, so this asks for the very image decoded before, not for an equal
    // copy.
    EXPECT_EQ(*cached.cursor, *e.cursor);
    Effects unknown;
    g.apply_pointer(pointer::Cached{6}, unknown);
    // An unknown index changes nothing: the current pointer and its visibility stay as they are.
    EXPECT_TRUE(unknown.empty());
    EXPECT_EQ(capture.find(kTarget, "cached pointer unknown")->field("index"), "6");

    Effects def;
    g.apply_pointer(pointer::Default{}, def);
    ASSERT_TRUE(def.cursor);
    EXPECT_EQ(*def.cursor, nullptr);
    EXPECT_EQ(def.visibility, Visibility::Shown);
    Effects hidden;
    g.apply_pointer(pointer::Hidden{}, hidden);
    // Hiding sets the visibility alone and leaves the cursor field empty, so it does not replace
    // the image.
    EXPECT_FALSE(hidden.cursor);
    EXPECT_EQ(hidden.visibility, Visibility::Hidden);
    Effects moved;
    g.apply_pointer(pointer::Position{7, 9}, moved);
    EXPECT_EQ(moved.pointer_position, (std::pair<std::uint16_t, std::uint16_t>{7, 9}));

    // The cache holds 128: a 129th index makes room by dropping another.
    for (std::uint16_t i = 100; i < 100 + 128; ++i) {
        Effects x;
        g.apply_pointer(shape(i, 2, 2, xor_mask, and_mask), x);
    }
    // Index 5 was already cached, and the loop adds indexes 100 to 227, which makes 129 in all.
    // One had to go.
    EXPECT_EQ(g.cached_pointers(), 128u);
    Effects last;
    // 227 is the newest entry and must survive whichever older one was dropped.
    g.apply_pointer(pointer::Cached{227}, last);
    EXPECT_TRUE(last.cursor);

    // Masks shorter than their rows are refused before any is read.
    Effects bad;
    // Two rows of 6 bytes need 12 bytes of XOR mask; 11 is one short.
    g.apply_pointer(shape(1, 2, 2, Bytes(11, 0), and_mask), bad);
    EXPECT_TRUE(bad.empty());
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget, "pointer image not decoded"));
}

// The framebuffer starts at one pixel; the link sizes it from the
// connection before the host's first bitmaps, which then land whole.
TEST(ClassicOutput, TheDesktopsSizeIsTakenBeforeTheFirstBitmaps) {
    // The test keeps its own reference to the framebuffer so that it can look at the pixels
    // ClassicOutput draws.
    auto fb = std::make_shared<framebuffer::SharedFramebuffer>(
        framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), 1, 1)
            .value());
    ClassicOutput out(fb);
    out.prepare(64, 32);
    Bytes data(4 * 2, 0);
    data[0] = 10, data[1] = 20, data[2] = 30;
    // The rectangle covers columns 62 and 63 of row 31, the last two pixels of a 64 x 32 desktop.
    // In the initial 1 x 1 framebuffer it would not fit and would be skipped whole.
    const BitmapData corner[] = {bitmap(62, 31, 2, 1, 32, data)};
    out.bitmaps(corner);
    out.end_batch();
    const auto effects = out.take();
    EXPECT_EQ(effects.rectangles, 1u);
    // Declared outside the block so that it outlives the read guard, which has to be released
    // before prepare is called again on this thread.
    std::uint64_t generation = 0;
    {
        auto r = fb->read();
        EXPECT_EQ(r->width(), 64u);
        EXPECT_EQ(r->height(), 32u);
        const auto* p = r->pixels().data() + 31 * r->stride() + 62 * 4;
        EXPECT_EQ((Px{p[0], p[1], p[2], p[3]}), (Px{10, 20, 30, 255}));
        generation = r->generation();
    }
    // The same size again keeps what was drawn.
    out.prepare(64, 32);
    // An unchanged generation shows that the second prepare neither replaced nor redrew the
    // framebuffer.
    EXPECT_EQ(fb->read()->generation(), generation);
}

TEST(ClassicOutput, IgnoredSurfaceCommandsAreCountedAndLoggedOnce) {
    logging::testing::Capture capture;
    auto fb = std::make_shared<framebuffer::SharedFramebuffer>(
        framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), 4, 4)
            .value());
    ClassicOutput out(fb);
    int woken = 0;
    // Counts the wake-ups: three commands and the end of their batch must cause a single one.
    out.set_wake([&] { ++woken; });
    for (int i = 0; i < 3; ++i) out.surface_commands();
    out.end_batch();
    EXPECT_EQ(woken, 1);
    auto effects = out.take();
    // The count of ignored commands alone makes the effects non-empty, so a batch without any
    // drawing is still reported.
    EXPECT_FALSE(effects.empty());
    EXPECT_EQ(effects.ignored_surface_commands, 3u);
    EXPECT_EQ(effects.rectangles, 0u);
    const char* line = "ignoring surface commands this client did not advertise";
    // All three commands are logged, but only one as a warning. The loop below counts the
    // warnings, because count() does not tell the levels apart.
    EXPECT_EQ(capture.count(kTarget, line), 3u);
    EXPECT_TRUE(capture.contains(logging::Level::Warn, kTarget, line));
    std::size_t warnings = 0;
    for (const auto& e : capture.events())
        warnings += e.message == line && e.level == logging::Level::Warn;
    EXPECT_EQ(warnings, 1u);
}

TEST(Graphics, BatchesMerge) {
    // Each side sets fields the other leaves unset. The merge must add up the counters, take over
    // b's pointer position and keep a's visibility, for which b has no value.
    Effects a, b;
    a.rectangles = 1;
    a.visibility = Visibility::Hidden;
    ASSERT_TRUE(a.damage.push({0, 0, 2, 2}));
    b.rectangles = 2;
    b.pointer_position = std::pair<std::uint16_t, std::uint16_t>{3, 4};
    ASSERT_TRUE(b.damage.push({10, 10, 2, 2}));
    b.codecs.add(rdp_engine::stats::Codec::Bitmap, 5);
    b.ignored_surface_commands = 4;
    a.merge(std::move(b));
    EXPECT_EQ(a.rectangles, 3u);
    EXPECT_EQ(a.ignored_surface_commands, 4u);
    // The two damaged areas lie apart and remain two rectangles rather than one that encloses
    // both.
    EXPECT_EQ(a.damage.count(), 2u);
    EXPECT_EQ(a.visibility, Visibility::Hidden);
    EXPECT_EQ(a.pointer_position, (std::pair<std::uint16_t, std::uint16_t>{3, 4}));
    EXPECT_EQ(a.codecs.counts[0], 5u);
}

}  // namespace
