// The whole program against TigerVNC's own viewer, in one run on one server:
// a 1920x1080 Xvnc whose screen an X client replaces without pause (four
// full-screen pictures in turn), shown for a few seconds by the program
// (started as a person starts it, the host opened from the sidebar as a
// saved host that prefers the encoding, its window sized so that the whole
// picture is shown one to one) and then by xtigervncviewer
// (-RemoteResize=0, the same encoding, quality and compression levels).
//
// Frames shown: for the program, the window frames whose picture took new
// pixels from the session (the "picture closed" log line's frames_shown);
// for the viewer, the framebuffer updates the server sent it (TigerVNC's
// viewer draws every update it receives; the server logs the count when the
// connection closes). The server's count for the program is printed too,
// and the CPU per server update beside the viewer's (cpu_per_update_ratio):
// window frames are not updates, since one slow update may be shown in
// several frames.
// CPU: user + system time of the viewer's own process over the same span,
// from the session's start to its close; neither count includes the X
// server the viewer draws into. The program's CPU per update is also split
// by thread (ms_per_update_*), to show where a frame's time goes.
// BENCH_SCREENSHOT=<folder> keeps a screenshot of the program's window.

#include <benchmark/benchmark.h>
#include <QImage>
#include <QString>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection_store/bookmarks.hpp"
#include "connection_store/date_time.hpp"
#include "connection_store/profile.hpp"
#include "support/helpers.hpp"
#include "vnc_engine_testing/peer_servers.hpp"
#include "support/program.hpp"
#include "test_support/peers.hpp"
#include "changing_screen.hpp"
#include "x_frames.hpp"
#include "vnc_engine_testing/x_painter.hpp"

namespace {

using namespace std::chrono_literals;
using bench::cpu_seconds;
using bench::Painting;
using vellicast::testing::count_of;
using vellicast::testing::poll_until;
using vellicast::testing::quiet_home;
using vellicast::testing::read_file;
using vellicast::testing::RunningProgram;
using vellicast::testing::TempFolder;
namespace store = connection_store;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr auto kMeasured = 8s;

// The shared server, started on first use, stopped (by pid) at exit; no
// frame-rate cap, so that each viewer gets what it asks for.
vnc_test::Xvnc* server() {
    static std::unique_ptr<vnc_test::Xvnc> xvnc;
    if (!xvnc && test_support::have_program("Xvnc")) {
        xvnc = std::make_unique<vnc_test::Xvnc>(
            std::vector<std::string>{"-SecurityTypes", "None", "-FrameRate", "1000",
                                     "-AlwaysShared"},
            kW, kH);
    }
    return xvnc && xvnc->ready() ? xvnc.get() : nullptr;
}

// The server's "Framebuffer updates" count of the connection that closed
// last.
std::optional<std::uint64_t> last_server_updates(const vnc_test::Xvnc& xvnc) {
    const std::string log = read_file(xvnc.log());
    const auto closed = log.rfind("closing 127.0.0.1::");
    if (closed == std::string::npos) return std::nullopt;
    std::smatch m;
    const std::string after = log.substr(closed);
    if (!std::regex_search(after, m, std::regex(R"(Framebuffer updates: (\d+))")))
        return std::nullopt;
    return std::stoull(m[1]);
}

struct Figures {
    double fps = 0;
    double cpu_ms_per_frame = 0;
    double server_updates_per_s = 0;
    // Per framebuffer update the server sent: the measure that does not
    // depend on how many window frames a client makes of one update.
    double cpu_ms_per_update = 0;
    // Window frames presented per second, whether or not they drew a new
    // picture (X damage on the program's display).
    double presented_per_s = 0;
    // The program's CPU per update by thread: the UI thread (the scene
    // graph and the uploads), the software renderer's threads (drawing the
    // window's frames), the engine's runtime and its decoding threads, the rest.
    std::map<std::string, double> thread_ms_per_update;
};

// The program's thread names, as the split above reports them.
const std::pair<const char*, const char*> kThreadGroups[] = {
    {"vellicast", "ui"},
    {"llvmpipe", "render"},
    {"vellicast-rt", "engine"},
    {"vellicast-dec", "decode"},
};

struct Encoding {
    const char* name;  // TigerVNC's name
    store::EncodingPreference preference;
};

const Encoding kEncodings[] = {
    {"ZRLE", store::EncodingPreference::Zrle},
    {"Tight", store::EncodingPreference::Tight},
    {"Hextile", store::EncodingPreference::Hextile},
};

// The program showing the server for kMeasured, its host saved with the
// encoding first.
std::optional<Figures> run_program(const vnc_test::Xvnc& xvnc, const Encoding& encoding,
                                   std::string& error) {
    TempFolder dir;
    const auto home = quiet_home(dir);
    const auto data = home / "Library" / "Application Support" / "Vellicast";
    const std::string name = std::string("bench ") + encoding.name;
    {
        auto bookmarks = store::BookmarkStore::open(data);
        if (!bookmarks) return error = "the bookmark store did not open", std::nullopt;
        const auto now = store::DateTime::now_utc();
        auto profile = store::ConnectionProfile::create(name, "127.0.0.1", xvnc.port(), now);
        profile.vnc.preferred_encodings = {encoding.preference};
        if (!bookmarks->save(profile, now)) return error = "the host was not saved", std::nullopt;
    }
    RunningProgram::Options options;
    // Room for the sidebar and the picture at its own size beside it.
    options.server_args = "-screen 0 2300x1160x24";
    // BENCH_PROGRAM_LOG=<file> keeps the program's debug log of the run
    // (Qt's scene-graph timings among it, with QT_LOGGING_RULES).
    const char* keep_log = std::getenv("BENCH_PROGRAM_LOG");
    if (keep_log != nullptr) options.log = "debug";
    // BENCH_PROGRAM=<path> runs another build of the program (an older one,
    // to compare) in the same set-up; its file is to be named vellicast, or
    // its UI thread is counted among the other threads.
    const char* other = std::getenv("BENCH_PROGRAM");
    RunningProgram program(other != nullptr ? other : VELLICAST_PROGRAM, dir,
                           {"HOME=" + home.string()}, options);
    if (!program.wait_until_shown()) return error = "the program did not start", std::nullopt;
    const std::string window = program.window_id();
    const std::size_t closed_before = count_of(read_file(xvnc.log()), "Connections: closed");
    // The session area beside the sidebar (300 pixels and its 5-pixel
    // gap, as a new data folder has it) is as wide as the host's screen and
    // a little higher (under the 36-pixel title bar), so that the whole
    // picture is shown one to one, as the viewer shows it.
    program.run_on_display("xdotool windowsize --sync " + window + " " +
                           std::to_string(kW + 305) + " " + std::to_string(kH + 80));
    program.run_on_display("xdotool windowfocus --sync " + window);
    // The pointer stays on the sidebar, off the picture, so that the
    // window's keys stay the window's: Control+W closes the tab.
    program.run_on_display("xdotool mousemove 20 400");
    program.run_on_display("xdotool key ctrl+k");
    program.run_on_display("xdotool type --delay 20 " + vellicast::testing::quoted(name));
    program.run_on_display("xdotool key Return");
    if (!poll_until([&] { return program.err().find("session established") != std::string::npos; }))
        return error = "the session did not start: " + program.err(), std::nullopt;
    // Every frame the window presents, new picture or not.
    std::optional<bench::XFrames> presented;
    presented.emplace(program.display(), program.xauthority());
    const std::uint64_t presented_start = presented->frames();
    const double cpu_start = cpu_seconds(program.pid());
    const auto threads_start = bench::thread_cpu_seconds(program.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const double cpu = cpu_seconds(program.pid()) - cpu_start;
    const auto threads_end = bench::thread_cpu_seconds(program.pid());
    const double presented_frames = double(presented->frames() - presented_start);
    presented.reset();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What the window showed at the end of the span, at full size.
    if (const char* shots = std::getenv("BENCH_SCREENSHOT")) {
        if (const auto shot = program.capture()) {
            const QImage image(shot->bgrx.data(), int(shot->width), int(shot->height),
                               int(shot->width) * 4, QImage::Format_RGB32);
            std::filesystem::create_directories(shots);
            image.save(QString::fromStdString(std::string(shots) + "/program-" + encoding.name +
                                              ".png"));
        }
    }
    program.run_on_display("xdotool key ctrl+w");
    std::smatch m;
    std::string err;
    if (!poll_until([&] {
            err = program.err();
            return std::regex_search(err, m, std::regex(R"(picture closed frames_shown=(\d+))"));
        }))
        return error = "the tab did not close: " + err, std::nullopt;
    const double frames = std::stod(m[1]);
    if (keep_log != nullptr) std::ofstream(keep_log) << err;
    if (!poll_until(
            [&] { return count_of(read_file(xvnc.log()), "Connections: closed") > closed_before; },
            20s))
        return error = "the server did not log the closed connection", std::nullopt;
    Figures f;
    f.fps = frames / wall;
    f.presented_per_s = presented_frames / wall;
    f.cpu_ms_per_frame = frames > 0 ? 1000.0 * cpu / frames : 0;
    if (const auto updates = last_server_updates(xvnc)) {
        f.server_updates_per_s = double(*updates) / wall;
        if (*updates > 0) {
            f.cpu_ms_per_update = 1000.0 * cpu / double(*updates);
            double grouped = 0;
            for (const auto& [thread, group] : kThreadGroups) {
                const auto begun = threads_start.find(thread);
                const auto ended = threads_end.find(thread);
                if (ended == threads_end.end()) continue;
                const double used = ended->second - (begun == threads_start.end() ? 0 : begun->second);
                f.thread_ms_per_update[group] = 1000.0 * used / double(*updates);
                grouped += f.thread_ms_per_update[group];
            }
            f.thread_ms_per_update["other"] = std::max(0.0, f.cpu_ms_per_update - grouped);
        }
    }
    program.signal(SIGTERM);
    program.wait();
    return f;
}

// xtigervncviewer on its own X server, the same span.
std::optional<Figures> run_viewer(const vnc_test::Xvnc& xvnc, const Encoding& encoding,
                                  std::string& error) {
    TempFolder dir;
    const std::size_t closed_before = count_of(read_file(xvnc.log()), "Connections: closed");
    const std::size_t accepted_before = count_of(read_file(xvnc.log()), "Connections: accepted");
    RunningProgram::Options options;
    options.server_args = "-screen 0 2300x1160x24";
    // The program's levels: JPEG quality 8, compression 2.
    for (std::string arg : {"-RemoteResize=0", "-AutoSelect=0", "-QualityLevel=8",
                            "-CompressLevel=2", "-FullColor", "-Shared"})
        options.args.push_back(arg);
    options.args.push_back(std::string("-PreferredEncoding=") + encoding.name);
    options.args.push_back("127.0.0.1::" + std::to_string(xvnc.port()));
    RunningProgram viewer("xtigervncviewer", dir, {"HOME=" + dir.path().string()}, options);
    if (!viewer.wait_until_started()) return error = "the viewer did not start", std::nullopt;
    if (!poll_until([&] {
            return count_of(read_file(xvnc.log()), "Connections: accepted") > accepted_before;
        }))
        return error = "the viewer did not connect: " + viewer.err(), std::nullopt;
    const double cpu_start = cpu_seconds(viewer.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const double cpu = cpu_seconds(viewer.pid()) - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    viewer.signal(SIGTERM);
    viewer.wait();
    if (!poll_until(
            [&] { return count_of(read_file(xvnc.log()), "Connections: closed") > closed_before; },
            20s))
        return error = "the server did not log the closed connection", std::nullopt;
    // The count follows the close line.
    std::optional<std::uint64_t> updates;
    poll_until([&] { return (updates = last_server_updates(xvnc)).has_value(); }, 5s);
    if (!updates) return error = "no update count for the viewer", std::nullopt;
    Figures f;
    f.fps = double(*updates) / wall;
    f.cpu_ms_per_frame = *updates > 0 ? 1000.0 * cpu / double(*updates) : 0;
    f.server_updates_per_s = f.fps;
    f.cpu_ms_per_update = f.cpu_ms_per_frame;
    return f;
}

void BM_ProgramBesideTigerViewer(benchmark::State& state) {
    const Encoding& encoding = kEncodings[state.range(0)];
    state.SetLabel(encoding.name);
    for (const char* p : {"xvfb-run", "xdotool", "xtigervncviewer"}) {
        if (!test_support::have_program(p)) {
            state.SkipWithError((std::string(p) + " is not installed").c_str());
            return;
        }
    }
    auto* xvnc = server();
    if (!xvnc) {
        state.SkipWithError("Xvnc is not installed or did not start");
        return;
    }
    Painting painting(xvnc->display(), kW, kH);
    if (!painting.ok()) {
        state.SkipWithError("cannot open the server's X display");
        return;
    }
    for (auto _ : state) {
        std::string error;
        const auto ours = run_program(*xvnc, encoding, error);
        if (!ours) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto peer = run_viewer(*xvnc, encoding, error);
        if (!peer) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["fps"] = ours->fps;
        state.counters["cpu_ms_per_frame"] = ours->cpu_ms_per_frame;
        state.counters["server_updates_per_s"] = ours->server_updates_per_s;
        state.counters["peer_fps"] = peer->fps;
        state.counters["peer_cpu_ms_per_frame"] = peer->cpu_ms_per_frame;
        state.counters["fps_ratio"] = peer->fps > 0 ? ours->fps / peer->fps : 0;
        state.counters["cpu_per_frame_ratio"] =
            peer->cpu_ms_per_frame > 0 ? ours->cpu_ms_per_frame / peer->cpu_ms_per_frame : 0;
        state.counters["cpu_ms_per_update"] = ours->cpu_ms_per_update;
        state.counters["updates_ratio"] =
            peer->server_updates_per_s > 0 ? ours->server_updates_per_s / peer->server_updates_per_s
                                           : 0;
        state.counters["cpu_per_update_ratio"] =
            peer->cpu_ms_per_update > 0 ? ours->cpu_ms_per_update / peer->cpu_ms_per_update : 0;
        state.counters["presented_per_s"] = ours->presented_per_s;
        for (const auto& [group, ms] : ours->thread_ms_per_update)
            state.counters["ms_per_update_" + group] = ms;
    }
}

// One long run per encoding: each starts both viewers.
BENCHMARK(BM_ProgramBesideTigerViewer)
    ->ArgName("encoding")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
