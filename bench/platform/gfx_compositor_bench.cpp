// The Graphics Pipeline compositor on the OpenGL QRhi (llvmpipe under
// xvfb-run): one 1920x1080 frame of 64x64 tiles per iteration, recorded on
// the engine's side (uploads, fills and copies spread over the surface,
// then the composition) and replayed and finished on the GPU side. Real
// time per frame gives frames per second; the process's CPU time per frame
// (every thread, llvmpipe's included) is reported beside it.
#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <QtGui/private/qrhi_p.h>

#include <ctime>
#include <memory>
#include <vector>

#include "platform/gfx_compositor.hpp"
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
    options.order = offscreen->rhi().isTextureFormatSupported(QRhiTexture::BGRA8) ? vellicast::gpu::PixelOrder::Bgra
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
    double cpu = 0;
    std::uint64_t tiles = 0;
    for (auto _ : state) {
        const double start = cpu_seconds();
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                const int n = r * columns + c;
                const auto x = static_cast<std::uint16_t>(c * kTile), y = static_cast<std::uint16_t>(r * kTile);
                const SurfaceRect rect{x, y, static_cast<std::uint16_t>(x + kTile), static_cast<std::uint16_t>(y + kTile)};
                if (n % every == 0) {
                    gpu->write_bgra(1, rect, tile, kTile * 4);
                    ++tiles;
                } else if (n % every == 1) {
                    gpu->solid_fill(1, 0xFF000000u | static_cast<std::uint32_t>(n * 977), std::span(&rect, 1));
                    ++tiles;
                } else if (n % every == 2 && c > 0) {
                    const SurfaceCopy copy{{static_cast<std::uint16_t>(x - kTile), y, x, rect.bottom}, x, y};
                    gpu->surface_to_surface(1, 1, std::span(&copy, 1));
                    ++tiles;
                }
            }
        }
        (void)gpu->end_frame(++frame);
        offscreen->frame([&](QRhiResourceUpdateBatch& batch) { output->submit_pending(offscreen->rhi(), batch); });
        offscreen->rhi().finish();
        cpu += cpu_seconds() - start;
    }
    state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tiles_per_frame"] = static_cast<double>(tiles) / static_cast<double>(state.iterations());
    gpu.reset();
    offscreen->frame([&](QRhiResourceUpdateBatch& batch) { output->submit_pending(offscreen->rhi(), batch); });
    output.reset();
}
BENCHMARK(BM_ComposeTiledFrame)->Arg(20)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
