// The whole program against TigerVNC's own viewer, in one run on one server:
// a 1920x1080 Xvnc whose screen an X client replaces without pause (four
// full-screen pictures in turn; argument change=1 changes 5 % of it in
// scattered 64x64 tiles instead, change=2 leaves it still, change=3 is the
// full change on a 3840x2160 Xvnc), shown for a few seconds by the program
// (started as a person starts it, the host opened from the sidebar as a
// saved host that prefers the encoding, its window sized so that the whole
// picture is shown one to one) and by xtigervncviewer (-RemoteResize=0, the
// same encoding, quality and compression levels). The two take turns;
// argument peer_first=1 starts with the viewer, so that alternate runs see
// the machine's load drift the other way.
//
// Both are measured per framebuffer update the server sent them (the
// server logs each connection's count when it closes), over the same span:
// from the server's accepting the connection to the end of the measured
// seconds (a still screen: per second, cpu_ms_per_s). CPU: user + system time of the client's
// process and of the X server it draws into (each client runs under an Xvfb of its own, which takes
// its pictures), reported apart too (x_ms_per_update). The program's window frames that took new
// pixels (frames_shown_per_s, its "picture closed" log line) are not updates: one slow update may
// be shown in several frames, or several updates in one. The program's CPU per update is also split
// by thread (ms_per_update_*), to show where its time goes. BENCH_SCREENSHOT=<folder> keeps a
// screenshot of the program's window (the capture follows the measured span; the updates while it
// runs are counted without their CPU).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>
#include <QImage>
#include <QString>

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

#include "changing_screen.hpp"
#include "connection_store/bookmarks.hpp"
#include "connection_store/date_time.hpp"
#include "connection_store/profile.hpp"
#include "support/helpers.hpp"
#include "support/program.hpp"
#include "test_support/peers.hpp"
#include "vnc_engine_testing/peer_servers.hpp"
#include "vnc_engine_testing/x_painter.hpp"

namespace {

using namespace std::chrono_literals;
using bench::client_cpu;
using bench::ClientCpu;
using bench::Painting;
using bench::x_server_pid;
using vellicast::testing::count_of;
using vellicast::testing::poll_until;
using vellicast::testing::quiet_home;
using vellicast::testing::read_file;
using vellicast::testing::RunningProgram;
using vellicast::testing::TempFolder;
namespace store = connection_store;

struct ScreenSize {
    std::uint32_t width, height;
};
constexpr ScreenSize kFullHd{1920, 1080}, kUltraHd{3840, 2160};
constexpr auto kMeasured = 8s;

// The shared server of each size, started on first use, stopped (by pid)
// at exit; no frame-rate cap, so that each viewer gets what it asks for.
vnc_test::Xvnc* server(ScreenSize size) {
    static std::map<std::uint32_t, std::unique_ptr<vnc_test::Xvnc>> servers;
    auto& xvnc = servers[size.width];
    if (!xvnc && test_support::have_program("Xvnc")) {
        xvnc = std::make_unique<vnc_test::Xvnc>(
            std::vector<std::string>{"-SecurityTypes", "None", "-FrameRate", "1000",
                                     "-AlwaysShared"},
            size.width, size.height);
    }
    return xvnc && xvnc->ready() ? xvnc.get() : nullptr;
}

// The clients' X screens: room for the sidebar and the picture at its own
// size beside it.
std::string screen_args(ScreenSize size) {
    return "-screen 0 " + std::to_string(size.width + 380) + "x" +
           std::to_string(size.height + 80) + "x24";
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
    double server_updates_per_s = 0;
    // Per second of the span, the client's X server included.
    double cpu_ms_per_s = 0;
    // Per framebuffer update the server sent, the client's X server
    // included, and that X server's part.
    double cpu_ms_per_update = 0;
    double x_ms_per_update = 0;
    // The program's window frames that drew a new picture, per second.
    double frames_shown_per_s = 0;
    // The program's own CPU per update by thread: the UI thread (the scene
    // graph and the uploads), the software renderer's threads (drawing the
    // window's frames), the engine's runtime and its decoding threads, the rest.
    std::map<std::string, double> thread_ms_per_update;
};

// A client's connection to the server, measured from its accepting it:
// the CPU of the client and its X server, the span's length. Made before
// the client connects.
class Span {
  public:
    explicit Span(const vnc_test::Xvnc& xvnc)
        : xvnc_(xvnc),
          accepted_before_(count_of(read_file(xvnc.log()), "Connections: accepted")),
          closed_before_(count_of(read_file(xvnc.log()), "Connections: closed")) {}

    // Until the server accepted the client's connection: the span starts.
    bool wait_until_accepted(pid_t client, pid_t x_server) {
        client_ = client;
        x_server_ = x_server;
        if (!poll_until([&] {
                return count_of(read_file(xvnc_.log()), "Connections: accepted") > accepted_before_;
            }))
            return false;
        cpu_start_ = client_cpu(client_, x_server_);
        start_ = std::chrono::steady_clock::now();
        return true;
    }
    // Sleeps until kMeasured after the start; the span ends.
    void finish() {
        std::this_thread::sleep_until(start_ + kMeasured);
        cpu_ = client_cpu(client_, x_server_) - cpu_start_;
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    // Once the client is gone: the server's count of the updates it sent.
    std::optional<std::uint64_t> updates() const {
        if (!poll_until(
                [&] {
                    return count_of(read_file(xvnc_.log()), "Connections: closed") > closed_before_;
                },
                20s))
            return std::nullopt;
        // The count follows the close line.
        std::optional<std::uint64_t> count;
        poll_until([&] { return (count = last_server_updates(xvnc_)).has_value(); }, 5s);
        return count;
    }
    Figures figures(std::uint64_t updates) const {
        Figures f;
        f.server_updates_per_s = double(updates) / seconds_;
        f.cpu_ms_per_s = 1000.0 * cpu_.total() / seconds_;
        if (updates > 0) {
            f.cpu_ms_per_update = 1000.0 * cpu_.total() / double(updates);
            f.x_ms_per_update = 1000.0 * cpu_.x_server / double(updates);
        }
        return f;
    }
    double seconds() const { return seconds_; }
    double client_seconds() const { return cpu_.client; }

  private:
    const vnc_test::Xvnc& xvnc_;
    pid_t client_ = 0, x_server_ = 0;
    std::size_t accepted_before_, closed_before_;
    ClientCpu cpu_start_, cpu_;
    std::chrono::steady_clock::time_point start_;
    double seconds_ = 0;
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
std::optional<Figures> run_program(const vnc_test::Xvnc& xvnc, ScreenSize size,
                                   const Encoding& encoding, std::string& error) {
    TempFolder dir;
    const auto home = quiet_home(dir);
    const auto data = vellicast::testing::data_folder(home);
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
    options.server_args = screen_args(size);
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
    const pid_t x_server = x_server_pid(program.display());
    if (x_server <= 0) return error = "no X server for the program's display", std::nullopt;
    const std::string window = program.window_id();
    // The session area beside the sidebar (300 pixels and its 5-pixel
    // gap, as a new data folder has it) is as wide as the host's screen and
    // a little higher (under the 36-pixel title bar), so that the whole
    // picture is shown one to one, as the viewer shows it.
    program.run_on_display("xdotool windowsize --sync " + window + " " +
                           std::to_string(size.width + 305) + " " +
                           std::to_string(size.height + 80));
    program.run_on_display("xdotool windowfocus --sync " + window);
    // The pointer stays on the sidebar, off the picture, so that the
    // window's keys stay the window's: Control+W closes the tab.
    program.run_on_display("xdotool mousemove 20 400");
    program.run_on_display("xdotool key ctrl+k");
    program.run_on_display("xdotool type --delay 20 " + vellicast::testing::quoted(name));
    Span span(xvnc);
    program.run_on_display("xdotool key Return");
    if (!span.wait_until_accepted(program.pid(), x_server))
        return error = "the program did not connect: " + program.err(), std::nullopt;
    const auto threads_start = bench::thread_cpu_seconds(program.pid());
    if (!poll_until([&] { return program.err().find("session established") != std::string::npos; }))
        return error = "the session did not start: " + program.err(), std::nullopt;
    span.finish();
    const auto threads_end = bench::thread_cpu_seconds(program.pid());
    // What the window showed at the end of the span, at full size.
    if (const char* shots = std::getenv("BENCH_SCREENSHOT")) {
        if (const auto shot = program.capture()) {
            const QImage image(shot->bgrx.data(), int(shot->width), int(shot->height),
                               int(shot->width) * 4, QImage::Format_RGB32);
            std::filesystem::create_directories(shots);
            image.save(
                QString::fromStdString(std::string(shots) + "/program-" + encoding.name + ".png"));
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
    const auto updates = span.updates();
    if (!updates) return error = "no update count for the program", std::nullopt;
    Figures f = span.figures(*updates);
    // The picture's frames over the whole session, which outlasts the span
    // a little on both ends.
    f.frames_shown_per_s = frames / span.seconds();
    if (*updates > 0) {
        double grouped = 0;
        for (const auto& [thread, group] : kThreadGroups) {
            const auto begun = threads_start.find(thread);
            const auto ended = threads_end.find(thread);
            if (ended == threads_end.end()) continue;
            const double used = ended->second - (begun == threads_start.end() ? 0 : begun->second);
            f.thread_ms_per_update[group] = 1000.0 * used / double(*updates);
            grouped += f.thread_ms_per_update[group];
        }
        f.thread_ms_per_update["other"] =
            std::max(0.0, 1000.0 * span.client_seconds() / double(*updates) - grouped);
    }
    program.signal(SIGTERM);
    program.wait();
    return f;
}

// xtigervncviewer on its own X server, the same span.
std::optional<Figures> run_viewer(const vnc_test::Xvnc& xvnc, ScreenSize size,
                                  const Encoding& encoding, std::string& error) {
    TempFolder dir;
    Span span(xvnc);
    RunningProgram::Options options;
    options.server_args = screen_args(size);
    // The program's levels: JPEG quality 8, compression 2.
    for (std::string arg : {"-RemoteResize=0", "-AutoSelect=0", "-QualityLevel=8",
                            "-CompressLevel=2", "-FullColor", "-Shared"})
        options.args.push_back(arg);
    options.args.push_back(std::string("-PreferredEncoding=") + encoding.name);
    options.args.push_back("127.0.0.1::" + std::to_string(xvnc.port()));
    RunningProgram viewer("xtigervncviewer", dir, {"HOME=" + dir.path().string()}, options);
    if (!viewer.wait_until_started()) return error = "the viewer did not start", std::nullopt;
    const pid_t x_server = x_server_pid(viewer.display());
    if (x_server <= 0) return error = "no X server for the viewer's display", std::nullopt;
    if (!span.wait_until_accepted(viewer.pid(), x_server))
        return error = "the viewer did not connect: " + viewer.err(), std::nullopt;
    span.finish();
    viewer.signal(SIGTERM);
    viewer.wait();
    const auto updates = span.updates();
    if (!updates) return error = "no update count for the viewer", std::nullopt;
    return span.figures(*updates);
}

void BM_ProgramBesideTigerViewer(benchmark::State& state) {
    const Encoding& encoding = kEncodings[state.range(0)];
    for (const char* p : {"xvfb-run", "xdotool", "xtigervncviewer"}) {
        if (!test_support::have_program(p)) {
            state.SkipWithError((std::string(p) + " is not installed").c_str());
            return;
        }
    }
    const int change = static_cast<int>(state.range(1));
    const ScreenSize size = change == 3 ? kUltraHd : kFullHd;
    const char* kChanges[] = {"full", "small", "still", "full 2160p"};
    state.SetLabel(std::string(encoding.name) + " " + kChanges[change]);
    auto* xvnc = server(size);
    if (!xvnc) {
        state.SkipWithError("Xvnc is not installed or did not start");
        return;
    }
    Painting painting(xvnc->display(), size.width, size.height,
                      change == 1   ? bench::Change::Small
                      : change == 2 ? bench::Change::None
                                    : bench::Change::Full);
    if (!painting.ok()) {
        state.SkipWithError("cannot open the server's X display");
        return;
    }
    const bool peer_first = state.range(2) == 1;
    for (auto _ : state) {
        std::string error;
        std::optional<Figures> ours, peer;
        for (int turn = 0; turn < 2; ++turn) {
            const bool peer_turn = (turn == 0) == peer_first;
            auto& figures = peer_turn ? peer : ours;
            figures = peer_turn ? run_viewer(*xvnc, size, encoding, error)
                                : run_program(*xvnc, size, encoding, error);
            if (!figures) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        state.counters["server_updates_per_s"] = ours->server_updates_per_s;
        state.counters["cpu_ms_per_update"] = ours->cpu_ms_per_update;
        state.counters["x_ms_per_update"] = ours->x_ms_per_update;
        state.counters["frames_shown_per_s"] = ours->frames_shown_per_s;
        state.counters["cpu_ms_per_s"] = ours->cpu_ms_per_s;
        state.counters["peer_cpu_ms_per_s"] = peer->cpu_ms_per_s;
        state.counters["cpu_per_s_ratio"] =
            peer->cpu_ms_per_s > 0 ? ours->cpu_ms_per_s / peer->cpu_ms_per_s : 0;
        state.counters["peer_server_updates_per_s"] = peer->server_updates_per_s;
        state.counters["peer_cpu_ms_per_update"] = peer->cpu_ms_per_update;
        state.counters["peer_x_ms_per_update"] = peer->x_ms_per_update;
        state.counters["updates_ratio"] =
            peer->server_updates_per_s > 0 ? ours->server_updates_per_s / peer->server_updates_per_s
                                           : 0;
        state.counters["cpu_per_update_ratio"] =
            peer->cpu_ms_per_update > 0 ? ours->cpu_ms_per_update / peer->cpu_ms_per_update : 0;
        for (const auto& [group, ms] : ours->thread_ms_per_update)
            state.counters["ms_per_update_" + group] = ms;
    }
}

// One long run per encoding, change and order: each starts both clients.
BENCHMARK(BM_ProgramBesideTigerViewer)
    ->ArgNames({"encoding", "change", "peer_first"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
