// The remote picture on Qt Quick's software renderer (the window of a
// computer without a GPU), in a real window on the X display (xvfb-run):
// per frame, the drain, the render and the window's frame, in which the
// picture's tiles that damage touched are painted from the framebuffer and
// the changed part of the window is put to the X server. For (a) the whole
// 1920x1080 picture damaged every frame, (b) 25 separate 64x64 rectangles
// (5% of it) and (c) nothing damaged (a frame asked for, nothing new).
//
// Real time per frame and the process's CPU time per frame are reported
// (the X server's share of the put is not counted; the whole-program
// benchmark counts it); the ratios the aims are stated in follow the table.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "picture/gpu.hpp"
#include "picture/gpu_probe.hpp"
#include "picture/picture.hpp"
#include "picture/picture_item.hpp"
#include "picture_session.hpp"

namespace {

using framebuffer::Rect;
using vellicast::gpu::Gpu;
using vellicast::picture::Picture;
using namespace picture_bench;

std::vector<Rect> damage_of(Damage kind) {
    if (kind == Damage::Full) return {Rect{0, 0, kWidth, kHeight}};
    if (kind == Damage::None) return {};
    // 25 tiles of 64x64 that do not touch: 4.9% of the screen, on the
    // picture's tile grid as a host's 64x64 tiles would be.
    std::vector<Rect> tiles;
    for (std::uint32_t row = 0; row < 5; ++row) {
        for (std::uint32_t column = 0; column < 5; ++column) {
            tiles.push_back(Rect{128 + column * 384, 64 + row * 192, 64, 64});
        }
    }
    return tiles;
}

// A shown window with the picture filling it; `frame()` asks for a frame
// and waits until it was put on the screen.
struct Window {
    Window() {
        window.setGeometry(0, 0, kWidth, kHeight);
        window.setColor(Qt::black);
        item = new vellicast::picture::PictureItem(window.contentItem());
        item->setSize(QSizeF(kWidth, kHeight));
        QObject::connect(&window, &QQuickWindow::frameSwapped, [this] { ++swapped; });
        window.show();
    }
    bool frame() {
        const int before = swapped;
        window.update();
        QElapsedTimer timer;
        timer.start();
        while (swapped == before) {
            if (timer.elapsed() > 2000) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
        return true;
    }
    QQuickWindow window;
    vellicast::picture::PictureItem* item = nullptr;
    int swapped = 0;
};

void BM_SoftwareFrame(benchmark::State& state, Damage kind) {
    auto gpu = Gpu::create(vellicast::gpu_probe::Renderer::Software);
    if (!gpu) {
        state.SkipWithError(gpu.error().c_str());
        return;
    }
    Window window;
    if (!vellicast::gpu::draws_in_software(window.window)) {
        state.SkipWithError("the window does not draw with the software renderer");
        return;
    }
    Session session(**gpu);
    Picture picture(session.framebuffer, session.mailbox);
    (void)picture.show(**gpu, std::make_shared<NoWake>());
    picture.render(**gpu);
    window.item->set_picture(&picture);
    if (!window.frame() || !window.frame()) {
        state.SkipWithError("the window shows no frames");
        return;
    }
    const auto rects = damage_of(kind);
    double cpu_ms = 0;
    std::uint32_t seed = 0;
    const std::uint64_t tiles_before = window.item->tiles_painted();
    for (auto _ : state) {
        state.PauseTiming();
        if (!rects.empty()) session.decode(rects, ++seed);
        state.ResumeTiming();
        const double start = process_cpu_ms();
        (void)picture.take_updates(**gpu);
        picture.render(**gpu);
        if (!window.frame()) {
            state.SkipWithError("a frame was not shown");
            return;
        }
        cpu_ms += process_cpu_ms() - start;
    }
    const auto frames = static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_frame"] = cpu_ms / frames;
    state.counters["tiles_per_frame"] =
        static_cast<double>(window.item->tiles_painted() - tiles_before) / frames;
}

BENCHMARK_CAPTURE(BM_SoftwareFrame, full, Damage::Full)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SoftwareFrame, tiles, Damage::Tiles)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SoftwareFrame, none, Damage::None)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            std::string name = run.run_name.str();
            name = name.substr(0, name.find("/real_time"));
            real_us_[name] = run.GetAdjustedRealTime();
            const auto cpu = run.counters.find("cpu_ms_per_frame");
            if (cpu != run.counters.end()) cpu_ms_[name] = cpu->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char* label, const std::string& a, const std::string& b,
                         const std::map<std::string, double>& of) {
            if (!of.count(a) || !of.count(b) || of.at(b) <= 0) return;
            std::printf("%-48s %8.3f\n", label, of.at(a) / of.at(b));
        };
        std::printf("\nratios\n");
        ratio("frame, 5% tiles / full (aim <= 0.1)", "BM_SoftwareFrame/tiles",
              "BM_SoftwareFrame/full", real_us_);
        ratio("frame, nothing damaged / full (aim near 0)", "BM_SoftwareFrame/none",
              "BM_SoftwareFrame/full", real_us_);
        ratio("[cpu] frame, 5% tiles / full (aim <= 0.1)", "BM_SoftwareFrame/tiles",
              "BM_SoftwareFrame/full", cpu_ms_);
        ratio("[cpu] frame, nothing damaged / full", "BM_SoftwareFrame/none",
              "BM_SoftwareFrame/full", cpu_ms_);
    }

  private:
    std::map<std::string, double> real_us_;
    std::map<std::string, double> cpu_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    // A real window on the display, drawn as the program draws without a
    // GPU: the software renderer, its own render loop on this thread.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
