// High Performance video at 1920x1080, 4:4:4, in four horizontal tiles of
// 1920x270 (one libx265 stream per tile, made here from moving pictures),
// per frame of all four tiles:
//
//   FfmpegAlone      FFmpeg decoding the four streams, one decoder each on
//                    this thread: the peer;
//   DecodePresent    the tile decoder (a thread per tile) into the frame
//                    store, the scene taken, its planes uploaded and the
//                    tiles shown in a 1920x1080 target one to one as the
//                    window shows them, on the OpenGL QRhi (llvmpipe under
//                    xvfb-run), the frame finished;
//   DecodeOnly,      its two halves apart; PresentOnly/N with N of the four
//   PresentOnly/N    tiles new in every frame (4: video, 1: one band, 0: the
//                    window drawn again for another reason);
//   PresentThroughCanvas/N  the same, every band drawn into the canvas
//                    first and the window sampling the whole canvas (the
//                    earlier way, for comparison);
//   DecodePresentSoftware  the program without a GPU: the tile decoder's
//                    threads convert each tile into the canvas's
//                    framebuffer as it arrives, and a 1920x1080 window on
//                    Qt Quick's software renderer (on the X display when
//                    there is one) repaints the picture tiles of the bands
//                    that changed, the frame put on the screen;
//   PresentOnlySoftware/N  its presentation alone, N of the four tiles new
//                    in every frame (converted on this thread).
//
// The process's CPU time per frame (every thread: the decoders', llvmpipe's)
// and the share of one core at 60 frames per second are reported, with the
// ratio of the two after the table; beside it the X server's CPU per frame
// (the software renderer's window puts its frames there) and the ratio with
// it counted on both sides. The cases that decode start alike: the first
// kWarmup frames of every stream are decoded before the clock starts, and
// the same kTimedFrames frames follow, as many keyframes among them for
// each.
#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "media_linux/annexb.hpp"
#include "media_linux/tile_decoder.hpp"
#include "media_linux_testing/streams.hpp"
#include "picture/gpu.hpp"
#include "picture/media_convert.hpp"
#include "picture/media_display.hpp"
#include "picture/picture.hpp"
#include "picture/picture_item.hpp"
#include "support/offscreen_rhi.hpp"

namespace {

namespace dec = apple_media::decoder;
using media_linux::testing::Bytes;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTiles = 4;
constexpr int kTileHeight = kHeight / kTiles;
constexpr int kFrames = 30;  // one keyframe, then P-frames; replayed in a loop
// Decoded before the clock starts (the pipelines made, and compiled by the
// driver, meanwhile); then the timed frames, four passes over the streams
// (some six seconds of FFmpeg alone on a machine at rest).
constexpr std::size_t kWarmup = 4;
constexpr int kTimedFrames = 4 * kFrames;

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU milliseconds of the X server of $DISPLAY (":N" or ":N.S": the pid
// in /tmp/.XN-lock, as every X server writes it); 0 without one.
double x_server_cpu_ms() {
    const char* display = std::getenv("DISPLAY");
    const char* colon = display != nullptr ? std::strchr(display, ':') : nullptr;
    if (colon == nullptr) return 0;
    const int number = std::atoi(colon + 1);
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    long pid = 0;
    if (!(lock >> pid) || pid <= 0) return 0;
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields 14 and 15, after the name in parentheses (which may hold blanks).
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && rest >> field; ++n)
        if (n >= 14) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU of the process and of the X server since the clock started.
struct CpuClock {
    double process = process_cpu_ms();
    double x_server = x_server_cpu_ms();
};

const std::vector<std::vector<Bytes>>& streams() {
    static const std::vector<std::vector<Bytes>> made = [] {
        std::vector<std::vector<Bytes>> s;
        for (int t = 0; t < kTiles; ++t)
            s.push_back(media_linux::testing::encode({"libx265", kWidth, kTileHeight,
                                                      media_linux::Chroma::Yuv444, true, kFrames,
                                                      kFrames, 100 + t}));
        return s;
    }();
    return made;
}

bool usable(benchmark::State& state) {
    for (const auto& s : streams()) {
        if (s.size() != static_cast<std::size_t>(kFrames)) {
            state.SkipWithError("libx265 did not make the streams");
            return false;
        }
    }
    return true;
}

void report(benchmark::State& state, const CpuClock& since) {
    const double cpu_ms = process_cpu_ms() - since.process;
    const double x_ms = x_server_cpu_ms() - since.x_server;
    const auto frames = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["cpu_ms_per_frame"] = cpu_ms / frames;
    state.counters["x_ms_per_frame"] = x_ms / frames;
    // CPU per frame at 60 frames per second, as a share of one core.
    state.counters["core_share_at_60fps"] = cpu_ms / frames * 60.0 / 1000.0;
}

void BM_FfmpegAlone(benchmark::State& state) {
    if (!usable(state)) return;
    std::vector<AVCodecContext*> decoders;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    for (int t = 0; t < kTiles; ++t) {
        AVCodecContext* c = avcodec_alloc_context3(codec);
        c->thread_count = 1;
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(c, codec, nullptr);
        decoders.push_back(c);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto decode = [&](std::size_t index) {
        for (int t = 0; t < kTiles; ++t) {
            const Bytes& au = streams()[static_cast<std::size_t>(t)][index];
            av_new_packet(packet, static_cast<int>(au.size()));
            std::memcpy(packet->data, au.data(), au.size());
            avcodec_send_packet(decoders[static_cast<std::size_t>(t)], packet);
            av_packet_unref(packet);
            while (avcodec_receive_frame(decoders[static_cast<std::size_t>(t)], frame) == 0) {
                benchmark::DoNotOptimize(frame->data[0]);
                av_frame_unref(frame);
            }
        }
    };
    std::size_t index = 0;
    for (; index < kWarmup; ++index) decode(index);
    const CpuClock cpu0;
    for (auto _ : state) {
        decode(index);
        index = (index + 1) % kFrames;
    }
    report(state, cpu0);
    av_frame_free(&frame);
    av_packet_free(&packet);
    for (AVCodecContext* c : decoders) avcodec_free_context(&c);
}

// The tile decoder into a frame store whose wake only signals, as the
// application's does.
struct Decoding {
    std::shared_ptr<media_linux::MediaFrameStore> store = media_linux::MediaFrameStore::create();
    std::unique_ptr<dec::HevcTileDecoder> decoder;
    std::mutex mutex;
    std::condition_variable woke;
    bool pending = false;
    std::uint64_t presented = 0;
    std::uint16_t donl = 0;

    bool start() {
        store->set_wake(std::make_shared<const media_linux::MediaFrameStore::Wake>([this] {
            std::lock_guard lock(mutex);
            pending = true;
            woke.notify_one();
        }));
        decoder =
            media_linux::create_media_decoder(store, {kWidth, kHeight, kWidth, kHeight, kTiles});
        dec::HevcParameterSets sets;
        const Bytes& first = streams()[0][0];
        sets.vps = media_linux::testing::units_of_type(first, true, 32).at(0);
        sets.sps = media_linux::testing::units_of_type(first, true, 33).at(0);
        const Bytes pps = media_linux::testing::units_of_type(first, true, 34).at(0);
        sets.pps.emplace_back(*dec::pps_id(pps), pps);
        return decoder->configure(sets).is_ok();
    }

    // Submits frame `index` of every tile and waits for the scene that
    // holds all of them (each one reported by the decoder once it is in the
    // store, and so converted where the store has a sink).
    std::optional<media_linux::MediaScene> frame(std::size_t index) {
        for (int t = 0; t < kTiles; ++t) {
            dec::TileAccessUnit unit;
            unit.nal_units =
                media_linux::split_annex_b(streams()[static_cast<std::size_t>(t)][index]);
            unit.tile = static_cast<std::uint8_t>(t);
            unit.donl = donl++;
            if (!decoder->submit(unit)) return std::nullopt;
        }
        presented += kTiles;
        std::vector<dec::PresentedUnit> units;
        for (;;) {
            {
                // A unit is reported just after its tile's wake.
                std::unique_lock lock(mutex);
                woke.wait_for(lock, std::chrono::milliseconds(1), [&] { return pending; });
                pending = false;
            }
            decoder->take_presented(units);
            if (units.size() < static_cast<std::size_t>(kTiles)) continue;
            auto scene = store->scene();
            if (scene && scene->presented >= presented) return scene;
        }
    }
};

// What presenting one scene costs: its planes uploaded, the tiles drawn in
// a target of the window's size one to one, the frame finished.
struct Presenting {
    std::unique_ptr<vellicast::testing::OffscreenRhi> offscreen =
        vellicast::testing::OffscreenRhi::create();
    std::unique_ptr<vellicast::media::MediaDisplay> display;
    std::unique_ptr<QRhiTexture> window;
    std::unique_ptr<QRhiTextureRenderTarget> target;
    std::unique_ptr<QRhiRenderPassDescriptor> pass;
    vellicast::media::View view;

    const char* start() {
        if (!offscreen) return "no OpenGL (run under xvfb-run -a)";
        QRhi& rhi = offscreen->rhi();
        auto made = vellicast::media::MediaDisplay::create(rhi, kWidth, kHeight);
        if (!made) return "no media canvas";
        display = std::move(*made);
        window.reset(rhi.newTexture(QRhiTexture::RGBA8, QSize(kWidth, kHeight), 1,
                                    QRhiTexture::RenderTarget));
        if (!window->create()) return "no window target";
        target.reset(rhi.newTextureRenderTarget({QRhiColorAttachment(window.get())}));
        pass.reset(target->newCompatibleRenderPassDescriptor());
        target->setRenderPassDescriptor(pass.get());
        if (!target->create()) return "no window target";
        // Canvas space onto the whole target.
        const float sy = rhi.isYUpInFramebuffer() ? 2.0f : -2.0f;
        view.transform = QMatrix4x4(2, 0, 0, -1, 0, sy, 0, -sy / 2, 0, 0, 1, 0, 0, 0, 0, 1);
        view.one_to_one = true;
        view.target = QSize(kWidth, kHeight);
        return nullptr;
    }

    // `through_canvas`: every new band goes into the canvas first.
    void present(const media_linux::MediaScene& scene, bool through_canvas = false) {
        QRhi& rhi = offscreen->rhi();
        QRhiCommandBuffer* cb = nullptr;
        if (rhi.beginOffscreenFrame(&cb) != QRhi::FrameOpSuccess) return;
        if (through_canvas) display->encode(rhi, *cb, scene);
        display->prepare(rhi, *cb, through_canvas ? nullptr : &scene, *pass, view);
        cb->beginPass(target.get(), Qt::black, {1.0f, 0});
        display->draw(*cb, view);
        cb->endPass();
        rhi.endOffscreenFrame();
        // The frame is drawn when the device says so (llvmpipe draws on
        // threads of its own).
        rhi.finish();
    }
};

void BM_DecodePresent(benchmark::State& state) {
    if (!usable(state)) return;
    Presenting presenting;
    if (const char* error = presenting.start()) {
        state.SkipWithError(error);
        return;
    }
    Decoding decoding;
    if (!decoding.start()) {
        state.SkipWithError("configure failed");
        return;
    }
    std::size_t index = 0;
    for (; index < kWarmup; ++index) {
        if (auto scene = decoding.frame(index)) presenting.present(*scene);
    }
    const CpuClock cpu0;
    for (auto _ : state) {
        auto scene = decoding.frame(index);
        if (!scene) {
            state.SkipWithError("submit failed");
            break;
        }
        presenting.present(*scene);
        index = (index + 1) % kFrames;
    }
    report(state, cpu0);
}

// The two halves apart, to see where the time goes.
void BM_DecodeOnly(benchmark::State& state) {
    if (!usable(state)) return;
    Decoding decoding;
    if (!decoding.start()) {
        state.SkipWithError("configure failed");
        return;
    }
    std::size_t index = 0;
    for (; index < kWarmup; ++index) (void)decoding.frame(index);
    const CpuClock cpu0;
    for (auto _ : state) {
        if (!decoding.frame(index)) {
            state.SkipWithError("submit failed");
            break;
        }
        index = (index + 1) % kFrames;
    }
    report(state, cpu0);
}

// Two decoded scenes; every frame, `state.range(0)` of the tiles take the
// other scene's picture.
void present_changing(benchmark::State& state, bool through_canvas) {
    if (!usable(state)) return;
    Presenting presenting;
    if (const char* error = presenting.start()) {
        state.SkipWithError(error);
        return;
    }
    Decoding decoding;
    if (!decoding.start()) {
        state.SkipWithError("configure failed");
        return;
    }
    std::vector<media_linux::MediaScene> scenes;
    for (std::size_t i = 0; i < 2; ++i) scenes.push_back(*decoding.frame(i));
    media_linux::MediaScene shown = scenes[0];
    const auto changing = static_cast<std::size_t>(state.range(0));
    std::size_t next = 0;
    presenting.present(shown, through_canvas);
    presenting.present(shown, through_canvas);
    const CpuClock cpu0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < changing; ++k) {
            const std::size_t t = next++ % kTiles;
            shown.frames[t] =
                shown.frames[t] == scenes[0].frames[t] ? scenes[1].frames[t] : scenes[0].frames[t];
        }
        presenting.present(shown, through_canvas);
    }
    report(state, cpu0);
}

void BM_PresentOnly(benchmark::State& state) {
    present_changing(state, false);
}
void BM_PresentThroughCanvas(benchmark::State& state) {
    present_changing(state, true);
}

// The program without a GPU: a window on the software renderer showing the
// picture, whose canvas the decoders convert into.
struct SoftwareWindow {
    vellicast::gpu::Gpu gpu{vellicast::gpu_probe::Device{{"bench", "OpenGL", "Cpu"}, {16384}},
                            vellicast::gpu_probe::Renderer::Software};
    std::shared_ptr<framebuffer::SharedFramebuffer> framebuffer =
        std::make_shared<framebuffer::SharedFramebuffer>(
            framebuffer::Framebuffer::with_allocator(gpu.pixel_allocator(), kWidth, kHeight)
                .value());
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox =
        std::make_shared<framebuffer::SurfaceMailbox>();
    vellicast::picture::Picture picture{framebuffer, mailbox};
    QQuickWindow window;
    vellicast::picture::PictureItem* item = nullptr;
    int swapped = 0;

    class NoWake final : public framebuffer::SurfaceWake {
      public:
        void wake() override {}
    };

    const char* start(const std::shared_ptr<media_linux::MediaFrameStore>& store) {
        window.setGeometry(0, 0, kWidth, kHeight);
        window.setColor(Qt::black);
        item = new vellicast::picture::PictureItem(window.contentItem());
        item->setSize(QSizeF(kWidth, kHeight));
        QObject::connect(&window, &QQuickWindow::frameSwapped, [this] { ++swapped; });
        window.show();
        if (!vellicast::gpu::draws_in_software(window))
            return "the window does not draw with the software renderer";
        picture.attach_media(store);
        (void)picture.show(gpu, std::make_shared<NoWake>());
        picture.render(gpu);
        item->set_picture(&picture);
        return frame() ? nullptr : "the window shows no frames";
    }
    // The picture rendered (as the media wake does) and the window's next
    // frame shown.
    bool present() {
        picture.render(gpu);
        return frame();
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
};

void BM_DecodePresentSoftware(benchmark::State& state) {
    if (!usable(state)) return;
    Decoding decoding;
    SoftwareWindow window;
    if (const char* error = window.start(decoding.store)) {
        state.SkipWithError(error);
        return;
    }
    if (!decoding.start()) {
        state.SkipWithError("configure failed");
        return;
    }
    std::size_t index = 0;
    for (; index < kWarmup; ++index) {
        if (decoding.frame(index)) window.present();
    }
    const std::uint64_t tiles_before = window.item->tiles_painted();
    const CpuClock cpu0;
    for (auto _ : state) {
        if (!decoding.frame(index)) {
            state.SkipWithError("submit failed");
            break;
        }
        if (!window.present()) {
            state.SkipWithError("a frame was not shown");
            break;
        }
        index = (index + 1) % kFrames;
    }
    report(state, cpu0);
    state.counters["tiles_per_frame"] =
        static_cast<double>(window.item->tiles_painted() - tiles_before) /
        static_cast<double>(state.iterations());
}

void BM_PresentOnlySoftware(benchmark::State& state) {
    if (!usable(state)) return;
    Decoding decoding;
    if (!decoding.start()) {
        state.SkipWithError("configure failed");
        return;
    }
    std::vector<media_linux::MediaScene> scenes;
    for (std::size_t i = 0; i < 2; ++i) scenes.push_back(*decoding.frame(i));
    // The pictures go into a store of their own, from this thread.
    auto store = media_linux::MediaFrameStore::create();
    SoftwareWindow window;
    if (const char* error = window.start(store)) {
        state.SkipWithError(error);
        return;
    }
    const media_linux::CanvasGeometry geometry{kWidth, kHeight, kWidth, kHeight, kTiles};
    std::array<bool, kTiles> second{};
    for (std::uint8_t t = 0; t < kTiles; ++t) store->present_tile(t, scenes[0].frames[t], geometry);
    window.present();
    window.present();
    const auto changing = static_cast<std::size_t>(state.range(0));
    std::size_t next = 0;
    const std::uint64_t tiles_before = window.item->tiles_painted();
    const CpuClock cpu0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < changing; ++k) {
            const std::size_t t = next++ % kTiles;
            second[t] = !second[t];
            store->present_tile(static_cast<std::uint8_t>(t), scenes[second[t] ? 1 : 0].frames[t],
                                geometry);
        }
        if (!window.present()) {
            state.SkipWithError("a frame was not shown");
            break;
        }
    }
    report(state, cpu0);
    state.counters["tiles_per_frame"] =
        static_cast<double>(window.item->tiles_painted() - tiles_before) /
        static_cast<double>(state.iterations());
}

// One decoded 1920x270 tile converted into framebuffer rows, as the
// software renderer's canvas does on the decoder's thread (4:4:4, and 4:2:0
// with `state.range(0)` 1).
void BM_ConvertTile(benchmark::State& state) {
    const bool subsampled = state.range(0) == 1;
    auto picture = media_linux::YuvPicture::allocate(
        kWidth, kTileHeight, subsampled ? media_linux::Chroma::Yuv420 : media_linux::Chroma::Yuv444,
        false);
    for (std::size_t p = 0; p < 3; ++p) {
        const media_linux::Plane plane = picture->plane(p);
        for (std::uint32_t y = 0; y < plane.height; ++y)
            for (std::uint32_t x = 0; x < plane.width; ++x)
                picture->mutable_data(p)[y * plane.stride + x] =
                    static_cast<std::uint8_t>(x * 3 + y * 7 + p * 50);
    }
    std::vector<std::uint8_t> out(std::size_t{kWidth} * 4 * kTileHeight);
    for (auto _ : state) {
        vellicast::media::convert_band(*picture, kWidth, kTileHeight,
                                       {out.data(), std::size_t{kWidth} * 4});
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns_per_pixel"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kTileHeight,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The cases that decode take the same frames; the others run at least two
// seconds.
BENCHMARK(BM_FfmpegAlone)->Iterations(kTimedFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePresent)->Iterations(kTimedFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Iterations(kTimedFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentOnly)
    ->Arg(4)
    ->Arg(1)
    ->Arg(0)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentThroughCanvas)
    ->Arg(4)
    ->Arg(1)
    ->Arg(0)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePresentSoftware)
    ->Iterations(kTimedFrames)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertTile)->Arg(0)->Arg(1)->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentOnlySoftware)
    ->Arg(4)
    ->Arg(1)
    ->Arg(0)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            std::string name = run.benchmark_name();
            name = name.substr(0, name.find("/real_time"));
            const auto cpu = run.counters.find("cpu_ms_per_frame");
            if (cpu != run.counters.end()) cpu_ms_[name] = cpu->second.value;
            const auto x = run.counters.find("x_ms_per_frame");
            if (x != run.counters.end()) x_ms_[name] = x->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (!cpu_ms_.count("BM_FfmpegAlone")) return;
        const double alone = cpu_ms_.at("BM_FfmpegAlone");
        std::printf("\n1080p60 4:4:4 in %d tiles, CPU per frame (every thread)\n", kTiles);
        std::printf("%-52s %8.2f ms  (%.2f of one core at 60 fps)\n", "FFmpeg decoding alone",
                    alone, alone * 60 / 1000);
        if (cpu_ms_.count("BM_DecodePresent")) {
            const double ours = cpu_ms_.at("BM_DecodePresent");
            std::printf("%-52s %8.2f ms  (%.2f of one core at 60 fps; aim <= 1)\n",
                        "decoded and presented", ours, ours * 60 / 1000);
            std::printf("%-52s %8.2f     (aim <= 1.20)\n", "decoded and presented / FFmpeg alone",
                        ours / alone);
        }
        if (cpu_ms_.count("BM_DecodePresentSoftware")) {
            const double software = cpu_ms_.at("BM_DecodePresentSoftware");
            std::printf("%-52s %8.2f ms  (%.2f of one core at 60 fps)\n",
                        "decoded and presented, software renderer", software, software * 60 / 1000);
            std::printf("%-52s %8.2f     (aim <= 1.20)\n", "  software renderer / FFmpeg alone",
                        software / alone);
            // The window's frames are put to the X server, whose CPU is
            // the program's too.
            const double x = x_ms_["BM_DecodePresentSoftware"];
            const double x_alone = x_ms_["BM_FfmpegAlone"];
            std::printf("%-52s %8.2f ms  of the X server a frame\n", "  the same", x);
            std::printf("%-52s %8.2f\n", "  the same with the X servers' CPU",
                        (software + x) / (alone + x_alone));
        }
        for (const auto& [name, label] :
             {std::pair{"BM_DecodeOnly", "the tile decoder alone"},
              std::pair{"BM_PresentOnly/4", "the presentation alone (every tile new)"},
              std::pair{"BM_PresentOnly/1", "  one tile new a frame"},
              std::pair{"BM_PresentOnly/0", "  no tile new (drawn again)"},
              std::pair{"BM_PresentThroughCanvas/4",
                        "through the whole canvas (earlier), every tile new"},
              std::pair{"BM_PresentThroughCanvas/1", "  one tile new a frame"},
              std::pair{"BM_PresentThroughCanvas/0", "  no tile new (drawn again)"},
              std::pair{"BM_PresentOnlySoftware/4",
                        "software renderer presentation, every tile new"},
              std::pair{"BM_PresentOnlySoftware/1", "  one tile new a frame"},
              std::pair{"BM_PresentOnlySoftware/0", "  no tile new"}}) {
            if (cpu_ms_.count(name))
                std::printf("%-52s %8.2f ms  (%.2f of FFmpeg alone)\n", label, cpu_ms_.at(name),
                            cpu_ms_.at(name) / alone);
        }
    }

  private:
    std::map<std::string, double> cpu_ms_;
    std::map<std::string, double> x_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    // The software renderer's window on the X display when there is one (the
    // OpenGL cases draw with a QRhi of their own, not through a window).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
