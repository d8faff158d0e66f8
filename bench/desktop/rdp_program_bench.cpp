// The whole program against FreeRDP's own client, in one run on one server:
// FreeRDP's shadow server on a 1920x1080 Xvfb whose screen an X client
// replaces without pause (four full-screen pictures in turn), shown for a
// few seconds by the program (a typed rdp:// address, signed in and the
// certificate accepted on its cards as a person does) and by xfreerdp
// (/gfx:AVC444: the Graphics Pipeline with H.264, as the program asks for
// it). The server confirms version 10 to the program and 10.7 to xfreerdp,
// which offers more; both get AVC444v2 from the same encoder, and both
// acknowledge every frame without a queue depth.
//
// Both are measured per frame the server sent them (the server traces each
// frame it hands a client; a client that acknowledges late is sent fewer),
// over the same span once frames flow. CPU: user + system time of the
// client's process and of the X server it draws into (each client runs
// under an Xvfb of its own, which takes its pictures), reported apart too
// (x_ms_per_update). Frames shown are reported beside it, not compared: the
// program's window frames that drew new pictures of the session (its "gfx
// submitted" log lines; on the software renderer, which submits nothing,
// its X screen's updates, which are reported too, as are the frames its
// engine took from the host), xfreerdp's X screen's updates as X
// damage reports them (see x_frames.hpp; each client's display has one such
// watcher). The server's own CPU over the span is reported too: the host
// encodes every frame (libx264, twice per AVC444 frame), and how fast it
// sends is what the machine leaves it.
//
// The two clients take turns; argument 1 starts with xfreerdp, so that
// alternate runs see the machine's load drift the other way.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "changing_screen.hpp"
#include "rdp_engine_testing/rdp_peers.hpp"
#include "support/helpers.hpp"
#include "support/program.hpp"
#include "support/rdp_window.hpp"
#include "test_support/peers.hpp"
#include "vnc_engine_testing/x_painter.hpp"
#include "x_frames.hpp"

namespace {

using namespace std::chrono_literals;
using bench::client_cpu;
using bench::cpu_seconds;
using bench::Painting;
using bench::x_server_pid;
using vellicast::testing::count_of;
using vellicast::testing::Person;
using vellicast::testing::poll_until;
using vellicast::testing::read_file;
using vellicast::testing::RunningProgram;
using vellicast::testing::server_connections;
using vellicast::testing::TempFolder;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr auto kMeasured = 8s;
// Room for the sidebar and the picture at its own size beside it.
constexpr const char* kClientScreen = "-screen 0 2300x1160x24";

struct Figures {
    // The frames the server sent per second, and the client's CPU per
    // frame sent, its X server's included, and that X server's part.
    double server_updates_per_s = 0;
    double cpu_ms_per_update = 0;
    double x_ms_per_update = 0;
    // Frames shown: the fewer of the frames the host sent and those the
    // client's screen showed.
    double fps = 0;
    double screen_fps = 0;
    // The host's CPU over the span, in cores.
    double server_cores = 0;
    // The program's: the host's frames its engine took, per second (the
    // window shows several at once when it falls behind), and its window's
    // frames as X damage counts them (as for xfreerdp), which include
    // redraws that show nothing new.
    double host_fps = 0;
    double window_fps = 0;
};

// Once frames flow on the client's screen, its frames (as `shown` counts
// them), the host's and the CPU of both over kMeasured.
std::optional<Figures> measure(const RunningProgram& client, const rdp_test::ShadowServer& server,
                               const std::function<std::uint64_t()>& shown, std::string& error,
                               const std::function<std::uint64_t()>& taken = {},
                               const std::function<std::uint64_t()>& drawn = {}) {
    const pid_t x_server = x_server_pid(client.display());
    if (x_server <= 0) return error = "no X server for the client's display", std::nullopt;
    if (!poll_until([&] { return shown() >= 10; }, 60s))
        return error = "the client shows no frames", std::nullopt;
    const auto cpu_start = client_cpu(client.pid(), x_server);
    const double server_start = cpu_seconds(server.pid());
    const std::uint64_t frames_start = shown();
    const std::uint64_t sent_start = server.frames_sent();
    const std::uint64_t taken_start = taken ? taken() : 0;
    const std::uint64_t drawn_start = drawn ? drawn() : 0;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const auto cpu = client_cpu(client.pid(), x_server) - cpu_start;
    const double server_cpu = cpu_seconds(server.pid()) - server_start;
    const double screen = double(shown() - frames_start);
    const double sent = double(server.frames_sent() - sent_start);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sent <= 0)
        return error = "the server traced no frame sent: " + server.log_tail(), std::nullopt;
    Figures f;
    f.server_updates_per_s = sent / wall;
    f.cpu_ms_per_update = 1000.0 * cpu.total() / sent;
    f.x_ms_per_update = 1000.0 * cpu.x_server / sent;
    f.fps = std::min(sent, screen) / wall;
    f.screen_fps = screen / wall;
    f.server_cores = server_cpu / wall;
    if (taken) f.host_fps = double(taken() - taken_start) / wall;
    if (drawn) f.window_fps = double(drawn() - drawn_start) / wall;
    return f;
}

std::optional<Figures> run_program(const rdp_test::ShadowServer& server, std::string& error) {
    TempFolder dir;
    Person person(VELLICAST_PROGRAM, dir, {},
                  Person::Options{kClientScreen, "", "info,vellicast=debug,vellicast::gfx=trace"});
    if (!person.start()) return error = "the program did not start: " + person.err(), std::nullopt;
    // The pointer stays off the picture, so that the window's keys stay the
    // window's: Control+W closes the tab.
    person.move(10, 400);
    person.open_address("rdp://" + server.address());
    if (!person.sign_in_and_accept_certificate("tester", "Secret123"))
        return error = "no sign-in or certificate card: " + person.err(), std::nullopt;
    if (!poll_until([&] {
            return person.err().find("graphics pipeline capabilities") != std::string::npos;
        }))
        return error = "no Graphics Pipeline: " + person.err(), std::nullopt;
    std::optional<Figures> figures;
    {
        bench::XFrames window(person.program().display(), person.program().xauthority());
        std::function<std::uint64_t()> drawn;
        if (window.ok()) drawn = [&] { return window.frames(); };
        // Frames shown: those the GPU path submitted, or on the software
        // renderer (no submission) the window's frames as X damage counts
        // them.
        figures = measure(
            person.program(), server,
            [&] {
                const std::uint64_t submitted = count_of(person.err(), "gfx submitted");
                return submitted > 0 || !drawn ? submitted : drawn();
            },
            error, [&] { return count_of(person.err(), "gfx frame recorded"); }, drawn);
    }
    person.move(10, 400);
    person.keys("ctrl+w");
    if (!poll_until([&] { return server_connections(server.port()) == 0; }, 20s) && figures)
        return error = "the tab did not close: " + person.err(), std::nullopt;
    person.program().signal(SIGTERM);
    person.program().wait();
    return figures;
}

std::optional<Figures> run_peer(const rdp_test::ShadowServer& server, std::string& error) {
    TempFolder dir;
    RunningProgram::Options options;
    options.server_args = kClientScreen;
    options.args.push_back("/v:" + server.address());
    for (std::string arg :
         {"/u:tester", "/p:Secret123", "/cert:ignore", "/gfx:AVC444", "/size:1920x1080"})
        options.args.push_back(arg);
    RunningProgram peer("xfreerdp", dir, {"HOME=" + dir.path().string()}, options);
    if (!peer.wait_until_started()) return error = "xfreerdp did not start", std::nullopt;
    std::optional<Figures> figures;
    {
        // Gone before its X server goes: Xlib ends the process when a
        // display it holds disappears.
        bench::XFrames frames(peer.display(), peer.xauthority());
        if (frames.ok()) {
            figures = measure(
                peer, server, [&] { return frames.frames(); }, error);
        } else {
            error = "xfreerdp's display has no X damage";
        }
    }
    if (!figures) error += ": " + peer.err();
    peer.signal(SIGTERM);
    peer.wait();
    poll_until([&] { return server_connections(server.port()) == 0; }, 20s);
    return figures;
}

void BM_ProgramBesideXfreerdp(benchmark::State& state) {
    for (const char* p :
         {"xvfb-run", "xdotool", "xwd", "Xvfb", "xfreerdp", "freerdp-shadow-cli", "winpr-hash"}) {
        if (!test_support::have_program(p)) {
            state.SkipWithError((std::string(p) + " is not installed").c_str());
            return;
        }
    }
    rdp_test::Display display(kW, kH);
    if (!display.ready()) {
        state.SkipWithError("the server's Xvfb did not start");
        return;
    }
    Painting painting(display.name(), kW, kH);
    if (!painting.ok()) {
        state.SkipWithError("cannot open the server's X display");
        return;
    }
    rdp_test::ShadowServer server(display.name(), "nla", true);
    if (!server.ready()) {
        state.SkipWithError(("the shadow server did not start: " + server.log_tail()).c_str());
        return;
    }
    const bool peer_first = state.range(0) == 1;
    for (auto _ : state) {
        std::string error;
        std::optional<Figures> ours, peer;
        for (int turn = 0; turn < 2; ++turn) {
            const bool peer_turn = (turn == 0) == peer_first;
            auto& figures = peer_turn ? peer : ours;
            figures = peer_turn ? run_peer(server, error) : run_program(server, error);
            if (!figures) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        state.counters["server_updates_per_s"] = ours->server_updates_per_s;
        state.counters["cpu_ms_per_update"] = ours->cpu_ms_per_update;
        state.counters["x_ms_per_update"] = ours->x_ms_per_update;
        state.counters["fps"] = ours->fps;
        state.counters["host_fps"] = ours->host_fps;
        state.counters["window_fps"] = ours->window_fps;
        state.counters["server_cores"] = ours->server_cores;
        state.counters["peer_server_updates_per_s"] = peer->server_updates_per_s;
        state.counters["peer_cpu_ms_per_update"] = peer->cpu_ms_per_update;
        state.counters["peer_x_ms_per_update"] = peer->x_ms_per_update;
        state.counters["peer_fps"] = peer->fps;
        state.counters["peer_damage_fps"] = peer->screen_fps;
        state.counters["peer_server_cores"] = peer->server_cores;
        state.counters["updates_ratio"] =
            peer->server_updates_per_s > 0 ? ours->server_updates_per_s / peer->server_updates_per_s
                                           : 0;
        state.counters["cpu_per_update_ratio"] =
            peer->cpu_ms_per_update > 0 ? ours->cpu_ms_per_update / peer->cpu_ms_per_update : 0;
    }
}

// One long run per order: each starts both clients.
BENCHMARK(BM_ProgramBesideXfreerdp)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
