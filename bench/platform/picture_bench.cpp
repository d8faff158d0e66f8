// The remote picture from a mailbox drain to a finished frame on the OpenGL
// QRhi (llvmpipe under xvfb-run), for (a) the whole 1920x1080 picture
// damaged every frame and (b) 25 separate 64x64 rectangles (5% of it):
//
//   Frame   drain, render, and a Qt Quick frame of the RemotePicture item
//           (sync: the item's node and its texture writes; render: the
//           scene drawn, glFinish); `none` is a frame with nothing damaged,
//           the toolkit's redraw of the whole window alone;
//   Upload  the upload path alone: drain, render, the texture writes from
//           the framebuffer under its read lock and a frame of its own;
//           `copied_*` is the path of devices without direct uploads
//           (copies under the lock, uploaded by the QRhi at the frame);
//   Copy    the copy under the read lock alone (the copied path's half);
//   Memcpy  a memcpy of the same damaged rows, the reference.
//
// Every case runs the same decoding pass (outside the timing) before each
// frame, so that all of them copy bytes a decoder has just written.
//
// Real time per frame (fps) and the process's CPU time per frame (every
// thread, llvmpipe's included) are reported; the ratios follow the table.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickGraphicsDevice>
#include <QQuickRenderControl>
#include <QQuickRenderTarget>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "picture/gpu.hpp"
#include "picture/picture.hpp"
#include "picture/picture_item.hpp"
#include "picture/upload_texture.hpp"
#include "picture_session.hpp"
#include "support/offscreen_rhi.hpp"

namespace {

using framebuffer::Rect;
using vellicast::gpu::Gpu;
using vellicast::picture::Picture;
using namespace picture_bench;

std::vector<Rect> damage_of(Damage kind) {
    if (kind == Damage::Full) return {Rect{0, 0, kWidth, kHeight}};
    if (kind == Damage::None) return {};
    // 25 tiles of 64x64 that do not touch (touching ones would merge):
    // 102400 pixels, 4.9% of the screen.
    std::vector<Rect> tiles;
    for (std::uint32_t row = 0; row < 5; ++row) {
        for (std::uint32_t column = 0; column < 5; ++column) {
            tiles.push_back(Rect{100 + column * 360, 60 + row * 200, 64, 64});
        }
    }
    return tiles;
}

void report(benchmark::State& state, double cpu_ms, std::uint64_t bytes_per_frame) {
    const auto frames = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = cpu_ms / frames;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_frame * state.iterations()));
}

std::uint64_t bytes_of(const std::vector<Rect>& rects) {
    std::uint64_t bytes = 0;
    for (const Rect& r : rects) bytes += std::uint64_t{r.width} * r.height * 4;
    return bytes;
}

// A Qt Quick window rendered through a render control into a texture, so
// that each frame is made on demand and can be waited for.
struct QuickFrames {
    QuickFrames() : window(&control) {
        context.create();
        surface.setFormat(context.format());
        surface.create();
        context.makeCurrent(&surface);
        window.setGraphicsDevice(QQuickGraphicsDevice::fromOpenGLContext(&context));
        window.setGeometry(0, 0, kWidth, kHeight);
        window.contentItem()->setSize(QSizeF(kWidth, kHeight));
        window.setColor(Qt::black);
        ok = control.initialize();
        QOpenGLFunctions* gl = context.functions();
        gl->glGenTextures(1, &target);
        gl->glBindTexture(GL_TEXTURE_2D, target);
        gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         nullptr);
        window.setRenderTarget(
            QQuickRenderTarget::fromOpenGLTexture(target, QSize(kWidth, kHeight)));
        item = new vellicast::picture::PictureItem(window.contentItem());
        item->setSize(QSizeF(kWidth, kHeight));
    }
    ~QuickFrames() {
        delete item;
        context.makeCurrent(&surface);
        context.functions()->glDeleteTextures(1, &target);
    }

    // The frame's real time in milliseconds, split into the scene graph's
    // sync (the item's node and its texture writes) and the rest (the
    // scene's render, the QRhi's queued uploads, the finish).
    struct Times {
        double sync_ms = 0;
        double render_ms = 0;
    };
    Times frame() {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        control.polishItems();
        control.beginFrame();
        control.sync();
        const auto synced = Clock::now();
        control.render();
        control.endFrame();
        context.makeCurrent(&surface);
        context.functions()->glFinish();
        const auto done = Clock::now();
        return Times{std::chrono::duration<double, std::milli>(synced - start).count(),
                     std::chrono::duration<double, std::milli>(done - synced).count()};
    }

    QOpenGLContext context;
    QOffscreenSurface surface;
    QQuickRenderControl control;
    QQuickWindow window;
    GLuint target = 0;
    vellicast::picture::PictureItem* item = nullptr;
    bool ok = false;
};

void BM_Frame(benchmark::State& state, Damage kind) {
    auto gpu = Gpu::create();
    if (!gpu) {
        state.SkipWithError(gpu.error().c_str());
        return;
    }
    QuickFrames quick;
    if (!quick.ok) {
        state.SkipWithError("the render control could not start on OpenGL");
        return;
    }
    Session session(**gpu);
    Picture picture(session.framebuffer, session.mailbox);
    (void)picture.show(**gpu, std::make_shared<NoWake>());
    picture.render(**gpu);
    quick.item->set_picture(&picture);
    quick.frame();
    const auto rects = damage_of(kind);
    double cpu_ms = 0;
    QuickFrames::Times times;
    std::uint32_t seed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!rects.empty()) session.decode(rects, ++seed);
        state.ResumeTiming();
        const double start = process_cpu_ms();
        (void)picture.take_updates(**gpu);
        picture.render(**gpu);
        quick.item->update();
        const QuickFrames::Times frame = quick.frame();
        times.sync_ms += frame.sync_ms;
        times.render_ms += frame.render_ms;
        cpu_ms += process_cpu_ms() - start;
    }
    report(state, cpu_ms, bytes_of(rects));
    const auto frames = static_cast<double>(state.iterations());
    state.counters["sync_ms"] = times.sync_ms / frames;
    state.counters["render_ms"] = times.render_ms / frames;
}

void BM_Upload(benchmark::State& state, Damage kind, vellicast::gpu::UploadTexture::Path path) {
    auto offscreen = vellicast::testing::OffscreenRhi::create();
    if (!offscreen) {
        state.SkipWithError("no OpenGL QRhi (run under xvfb-run -a)");
        return;
    }
    const Gpu gpu(vellicast::gpu_probe::Device{{"bench", "OpenGL", "Cpu"}, {16384}});
    Session session(gpu);
    Picture picture(session.framebuffer, session.mailbox);
    (void)picture.show(gpu, std::make_shared<NoWake>());
    auto texture = vellicast::gpu::UploadTexture::create(offscreen->rhi(), QSize(kWidth, kHeight),
                                                         "display", path);
    if (path == vellicast::gpu::UploadTexture::Path::Best && !texture->direct()) {
        state.SkipWithError("this device takes no uploads straight from framebuffer rows");
        return;
    }
    const auto rects = damage_of(kind);
    // The path the item takes at its frame.
    auto upload = [&] {
        (void)picture.take_updates(gpu);
        picture.render(gpu);
        const auto frame = picture.take_frame();
        const Rect whole{0, 0, kWidth, kHeight};
        std::span<const Rect> copy(frame->rects);
        if (frame->full) copy = std::span<const Rect>(&whole, 1);
        (void)texture->write(frame->source, copy, frame->full);
        offscreen->frame([&](QRhiResourceUpdateBatch& batch) {
            texture->commitTextureOperations(&offscreen->rhi(), &batch);
        });
        offscreen->rhi().finish();
    };
    // Warm: the copied path's pool holds an array in flight and one free
    // after a few frames, and fresh memory's first touch is not what a
    // frame costs.
    for (int i = 0; i < 3; ++i) upload();
    double cpu_ms = 0;
    std::uint32_t seed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        session.decode(rects, ++seed);
        state.ResumeTiming();
        const double start = process_cpu_ms();
        upload();
        cpu_ms += process_cpu_ms() - start;
    }
    report(state, cpu_ms, bytes_of(rects));
}

void BM_Memcpy(benchmark::State& state, Damage kind) {
    const Gpu gpu(vellicast::gpu_probe::Device{{"bench", "OpenGL", "Cpu"}, {16384}});
    Session session(gpu);
    const auto rects = damage_of(kind);
    std::vector<std::uint8_t> out(bytes_of(rects));
    double cpu_ms = 0;
    std::uint32_t seed = 0;
    for (auto _ : state) {
        // The same decoding pass before each copy as on the upload path.
        state.PauseTiming();
        session.decode(rects, ++seed);
        state.ResumeTiming();
        const double start = process_cpu_ms();
        auto fb = session.framebuffer->read();
        std::uint8_t* dst = out.data();
        for (const Rect& r : rects) {
            const std::size_t row = std::size_t{r.width} * 4;
            for (std::uint32_t y = 0; y < r.height; ++y) {
                std::memcpy(dst, fb->pixels().data() + (r.y + y) * fb->stride() + r.x * 4, row);
                dst += row;
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        cpu_ms += process_cpu_ms() - start;
    }
    report(state, cpu_ms, bytes_of(rects));
}

// The copy under the read lock alone (the first half of the upload path).
void BM_Copy(benchmark::State& state, Damage kind) {
    const Gpu gpu(vellicast::gpu_probe::Device{{"bench", "OpenGL", "Cpu"}, {16384}});
    Session session(gpu);
    const auto source = vellicast::gpu::bind_framebuffer(session.framebuffer);
    const auto rects = damage_of(kind);
    vellicast::gpu::UploadPool pool;
    {
        // Warm: the pool's arrays are touched once before the timing.
        std::vector<vellicast::gpu::Upload> uploads;
        vellicast::gpu::copy_out(source, rects, vellicast::gpu::PixelOrder::Bgra, pool, uploads);
    }
    double cpu_ms = 0;
    std::uint32_t seed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        session.decode(rects, ++seed);
        state.ResumeTiming();
        const double start = process_cpu_ms();
        std::vector<vellicast::gpu::Upload> uploads;
        vellicast::gpu::copy_out(source, rects, vellicast::gpu::PixelOrder::Bgra, pool, uploads);
        benchmark::DoNotOptimize(uploads.data());
        cpu_ms += process_cpu_ms() - start;
    }
    report(state, cpu_ms, bytes_of(rects));
}

BENCHMARK_CAPTURE(BM_Frame, full, Damage::Full)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Frame, tiles, Damage::Tiles)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Nothing damaged: the toolkit's redraw of the whole window alone.
BENCHMARK_CAPTURE(BM_Frame, none, Damage::None)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Upload, full, Damage::Full, vellicast::gpu::UploadTexture::Path::Best)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Upload, tiles, Damage::Tiles, vellicast::gpu::UploadTexture::Path::Best)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// The path of devices without direct uploads: copies of the rectangles.
BENCHMARK_CAPTURE(BM_Upload, copied_full, Damage::Full, vellicast::gpu::UploadTexture::Path::Copied)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Upload, copied_tiles, Damage::Tiles,
                  vellicast::gpu::UploadTexture::Path::Copied)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, full, Damage::Full)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Copy, tiles, Damage::Tiles)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, full, Damage::Full)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, tiles, Damage::Tiles)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The table, then the ratios the speed aims are stated in.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, the ratios are of the medians.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.str();
            name = name.substr(0, name.find("/real_time"));
            real_us_[name] = run.GetAdjustedRealTime();
            const auto cpu = run.counters.find("cpu_ms_per_frame");
            if (cpu != run.counters.end()) cpu_ms_[name] = cpu->second.value;
            const auto sync = run.counters.find("sync_ms");
            if (sync != run.counters.end()) sync_ms_[name] = sync->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char* label, const std::string& a, const std::string& b,
                         const std::map<std::string, double>& of) {
            if (!of.count(a) || !of.count(b) || of.at(b) <= 0) return;
            std::printf("%-44s %8.2f\n", label, of.at(a) / of.at(b));
        };
        std::printf("\nratios (real time; cpu time in brackets below)\n");
        ratio("upload / memcpy, full frame (aim <= 3)", "BM_Upload/full", "BM_Memcpy/full",
              real_us_);
        ratio("upload / memcpy, 5% tiles (aim <= 3)", "BM_Upload/tiles", "BM_Memcpy/tiles",
              real_us_);
        ratio("copied upload / memcpy, full frame", "BM_Upload/copied_full", "BM_Memcpy/full",
              real_us_);
        ratio("copied upload / memcpy, 5% tiles", "BM_Upload/copied_tiles", "BM_Memcpy/tiles",
              real_us_);
        ratio("upload, tiles / full (aim about 0.05)", "BM_Upload/tiles", "BM_Upload/full",
              real_us_);
        ratio("frame, tiles / full", "BM_Frame/tiles", "BM_Frame/full", real_us_);
        ratio("frame, nothing damaged / full", "BM_Frame/none", "BM_Frame/full", real_us_);
        // What a frame costs beyond the toolkit's redraw of the window.
        if (real_us_.count("BM_Frame/none") && real_us_.count("BM_Frame/tiles") &&
            real_us_.count("BM_Frame/full")) {
            const double idle = real_us_.at("BM_Frame/none");
            const double full = real_us_.at("BM_Frame/full") - idle;
            if (full > 0) {
                std::printf("%-44s %8.2f\n", "frame beyond the redraw, tiles / full",
                            (real_us_.at("BM_Frame/tiles") - idle) / full);
            }
        }
        // The frame's sync is the item's own work (its node and texture
        // writes); the render after it is the toolkit's.
        ratio("frame sync (the item's work), tiles / full", "BM_Frame/tiles", "BM_Frame/full",
              sync_ms_);
        ratio("copy under the lock / memcpy, full frame", "BM_Copy/full", "BM_Memcpy/full",
              real_us_);
        ratio("[cpu] upload / memcpy, full frame", "BM_Upload/full", "BM_Memcpy/full", cpu_ms_);
        ratio("[cpu] upload / memcpy, 5% tiles", "BM_Upload/tiles", "BM_Memcpy/tiles", cpu_ms_);
        ratio("[cpu] upload, tiles / full", "BM_Upload/tiles", "BM_Upload/full", cpu_ms_);
        ratio("[cpu] frame, tiles / full", "BM_Frame/tiles", "BM_Frame/full", cpu_ms_);
        ratio("[cpu] frame, nothing damaged / full", "BM_Frame/none", "BM_Frame/full", cpu_ms_);
    }

  private:
    std::map<std::string, double> real_us_;
    std::map<std::string, double> cpu_ms_;
    std::map<std::string, double> sync_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, value] :
         {std::pair{"QT_QPA_PLATFORM", "offscreen"}, std::pair{"QT_QUICK_BACKEND", "rhi"},
          std::pair{"QSG_RENDER_LOOP", "basic"}}) {
        if (qEnvironmentVariableIsEmpty(name)) qputenv(name, value);
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
