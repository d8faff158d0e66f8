// The engine against libvncclient on the same recorded updates. For each
// encoding a TigerVNC Xvnc at 1920x1080 is recorded while an X client puts
// changing desktop-like pictures on its screen; a replay server (a child
// process on 127.0.0.1) then plays the recorded bytes to the engine and to
// libvncclient in alternating rounds, one update per request (Raw and
// Hextile, whose rounds would be over in tens of milliseconds otherwise, a
// few times over). Each round
// counts frames per second (from the first update to the request after the
// last) and the CPU time of this process per frame (the replay server's own
// time is not in it). The table gives the median of the rounds, the ratio
// and the aim. Once per encoding, after the first round of each client and
// outside what is measured, the picture it decoded last is compared with
// the screen's last picture: a client that decodes wrong fails the run
// instead of being timed. REPLAY_ONLY=<encoding name> measures one encoding.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop_frames.hpp"
#include "framebuffer/framebuffer.hpp"
#include "rfb_replay.hpp"
#include "vnc_engine/session.hpp"
#include "vnc_engine_testing/peer_servers.hpp"
#include "vnc_engine_testing/x_painter.hpp"
#include "vncclient_runner.hpp"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kPictures = 8;  // distinct pictures drawn on the screen
constexpr int kFrames = 24;   // recorded full-screen frames per encoding
constexpr int kPasses = 4;    // times a round replays a Raw or Hextile recording
constexpr int kRounds = 5;    // per client and encoding

struct Encoding {
    const char* name;
    std::vector<std::int32_t> wire;  // what the recorder asks the server for
    const char* peer;                // libvncclient's name for it
    bool lossy;
    double aim_fps;  // frames per second, at least this times the peer's
    double aim_cpu;  // CPU per frame, at most this times the peer's
    // Times a round plays the recording: an encoding without stream state
    // can start over, one whose zlib streams run on cannot.
    int passes;
};

const std::vector<Encoding>& encodings() {
    static const std::vector<Encoding> list = {
        {"ZRLE", {16}, "zrle", false, 1.3, 1.0, 1},
        {"Tight JPEG", {7, -24, -254}, "tight", true, 1.4, 0.93, 1},
        {"Tight lossless", {7, -254}, "tight", false, 1.45, 0.9, 1},
        {"Hextile", {5}, "hextile", false, 1.8, 0.75, kPasses},
        {"Raw", {0}, "raw", false, 1.15, 0.8, kPasses},
    };
    return list;
}

struct Measured {
    double fps = 0, cpu_ms = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Picture k, as the screen shows it, decoded: exact for lossless encodings,
// close for JPEG; every `step`-th row and column.
bool shows(const bench::DesktopFrames& frames, int k, const std::vector<std::uint8_t>& bgra,
           bool lossy, std::uint32_t step) {
    if (bgra.size() != std::size_t{kW} * kH * 4) return false;
    const int tolerance = lossy ? 64 : 0;
    for (std::uint32_t y = 0; y < kH; y += step)
        for (std::uint32_t x = 0; x < kW; x += step) {
            const std::uint32_t c = frames.colour(k % kPictures, x, y);
            const std::uint8_t* p = bgra.data() + (std::size_t{y} * kW + x) * 4;
            if (std::abs(int(p[0]) - int(c & 0xFF)) > tolerance ||
                std::abs(int(p[1]) - int((c >> 8) & 0xFF)) > tolerance ||
                std::abs(int(p[2]) - int((c >> 16) & 0xFF)) > tolerance)
                return false;
        }
    return true;
}

// The engine's framebuffer, rows packed.
std::vector<std::uint8_t> pixels_of(const framebuffer::SharedFramebuffer& shared) {
    auto fb = shared.read();
    std::vector<std::uint8_t> out(std::size_t{fb->width()} * fb->height() * 4);
    const auto pixels = fb->pixels();
    for (std::uint32_t y = 0; y < fb->height(); ++y)
        std::memcpy(out.data() + std::size_t{y} * fb->width() * 4, pixels.data() + y * fb->stride(),
                    std::size_t{fb->width()} * 4);
    return out;
}

// One engine round: connect, let the replay run, disconnect. With `picture`,
// the decoded picture is copied there once the round is over.
bool engine_round(bench::ReplayServer& server, int frames, Measured& m, std::string& error,
                  std::vector<std::uint8_t>* picture = nullptr) {
    // One runtime thread: the session decodes on one thread, as the peer does.
    vnc_test::PeerSession session(1);
    auto config = vnc_engine::SessionConfig::new_for("127.0.0.1:" + std::to_string(server.port()));
    config.allow_no_security = true;
    config.shared = true;
    config.automatic_reconnect = false;
    auto snap = session.connect(std::move(config));
    if (!snap || snap->state != session_core::session::SessionState::Connected) {
        error = "the engine did not connect";
        return false;
    }
    const double cpu0 = bench::process_cpu_seconds();
    const auto elapsed = server.wait_for_round(std::chrono::seconds(60));
    const double cpu = bench::process_cpu_seconds() - cpu0;
    if (picture != nullptr) *picture = pixels_of(session.framebuffer());
    (void)session.disconnect();
    if (!elapsed) {
        error = "the engine's round did not finish";
        return false;
    }
    m.fps = frames / std::chrono::duration<double>(*elapsed).count();
    m.cpu_ms = 1000.0 * cpu / frames;
    return true;
}

bool peer_round(bench::ReplayServer& server, const Encoding& e, int frames, Measured& m,
                std::string& error, std::vector<std::uint8_t>* picture = nullptr) {
    const auto round = bench::run_libvncclient(server.port(), e.peer, picture);
    const auto elapsed = server.wait_for_round(std::chrono::seconds(60));
    if (!round.ok || !elapsed) {
        error = round.ok ? "libvncclient's round did not finish" : round.error;
        return false;
    }
    m.fps = frames / std::chrono::duration<double>(*elapsed).count();
    m.cpu_ms = 1000.0 * round.cpu_seconds / frames;
    return true;
}

void BM_ReplayAgainstLibvncclient(benchmark::State& state) {
    if (!test_support::have_program("Xvnc")) {
        state.SkipWithError("Xvnc is not installed");
        return;
    }
    static const bench::DesktopFrames frames(kW, kH);
    struct Row {
        const Encoding* e;
        Measured engine, peer;
        std::uint64_t bytes = 0;
        int updates = 0;
    };
    std::vector<Row> rows;
    for (auto _ : state) {
        rows.clear();
        // REPLAY_ONLY=<name> (say "Raw" or "Tight JPEG") measures one encoding.
        const char* only = std::getenv("REPLAY_ONLY");
        for (const Encoding& e : encodings()) {
            if (only && *only && std::string(only) != e.name) continue;
            // A fresh server per encoding: its encoders start from scratch.
            vnc_test::Xvnc xvnc({"-SecurityTypes", "None", "-FrameRate", "1000"}, kW, kH);
            if (!xvnc.ready()) {
                state.SkipWithError("Xvnc did not start");
                return;
            }
            vnc_test::XPainter painter(
                xvnc.display(), kW, kH,
                [](int k, std::uint32_t x, std::uint32_t y) { return frames.colour(k, x, y); },
                kPictures);
            if (!painter.ok()) {
                state.SkipWithError("cannot open the server's X display");
                return;
            }
            bench::RecordOptions options;
            options.port = xvnc.port();
            options.encodings = e.wire;
            options.frames = kFrames;
            options.show = [&](int k) { painter.show(k); };
            options.complete = [&](int k, const std::vector<std::uint8_t>& bgra) {
                return shows(frames, k, bgra, e.lossy, 5);
            };
            std::string error;
            auto recording = bench::record(options, error);
            if (!recording) {
                state.SkipWithError((std::string(e.name) + ": " + error).c_str());
                return;
            }
            bench::ReplayServer server(*recording, e.passes);
            if (!server.ready()) {
                state.SkipWithError("the replay server did not start");
                return;
            }
            std::vector<double> efps, ecpu, pfps, pcpu;
            for (int r = 0; r < kRounds; ++r) {
                Measured em, pm;
                // Each client's last picture of its first round.
                std::vector<std::uint8_t> engine_picture, peer_picture;
                const bool check = r == 0;
                // Alternate which client goes first.
                for (int side = 0; side < 2; ++side) {
                    const bool engine_now = (side == 0) == (r % 2 == 0);
                    const int frames = kFrames * e.passes;
                    const bool ok = engine_now ? engine_round(server, frames, em, error,
                                                              check ? &engine_picture : nullptr)
                                               : peer_round(server, e, frames, pm, error,
                                                            check ? &peer_picture : nullptr);
                    if (!ok) {
                        state.SkipWithError((std::string(e.name) + ": " + error).c_str());
                        return;
                    }
                }
                if (check) {
                    const char* wrong = !shows(frames, kFrames - 1, engine_picture, e.lossy, 1)
                                            ? "the engine's decoded picture is not the screen's"
                                        : !shows(frames, kFrames - 1, peer_picture, e.lossy, 1)
                                            ? "libvncclient's decoded picture is not the screen's"
                                            : nullptr;
                    if (wrong != nullptr) {
                        state.SkipWithError((std::string(e.name) + ": " + wrong).c_str());
                        return;
                    }
                }
                efps.push_back(em.fps);
                ecpu.push_back(em.cpu_ms);
                pfps.push_back(pm.fps);
                pcpu.push_back(pm.cpu_ms);
            }
            Row row{&e,
                    {median(efps), median(ecpu)},
                    {median(pfps), median(pcpu)},
                    recording->bytes(),
                    static_cast<int>(recording->updates.size())};
            rows.push_back(row);
            const std::string key = std::string(e.name);
            state.counters[key + " fps ratio"] = row.engine.fps / row.peer.fps;
            state.counters[key + " cpu ratio"] = row.engine.cpu_ms / row.peer.cpu_ms;
        }
    }
    std::printf("\n%-15s %9s %9s %7s %6s | %10s %10s %7s %6s | %7s %6s\n", "encoding", "engine",
                "peer", "ratio", "aim", "engine", "peer", "ratio", "aim", "MB", "upd");
    std::printf("%-15s %9s %9s %7s %6s | %10s %10s %7s %6s |\n", "", "fps", "fps", "",
                ">=", "ms CPU/fr", "ms CPU/fr", "", "<=");
    for (const Row& r : rows) {
        const double fr = r.engine.fps / r.peer.fps, cr = r.engine.cpu_ms / r.peer.cpu_ms;
        std::printf("%-15s %9.1f %9.1f %6.2fx %5.2fx | %10.2f %10.2f %6.2fx %5.2fx | %7.1f %6d%s\n",
                    r.e->name, r.engine.fps, r.peer.fps, fr, r.e->aim_fps, r.engine.cpu_ms,
                    r.peer.cpu_ms, cr, r.e->aim_cpu, double(r.bytes) / 1e6, r.updates,
                    fr >= r.e->aim_fps && cr <= r.e->aim_cpu ? "" : "  (aim not reached)");
    }
    std::printf(
        "(peer: libvncclient from libvncserver-dev; %d recorded frames of %ux%u per round, "
        "Raw and Hextile played %d times over; median of %d rounds each, alternating)\n\n",
        kFrames, kW, kH, kPasses, kRounds);
}

BENCHMARK(BM_ReplayAgainstLibvncclient)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
