// The whole program against TigerVNC's own viewer, in one run on one server:
// a 1920x1080 Xvnc on whose screen an X client puts 30 pictures a second,
// each changing the whole screen (argument change=0), 5 % of it in scattered
// 64x64 tiles (change=1), the whole of a 3840x2160 Xvnc (change=3), or
// nothing: the screen stays still (change=2). The program (started as a
// person starts it, the host opened from the sidebar as a saved host that
// prefers the encoding, its window sized so that the whole picture is shown
// one to one) and xtigervncviewer (-RemoteResize=0, the same encoding,
// quality and compression levels) take turns; argument peer_first=1 starts
// with the viewer, so that alternate runs see the machine's load drift the
// other way.
//
// Each client's span starts once its screen shows the host's first picture
// and a moment has passed: a changing screen starts changing then (it was
// one colour until then), and stops at the end of the span, which takes in
// the last pictures still on their way. A still screen (a picture, not one
// colour) is measured at rest, a few seconds after the first picture. Both
// are measured per pixel the server sent in the span: the server logs each
// connection's pixels when it closes, by kind, and the first picture's are
// its solid ones (the changing pictures have none). Per update and per
// second too, but an update is no unit of work: a client that asks more
// often takes the same pixels in more, smaller updates. After the span each
// client's screen must show the host's, pixel for pixel (Tight's JPEG
// images within a tolerance).
//
// CPU: the time on a processor of the client's threads and of those of the
// X server it draws into (each client runs under an Xvfb of its own, which
// takes its pictures), to the nanosecond (each thread's schedstat; a thread
// that ends within the span is not counted), the X server's reported apart
// too (x_ns_per_pixel). The program's window frames that took new pixels
// (frames_shown_per_s, its "picture closed" log line) are not updates: one
// slow update may be shown in several frames, or several updates in one.
// The program's CPU is also split by thread (ns_per_pixel_*, ms_per_s_*
// when still), to show where its time goes. Every run reports the machine's
// load average before and after it. BENCH_SCREENSHOT=<folder> keeps both
// clients' screens as the check saw them; BENCH_HOLD=<seconds> keeps a
// still screen's client at rest that long before its span, its pid on
// stderr, to be looked at with perf or strace; BENCH_THREADS=1 writes the
// program's pid as its span begins, and each of its threads' CPU and times
// on a processor over the span.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>
#include <QImage>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
using bench::ClientCpu;
using bench::Painting;
using bench::x_server_pid;
using test_support::ScreenImage;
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
constexpr double kPicturesPerSecond = 30;
// How long a changing screen changes, and how long a still one is watched.
constexpr auto kChanging = 8s;
constexpr auto kStill = 15s;
// From the first picture to the span's start: the client's start-up work
// (its window's first frames) is not measured.
constexpr auto kRest = 1s;
// A still screen's client rests this long after its first picture: as
// long as a person takes to leave it alone (the program's search field,
// where the host was typed, keeps the focus, and its caret stops blinking
// 10 s after the last key).
constexpr auto kStillRest = 10s;
// After the last change: the pictures still on their way are taken in.
constexpr auto kSettle = 1s;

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

// What the server logged of a connection when it closed it.
struct ServerCounts {
    std::uint64_t updates = 0;
    // Pixels sent, and those sent as solid rectangles among them.
    double pixels = 0;
    double solid_pixels = 0;
};

// A count as the server writes it, with an SI prefix ("64 kpixels",
// "2.0736 Mpixels").
double si_count(const std::string& number, const std::string& prefix) {
    static const std::string kPrefixes = "kMGTPE";
    double value = std::stod(number);
    if (!prefix.empty())
        for (std::size_t p = 0; p <= kPrefixes.find(prefix[0]); ++p) value *= 1000;
    return value;
}

// The counts of the connection that closed last.
std::optional<ServerCounts> last_connection_counts(const vnc_test::Xvnc& xvnc) {
    const std::string log = read_file(xvnc.log());
    const auto closing = log.rfind("closing 127.0.0.1::");
    if (closing == std::string::npos) return std::nullopt;
    const auto closed = log.find("Connections: closed", closing);
    if (closed == std::string::npos) return std::nullopt;
    const std::string block = log.substr(closing, closed - closing);
    ServerCounts counts;
    std::smatch m;
    if (!std::regex_search(block, m, std::regex(R"(Framebuffer updates: (\d+))")))
        return std::nullopt;
    counts.updates = std::stoull(m[1]);
    const std::string number = R"(([0-9.]+(?:e[+-]?[0-9]+)?) ([kMGTPE]?)pixels)";
    const std::regex solid(R"(Solid: [0-9.]+ [kMGTPE]?rects, )" + number);
    for (auto it = std::sregex_iterator(block.begin(), block.end(), solid);
         it != std::sregex_iterator(); ++it)
        counts.solid_pixels += si_count((*it)[1], (*it)[2]);
    const std::regex total(R"(Total: [0-9.]+ [kMGTPE]?rects, )" + number);
    bool found = false;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), total);
         it != std::sregex_iterator(); ++it) {
        counts.pixels = si_count((*it)[1], (*it)[2]);
        found = true;
    }
    if (!found) return std::nullopt;
    return counts;
}

std::uint32_t pixel_at(const ScreenImage& image, std::uint32_t x, std::uint32_t y) {
    std::uint32_t v = 0;
    std::memcpy(&v, &image.bgrx[(std::size_t{y} * image.width + x) * 4], 4);
    return v & 0xFFFFFFu;
}

// The largest difference of the three colours of two pixels.
int colour_distance(std::uint32_t a, std::uint32_t b) {
    int most = 0;
    for (int shift = 0; shift < 24; shift += 8)
        most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return most;
}

// None when the client's screen shows the whole of the host's somewhere,
// pixel for pixel, each colour of a pixel off by `tolerance` at most (a
// lossy encoding's); else how the nearest place differs.
std::optional<std::string> picture_difference(const ScreenImage& client, const ScreenImage& host,
                                              int tolerance) {
    if (host.width == 0 || host.height == 0) return "the host's screen is empty";
    if (client.width < host.width || client.height < host.height)
        return "the client's screen is smaller than the host's";
    // The corners and a grid find the place (near colours count: a lossy
    // picture is found, to say how far off it is).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> samples = {
        {0, 0}, {host.width - 1, 0}, {0, host.height - 1}, {host.width - 1, host.height - 1}};
    for (std::uint32_t j = 0; j < 16; ++j)
        for (std::uint32_t i = 0; i < 16; ++i)
            samples.emplace_back(host.width * (2 * i + 1) / 32, host.height * (2 * j + 1) / 32);
    constexpr int kNear = 32;
    std::size_t best = 0;
    std::pair<std::uint32_t, std::uint32_t> best_at{0, 0};
    for (std::uint32_t oy = 0; oy + host.height <= client.height; ++oy) {
        for (std::uint32_t ox = 0; ox + host.width <= client.width; ++ox) {
            std::size_t matched = 0;
            for (const auto& [x, y] : samples)
                matched += colour_distance(pixel_at(client, ox + x, oy + y),
                                           pixel_at(host, x, y)) <= kNear;
            if (matched > best) best = matched, best_at = {ox, oy};
        }
    }
    if (best < samples.size() / 2) return "the host's picture is nowhere on the client's screen";
    const auto [ox, oy] = best_at;
    std::uint64_t differing = 0;
    int farthest = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
    for (std::uint32_t y = 0; y < host.height; ++y) {
        for (std::uint32_t x = 0; x < host.width; ++x) {
            const int d = colour_distance(pixel_at(client, ox + x, oy + y), pixel_at(host, x, y));
            if (d <= tolerance) continue;
            ++differing;
            farthest = std::max(farthest, d);
            if (!at) at = std::pair{x, y};
        }
    }
    if (differing == 0) return std::nullopt;
    std::ostringstream out;
    out << "shown at " << ox << "," << oy << " with " << differing << " of "
        << std::uint64_t{host.width} * host.height << " pixels different (by up to " << farthest
        << " in a colour), the first at " << at->first << "," << at->second << " (0x" << std::hex
        << pixel_at(client, ox + at->first, oy + at->second) << " for 0x"
        << pixel_at(host, at->first, at->second) << ")";
    return out.str();
}

void save_screen(const ScreenImage& image, const std::string& name) {
    const char* shots = std::getenv("BENCH_SCREENSHOT");
    if (shots == nullptr) return;
    const QImage picture(image.bgrx.data(), int(image.width), int(image.height),
                         int(image.width) * 4, QImage::Format_RGB32);
    std::filesystem::create_directories(shots);
    picture.save(QString::fromStdString(std::string(shots) + "/" + name + ".png"));
}

using ThreadSeconds = std::map<std::string, double>;

// The CPU seconds each group of the program's threads used between two
// readings: its main thread (the UI, and the software renderer's drawing),
// llvmpipe's threads (drawing with OpenGL), the engine's runtime, its
// decoding threads, and the rest.
ThreadSeconds thread_groups(pid_t pid, const bench::ThreadsCpu& start,
                            const bench::ThreadsCpu& end) {
    const auto group_of = [pid](pid_t tid, const bench::ThreadCpu& thread) -> std::string {
        if (tid == pid) return "ui";
        if (thread.name == "llvmpipe") return "render";
        if (thread.name == "vellicast-rt") return "engine";
        if (thread.name == "vellicast-dec") return "decode";
        return "other";
    };
    ThreadSeconds groups;
    for (const char* group : {"ui", "render", "engine", "decode", "other"}) {
        const auto in_group = [&](pid_t tid, const bench::ThreadCpu& t) {
            return group_of(tid, t) == group;
        };
        groups[group] = bench::cpu_between(start, end, in_group);
        groups[std::string("runs_") + group] = bench::cpu_between(start, end, in_group, true);
    }
    return groups;
}

struct Figures {
    double seconds = 0;
    // Pixels the server sent in the span (a changing screen), and its
    // updates over the whole connection.
    double pixels = 0;
    std::uint64_t updates = 0;
    ClientCpu cpu;
    // The program's CPU seconds by thread over the span, and its window
    // frames that took new pixels over the whole session.
    ThreadSeconds threads;
    double frames_shown = 0;
    // Pictures the host's screen changed to during the span.
    double pictures = 0;
    double load_before = 0, load_after = 0;
};

// One client's connection to the server: made before the client
// connects, measured once it shows the first picture.
class Span {
  public:
    // `label` names the screenshots (BENCH_SCREENSHOT); `tolerance`: how
    // far a colour of the client's picture may be off the host's.
    Span(const vnc_test::Xvnc& xvnc, std::string label, int tolerance)
        : xvnc_(xvnc),
          label_(std::move(label)),
          tolerance_(tolerance),
          accepted_before_(count_of(read_file(xvnc.log()), "Connections: accepted")),
          closed_before_(count_of(read_file(xvnc.log()), "Connections: closed")) {
        figures_.load_before = bench::load_average();
    }

    // Until the server accepted the client's connection and the client
    // shows `first` (the host's screen), then the span, then the check of
    // the client's screen against the host's. `split`: the client's CPU is
    // split by thread (the program's).
    bool measure(const RunningProgram& client, Painting& painting, bool still,
                 const ScreenImage& first, const std::string& name, std::string& error,
                 bool split = false) {
        const pid_t x_server = x_server_pid(client.display());
        if (x_server <= 0) return error = "no X server for the " + name + "'s display", false;
        if (!poll_until([&] {
                return count_of(read_file(xvnc_.log()), "Connections: accepted") > accepted_before_;
            }))
            return error = "the " + name + " did not connect: " + client.err(), false;
        if (!shows(client, first, 60s, name, error)) return false;
        std::this_thread::sleep_for(still ? kStillRest : kRest);
        if (const char* hold = std::getenv("BENCH_HOLD"); hold && still) {
            std::fprintf(stderr, "holding the %s (pid %d, its X server %d) for %s s\n",
                         name.c_str(), int(client.pid()), int(x_server), hold);
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
        }
        if (split && std::getenv("BENCH_THREADS"))
            std::fprintf(stderr, "the span of the %s (pid %d) begins\n", name.c_str(),
                         int(client.pid()));
        const bench::ThreadsCpu client_start = bench::thread_cpu(client.pid());
        const bench::ThreadsCpu x_start = bench::thread_cpu(x_server);
        const std::uint64_t pictures_start = painting.pictures();
        const auto start = std::chrono::steady_clock::now();
        if (still) {
            std::this_thread::sleep_for(kStill);
        } else {
            painting.start();
            std::this_thread::sleep_for(kChanging);
            painting.stop();
            std::this_thread::sleep_for(kSettle);
        }
        const bench::ThreadsCpu client_end = bench::thread_cpu(client.pid());
        const bench::ThreadsCpu x_end = bench::thread_cpu(x_server);
        figures_.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures_.cpu = {bench::cpu_between(client_start, client_end),
                        bench::cpu_between(x_start, x_end)};
        figures_.pictures = double(painting.pictures() - pictures_start);
        if (split) figures_.threads = thread_groups(client.pid(), client_start, client_end);
        if (split && std::getenv("BENCH_THREADS"))
            for (const auto& [tid, thread] : client_end) {
                const auto before = client_start.find(tid);
                if (before == client_start.end()) continue;
                std::fprintf(stderr, "%d %s: %.2f ms, %.0f runs\n", int(tid), thread.name.c_str(),
                             1000 * (thread.seconds - before->second.seconds),
                             thread.runs - before->second.runs);
            }
        figures_.load_after = bench::load_average();
        // The last picture.
        const auto last = test_support::capture_root(xvnc_.display());
        if (!last) return error = "no capture of the host's screen", false;
        return shows(client, *last, 20s, name, error);
    }

    // Once the client is gone: what the server counted. False, with the
    // error, when it counted nothing.
    bool finish(std::string& error) {
        if (!poll_until(
                [&] {
                    return count_of(read_file(xvnc_.log()), "Connections: closed") > closed_before_;
                },
                20s))
            return error = "the server did not close the connection", false;
        std::optional<ServerCounts> counts;
        poll_until([&] { return (counts = last_connection_counts(xvnc_)).has_value(); }, 5s);
        if (!counts) {
            const std::string log = read_file(xvnc_.log());
            return error = "no counts in the server's log: " +
                           log.substr(log.size() - std::min<std::size_t>(log.size(), 1500)),
                   false;
        }
        figures_.updates = counts->updates;
        figures_.pixels = std::max(0.0, counts->pixels - counts->solid_pixels);
        return true;
    }

    Figures& figures() { return figures_; }

  private:
    // Polls the client's screen until it shows `host` (bounded).
    bool shows(const RunningProgram& client, const ScreenImage& host, std::chrono::seconds limit,
               const std::string& name, std::string& error) {
        std::optional<std::string> difference = "no capture of the client's screen";
        std::optional<ScreenImage> screen;
        poll_until(
            [&] {
                screen = client.capture();
                if (screen) difference = picture_difference(*screen, host, tolerance_);
                return !difference;
            },
            limit);
        if (screen) save_screen(*screen, name + "-" + label_);
        if (difference) save_screen(host, "host-" + label_);
        if (difference) return error = "the " + name + "'s screen: " + *difference, false;
        return true;
    }

    const vnc_test::Xvnc& xvnc_;
    std::string label_;
    int tolerance_;
    std::size_t accepted_before_, closed_before_;
    Figures figures_;
};

struct Encoding {
    const char* name;  // TigerVNC's name
    store::EncodingPreference preference;
    // How far a colour of a shown picture may be off the host's: Tight
    // sends these pictures as JPEG images (quality 8), and the server does
    // not refresh them losslessly.
    int tolerance;
};

const Encoding kEncodings[] = {
    {"ZRLE", store::EncodingPreference::Zrle, 0},
    {"Tight", store::EncodingPreference::Tight, 40},
    {"Hextile", store::EncodingPreference::Hextile, 0},
};

// The program showing the server, its host saved with the encoding first.
std::optional<Figures> run_program(const vnc_test::Xvnc& xvnc, ScreenSize size,
                                   const Encoding& encoding, Painting& painting, bool still,
                                   const ScreenImage& first, std::string& error) {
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
    // to compare) in the same set-up.
    const char* other = std::getenv("BENCH_PROGRAM");
    RunningProgram program(other != nullptr ? other : VELLICAST_PROGRAM, dir,
                           {"HOME=" + home.string()}, options);
    if (!program.wait_until_shown()) return error = "the program did not start", std::nullopt;
    const std::string window = program.window_id();
    // The session area beside the sidebar (300 pixels and its 5-pixel
    // gap, as a new data folder has it) is a little wider than the host's
    // screen (the window's border takes a pixel) and a little higher (under
    // the 36-pixel title bar), so that the whole picture is shown one to
    // one, as the viewer shows it.
    program.run_on_display("xdotool windowsize --sync " + window + " " +
                           std::to_string(size.width + 310) + " " +
                           std::to_string(size.height + 80));
    program.run_on_display("xdotool windowfocus --sync " + window);
    // The pointer stays on the sidebar, off the picture, so that the
    // window's keys stay the window's: Control+W closes the tab.
    program.run_on_display("xdotool mousemove 20 400");
    program.run_on_display("xdotool key ctrl+k");
    program.run_on_display("xdotool type --delay 20 " + vellicast::testing::quoted(name));
    Span span(xvnc, encoding.name, encoding.tolerance);
    program.run_on_display("xdotool key Return");
    if (!span.measure(program, painting, still, first, "program", error, true)) return std::nullopt;
    program.run_on_display("xdotool key ctrl+w");
    std::smatch m;
    std::string err;
    if (!poll_until([&] {
            err = program.err();
            return std::regex_search(err, m, std::regex(R"(picture closed frames_shown=(\d+))"));
        }))
        return error = "the tab did not close: " + err, std::nullopt;
    span.figures().frames_shown = std::stod(m[1]);
    if (keep_log != nullptr) std::ofstream(keep_log) << err;
    if (!span.finish(error)) return std::nullopt;
    program.signal(SIGTERM);
    program.wait();
    return span.figures();
}

// xtigervncviewer on its own X server, the same span.
std::optional<Figures> run_viewer(const vnc_test::Xvnc& xvnc, ScreenSize size,
                                  const Encoding& encoding, Painting& painting, bool still,
                                  const ScreenImage& first, std::string& error) {
    TempFolder dir;
    Span span(xvnc, encoding.name, encoding.tolerance);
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
    if (!span.measure(viewer, painting, still, first, "viewer", error)) return std::nullopt;
    viewer.signal(SIGTERM);
    viewer.wait();
    if (!span.finish(error)) return std::nullopt;
    return span.figures();
}

double ratio(double ours, double peer) {
    return peer > 0 ? ours / peer : 0;
}

void BM_ProgramBesideTigerViewer(benchmark::State& state) {
    const Encoding& encoding = kEncodings[state.range(0)];
    for (const char* p : {"xvfb-run", "xdotool", "xwd", "xtigervncviewer"}) {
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
    const bool still = change == 2;
    const bool peer_first = state.range(2) == 1;
    for (auto _ : state) {
        std::string error;
        std::optional<Figures> ours, peer;
        for (int turn = 0; turn < 2; ++turn) {
            // Each client starts from the same held screen.
            Painting painting(xvnc->display(), size.width, size.height,
                              {change == 1 ? bench::Change::Small
                               : still     ? bench::Change::None
                                           : bench::Change::Full,
                               kPicturesPerSecond, true});
            const auto first = test_support::capture_root(xvnc->display());
            if (!painting.ok() || !first) {
                state.SkipWithError("cannot paint or capture the server's X display");
                return;
            }
            const bool peer_turn = (turn == 0) == peer_first;
            auto& figures = peer_turn ? peer : ours;
            figures = peer_turn
                          ? run_viewer(*xvnc, size, encoding, painting, still, *first, error)
                          : run_program(*xvnc, size, encoding, painting, still, *first, error);
            if (!figures) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        const auto per_s = [](const Figures& f, double v) { return v / f.seconds; };
        const auto ns_per_pixel = [](const Figures& f, double seconds) {
            return f.pixels > 0 ? 1e9 * seconds / f.pixels : 0;
        };
        state.counters["load_before"] = std::min(ours->load_before, peer->load_before);
        state.counters["load_after"] = std::max(ours->load_after, peer->load_after);
        state.counters["updates_per_s"] = per_s(*ours, double(ours->updates));
        state.counters["peer_updates_per_s"] = per_s(*peer, double(peer->updates));
        state.counters["updates_ratio"] = ratio(double(ours->updates), double(peer->updates));
        state.counters["cpu_ms_per_s"] = per_s(*ours, 1000 * ours->cpu.total());
        state.counters["peer_cpu_ms_per_s"] = per_s(*peer, 1000 * peer->cpu.total());
        state.counters["cpu_per_s_ratio"] =
            ratio(per_s(*ours, ours->cpu.total()), per_s(*peer, peer->cpu.total()));
        // A group's figure, or the times its threads were given a processor.
        const auto runs = [](const std::string& group) { return group.starts_with("runs_"); };
        if (still) {
            for (const auto& [group, value] : ours->threads)
                state.counters[runs(group) ? group + "_per_s" : "ms_per_s_" + group] =
                    per_s(*ours, runs(group) ? value : 1000 * value);
            continue;
        }
        state.counters["pictures_per_s"] =
            ours->pictures / std::chrono::duration<double>(kChanging).count();
        state.counters["mpixels_per_s"] = per_s(*ours, ours->pixels / 1e6);
        state.counters["peer_mpixels_per_s"] = per_s(*peer, peer->pixels / 1e6);
        state.counters["pixels_ratio"] =
            ratio(per_s(*ours, ours->pixels), per_s(*peer, peer->pixels));
        state.counters["cpu_ns_per_pixel"] = ns_per_pixel(*ours, ours->cpu.total());
        state.counters["x_ns_per_pixel"] = ns_per_pixel(*ours, ours->cpu.x_server);
        state.counters["peer_cpu_ns_per_pixel"] = ns_per_pixel(*peer, peer->cpu.total());
        state.counters["peer_x_ns_per_pixel"] = ns_per_pixel(*peer, peer->cpu.x_server);
        state.counters["cpu_per_pixel_ratio"] =
            ratio(ns_per_pixel(*ours, ours->cpu.total()), ns_per_pixel(*peer, peer->cpu.total()));
        const auto ms_per_update = [](const Figures& f) {
            return f.updates > 0 ? 1000 * f.cpu.total() / double(f.updates) : 0;
        };
        state.counters["cpu_ms_per_update"] = ms_per_update(*ours);
        state.counters["peer_cpu_ms_per_update"] = ms_per_update(*peer);
        state.counters["frames_shown_per_s"] = per_s(*ours, ours->frames_shown);
        for (const auto& [group, value] : ours->threads) {
            if (runs(group))
                state.counters[group + "_per_update"] =
                    ours->updates > 0 ? value / double(ours->updates) : 0;
            else
                state.counters["ns_per_pixel_" + group] = ns_per_pixel(*ours, value);
        }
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
