// The engine's RemoteFX, progressive and ClearCodec decoders against the
// RDP library's decoders on the same 1920 x 1080 streams, in one run. The
// library's decoders spread tiles over a thread pool; "one_cpu" runs pin
// the benchmark thread, and so the pool it creates, to one processor, to
// compare single-threaded work. Ours run on their own ("lanes" 1) or with
// the pipeline's tile pool of that many lanes, handing their pieces over
// to be copied ("lend" 0) or writing them into the rows the sink lends
// ("lend" 1). Items are pixels; times are wall-clock (both decoders work on
// pool threads).

#include <benchmark/benchmark.h>
#include <sched.h>

#include <freerdp/codec/clear.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/progressive.h>
#include <freerdp/codec/region.h>
#include <freerdp/codec/rfx.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "rdp_codecs/clearcodec/clearcodec.hpp"
#include "rdp_codecs/egfx/tile_pool.hpp"
#include "rdp_codecs/progressive/progressive.hpp"
#include "rdp_codecs/remotefx/remotefx.hpp"
#include "rdp_codecs_testing/clear_writer.hpp"
#include "rdp_codecs_testing/codec_pictures.hpp"
#include "rdp_codecs_testing/library_codecs.hpp"

namespace {

using codec_test::Picture;
using rdp_codec::SurfaceRect;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

const Picture& desktop() {
    static const Picture p = codec_test::desktop_picture(kWidth, kHeight, 7);
    return p;
}

const std::vector<std::uint8_t>& rfx_stream() {
    static const std::vector<std::uint8_t> s = [] {
        const codec_test::RfxRect rects[] = {{0, 0, kWidth, kHeight}};
        return codec_test::library_rfx_encode(desktop(), rects, {}).stream;
    }();
    return s;
}

const std::vector<std::uint8_t>& progressive_stream() {
    static const std::vector<std::uint8_t> s = [] {
        const codec_test::RfxRect rects[] = {{0, 0, kWidth, kHeight}};
        codec_test::LibraryProgressiveEncoder enc;
        return enc.encode(desktop(), rects);
    }();
    return s;
}

struct ClearStreams {
    std::vector<std::uint8_t> residual, bands, band_hits;
};
const ClearStreams& clear_streams() {
    static const ClearStreams s = [] {
        ClearStreams c;
        c.residual = codec_test::clear_residual_stream(desktop());
        codec_test::ClearBandEncoder enc;
        c.bands = enc.encode(desktop());      // misses, after a cache reset
        c.band_hits = enc.encode(desktop());  // the same picture: V-bar hits
        return c;
    }();
    return s;
}

// Pins the calling thread to one processor for its lifetime, so that a
// library context created meanwhile gets its pool on that processor too.
class OneCpu {
  public:
    explicit OneCpu(bool on) : on_(on) {
        if (!on_) return;
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &saved_)) {
                CPU_SET(i, &one);
                break;
            }
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~OneCpu() {
        if (on_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }

  private:
    bool on_;
    cpu_set_t saved_{};
};

void pixels(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}

// The pool of `lanes` lanes (the first argument), or none for one.
std::unique_ptr<rdp_codec::egfx::TilePool> pool(const benchmark::State& state) {
    const auto lanes = static_cast<std::size_t>(state.range(0));
    return lanes > 1 ? std::make_unique<rdp_codec::egfx::TilePool>(lanes) : nullptr;
}

// Takes the decoders' pieces into a picture: copied from the bytes they
// hand over, or, with `lend`, written by the decoder into the picture's
// own rows, which the sink lends.
struct PictureSink {
    Picture& surface;
    void operator()(const SurfaceRect& rect, std::span<const std::uint8_t> px, std::size_t stride) {
        surface.paint(rect, px, stride);
    }
    rdp_codec::LentPixels lend_piece(const SurfaceRect& rect) {
        std::uint8_t* first = surface.at(rect.left, rect.top);
        const std::size_t bytes =
            (rect.height() - 1) * surface.stride() + std::size_t{rect.width()} * 4;
        return {{first, bytes}, surface.stride()};
    }
};
struct LendingSink : PictureSink {
    rdp_codec::LentPixels lend(const SurfaceRect& rect) { return lend_piece(rect); }
    void commit() {}
};

void BM_RemoteFx_ours(benchmark::State& state) {
    rdp_codec::remotefx::RemoteFx rfx;
    const auto workers = pool(state);
    rfx.set_workers(workers.get());
    Picture surface(kWidth, kHeight);
    const auto& s = rfx_stream();
    PictureSink copying{surface};
    LendingSink lending{{surface}};
    const bool lend = state.range(1) != 0;
    for (auto _ : state) {
        auto r = lend ? rfx.decode(s, {0, 0, kWidth, kHeight}, kWidth, kHeight, lending)
                      : rfx.decode(s, {0, 0, kWidth, kHeight}, kWidth, kHeight, copying);
        if (!r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(surface.bgra.data());
    }
    pixels(state);
}

void BM_RemoteFx_library(benchmark::State& state) {
    OneCpu pin(state.range(0) != 0);
    RFX_CONTEXT* c = rfx_context_new(FALSE);
    Picture surface(kWidth, kHeight);
    const auto& s = rfx_stream();
    REGION16 invalid;
    region16_init(&invalid);
    for (auto _ : state) {
        if (!rfx_process_message(c, s.data(), static_cast<UINT32>(s.size()), 0, 0,
                                 surface.bgra.data(), PIXEL_FORMAT_BGRX32,
                                 static_cast<UINT32>(surface.stride()), kHeight, &invalid))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(surface.bgra.data());
    }
    region16_uninit(&invalid);
    rfx_context_free(c);
    pixels(state);
}

void BM_Progressive_ours(benchmark::State& state) {
    rdp_codec::progressive::Progressive p;
    const auto workers = pool(state);
    p.set_workers(workers.get());
    Picture surface(kWidth, kHeight);
    const auto& s = progressive_stream();
    PictureSink copying{surface};
    LendingSink lending{{surface}};
    const bool lend = state.range(1) != 0;
    for (auto _ : state) {
        auto r = lend ? p.decode(1, kWidth, kHeight, s, lending)
                      : p.decode(1, kWidth, kHeight, s, copying);
        if (!r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(surface.bgra.data());
    }
    pixels(state);
}

void BM_Progressive_library(benchmark::State& state) {
    OneCpu pin(state.range(0) != 0);
    PROGRESSIVE_CONTEXT* c = progressive_context_new(FALSE);
    progressive_create_surface_context(c, 1, kWidth, kHeight);
    Picture surface(kWidth, kHeight);
    const auto& s = progressive_stream();
    REGION16 invalid;
    region16_init(&invalid);
    for (auto _ : state) {
        if (progressive_decompress_ex(c, s.data(), static_cast<UINT32>(s.size()),
                                      surface.bgra.data(), PIXEL_FORMAT_BGRX32,
                                      static_cast<UINT32>(surface.stride()), 0, 0, &invalid, 1,
                                      0) < 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(surface.bgra.data());
    }
    region16_uninit(&invalid);
    progressive_context_free(c);
    pixels(state);
}

enum ClearKind { kResidual, kBands, kBandHits };
const std::vector<std::uint8_t>& clear_stream(std::int64_t kind) {
    const ClearStreams& s = clear_streams();
    return kind == kResidual ? s.residual : kind == kBands ? s.bands : s.band_hits;
}

// The library wants the sequence numbers in order, so both decoders get a
// copy renumbered for every call.
void BM_ClearCodec_ours(benchmark::State& state) {
    rdp_codec::clearcodec::ClearCodec codec;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> s = clear_stream(state.range(0));
    std::uint8_t seq = 0;
    if (state.range(0) == kBandHits) {
        std::vector<std::uint8_t> prime = clear_streams().bands;
        prime[1] = seq++;
        if (!codec.decode(prime, kWidth, kHeight, out)) state.SkipWithError("priming failed");
    }
    for (auto _ : state) {
        s[1] = seq++;
        if (!codec.decode(s, kWidth, kHeight, out)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    pixels(state);
}

void BM_ClearCodec_library(benchmark::State& state) {
    CLEAR_CONTEXT* c = clear_context_new(FALSE);
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 4);
    std::vector<std::uint8_t> s = clear_stream(state.range(0));
    std::uint8_t seq = 0;
    auto decode = [&](std::vector<std::uint8_t>& d) {
        d[1] = seq++;
        return clear_decompress(c, d.data(), static_cast<UINT32>(d.size()), kWidth, kHeight,
                                out.data(), PIXEL_FORMAT_BGRA32, kWidth * 4, 0, 0, kWidth, kHeight,
                                nullptr) >= 0;
    };
    if (state.range(0) == kBandHits) {
        std::vector<std::uint8_t> prime = clear_streams().bands;
        if (!decode(prime)) state.SkipWithError("priming failed");
    }
    for (auto _ : state) {
        if (!decode(s)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    clear_context_free(c);
    pixels(state);
}

BENCHMARK(BM_RemoteFx_ours)
    ->ArgNames({"lanes", "lend"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RemoteFx_library)
    ->ArgName("one_cpu")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Progressive_ours)
    ->ArgNames({"lanes", "lend"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Progressive_library)
    ->ArgName("one_cpu")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ClearCodec_ours)
    ->ArgName("residual_bands_hits")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ClearCodec_library)
    ->ArgName("residual_bands_hits")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
