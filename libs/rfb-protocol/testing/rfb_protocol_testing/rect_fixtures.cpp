/*
 * Builds byte streams of VNC rectangles together with the pixels a correct decoder should draw
 * from them. The Tight cases go through a small builder that appends each rectangle to the stream
 * and its pixels to an expected list, so both sides come from the same formulas. Zlib state runs
 * across rectangles: each deflater stands for one of the receiver's streams, so data must be
 * compressed in the order it is sent and a reset needs a fresh deflater. The JPEG case depends on
 * TurboJPEG being present at build time, and the cursor, display and user-info fixture carries a
 * stream only, with no expected pixels.
 */
#include "rfb_protocol_testing/rect_fixtures.hpp"

#include <algorithm>
#include <array>
#include <functional>

#if __has_include(<turbojpeg.h>)
// Set only when the header is found, so the file still builds without TurboJPEG; can_make_jpeg and
// make_jpeg both switch on it.
#define RECT_FIXTURES_MAKE_JPEG 1
#include <turbojpeg.h>
#endif

namespace rfb_test {

namespace {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

BgraWord word(Rgb c) {
    return bgra_word(c.b, c.g, c.r, 255);
}

// The picture the Tight rectangles carry.
Rgb pic(std::uint32_t x, std::uint32_t y) {
    // Coordinates are absolute in the framebuffer, so every rectangle is a cut-out of one picture.
    // Sums wrap modulo 256: at x = 56 the blue value 200 - 280 becomes 176.
    return {static_cast<std::uint8_t>(x * 11 + y * 3), static_cast<std::uint8_t>(y * 17 + 5),
            static_cast<std::uint8_t>(200 - x * 5)};
}

// Pairs the stream with its expected pixels. The rectangle count is sent first, so the number
// given to the constructor must equal the rectangles written afterwards; adding one to a case
// means raising that number too.
class TightBuilder {
  public:
    explicit TightBuilder(std::uint16_t count) { b.update(count); }

    // Three bytes in R, G, B order, the packed form Tight uses for 24-bit colour in 32-bit pixels.
    // The 16-bit case has to write its two-byte pixels itself.
    void tpixel(Rgb c) { b.u8(c.r).u8(c.g).u8(c.b); }

    // f receives coordinates relative to the rectangle, so callers using pic add r.x and r.y. It
    // runs before this returns, which lets callers capture locals by reference and reassign them
    // later. The final 0 differs from the JPEG case, which stores 8 or 6 there because its pixels
    // are lossy.
    void expect_rect(Rect r, const std::function<Rgb(std::uint32_t, std::uint32_t)>& f) {
        for (std::uint32_t y = 0; y < r.height; ++y)
            for (std::uint32_t x = 0; x < r.width; ++x)
                expected.push_back({r.x + x, r.y + y, word(f(x, y)), 0});
    }

    // Basic data: raw below 12 bytes, else a compact length and zlib bytes.
    void data(const Buf& decoded, Deflater& z) {
        // The limit applies to the size before compression, and neither side sends a flag for it.
        // Short data leaves z untouched, so the stream's dictionary does not advance. No length
        // precedes raw bytes, as the receiver derives it from the rectangle and filter.
        if (decoded.size() < 12) {
            b.raw(decoded);
            return;
        }
        const Buf c = z.chunk(decoded);
        b.raw(compact_length(static_cast<std::uint32_t>(c.size()))).raw(c);
    }

    StreamBuilder b;
    std::vector<ExpectedPixel> expected;
};

Buf pic_tpixels(Rect r) {
    Buf out;
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (std::uint32_t x = 0; x < r.width; ++x) {
            const Rgb c = pic(r.x + x, r.y + y);
            out.insert(out.end(), {c.r, c.g, c.b});
        }
    return out;
}

}  // namespace

// Low seven bits first, with the top bit of the first two bytes meaning that another follows; the
// third byte holds eight bits. 300 gives AC 02, and 20000 gives A0 9C 01. The value must stay
// below 1 << 22 to fit.
Buf compact_length(std::uint32_t v) {
    Buf out{static_cast<std::uint8_t>(v & 0x7F)};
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

// Replaces each sample by its difference from a prediction: left + above - above-left, clamped to
// 0..255, with neighbours outside the rectangle counted as 0. Differences wrap modulo 256. With
// neighbours 250, 240 and 230 the prediction is 260, clamped to 255; a sample of 10 is stored as
// 11, and 255 + 11 wraps back to 10.
Buf gradient_encode(const Buf& rgb, std::uint16_t w, std::uint16_t h) {
    Buf out(rgb.size());
    // Reads the source samples, not the differences in out, because the decoder predicts from
    // pixels it has already restored.
    auto at = [&](int x, int y, int k) -> int {
        if (x < 0 || y < 0) return 0;
        return rgb[(static_cast<std::size_t>(y) * w + x) * 3 + k];
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < 3; ++k) {
                const int pred =
                    std::clamp(at(x - 1, y, k) + at(x, y - 1, k) - at(x - 1, y - 1, k), 0, 255);
                out[(static_cast<std::size_t>(y) * w + x) * 3 + k] =
                    static_cast<std::uint8_t>(at(x, y, k) - pred);
            }
    return out;
}

bool can_make_jpeg() {
#ifdef RECT_FIXTURES_MAKE_JPEG
    return true;
#else
    return false;
#endif
}

// Returns an empty buffer when compression fails or TurboJPEG is absent. Samples are tightly
// packed, one byte per pixel for gray and three for RGB.
Buf make_jpeg(const Buf& samples, int w, int h, bool gray) {
#ifdef RECT_FIXTURES_MAKE_JPEG
    tjhandle tj = tjInitCompress();
    // A null buffer makes TurboJPEG allocate the output, so it has to be released with tjFree
    // after the bytes are copied out.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows without padding. Quality 95 and no chroma subsampling keep the decoded
    // colours near the input.
    const int rc = tjCompress2(tj, samples.data(), w, 0, h, gray ? TJPF_GRAY : TJPF_RGB, &buf,
                               &size, gray ? TJSAMP_GRAY : TJSAMP_444, 95, 0);
    Buf out;
    if (rc == 0) out.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
#else
    (void)samples, (void)w, (void)h, (void)gray;
    return {};
#endif
}

// In the control bytes below, the low four bits reset streams 0 to 3. For basic rectangles the
// next two bits choose the stream and 0x40 announces a filter byte: 0 copy, 1 palette, 2 gradient.
// So 0x50 is stream 1 with a filter. 0x8 in the high half is a fill and 0x9 a JPEG.
RectCase tight_case() {
    TightBuilder t(14);
    Deflater z0, z1, z2, z3;
    auto& b = t.b;
    // Fill resetting all four streams (nothing was sent on them yet).
    b.rect(0, 0, 10, 3, encoding::kTight).u8(0x8F);
    t.tpixel({10, 200, 30});
    t.expect_rect({0, 0, 10, 3}, [](auto, auto) { return Rgb{10, 200, 30}; });
    // Copy, 6 decoded bytes: raw.
    Rect r{10, 0, 2, 1};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x00).raw(pic_tpixels(r));
    t.expect_rect(r, [r](auto x, auto y) { return pic(r.x + x, r.y + y); });
    // Copy over stream 0.
    r = {12, 0, 5, 4};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x00);
    t.data(pic_tpixels(r), z0);
    t.expect_rect(r, [r](auto x, auto y) { return pic(r.x + x, r.y + y); });
    // Two-colour palettes on stream 1: width 10 is 2 bytes a row; 10x3 is raw.
    const Rgb c0{1, 2, 3}, c1{250, 240, 230};
    auto bit = [](std::uint32_t x, std::uint32_t y) { return (x + y) % 3 == 0; };
    for (Rect pr : {Rect{0, 4, 10, 3}, Rect{0, 8, 10, 8}}) {
        // The last byte is the palette size minus one, so 1 stands for two colours.
        b.rect(pr.x, pr.y, pr.width, pr.height, encoding::kTight).u8(0x50).u8(1).u8(1);
        t.tpixel(c0);
        t.tpixel(c1);
        Buf bits;
        for (std::uint32_t y = 0; y < pr.height; ++y) {
            std::uint8_t row[2] = {0, 0};
            // The leftmost pixel takes the top bit, and each row starts on a new byte. In row 0, x
            // = 0, 3, 6 and 9 are set, giving 92 40; the six unused bits stay zero.
            for (std::uint32_t x = 0; x < pr.width; ++x)
                if (bit(x, y)) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            bits.insert(bits.end(), row, row + 2);
        }
        t.data(bits, z1);
        t.expect_rect(pr, [&](auto x, auto y) { return bit(x, y) ? c1 : c0; });
    }
    // Four-colour palette on stream 2: one byte per pixel.
    const std::array<Rgb, 4> pal{Rgb{9, 9, 9}, Rgb{100, 0, 0}, Rgb{0, 100, 0}, Rgb{0, 0, 100}};
    auto idx = [](std::uint32_t x, std::uint32_t y) { return (x * y + x) % 4; };
    // The caller passes the deflater that matches stream 2 at that moment: z2 at first, z2b once
    // the stream has been reset. The 6x4 rectangle has 24 index bytes, enough to be compressed.
    auto palette4 = [&](Rect pr, Deflater& z) {
        b.rect(pr.x, pr.y, pr.width, pr.height, encoding::kTight).u8(0x60).u8(1).u8(3);
        for (const Rgb& c : pal) t.tpixel(c);
        Buf ix;
        for (std::uint32_t y = 0; y < pr.height; ++y)
            for (std::uint32_t x = 0; x < pr.width; ++x)
                ix.push_back(static_cast<std::uint8_t>(idx(x, y)));
        t.data(ix, z);
        t.expect_rect(pr, [&](auto x, auto y) { return pal[idx(x, y)]; });
    };
    palette4({20, 0, 6, 4}, z2);
    // Gradient on stream 3.
    r = {30, 0, 7, 5};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x70).u8(2);
    // The filter runs before compression, and the expected pixels are the unfiltered picture.
    t.data(gradient_encode(pic_tpixels(r), r.width, r.height), z3);
    t.expect_rect(r, [r](auto x, auto y) { return pic(r.x + x, r.y + y); });
    // A larger copy: stream 0 goes on with its dictionary.
    r = {0, 20, 40, 30};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x00);
    t.data(pic_tpixels(r), z0);
    t.expect_rect(r, [r](auto x, auto y) { return pic(r.x + x, r.y + y); });
    // Stream 0 reset by its own rectangle, then a fresh deflater.
    Deflater z0b;
    r = {50, 0, 4, 4};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x01);
    t.data(pic_tpixels(r), z0b);
    t.expect_rect(r, [r](auto x, auto y) { return pic(r.x + x, r.y + y); });
    // An explicit copy filter byte (2x2 = 12 bytes: compressed).
    r = {56, 0, 2, 2};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x40).u8(0);
    t.data(pic_tpixels(r), z0b);
    t.expect_rect(r, [r](auto x, auto y) { return pic(r.x + x, r.y + y); });
    // A one-colour palette: 9 index bytes, raw.
    r = {50, 10, 3, 3};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x40).u8(1).u8(0);
    t.tpixel({77, 66, 55});
    // Only two-colour palettes pack bits; at one bit per pixel this rectangle would take 3 bytes
    // instead of 9.
    b.raw(Buf(9, 0));
    t.expect_rect(r, [](auto, auto) { return Rgb{77, 66, 55}; });
    // A fill that resets stream 2, then stream 2 from a fresh deflater.
    b.rect(60, 60, 4, 4, encoding::kTight).u8(0x84);
    // A fill carries no zlib data, yet its reset bits still count.
    t.tpixel({5, 6, 7});
    t.expect_rect({60, 60, 4, 4}, [](auto, auto) { return Rgb{5, 6, 7}; });
    Deflater z2b;
    palette4({56, 40, 6, 4}, z2b);
    // Stream 3 again, without a reset.
    r = {40, 52, 9, 3};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x70).u8(2);
    // Continuing with z3 also checks that the resets of streams 0 and 2 left stream 3 alone.
    t.data(gradient_encode(pic_tpixels(r), r.width, r.height), z3);
    t.expect_rect(r, [r](auto x, auto y) { return pic(r.x + x, r.y + y); });

    Fixture f{"tight", rgb888(), 64, 64, ProtocolLimits{}, b.bytes};
    return {f, t.expected};
}

RectCase tight565_case() {
    // 16-bit little-endian pixels; expected colours use decode_bgra's scaling.
    auto px565 = [](std::uint32_t x, std::uint32_t y) {
        return static_cast<std::uint16_t>(((x * 3 + y) % 32) << 11 | ((x + y * 5) % 64) << 5 |
                                          (31 - x % 32));
    };
    // Scales each field to 0..255 with truncating division, so red 10 becomes 2550 / 31 = 82, and
    // the full value 31 becomes 255.
    auto expect565 = [](std::uint16_t v) {
        return Rgb{static_cast<std::uint8_t>((v >> 11) * 255 / 31),
                   static_cast<std::uint8_t>(((v >> 5) & 63) * 255 / 63),
                   static_cast<std::uint8_t>((v & 31) * 255 / 31)};
    };
    TightBuilder t(3);
    auto& b = t.b;
    Deflater z0;
    b.rect(0, 0, 4, 2, encoding::kTight).u8(0x80).u8(0x1F).u8(0xF8);  // 0xF81F
    t.expect_rect({0, 0, 4, 2}, [&](auto, auto) { return expect565(0xF81F); });
    const Rect r{3, 5, 6, 3};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x00);
    // Here the pattern is relative to the rectangle, both in the data and in the expected pixels,
    // unlike pic. Low byte first; 6x3 pixels make 36 bytes, so they are compressed.
    Buf copy;
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (std::uint32_t x = 0; x < r.width; ++x) {
            const std::uint16_t v = px565(x, y);
            copy.push_back(static_cast<std::uint8_t>(v));
            copy.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    t.data(copy, z0);
    t.expect_rect(r, [&](auto x, auto y) { return expect565(px565(x, y)); });
    // Three colours (one byte per pixel), 4x4 over stream 1.
    Deflater z1;
    const std::uint16_t pal[3] = {0x0000, 0x07E0, 0xFFFF};
    b.rect(20, 20, 4, 4, encoding::kTight).u8(0x50).u8(1).u8(2);
    for (std::uint16_t v : pal)
        b.u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8));
    Buf ix;
    for (int i = 0; i < 16; ++i) ix.push_back(static_cast<std::uint8_t>(i % 3));
    t.data(ix, z1);
    t.expect_rect({20, 20, 4, 4}, [&](auto x, auto y) { return expect565(pal[(y * 4 + x) % 3]); });
    Fixture f{"tight 565", rgb565(), 32, 32, ProtocolLimits{}, b.bytes};
    return {f, t.expected};
}

RectCase tight_jpeg_case() {
    RectCase c;
    c.fixture = Fixture{"tight jpeg", rgb888(), 64, 64, ProtocolLimits{}, {}};
    // Without TurboJPEG the case has an empty stream and no expected pixels, so a caller must
    // check for that before decoding.
    if (!can_make_jpeg()) return c;
    StreamBuilder b;
    b.update(3);
    // Colour, 32x16: smooth, so that the JPEG stays close.
    Buf rgb;
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            const Rgb p{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 8), 128};
            rgb.insert(rgb.end(), {p.r, p.g, p.b});
            c.expected.push_back({x, y, word(p), 8});
        }
    Buf j = make_jpeg(rgb, 32, 16, false);
    // Reset bits on a JPEG rectangle (streams 0 and 1).
    b.rect(0, 0, 32, 16, encoding::kTight)
        .u8(0x93)
        .raw(compact_length(static_cast<std::uint32_t>(j.size())))
        .raw(j);
    // Gray, 16x8.
    Buf gray;
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) {
            // Runs from 60 to 148, so the ramp never wraps and has no sharp edge for the JPEG to
            // blur.
            const auto v = static_cast<std::uint8_t>(60 + x * 4 + y * 4);
            gray.push_back(v);
            c.expected.push_back({32 + x, 32 + y, bgra_word(v, v, v, 255), 6});
        }
    j = make_jpeg(gray, 16, 8, true);
    b.rect(32, 32, 16, 8, encoding::kTight)
        .u8(0x90)
        .raw(compact_length(static_cast<std::uint32_t>(j.size())))
        .raw(j);
    // A basic rectangle on the reset stream 0 after the JPEG.
    Deflater z0;
    // 36 bytes, past the raw limit, so the length is written without a size check. A fresh
    // deflater fits because the first rectangle's 0x93 reset stream 0.
    const Rect r{0, 40, 6, 2};
    b.rect(r.x, r.y, r.width, r.height, encoding::kTight).u8(0x00);
    const Buf data = pic_tpixels(r);
    const Buf zc = z0.chunk(data);
    b.raw(compact_length(static_cast<std::uint32_t>(zc.size()))).raw(zc);
    for (std::uint32_t y = 0; y < r.height; ++y)
        for (std::uint32_t x = 0; x < r.width; ++x)
            c.expected.push_back({r.x + x, r.y + y, word(pic(r.x + x, r.y + y)), 0});
    c.fixture.stream = b.bytes;
    return c;
}

Fixture pseudo_fixture() {
    StreamBuilder b;
    b.update(12);
    // RichCursor 4x3, hot spot (1, 2): 32-bit pixels then a 1-byte mask row.
    b.rect(1, 2, 4, 3, encoding::kRichCursor);
    for (int i = 0; i < 12; ++i) b.px32(static_cast<std::uint8_t>(i * 20), 100, 200);
    // One mask byte per row, top bit leftmost: the first row shows pixels 0 and 2, the second all
    // four, the third none.
    b.u8(0b10100000).u8(0b11110000).u8(0);
    // A 0x0 RichCursor changes nothing.
    b.rect(0, 0, 0, 0, encoding::kRichCursor);
    // Apple cursor 1001, 3x2, hot spot (2, 1).
    Buf image;
    for (int i = 0; i < 6; ++i)
        image.insert(image.end(), {static_cast<std::uint8_t>(i * 40), static_cast<std::uint8_t>(i),
                                   static_cast<std::uint8_t>(255 - i), 0xEE});
    // Six single bytes follow the 24 pixel bytes, so the data inflates to 30 bytes for the 3x2
    // cursor.
    for (int i = 0; i < 6; ++i) image.push_back(static_cast<std::uint8_t>(i * 50));
    const Buf z = deflate_whole(image);
    b.rect(2, 1, 3, 2, encoding::kAppleCursor)
        .u32(1001)
        .u32(static_cast<std::uint32_t>(z.size()))
        .raw(z);
    // Cached 1001 again (its own hot spot), id 500 (none, 4 bytes), 2000 unknown.
    b.rect(9, 9, 0, 0, encoding::kAppleCursor).u32(1001);
    // These carry an id and no image. The repeat of 1001 above must stay after the rectangle that
    // sent its image.
    b.rect(0, 0, 5, 5, encoding::kAppleCursor).u32(500);
    b.rect(0, 0, 0, 0, encoding::kAppleCursor).u32(2000);
    // Display info 1: two displays, the second matches the desktop size.
    b.rect(0, 0, 64, 64, encoding::kAppleDisplayInfo)
        .u16(1920)
        .u16(1080)
        .u8(0)
        .u8(0)
        .u8(0)
        .u8(1)
        .u16(2);
    // Each display record is 28 bytes: id, width, height and 20 more bytes.
    b.u32(7).u16(1280).u16(800).raw(Buf(20, 0xAB));
    b.u32(8).u16(1920).u16(1080).raw(Buf(20, 0));
    // Display info 2 with a new transmitted size and 4 trailing bytes.
    b.rect(0, 0, 0, 0, encoding::kAppleDisplayInfo2)
        .u16(20 + 2 * 56 + 4)
        .u16(0)
        .u16(3000)
        .u16(1200)
        .u16(80)
        .u16(70)
        .u32(0xFFFFFFFF)
        .u8(0)
        .u8(0)
        .u8(0)
        .u8(0)
        .u16(2);
    // Writes 56 bytes (16 + 4 + 8 + 11 + 1 + 16), the figure used in the announced size of 20 + 2
    // * 56 + 4 = 136, where 20 is the header after the size field. Changing a field here means
    // changing that sum. Signed edges go out as two's complement, so -100 is sent as FF9C.
    auto entry2 = [&](std::uint32_t id, std::int16_t top, std::int16_t left, std::int16_t bottom,
                      std::int16_t right, bool main) {
        b.raw(Buf(16, 1)).u32(id);
        b.u16(static_cast<std::uint16_t>(top)).u16(static_cast<std::uint16_t>(left));
        b.u16(static_cast<std::uint16_t>(bottom)).u16(static_cast<std::uint16_t>(right));
        b.raw(Buf(11, 2)).u8(main ? 1 : 0).raw(Buf(16, 3));
    };
    entry2(5, 0, 0, 1200, 1920, true);
    entry2(6, -100, 1920, 980, 3000, false);
    b.raw(Buf(4, 9));
    // User info with a raw 2x2 icon (alpha from the padding byte).
    b.rect(0, 0, 2, 2, encoding::kAppleUserInfo).u16(3).str("Ann").u32(16).u32(0);
    // Alpha steps through 0, 0x40, 0x80 and 0xC0, so each pixel of the 16-byte icon differs.
    for (int i = 0; i < 4; ++i)
        b.u8(static_cast<std::uint8_t>(i)).u8(10).u8(20).u8(static_cast<std::uint8_t>(0x40 * i));
    // A zlib icon (2x1) and a name with an invalid byte.
    const Buf icon = deflate_whole({1, 2, 3, 4, 5, 6, 7, 8});
    // The hex escape ends at the 'o' since that is no hex digit, which leaves four bytes to match
    // the length. A letter from a to f there would be taken into the escape.
    b.rect(0, 0, 2, 1, encoding::kAppleUserInfo).u16(4).str("B\xFFob");
    b.u32(static_cast<std::uint32_t>(icon.size())).u32(6).raw(icon);
    // An icon of an unknown type is skipped; no icon at 0x0.
    b.rect(0, 0, 3, 3, encoding::kAppleUserInfo).u16(2).str("Cy").u32(5).u32(3).raw(Buf(5, 1));
    // With a 0x0 rectangle the message ends after the name, without size or type. Being last, it
    // also shows whether the five skipped icon bytes before it were consumed.
    b.rect(0, 0, 0, 0, encoding::kAppleUserInfo).u16(3).str("Zed");
    return Fixture{"pseudo-encodings", rgb888(), 64, 64, ProtocolLimits{}, b.bytes};
}

}  // namespace rfb_test
