// End-to-end throughput of full-screen updates: a TigerVNC Xvnc at
// 1920x1080 on loopback, the engine connected to it, and an X client that
// replaces the whole screen once per iteration. An iteration ends when the
// engine's framebuffer shows the new picture. Counters: frames per second
// and the CPU time this process (the engine's threads and this one) spent
// per frame; the server's own encoding time is not in it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "test_support/peers.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"
#include "vnc_engine_testing/x_painter.hpp"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

// The shared server, started on first use and stopped (by pid) at exit.
vnc_test::Xvnc* server() {
    static std::unique_ptr<vnc_test::Xvnc> xvnc;
    if (!xvnc && test_support::have_program("Xvnc")) {
        // No frame-rate cap: the server sends as fast as the client asks.
        xvnc = std::make_unique<vnc_test::Xvnc>(
            std::vector<std::string>{"-SecurityTypes", "None", "-FrameRate", "1000"}, kW, kH);
    }
    return xvnc && xvnc->ready() ? xvnc.get() : nullptr;
}

// Frame k's colour at a pixel as 0x00RRGGBB: 16x16 tiles of seeded random
// colours with a small gradient inside, and frame 1 the inverse of frame 0,
// so that every pixel changes between frames and the encoders see detail
// rather than flat fills.
class Frames {
  public:
    Frames() : tiles_((kW / 16) * (kH / 16 + 1)) {
        std::mt19937 gen(1234);
        for (auto& t : tiles_) t = gen() & 0xF0F0F0u;
    }
    std::uint32_t colour(int frame, std::uint32_t x, std::uint32_t y) const {
        const std::uint32_t base = tiles_[(y / 16) * (kW / 16) + x / 16];
        const std::uint32_t c = base | ((x & 15) << 16) | ((y & 15) << 8) | ((x + y) & 15);
        return frame % 2 == 0 ? c : (~c & 0xFFFFFFu);
    }

  private:
    std::vector<std::uint32_t> tiles_;
};

// The mailbox's wake, as a condition the benchmark thread waits on.
class Wake final : public framebuffer::SurfaceWake {
  public:
    void wake() override {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return woken_; });
        woken_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// True when a grid of sample pixels, the corners included, shows frame k.
bool shows(const framebuffer::SharedFramebuffer& shared, const Frames& frames, int frame) {
    auto fb = shared.read();
    if (fb->width() != kW || fb->height() != kH) return false;
    const auto pixels = fb->pixels();
    for (std::uint32_t gy = 0; gy <= 8; ++gy) {
        for (std::uint32_t gx = 0; gx <= 16; ++gx) {
            const std::uint32_t x = gx * (kW - 1) / 16, y = gy * (kH - 1) / 8;
            const auto* p = pixels.data() + y * fb->stride() + x * 4;
            const std::uint32_t c = frames.colour(frame, x, y);
            if (p[0] != (c & 0xFF) || p[1] != ((c >> 8) & 0xFF) || p[2] != ((c >> 16) & 0xFF))
                return false;
        }
    }
    return true;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_FullScreenUpdates(benchmark::State& state) {
    auto* xvnc = server();
    if (!xvnc) {
        state.SkipWithError("Xvnc is not installed or did not start");
        return;
    }
    static const Frames frames;
    vnc_test::XPainter painter(
        xvnc->display(), kW, kH,
        [](int k, std::uint32_t x, std::uint32_t y) { return frames.colour(k, x, y); });
    if (!painter.ok()) {
        state.SkipWithError("cannot open the server's X display");
        return;
    }
    vnc_test::PeerSession session;
    auto config = vnc_engine::SessionConfig::new_for(xvnc->address());
    config.allow_no_security = true;
    config.shared = true;
    config.encodings = {static_cast<std::int32_t>(state.range(0))};
    auto snap = session.connect(std::move(config));
    if (!snap || snap->state != session_core::session::SessionState::Connected) {
        state.SkipWithError("the engine did not connect");
        return;
    }
    auto wake = std::make_shared<Wake>();
    session.mailbox()->install_wake(wake);

    // Settle on frame 0 before measuring.
    int frame = 0;
    auto show_and_wait = [&](int k) {
        painter.show(k);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!shows(session.framebuffer(), frames, k)) {
            if (std::chrono::steady_clock::now() > until) return false;
            wake->wait(std::chrono::milliseconds(100));
            (void)session.mailbox()->drain();
        }
        return true;
    };
    if (!show_and_wait(frame)) {
        state.SkipWithError("the first frame did not arrive");
        return;
    }

    std::uint64_t shown = 0;
    const double cpu_start = cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ++frame;
        if (!show_and_wait(frame)) {
            state.SkipWithError("a frame did not arrive within 10 s");
            break;
        }
        ++shown;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    session.mailbox()->remove_wake();
    if (shown > 0 && wall > 0) {
        state.counters["fps"] = double(shown) / wall;
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / double(shown);
        state.counters["Mpixel/s"] = double(shown) * kW * kH / wall / 1e6;
    }
    (void)session.disconnect();
}

// Raw, Hextile, Tight, ZRLE first in the list.
BENCHMARK(BM_FullScreenUpdates)
    ->ArgName("encoding")
    ->Arg(0)
    ->Arg(5)
    ->Arg(7)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
