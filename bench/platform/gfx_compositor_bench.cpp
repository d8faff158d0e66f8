// The Graphics Pipeline compositor on the OpenGL QRhi (llvmpipe under
// xvfb-run): one 1920x1080 frame of 64x64 tiles per iteration, recorded on
// the engine's side (uploads, fills and copies spread over the surface,
// then the composition) and replayed and finished on the GPU side. Real
// time per frame gives frames per second; the process's CPU time per frame
// (every thread, llvmpipe's included) is reported beside it.
//
// AVC420: a 1920x1080 H.264 stream (libx264, made once) written into a
// surface frame by frame (decode, plane uploads, the GPU's conversion,
// composition, submission and the GPU's finish), beside FFmpeg decoding
// the same stream alone with the same settings (one thread, low delay).
//
// AVC444 chroma: the full-resolution Cb and Cr of a whole 1920x1080
// picture rebuilt on the CPU from the main and auxiliary planes, in either
// layout (set against a memcpy of the two planes it writes).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <QGuiApplication>

#include <QtGui/private/qrhi_p.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "compositor/avc_chroma.hpp"
#include "compositor/avc_convert.hpp"
#include "compositor/gfx_compositor.hpp"
#include "support/offscreen_rhi.hpp"

namespace {

using vellicast::gfx::GfxCompositor;
using vellicast::gfx::SurfaceCopy;
using vellicast::gfx::SurfaceRect;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint16_t kTile = 64;

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `share` of the tiles each of upload, fill and copy, in every frame.
void BM_ComposeTiledFrame(benchmark::State& state) {
    auto offscreen = vellicast::testing::OffscreenRhi::create();
    if (!offscreen) {
        state.SkipWithError("no OpenGL display (run under xvfb-run -a)");
        return;
    }
    GfxCompositor::Options options;
    options.order = offscreen->rhi().isTextureFormatSupported(QRhiTexture::BGRA8)
                        ? vellicast::gpu::PixelOrder::Bgra
                        : vellicast::gpu::PixelOrder::Rgba;
    auto [gpu, output] = GfxCompositor::create(options);
    (void)gpu->reset(kWidth, kHeight);
    (void)gpu->create_surface(1, kWidth, kHeight);
    gpu->map_to_output(1, 0, 0);
    std::vector<std::uint8_t> tile(std::size_t{kTile} * kTile * 4);
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i * 31);
    const int columns = kWidth / kTile, rows = kHeight / kTile;
    const int every = static_cast<int>(state.range(0));  // one tile in `every` of each kind
    std::uint32_t frame = 0;
    // The first frame makes the textures: not measured.
    (void)gpu->end_frame(++frame);
    offscreen->commands(
        [&](QRhiCommandBuffer& cb) { output->submit_pending(offscreen->rhi(), cb); });
    offscreen->rhi().finish();
    double cpu = 0;
    std::uint64_t tiles = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                const int n = r * columns + c;
                const auto x = static_cast<std::uint16_t>(c * kTile),
                           y = static_cast<std::uint16_t>(r * kTile);
                const SurfaceRect rect{x, y, static_cast<std::uint16_t>(x + kTile),
                                       static_cast<std::uint16_t>(y + kTile)};
                if (n % every == 0) {
                    gpu->write_bgra(1, rect, tile, kTile * 4);
                    ++tiles;
                } else if (n % every == 1) {
                    gpu->solid_fill(1, 0xFF000000u | static_cast<std::uint32_t>(n * 977),
                                    std::span(&rect, 1));
                    ++tiles;
                } else if (n % every == 2 && c > 0) {
                    const SurfaceCopy copy{
                        {static_cast<std::uint16_t>(x - kTile), y, x, rect.bottom}, x, y};
                    gpu->surface_to_surface(1, 1, std::span(&copy, 1));
                    ++tiles;
                }
            }
        }
        (void)gpu->end_frame(++frame);
        offscreen->commands(
            [&](QRhiCommandBuffer& cb) { output->submit_pending(offscreen->rhi(), cb); });
        offscreen->rhi().finish();
        cpu += cpu_seconds() - start;
    }
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / static_cast<double>(state.iterations());
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tiles_per_frame"] =
        static_cast<double>(tiles) / static_cast<double>(state.iterations());
    gpu.reset();
    offscreen->commands(
        [&](QRhiCommandBuffer& cb) { output->submit_pending(offscreen->rhi(), cb); });
    output.reset();
}
BENCHMARK(BM_ComposeTiledFrame)->Arg(20)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

using Bytes = std::vector<std::uint8_t>;

// Access units of a moving picture, as Annex B: 60 frames, one IDR every
// 30, made with the given libx264 preset. With `views` 2, every other
// picture is a second, different one, as the two views of AVC444 come out
// of the one encoder of FreeRDP's server, main view first.
std::vector<Bytes> encode(const char* preset, int views) {
    std::vector<Bytes> out;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = kWidth;
    c->height = kHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, 30};
    c->gop_size = 30 * views;
    c->max_b_frames = 0;
    av_opt_set(c->priv_data, "preset", preset, 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "crf", "23", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return out;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = c->pix_fmt;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(c, packet) == 0) {
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    for (int k = 0; k < 60 * views; ++k) {
        const int n = k / views;
        const bool aux = k % views == 1;
        av_frame_make_writable(frame);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                frame->data[0][y * frame->linesize[0] + x] =
                    aux ? static_cast<std::uint8_t>((x * 3 - y + n * 5) ^ (y >> 3))
                        : static_cast<std::uint8_t>((x + y * 2 + n * 8) ^ (x >> 4));
            }
        }
        for (int y = 0; y < kHeight / 2; ++y) {
            for (int x = 0; x < kWidth / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] =
                    static_cast<std::uint8_t>(aux ? y + n : x + n * 3);
                frame->data[2][y * frame->linesize[2] + x] =
                    static_cast<std::uint8_t>(aux ? x - n : y - n * 2);
            }
        }
        frame->pts = k;
        avcodec_send_frame(c, frame);
        drain();
    }
    avcodec_send_frame(c, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return out;
}

const std::vector<Bytes>& stream() {
    static const std::vector<Bytes> units = encode("ultrafast", 1);
    return units;
}

// The main and auxiliary views in turn, with the settings of FreeRDP's
// server (libx264's medium preset, zero latency).
const std::vector<Bytes>& two_views() {
    static const std::vector<Bytes> units = encode("medium", 2);
    return units;
}

// FFmpeg's H.264 decoder as both clients use it: one thread, low delay.
struct FfmpegH264 {
    FfmpegH264() {
        if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264)) {
            context = avcodec_alloc_context3(codec);
            context->flags |= AV_CODEC_FLAG_LOW_DELAY;
            context->thread_count = 1;
            avcodec_open2(context, codec, nullptr);
        }
    }
    ~FfmpegH264() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
    FfmpegH264(const FfmpegH264&) = delete;
    FfmpegH264& operator=(const FfmpegH264&) = delete;
    void decode(const Bytes& unit) {
        av_new_packet(packet, static_cast<int>(unit.size()));
        std::memcpy(packet->data, unit.data(), unit.size());
        avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            benchmark::DoNotOptimize(frame->data[0]);
            av_frame_unref(frame);
        }
    }
    AVCodecContext* context = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
};

// A compositor with one 1920x1080 surface mapped on its output, on an
// offscreen OpenGL QRhi; `replay` submits what was recorded and waits for
// the GPU. Empty (the benchmark skipped) without a display.
struct AvcSurface {
    static std::unique_ptr<AvcSurface> make(benchmark::State& state, bool convert_on_cpu) {
        auto offscreen = vellicast::testing::OffscreenRhi::create();
        if (!offscreen) {
            state.SkipWithError("no OpenGL display (run under xvfb-run -a)");
            return nullptr;
        }
        GfxCompositor::Options options;
        options.order = offscreen->rhi().isTextureFormatSupported(QRhiTexture::BGRA8)
                            ? vellicast::gpu::PixelOrder::Bgra
                            : vellicast::gpu::PixelOrder::Rgba;
        options.convert_avc_on_cpu = convert_on_cpu;
        auto [gpu, output] = GfxCompositor::create(options);
        (void)gpu->reset(kWidth, kHeight);
        (void)gpu->create_surface(1, kWidth, kHeight);
        gpu->map_to_output(1, 0, 0);
        auto made = std::make_unique<AvcSurface>();
        made->offscreen = std::move(offscreen);
        made->gpu = std::move(gpu);
        made->output = std::move(output);
        return made;
    }
    ~AvcSurface() {
        gpu.reset();
        if (output) replay();
        output.reset();
    }
    void replay() {
        offscreen->commands(
            [&](QRhiCommandBuffer& cb) { output->submit_pending(offscreen->rhi(), cb); });
        offscreen->rhi().finish();
    }
    std::unique_ptr<vellicast::testing::OffscreenRhi> offscreen;
    std::unique_ptr<GfxCompositor> gpu;
    std::unique_ptr<vellicast::gfx::GfxOutput> output;
};

void BM_Avc420Surfaces(benchmark::State& state) {
    const auto& units = stream();
    if (units.empty()) {
        state.SkipWithError("no libx264 encoder");
        return;
    }
    auto surface = AvcSurface::make(state, false);
    if (!surface) return;
    rdp_engine::compositor::AvcUpdate update;
    update.luma.emplace();
    update.luma->regions = {SurfaceRect{0, 0, kWidth, kHeight}};
    std::uint32_t frame = 0;
    // The first frame makes the textures and the pipeline: not measured.
    update.luma->bitstream = units[0];
    (void)surface->gpu->write_avc(1, update);
    (void)surface->gpu->end_frame(++frame);
    surface->replay();
    std::size_t next = 1;
    double cpu = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        update.luma->bitstream = units[next];
        next = (next + 1) % units.size();
        if (!surface->gpu->write_avc(1, update)) {
            state.SkipWithError("write_avc failed");
            break;
        }
        (void)surface->gpu->end_frame(++frame);
        surface->replay();
        cpu += cpu_seconds() - start;
    }
    state.counters["cpu_ms_per_frame"] =
        1000.0 * cpu / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["surfaces_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Avc420Surfaces)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: FFmpeg alone on the same stream, one thread, low delay.
void BM_FfmpegDecodesTheSameStream(benchmark::State& state) {
    const auto& units = stream();
    FfmpegH264 decoder;
    if (units.empty() || !decoder.context) {
        state.SkipWithError("no libx264 encoder or h264 decoder");
        return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        decoder.decode(units[next]);
        next = (next + 1) % units.size();
    }
    state.counters["surfaces_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegDecodesTheSameStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// AVC444v2 surfaces as FreeRDP's server sends a changing 1080p screen: both
// views of the whole surface in every frame, decoded, the chroma rebuilt,
// converted and composed, submitted and finished. The engine's thread
// (decoding, rebuilding, recording) and the GPU side (replay, the passes
// and the finish, which on llvmpipe is CPU work too) are timed apart.
// Argument: 0 converts in the "gfx avc" pass, 1 on the engine's thread.
void BM_Avc444Surfaces(benchmark::State& state) {
    const auto& units = two_views();
    if (units.size() < 4) {
        state.SkipWithError("no libx264 encoder");
        return;
    }
    auto surface = AvcSurface::make(state, state.range(0) == 1);
    if (!surface) return;
    rdp_engine::compositor::AvcUpdate update;
    update.layout = rdp_engine::compositor::ChromaLayout::Avc444v2;
    update.luma.emplace();
    update.chroma.emplace();
    update.luma->regions = {SurfaceRect{0, 0, kWidth, kHeight}};
    update.chroma->regions = update.luma->regions;
    const std::size_t pairs = units.size() / 2;
    std::uint32_t frame = 0;
    auto record = [&](std::size_t pair) {
        update.luma->bitstream = units[2 * pair];
        update.chroma->bitstream = units[2 * pair + 1];
        const bool written = static_cast<bool>(surface->gpu->write_avc(1, update));
        (void)surface->gpu->end_frame(++frame);
        return written;
    };
    auto replay = [&] { surface->replay(); };
    // The first frame makes the textures and the pipelines: not measured.
    record(0);
    replay();
    std::size_t next = 1;
    double engine = 0, gpu_side = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        if (!record(next)) {
            state.SkipWithError("write_avc failed");
            break;
        }
        next = (next + 1) % pairs;
        const double recorded = cpu_seconds();
        replay();
        engine += recorded - start;
        gpu_side += cpu_seconds() - recorded;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["cpu_ms_per_frame"] = 1000.0 * (engine + gpu_side) / n;
    state.counters["engine_cpu_ms"] = 1000.0 * engine / n;
    state.counters["gpu_cpu_ms"] = 1000.0 * gpu_side / n;
    state.counters["surfaces_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Avc444Surfaces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of it that both clients do: FFmpeg decoding the two views alone
// (one thread, low delay, one decoder for both, as the compositor does).
void BM_FfmpegDecodesBothViews(benchmark::State& state) {
    const auto& units = two_views();
    FfmpegH264 decoder;
    if (units.size() < 4 || !decoder.context) {
        state.SkipWithError("no libx264 encoder or h264 decoder");
        return;
    }
    decoder.decode(units[0]);
    decoder.decode(units[1]);
    const std::size_t pairs = units.size() / 2;
    std::size_t next = 1;
    double cpu = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        decoder.decode(units[2 * next]);
        decoder.decode(units[2 * next + 1]);
        cpu += cpu_seconds() - start;
        next = (next + 1) % pairs;
    }
    state.counters["cpu_ms_per_frame"] =
        1000.0 * cpu / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_FfmpegDecodesBothViews)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

void BM_RebuildChroma(benchmark::State& state) {
    using vellicast::gfx::ChromaPlane;
    using vellicast::gfx::ChromaSources;
    constexpr std::uint32_t kLumaHeight = 1088;  // as H.264 codes 1080 rows
    std::vector<std::uint8_t> luma(std::size_t{kWidth} * kLumaHeight), chroma(luma.size() / 4);
    for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = static_cast<std::uint8_t>(i * 7 + i / kWidth);
    for (std::size_t i = 0; i < chroma.size(); ++i)
        chroma[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const ChromaPlane y{luma.data(), kWidth, kWidth, kLumaHeight};
    const ChromaPlane c{chroma.data(), kWidth / 2, kWidth / 2, kLumaHeight / 2};
    ChromaSources sources{c,
                          c,
                          y,
                          c,
                          c,
                          state.range(0) ? rdp_engine::compositor::ChromaLayout::Avc444v2
                                         : rdp_engine::compositor::ChromaLayout::Avc444,
                          kWidth / 2,
                          kWidth / 4};
    std::vector<std::uint8_t> u(luma.size()), v(luma.size());
    for (auto _ : state) {
        vellicast::gfx::rebuild_chroma(sources, SurfaceRect{0, 0, kWidth, kHeight}, u.data(),
                                       v.data(), kWidth, kWidth, kLumaHeight);
        benchmark::DoNotOptimize(u.data());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kWidth * kHeight);
}
BENCHMARK(BM_RebuildChroma)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A whole 1080p picture to BGRA on the CPU: 0 from full-resolution chroma,
// 1 from half-resolution chroma.
void BM_ConvertToBgra(benchmark::State& state) {
    using vellicast::gfx::ChromaPlane;
    const bool half = state.range(0) == 1;
    const std::uint32_t cw = half ? kWidth / 2 : kWidth, ch = half ? kHeight / 2 : kHeight;
    std::vector<std::uint8_t> luma(std::size_t{kWidth} * kHeight), u(std::size_t{cw} * ch),
        v(u.size());
    for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = static_cast<std::uint8_t>(i * 7 + i / kWidth);
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = static_cast<std::uint8_t>(i * 13 + 5);
        v[i] = static_cast<std::uint8_t>(i * 3 + 50);
    }
    const ChromaPlane y{luma.data(), kWidth, kWidth, kHeight};
    const ChromaPlane cu{u.data(), cw, cw, ch}, cv{v.data(), cw, cw, ch};
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 4);
    const vellicast::gfx::BgraOut to{out.data(), std::size_t{kWidth} * 4,
                                     vellicast::gpu::PixelOrder::Bgra};
    for (auto _ : state) {
        if (half) {
            vellicast::gfx::convert_yuv420(y, cu, cv, SurfaceRect{0, 0, kWidth, kHeight}, to);
        } else {
            vellicast::gfx::convert_yuv444(y, cu, cv, SurfaceRect{0, 0, kWidth, kHeight}, to);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight);
}
BENCHMARK(BM_ConvertToBgra)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemcpyTwoPlanes(benchmark::State& state) {
    std::vector<std::uint8_t> from(std::size_t{kWidth} * kHeight * 2), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_MemcpyTwoPlanes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
