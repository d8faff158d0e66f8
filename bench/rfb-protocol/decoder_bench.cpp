// Decoding speed of one 1920x1080 FramebufferUpdate in Raw, Hextile, Zlib
// and ZRLE, into a framebuffer held by a plain sink (Mpixel/s).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <vector>

#include "rfb_protocol/decoder.hpp"

using namespace rfb_protocol;
using namespace rfb_protocol::decoder;
using Buf = std::vector<std::uint8_t>;

namespace {

constexpr std::uint16_t kW = 1920, kH = 1080;

class FramebufferSink : public DecodeSink {
  public:
    FramebufferSink() : fb_(std::size_t{kW} * kH * 4) {}
    VoidResult set_cursor(const std::optional<CursorImage>&) override { return {}; }
    VoidResult write_bgra(Rect r, const std::uint8_t* p, std::size_t stride) override {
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
    Result<LentRows> lend_rows(Rect) override { return LentRows{}; }
    VoidResult resize(std::uint32_t, std::uint32_t) override { return {}; }
    VoidResult set_displays(const DisplayLayout&) override { return {}; }
    VoidResult set_remote_user(const RemoteUserUpdate&) override { return {}; }

  private:
    std::vector<std::uint8_t> fb_;
};

// A screen-like picture: bands of flat colour with dark "text" speckles.
std::uint32_t picture(std::uint32_t x, std::uint32_t y) {
    static const std::uint32_t bands[] = {0xF0F0F0, 0xFFFFFF, 0x2B5797, 0xE8E8E8, 0x1E1E1E};
    const std::uint32_t bg = bands[(y / 90) % 5];
    const std::uint32_t h = (x * 2654435761u) ^ (y * 40503u);
    if (((x / 8 + y / 16) % 4 == 0) && (h >> 28) < 5) return (h >> 29) ? 0x000000 : 0x3C3C3C;
    return bg;
}

void put32(Buf& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void header(Buf& b, std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
            std::int32_t enc) {
    for (std::uint16_t v : {x, y, w, h}) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    put32(b, static_cast<std::uint32_t>(enc));
}
void pixel(Buf& b, std::uint32_t rgb) {  // 32-bit little-endian, red shift 16
    b.push_back(static_cast<std::uint8_t>(rgb));
    b.push_back(static_cast<std::uint8_t>(rgb >> 8));
    b.push_back(static_cast<std::uint8_t>(rgb >> 16));
    b.push_back(0);
}
Buf update_head() {
    return {0, 0, 0, 1};
}

Buf deflate_sync(const Buf& data) {
    z_stream zs{};
    deflateInit(&zs, 6);
    Buf out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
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
            const std::uint32_t tw = std::min<std::uint32_t>(16, kW - tx),
                                th = std::min<std::uint32_t>(16, kH - ty);
            std::map<std::uint32_t, int> count;
            for (std::uint32_t y = 0; y < th; ++y)
                for (std::uint32_t x = 0; x < tw; ++x) ++count[picture(tx + x, ty + y)];
            std::uint32_t bg = 0;
            int best = -1;
            for (auto [c, n] : count)
                if (n > best) best = n, bg = c;
            const int others = static_cast<int>(tw * th) - best;
            if (others > 200) {
                b.push_back(1);
                for (std::uint32_t y = 0; y < th; ++y)
                    for (std::uint32_t x = 0; x < tw; ++x) pixel(b, picture(tx + x, ty + y));
                continue;
            }
            b.push_back(others ? (2 | 8 | 16) : 2);
            pixel(b, bg);
            if (!others) continue;
            b.push_back(static_cast<std::uint8_t>(others));
            for (std::uint32_t y = 0; y < th; ++y)
                for (std::uint32_t x = 0; x < tw; ++x) {
                    const std::uint32_t c = picture(tx + x, ty + y);
                    if (c == bg) continue;
                    pixel(b, c);
                    b.push_back(static_cast<std::uint8_t>(x << 4 | y));
                    b.push_back(0);
                }
        }
    return b;
}

// ZRLE: solid, packed palette (up to 16 colours) or raw tiles; 3-byte CPIXELs.
Buf zrle_stream() {
    Buf t;
    auto cpixel = [&](std::uint32_t rgb) {
        t.push_back(static_cast<std::uint8_t>(rgb));
        t.push_back(static_cast<std::uint8_t>(rgb >> 8));
        t.push_back(static_cast<std::uint8_t>(rgb >> 16));
    };
    for (std::uint32_t ty = 0; ty < kH; ty += 64)
        for (std::uint32_t tx = 0; tx < kW; tx += 64) {
            const std::uint32_t tw = std::min<std::uint32_t>(64, kW - tx),
                                th = std::min<std::uint32_t>(64, kH - ty);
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
                for (auto& [c, idx] : index) idx = i++, cpixel(c);
                const unsigned bits = n == 2 ? 1 : n <= 4 ? 2 : 4;
                for (std::uint32_t y = 0; y < th; ++y) {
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

void decode_update(benchmark::State& state, const Buf& stream) {
    FramebufferSink sink;
    for (auto _ : state) {
        state.PauseTiming();
        auto dec = ServerDecoder::create(types::WirePixelFormat{}, kW, kH, ProtocolLimits{});
        DecodeScratch scratch(kW);
        state.ResumeTiming();
        std::span<const std::uint8_t> in(stream);
        bool done = false;
        while (!done) {
            DecodeBudget budget;
            auto r = dec->step(in, sink, scratch, budget);
            if (!r || r->kind == DecodeStep::Kind::NeedBytes) {
                state.SkipWithError("decode failed");
                return;
            }
            in = in.subspan(r->input);
            done = r->kind == DecodeStep::Kind::Message;
        }
    }
    state.counters["Mpixel"] =
        benchmark::Counter(kW * kH / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["wire_bytes"] = static_cast<double>(stream.size());
}

void BM_Raw(benchmark::State& s) {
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

}  // namespace

BENCHMARK(BM_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hextile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zrle)->Unit(benchmark::kMillisecond);
