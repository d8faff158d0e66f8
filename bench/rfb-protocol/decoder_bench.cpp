// Decoding speed of one 1920x1080 FramebufferUpdate in Raw, Hextile, Zlib,
// ZRLE and Tight (basic with palettes, basic copy, JPEG), into a framebuffer
// held by a plain sink (Mpixel/s).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <vector>

#if __has_include(<turbojpeg.h>)
// Defined only when the header is found. Otherwise tight_jpeg_stream() returns an empty buffer and
// its benchmark is reported as skipped, while the others still build and run.
#define BENCH_HAS_TURBOJPEG 1
#include <turbojpeg.h>
#endif

#include "rfb_protocol/decoder.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::decoder;
using Buf = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t kW = 1920, kH = 1080;

// Stores pixels in a tightly packed buffer of 4 bytes per pixel and accepts the other callbacks
// without acting on them. No rectangle is checked against the buffer, so the streams must stay
// within kW x kH.
class FramebufferSink : public DecodeSink {
  public:
    FramebufferSink() : fb_(std::size_t{kW} * kH * 4) {}
    VoidResult set_cursor(const std::optional<CursorImage>&) override { return {}; }
    VoidResult write_bgra(Rect r, const std::uint8_t* p, std::size_t stride) override {
        // The source advances by the caller's stride and the destination by kW * 4. The size_t
        // casts keep the offset arithmetic out of 32 bits.
        for (std::uint32_t y = 0; y < r.height; ++y)
            std::memcpy(&fb_[((r.y + y) * std::size_t{kW} + r.x) * 4], p + y * stride,
                        std::size_t{r.width} * 4);
        return {};
    }
    VoidResult fill_bgra(Rect r, BgraWord px) override {
        for (std::uint32_t y = 0; y < r.height; ++y) {
            auto* row = reinterpret_cast<BgraWord*>(&fb_[((r.y + y) * std::size_t{kW} + r.x) * 4]);
            std::fill(row, row + r.width, px);
        }
        return {};
    }
    VoidResult copy_rect(Rect, std::uint16_t, std::uint16_t) override { return {}; }
    // Lends none of fb_, so pixels reach it only through write_bgra and fill_bgra.
    Result<LentRows> lend_rows(Rect) override { return LentRows{}; }
    VoidResult resize(std::uint32_t, std::uint32_t) override { return {}; }
    VoidResult set_displays(const DisplayLayout&) override { return {}; }
    VoidResult set_remote_user(const RemoteUserUpdate&) override { return {}; }

  private:
    std::vector<std::uint8_t> fb_;
};

// A screen-like picture: bands of flat colour with dark "text" speckles.
std::uint32_t picture(std::uint32_t x, std::uint32_t y) {
    // Colours are 0xRRGGBB. The picture depends on x and y alone, so the builders can ask for a
    // pixel twice, once to collect colours and once to encode, and get the same answer.
    static const std::uint32_t bands[] = {0xF0F0F0, 0xFFFFFF, 0x2B5797, 0xE8E8E8, 0x1E1E1E};
    const std::uint32_t bg = bands[(y / 90) % 5];
    // The products wrap at 32 bits, which is what scatters the speckles. In one of four 8x16
    // blocks, the top four bits are below 5 for about 5 of 16 pixels; values 0 and 1 give dark
    // grey, and 2 to 4 give black.
    const std::uint32_t h = (x * 2654435761u) ^ (y * 40503u);
    if (((x / 8 + y / 16) % 4 == 0) && (h >> 28) < 5) return (h >> 29) ? 0x000000 : 0x3C3C3C;
    return bg;
}

void put32(Buf& b, std::uint32_t v) {
    // Most significant byte first, as RFB sends its integers. Pixel values go the other way round,
    // see pixel().
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void header(Buf& b, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
            std::int32_t enc) {
    // A rectangle header is 12 bytes: four 16-bit fields and the encoding number. Encoding numbers
    // are signed, and the cast to unsigned keeps their two's complement bits.
    for (std::uint16_t v : {x, y, w, h}) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    put32(b, static_cast<std::uint32_t>(enc));
}
void pixel(Buf& b, std::uint32_t rgb) {  // 32-bit little-endian, red shift 16
    // The colour 0x2B5797 becomes 97 57 2B 00. This order must agree with the pixel format that
    // decode_update gives the decoder.
    b.push_back(static_cast<std::uint8_t>(rgb));
    b.push_back(static_cast<std::uint8_t>(rgb >> 8));
    b.push_back(static_cast<std::uint8_t>(rgb >> 16));
    b.push_back(0);
}
Buf update_head() {
    // Message type 0, a padding byte, and a rectangle count of 1 in two bytes. Streams made of
    // several rectangles use strips_head() instead.
    return {0, 0, 0, 1};
}

Buf deflate_sync(const Buf& data) {
    z_stream zs{};
    deflateInit(&zs, 6);
    // The output has room for the worst case plus the flush marker, so one deflate() call is
    // enough and no loop is needed.
    Buf out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends on a byte boundary and makes all the input decodable, but does not finish
    // the zlib stream. RFB expects this, since its zlib streams run on across rectangles.
    deflate(&zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

Buf raw_stream() {
    Buf b = update_head();
    header(b, 0, 0, kW, kH, encoding::kRaw);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) pixel(b, picture(x, y));
    return b;
}

Buf zlib_stream() {
    Buf px;
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) pixel(px, picture(x, y));
    const Buf z = deflate_sync(px);
    Buf b = update_head();
    header(b, 0, 0, kW, kH, encoding::kZlib);
    // The compressed length precedes the data, so the pixels have to be compressed before this
    // part can be written.
    put32(b, static_cast<std::uint32_t>(z.size()));
    b.insert(b.end(), z.begin(), z.end());
    return b;
}

// Hextile: each tile's background is its most common colour; every other
// pixel becomes a coloured 1x1 subrectangle (or the tile goes raw when that
// would be longer).
Buf hextile_stream() {
    Buf b = update_head();
    header(b, 0, 0, kW, kH, encoding::kHextile);
    for (std::uint32_t ty = 0; ty < kH; ty += 16)
        for (std::uint32_t tx = 0; tx < kW; tx += 16) {
            // Tiles at the edges shrink to fit: 1080 is 67 * 16 + 8, so the last row of tiles is 8
            // pixels high.
            const std::uint32_t tw = std::min<std::uint32_t>(16, kW - tx),
                                th = std::min<std::uint32_t>(16, kH - ty);
            std::map<std::uint32_t, int> count;
            for (std::uint32_t y = 0; y < th; ++y)
                for (std::uint32_t x = 0; x < tw; ++x) ++count[picture(tx + x, ty + y)];
            std::uint32_t bg = 0;
            // Starting at -1 lets the first colour win at once. On a tie the lower colour value
            // stays, because the map is walked in ascending order and the test is strict.
            int best = -1;
            for (auto [c, n] : count)
                if (n > best) best = n, bg = c;
            const int others = static_cast<int>(tw * th) - best;
            // The limit also keeps the number of subrectangles within the single count byte
            // written below.
            if (others > 200) {
                b.push_back(1);
                for (std::uint32_t y = 0; y < th; ++y)
                    for (std::uint32_t x = 0; x < tw; ++x) pixel(b, picture(tx + x, ty + y));
                continue;
            }
            // The mask says which parts follow: 2 a background, 8 subrectangles, 16 a colour for
            // each of them. A tile of one colour ends right after its background.
            b.push_back(others ? (2 | 8 | 16) : 2);
            pixel(b, bg);
            if (!others) continue;
            b.push_back(static_cast<std::uint8_t>(others));
            for (std::uint32_t y = 0; y < th; ++y)
                for (std::uint32_t x = 0; x < tw; ++x) {
                    const std::uint32_t c = picture(tx + x, ty + y);
                    if (c == bg) continue;
                    pixel(b, c);
                    // The first byte holds the position, x in the high four bits: x 5, y 3 gives
                    // 0x53. The second holds width and height less one, so 0 means 1x1.
                    b.push_back(static_cast<std::uint8_t>(x << 4 | y));
                    b.push_back(0);
                }
        }
    return b;
}

// ZRLE: solid, packed palette (up to 16 colours) or raw tiles; 3-byte CPIXELs.
Buf zrle_stream() {
    // All tiles are gathered here first and compressed as one block, since ZRLE has one length for
    // the whole rectangle.
    Buf t;
    auto cpixel = [&](std::uint32_t rgb) {
        t.push_back(static_cast<std::uint8_t>(rgb));
        t.push_back(static_cast<std::uint8_t>(rgb >> 8));
        t.push_back(static_cast<std::uint8_t>(rgb >> 16));
    };
    for (std::uint32_t ty = 0; ty < kH; ty += 64)
        for (std::uint32_t tx = 0; tx < kW; tx += 64) {
            // The width is exactly 30 tiles, but the last row of tiles is only 56 pixels high.
            const std::uint32_t tw = std::min<std::uint32_t>(64, kW - tx),
                                th = std::min<std::uint32_t>(64, kH - ty);
            // This pass only collects the distinct colours. The zeros are placeholders until the
            // palette is written.
            std::map<std::uint32_t, unsigned> index;
            for (std::uint32_t y = 0; y < th; ++y)
                for (std::uint32_t x = 0; x < tw; ++x) index.emplace(picture(tx + x, ty + y), 0);
            if (index.size() == 1) {
                t.push_back(1);
                cpixel(index.begin()->first);
            } else if (index.size() <= 16) {
                const unsigned n = static_cast<unsigned>(index.size());
                t.push_back(static_cast<std::uint8_t>(n));
                unsigned i = 0;
                // Writing the palette and numbering it in the same walk ties each index to its
                // position on the wire. Splitting the two would risk wrong colours.
                for (auto& [c, idx] : index) idx = i++, cpixel(c);
                // Two colours need 1 bit per pixel, three or four need 2, and up to sixteen need
                // 4. A pixel never straddles two bytes, which is why the test for exactly 8 used
                // bits works.
                const unsigned bits = n == 2 ? 1 : n <= 4 ? 2 : 4;
                for (std::uint32_t y = 0; y < th; ++y) {
                    // Both start afresh on each row because rows are padded to whole bytes. The
                    // first pixel takes the highest bits: at 2 bits, the indexes 1, 0, 3, 2 make
                    // 0x4E.
                    unsigned acc = 0, used = 0;
                    for (std::uint32_t x = 0; x < tw; ++x) {
                        acc = acc << bits | index[picture(tx + x, ty + y)];
                        used += bits;
                        if (used == 8) t.push_back(static_cast<std::uint8_t>(acc)), acc = used = 0;
                    }
                    if (used) t.push_back(static_cast<std::uint8_t>(acc << (8 - used)));
                }
            } else {
                t.push_back(0);
                for (std::uint32_t y = 0; y < th; ++y)
                    for (std::uint32_t x = 0; x < tw; ++x) cpixel(picture(tx + x, ty + y));
            }
        }
    const Buf z = deflate_sync(t);
    Buf b = update_head();
    header(b, 0, 0, kW, kH, encoding::kZrle);
    put32(b, static_cast<std::uint32_t>(z.size()));
    b.insert(b.end(), z.begin(), z.end());
    return b;
}

// Tight: the screen in strips of 1920x32, each one rectangle. Basic strips
// use a palette when they have at most 256 colours (else the copy filter),
// all on stream 0 as a host would; `copy_only` forces the copy filter.
void compact(Buf& b, std::size_t v) {
    // Seven bits per byte, lowest first, with the top bit set when more follows: 300 becomes AC
    // 02. The third byte carries eight bits, so the largest length is 0x3FFFFF, well above the
    // 184320 bytes of a raw strip.
    b.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    if (v > 0x7F)
        b.push_back(static_cast<std::uint8_t>(((v >> 7) & 0x7F) | (v > 0x3FFF ? 0x80 : 0)));
    if (v > 0x3FFF) b.push_back(static_cast<std::uint8_t>(v >> 14));
}

constexpr std::uint32_t kStrip = 32;

Buf strips_head() {
    Buf b{0, 0};
    // Rounds up so that the short last strip is counted: 1080 rows give 34 strips, the last with
    // 24 rows. The loops in the two builders must emit exactly this many rectangles.
    const std::uint16_t n = (kH + kStrip - 1) / kStrip;
    b.push_back(static_cast<std::uint8_t>(n >> 8));
    b.push_back(static_cast<std::uint8_t>(n));
    return b;
}

Buf tight_basic_stream(bool copy_only) {
    Buf b = strips_head();
    z_stream zs{};
    // One deflate state spans all the strips, so later ones can refer back to earlier ones. It may
    // only be ended after the loop, and the decoder has to inflate the strips in order.
    deflateInit(&zs, 6);
    auto deflate_chunk = [&](const Buf& data) {
        Buf out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
        zs.next_in = const_cast<Bytef*>(data.data());
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        // The flush lets each strip be decoded on its own arrival while the dictionary carries on
        // into the next.
        deflate(&zs, Z_SYNC_FLUSH);
        out.resize(out.size() - zs.avail_out);
        return out;
    };
    for (std::uint32_t y0 = 0; y0 < kH; y0 += kStrip) {
        const std::uint32_t h = std::min(kStrip, kH - y0);
        header(b, 0, static_cast<std::uint16_t>(y0), kW, static_cast<std::uint16_t>(h),
               encoding::kTight);
        std::map<std::uint32_t, unsigned> index;
        // The colour limit is tested once per row, so the map may grow past 256 within a row. That
        // is harmless here, as the palette is then ruled out anyway.
        for (std::uint32_t y = 0; y < h && index.size() <= 256; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) index.emplace(picture(x, y0 + y), 0);
        Buf data;
        if (!copy_only && index.size() <= 256) {
            const unsigned n = static_cast<unsigned>(index.size());
            // Selects stream 0 and announces a filter byte; the 1 after it is the palette filter.
            // The count is sent less one so that 256 colours fit in a byte.
            b.push_back(0x40);
            b.push_back(1);
            b.push_back(static_cast<std::uint8_t>(n - 1));
            unsigned i = 0;
            for (auto& [c, idx] : index) {
                idx = i++;
                // Tight sends three-byte colours with red first, the reverse of cpixel in the ZRLE
                // builder.
                b.insert(b.end(),
                         {static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                          static_cast<std::uint8_t>(c)});
            }
            for (std::uint32_t y = 0; y < h; ++y) {
                unsigned acc = 0, used = 0;
                for (std::uint32_t x = 0; x < kW; ++x) {
                    const unsigned v = index[picture(x, y0 + y)];
                    // Only a palette of two is packed into bits, 240 bytes per row. Any other size
                    // takes a whole byte per pixel.
                    if (n != 2) {
                        data.push_back(static_cast<std::uint8_t>(v));
                        continue;
                    }
                    acc = acc << 1 | v;
                    if (++used == 8) data.push_back(static_cast<std::uint8_t>(acc)), acc = used = 0;
                }
                if (used) data.push_back(static_cast<std::uint8_t>(acc << (8 - used)));
            }
        } else {
            // Stream 0 without a filter byte, which means the copy filter: plain RGB triples.
            b.push_back(0x00);
            for (std::uint32_t y = 0; y < h; ++y)
                for (std::uint32_t x = 0; x < kW; ++x) {
                    const std::uint32_t c = picture(x, y0 + y);
                    data.insert(data.end(),
                                {static_cast<std::uint8_t>(c >> 16),
                                 static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
                }
        }
        // Tight sends data under 12 bytes uncompressed and without a length. The smallest strip
        // here is 24 rows of 240 bytes, so that case does not arise.
        const Buf z = deflate_chunk(data);
        compact(b, z.size());
        b.insert(b.end(), z.begin(), z.end());
    }
    deflateEnd(&zs);
    return b;
}

// A photo-like picture (smooth gradients and some texture) as JPEG strips.
Buf tight_jpeg_stream() {
#ifdef BENCH_HAS_TURBOJPEG
    Buf b = strips_head();
    tjhandle tj = tjInitCompress();
    for (std::uint32_t y0 = 0; y0 < kH; y0 += kStrip) {
        const std::uint32_t h = std::min(kStrip, kH - y0);
        Buf rgb;
        rgb.reserve(std::size_t{kW} * h * 3);
        for (std::uint32_t y = y0; y < y0 + h; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) {
                // The top four bits of the wrapped product give a noise value from 0 to 15, added
                // to red only.
                const std::uint32_t n = (x * 2654435761u ^ y * 40503u) >> 28;
                rgb.insert(rgb.end(), {static_cast<std::uint8_t>(x * 255 / kW + n),
                                       static_cast<std::uint8_t>(y * 255 / kH),
                                       static_cast<std::uint8_t>(128 + (x + y) % 64)});
            }
        // The null pointer leaves the allocation to TurboJPEG, so each strip's buffer must go back
        // through tjFree once it has been copied.
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, rgb.data(), kW, 0, static_cast<int>(h), TJPF_RGB, &jpeg, &size, TJSAMP_420,
                    80, 0);
        header(b, 0, static_cast<std::uint16_t>(y0), kW, static_cast<std::uint16_t>(h),
               encoding::kTight);
        // Marks the rectangle as JPEG. The compact length and the JPEG data follow directly, with
        // no zlib stream involved.
        b.push_back(0x90);
        compact(b, size);
        b.insert(b.end(), jpeg, jpeg + size);
        tjFree(jpeg);
    }
    tjDestroy(tj);
    return b;
#else
    return {};
#endif
}

void decode_update(benchmark::State& state, const Buf& stream) {
    if (stream.empty()) {
        state.SkipWithError("built without TurboJPEG");
        return;
    }
    FramebufferSink sink;
    for (auto _ : state) {
        state.PauseTiming();
        // The recorded stream opens with a new zlib stream, so replaying it needs a decoder with
        // no inflate state left from the last round. Creating it is kept out of the timing.
        auto dec = ServerDecoder::create(types::WirePixelFormat{}, kW, kH, ProtocolLimits{});
        DecodeScratch scratch(kW);
        state.ResumeTiming();
        std::span<const std::uint8_t> in(stream);
        bool done = false;
        while (!done) {
            DecodeBudget budget;
            auto r = dec->step(in, sink, scratch, budget);
            // The whole update is already in `in`, so a request for more bytes means the stream
            // and the decoder disagree, and counts as a failure.
            if (!r || r->kind == DecodeStep::Kind::NeedBytes) {
                state.SkipWithError("decode failed");
                return;
            }
            in = in.subspan(r->input);
            // Each step reports how much input it used and may stop short of the end, so the loop
            // runs until the complete message is reported.
            done = r->kind == DecodeStep::Kind::Message;
        }
    }
    state.counters["Mpixel"] =
        benchmark::Counter(kW * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["wire_bytes"] = static_cast<double>(stream.size());
}

void BM_Raw(benchmark::State& s) {
    // The library may call this function several times while it settles on an iteration count. The
    // static keeps the stream from being rebuilt each time, and the same holds for the benchmarks
    // below.
    static const Buf stream = raw_stream();
    decode_update(s, stream);
}
void BM_Hextile(benchmark::State& s) {
    static const Buf stream = hextile_stream();
    decode_update(s, stream);
}
void BM_Zlib(benchmark::State& s) {
    static const Buf stream = zlib_stream();
    decode_update(s, stream);
}
void BM_Zrle(benchmark::State& s) {
    static const Buf stream = zrle_stream();
    decode_update(s, stream);
}

void BM_TightBasic(benchmark::State& s) {
    static const Buf stream = tight_basic_stream(false);
    decode_update(s, stream);
}
void BM_TightBasicCopy(benchmark::State& s) {
    // Same picture and same zlib stream handling as BM_TightBasic, so the difference between the
    // two shows the effect of the palette.
    static const Buf stream = tight_basic_stream(true);
    decode_update(s, stream);
}
void BM_TightJpeg(benchmark::State& s) {
    static const Buf stream = tight_jpeg_stream();
    decode_update(s, stream);
}

}  // namespace

BENCHMARK(BM_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hextile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zrle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightBasic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightBasicCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightJpeg)->Unit(benchmark::kMillisecond);
