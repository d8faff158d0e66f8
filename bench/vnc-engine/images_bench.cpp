// What handing a Tight JPEG image to the connection's decoding threads
// costs against decoding it in place on the session task, by the image's
// size: updates of kImages images of W x H at scattered places of a
// 1920x1080 framebuffer, each update in one pass as the session task
// decodes it (the images handed over as they are read, the update's end
// waiting for them), with the decoding threads (threads=4) or without
// (threads=0). The CPU of the process (every thread) per image and per
// pixel, and the wall time per update; the hand-off pays when the images
// decode in parallel for less CPU than the wakes of the threads cost, and
// the break-even is where handing_off_ns_per_image (the difference) equals
// decoding an image in place.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "session/sink.hpp"
#include "vnc_engine_testing/sink_surface.hpp"
#include "vnc_engine_testing/tight_jpeg.hpp"
#include "vnc_engine_testing/update_bytes.hpp"

namespace {

namespace dec = rfb_protocol::decoder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kW = 1920, kH = 1080;
constexpr int kImages = 8;
constexpr int kUpdates = 16;  // distinct updates, replayed in turn

double process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// kUpdates updates of kImages w x h images each, at places spread over the
// screen that do not overlap within an update.
std::vector<Bytes> updates(std::uint16_t w, std::uint16_t h) {
    std::vector<Bytes> out;
    const std::uint32_t columns = kW / w, rows = kH / h;
    std::uint32_t seed = 7;
    for (int u = 0; u < kUpdates; ++u) {
        Bytes s = vnc_test::update_header(kImages);
        std::vector<std::uint32_t> used;
        for (int i = 0; i < kImages; ++i) {
            std::uint32_t at = 0;
            do {
                seed = seed * 1664525u + 1013904223u;
                at = (seed >> 8) % (columns * rows);
            } while (std::find(used.begin(), used.end(), at) != used.end());
            used.push_back(at);
            vnc_test::append(
                s, vnc_test::tight_jpeg_rect(static_cast<std::uint16_t>((at % columns) * w),
                                             static_cast<std::uint16_t>((at / columns) * h), w, h,
                                             vnc_test::make_jpeg(w, h, seed)));
        }
        out.push_back(std::move(s));
    }
    return out;
}

// One update in one pass, as the session task decodes it.
bool decode(vnc_test::SinkSurface& surface, dec::ServerDecoder& decoder,
            dec::DecodeScratch& scratch, const Bytes& update) {
    auto& sink = *surface.sink;
    sink.begin_pass();
    std::size_t used = 0;
    while (used < update.size()) {
        auto budget = dec::DecodeBudget::unlimited();
        auto step = decoder.step(std::span(update).subspan(used), sink, scratch, budget);
        sink.end_step();
        if (!step || step->kind == dec::DecodeStep::Kind::NeedBytes) return false;
        used += step->input;
        if (step->message && std::holds_alternative<dec::UpdateDone>(*step->message))
            if (!sink.settle_decoding()) return false;
    }
    if (!sink.collect_decoded()) return false;
    sink.end_pass();
    (void)surface.mailbox->drain();
    return true;
}

void BM_TightImages(benchmark::State& state) {
    if (!vnc_test::can_make_jpeg()) {
        state.SkipWithError("built without TurboJPEG");
        return;
    }
    const auto w = static_cast<std::uint16_t>(state.range(0));
    const auto h = static_cast<std::uint16_t>(state.range(1));
    const auto threads = static_cast<unsigned>(state.range(2));
    const auto stream = updates(w, h);
    vnc_test::SinkSurface surface(kW, kH, threads,
                                  vnc_engine::session::sink::FramebufferSink::kMaxJobsInFlight);
    // Every image goes to the threads when there are any.
    surface.sink->hand_off_images_from(0);
    auto decoder = dec::ServerDecoder::create(rfb_protocol::types::WirePixelFormat{}, kW, kH, {});
    if (!decoder) {
        state.SkipWithError("no decoder");
        return;
    }
    dec::DecodeScratch scratch(kW);
    std::size_t next = 0;
    // The threads start, and the decoders warm up.
    for (const Bytes& update : stream) decode(surface, *decoder, scratch, update);
    const double cpu0 = process_cpu_ns();
    for (auto _ : state) {
        if (!decode(surface, *decoder, scratch, stream[next])) {
            state.SkipWithError("the update did not decode");
            return;
        }
        next = (next + 1) % stream.size();
    }
    const double cpu = process_cpu_ns() - cpu0;
    const double images = static_cast<double>(state.iterations()) * kImages;
    state.counters["cpu_ns_per_image"] = cpu / images;
    state.counters["cpu_ns_per_pixel"] = cpu / (images * w * h);
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) +
                   (threads != 0 ? " handed off" : " in place"));
}

BENCHMARK(BM_TightImages)
    ->ArgNames({"w", "h", "threads"})
    ->ArgsProduct({{32}, {32}, {0, 4}})
    ->ArgsProduct({{64}, {64}, {0, 4}})
    ->ArgsProduct({{128}, {64}, {0, 4}})
    ->ArgsProduct({{128}, {128}, {0, 4}})
    ->ArgsProduct({{256}, {128}, {0, 4}})
    ->ArgsProduct({{1920}, {34}, {0, 4}})
    ->MinTime(1.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
