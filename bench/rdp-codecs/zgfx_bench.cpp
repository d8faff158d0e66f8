// ZGFX decompression in MB/s of output: this engine's inflater beside the
// protocol library's zgfx_decompress, on the same stream in the same run.
// The stream is what a host sends for a desktop: frames of uncompressed
// tiles cut from a synthetic screen (flat window areas, gradients, rows of
// glyphs) that scrolls between frames, compressed by a small greedy LZ77
// encoder, so that matches reach back into earlier messages.

#include <benchmark/benchmark.h>
#include <freerdp/codec/zgfx.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rdp_codecs/zgfx.hpp"
#include "rdp_codecs_testing/zgfx_writer.hpp"

namespace {

using zgfx_writer::Bytes;

// The tile grid in frame() must divide these sizes exactly: 1024 is 4 tiles of 256 and 768 is 24
// bands of 32. frame() reads px without a bounds check, so a size that leaves a partial tile would
// read past the screen.
constexpr std::uint32_t kScreenW = 1024;
constexpr std::uint32_t kScreenH = 768;

// A desktop: a background, a few windows with title bars and rows of text
// made of a small random font.
std::vector<std::uint32_t> screen(std::uint32_t scroll) {
    // The fixed seed gives the same font on each call, so two screens differ only in which text
    // their rows hold. Without that, glyphs would change between scroll steps and long matches
    // would vanish.
    std::mt19937 rng(7);
    std::vector<std::uint32_t> px(kScreenW * kScreenH);
    for (std::uint32_t y = 0; y < kScreenH; ++y)
        for (std::uint32_t x = 0; x < kScreenW; ++x)
            px[y * kScreenW + x] = 0xFF204060 + ((y / 3) & 0x1F);
    std::vector<std::array<std::uint8_t, 8 * 12>> font(48);
    for (auto& glyph : font)
        for (auto& bit : glyph) bit = (rng() % 3) == 0;
    struct Window {
        std::uint32_t x, y, w, h;
    };
    const Window windows[] = {{40, 30, 600, 500}, {500, 200, 480, 520}, {100, 560, 400, 180}};
    std::uint32_t line_seed = 0;
    // Windows are painted in array order, text included, so a later window covers the part of an
    // earlier one that it overlaps.
    for (const auto& win : windows) {
        for (std::uint32_t y = win.y; y < win.y + win.h && y < kScreenH; ++y)
            for (std::uint32_t x = win.x; x < win.x + win.w && x < kScreenW; ++x)
                px[y * kScreenW + x] = y < win.y + 24 ? 0xFFD0D4DC : 0xFFFFFFFF;
        for (std::uint32_t row = 0; row * 14 + 30 < win.h; ++row) {
            // Seeding with row number plus scroll moves the text up one row per scroll step: row 3
            // at scroll 1 uses seed 4, as row 4 did at scroll 0. line_seed runs on across windows,
            // so it must advance once per row.
            std::mt19937 words(line_seed++ + scroll);
            std::uint32_t x = win.x + 6;
            const std::uint32_t y0 = win.y + 30 + row * 14;
            // This keeps a whole 8-pixel glyph inside the window. The pixel write below checks
            // only the height against the screen, so each window must also end within kScreenW.
            while (x + 8 < win.x + win.w) {
                const std::uint32_t word = 2 + words() % 7;
                for (std::uint32_t c = 0; c < word && x + 8 < win.x + win.w; ++c, x += 8) {
                    const auto& glyph = font[words() % font.size()];
                    for (std::uint32_t gy = 0; gy < 12; ++gy)
                        for (std::uint32_t gx = 0; gx < 8; ++gx)
                            if (glyph[gy * 8 + gx] && y0 + gy < kScreenH)
                                px[(y0 + gy) * kScreenW + x + gx] = 0xFF101010;
                }
                x += 8;
            }
        }
    }
    return px;
}

// Writes the low 16 bits, least significant byte first, and drops the rest. put32 builds on it, so
// 0x12345678 becomes 78 56 34 12.
void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// One Graphics Pipeline message: a frame of uncompressed tiles.
Bytes frame(const std::vector<std::uint32_t>& px, std::uint32_t id, std::uint32_t band) {
    Bytes m;
    put16(m, 0x000B);
    put16(m, 0);
    // The length fields count their own header. Here that is 2 + 2 + 4 + 4 + 4 = 16, and each tile
    // below has 8 + 17 bytes before its 32768 bytes of pixels. Changing a field means changing
    // these sums too.
    put32(m, 16);
    put32(m, id);
    put32(m, id);
    constexpr std::uint32_t kTileW = 256, kTileH = 32;
    for (std::uint32_t tx = 0; tx < kScreenW; tx += kTileW) {
        // All four tiles of a message share this row, so one message carries a full-width strip.
        // Band 23 starts at 736 and ends exactly at 768.
        const std::uint32_t ty = (band * kTileH) % kScreenH;
        const std::uint32_t data = kTileW * kTileH * 4;
        put16(m, 0x0001);
        put16(m, 0);
        put32(m, 8 + 17 + data);
        put16(m, 0);
        put16(m, 0);
        m.push_back(0x20);
        put16(m, tx);
        put16(m, ty);
        put16(m, tx + kTileW);
        put16(m, ty + kTileH);
        put32(m, data);
        for (std::uint32_t y = ty; y < ty + kTileH; ++y)
            for (std::uint32_t x = tx; x < tx + kTileW; ++x) put32(m, px[y * kScreenW + x]);
    }
    put16(m, 0x000C);
    put16(m, 0);
    put32(m, 12);
    put32(m, id);
    return m;
}

// Both totals are seen from the decoder: output counts the uncompressed bytes, input the
// compressed ones.
struct Stream {
    std::vector<Bytes> messages;
    std::uint64_t output = 0;
    std::uint64_t input = 0;
};

const Stream& stream() {
    // Built on the first call and then shared, so both benchmarks read identical bytes. Each calls
    // stream() before its timed loop, which keeps the encoding cost out of the result.
    static const Stream s = [] {
        Stream s;
        // One encoder serves all messages and its history carries over, so they must be decoded in
        // this order by a single decoder.
        zgfx_writer::Encoder encoder;
        // The 96 frames are four passes over the 24 bands, and the scroll steps once per pass:
        // frame 25 is band 1 at scroll 1. Each message is 131200 bytes before compression.
        for (std::uint32_t f = 0; f < 96; ++f) {
            const auto px = screen(f / 24);
            const Bytes m = frame(px, f, f % 24);
            s.messages.push_back(encoder.message(m));
            s.output += m.size();
            s.input += s.messages.back().size();
        }
        return s;
    }();
    return s;
}

void BM_Inflater(benchmark::State& state) {
    const Stream& s = stream();
    Bytes out;
    for (auto _ : state) {
        // The stream starts from an empty history, so each iteration needs a new inflater. Its
        // construction is part of the measured time, as is the context's in BM_LibraryZgfx.
        rdp_codec::zgfx::Inflater inflater;
        for (const auto& m : s.messages) {
            out.clear();
            auto r = inflater.decompress(m, out);
            if (!r) {
                state.SkipWithError(r.error().text().c_str());
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    // This makes the library publish the bytes_per_second counter that RatioReporter looks up. It
    // counts decompressed bytes, not wire bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(s.output * state.iterations()));
    state.counters["ratio"] = static_cast<double>(s.output) / static_cast<double>(s.input);
}

void BM_LibraryZgfx(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        ZGFX_CONTEXT* zgfx = zgfx_context_new(FALSE);
        for (const auto& m : s.messages) {
            BYTE* out = nullptr;
            UINT32 size = 0;
            if (zgfx_decompress(zgfx, m.data(), static_cast<UINT32>(m.size()), &out, &size, 0) <
                0) {
                std::free(out);
                state.SkipWithError("zgfx_decompress failed");
                break;
            }
            benchmark::DoNotOptimize(out);
            std::free(out);
        }
        zgfx_context_free(zgfx);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(s.output * state.iterations()));
}

BENCHMARK(BM_Inflater)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryZgfx)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregate rows such as mean or median are passed over. With repetitions, the last
            // one overwrites the earlier rates in the map.
            if (run.run_type != Run::RT_Iteration) continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) mbps_[run.benchmark_name()] = rate->second.value / 1e6;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A benchmark filter may leave one side out, and then there is no ratio to print. The keys
        // must match the registered function names.
        if (!mbps_.count("BM_Inflater") || !mbps_.count("BM_LibraryZgfx")) return;
        const double ours = mbps_["BM_Inflater"], theirs = mbps_["BM_LibraryZgfx"];
        std::printf(
            "\nZGFX output MB/s: inflater %.1f, zgfx_decompress %.1f, ratio %.2f (aim >= 2)\n",
            ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    }

  private:
    std::map<std::string, double> mbps_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
