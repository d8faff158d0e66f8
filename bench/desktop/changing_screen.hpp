#pragma once
// What both whole-program benchmarks share: a host screen that an X client
// changes, the CPU time a client used, its X server's included, and the
// machine's load.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "vnc_engine_testing/x_painter.hpp"

namespace bench {

// Picture k: 16x16 tiles of hashed colours with a gradient inside, shifted
// by k, so that every pixel changes from one picture to the next.
inline std::uint32_t changing_colour(int k, std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = ((x / 16 + std::uint32_t(k) * 7) * 73856093u) ^ ((y / 16) * 19349663u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xF0F0F0u) | ((x & 15) << 16) | ((y & 15) << 8) | ((x + y + std::uint32_t(k)) & 15);
}

// How the host's screen changes.
enum class Change {
    Full,   // the whole screen
    Small,  // 5 % of it in 64x64 tiles at scattered places
    None,   // once, then it stays still
};

// The colour of a held screen before its changes start: one colour, which
// every encoding sends exactly, as solid rectangles (the changing pictures
// have none), so that the server's count of the pixels it sent can leave
// the first picture out.
constexpr std::uint32_t kHeldColour = 0x2d6a8f;

struct PaintingOptions {
    Change change = Change::Full;
    // Pictures a second; 0: one after the other without pause.
    double pictures_per_second = 0;
    // The screen stays one colour (kHeldColour) until start().
    bool held = false;
};

// The painter, changing the screen on its own thread: changing pictures 1
// to 4 in turn (picture 0 is the held colour). A still screen shows picture
// 1 and nothing after it.
class Painting {
  public:
    Painting(const std::string& display, std::uint32_t width, std::uint32_t height,
             PaintingOptions options = {})
        : painter_(
              display, width, height,
              [](int k, std::uint32_t x, std::uint32_t y) {
                  return k == 0 ? kHeldColour : changing_colour(k, x, y);
              },
              5),
          width_(width),
          height_(height),
          options_(options) {
        if (!painter_.ok()) return;
        if (options_.change == Change::None) {
            painter_.show(1);
        } else if (options_.held) {
            painter_.show(0);
        } else {
            start();
        }
    }
    ~Painting() { stop(); }
    Painting(const Painting&) = delete;
    Painting& operator=(const Painting&) = delete;

    bool ok() const { return painter_.ok(); }
    // Starts the changes (none on a still screen).
    void start() {
        if (options_.change == Change::None || thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this] { paint(); });
    }
    // Stops the changes; returns once the last one is on the screen.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Pictures put on the screen since the painting began.
    std::uint64_t pictures() const { return pictures_.load(std::memory_order_relaxed); }

  private:
    void paint() {
        using clock = std::chrono::steady_clock;
        constexpr std::uint32_t kTile = 64;
        const std::uint32_t columns = width_ / kTile, rows = height_ / kTile;
        const std::uint32_t tiles = std::max<std::uint32_t>(1, columns * rows / 20);
        const auto period =
            options_.pictures_per_second > 0
                ? std::chrono::duration_cast<clock::duration>(
                      std::chrono::duration<double>(1.0 / options_.pictures_per_second))
                : clock::duration::zero();
        auto next = clock::now();
        std::uint32_t seed = 1;
        for (int k = 0; !stop_; ++k) {
            const int picture = 1 + k % 4;
            if (options_.change == Change::Full) {
                painter_.show(picture);
            } else {
                for (std::uint32_t t = 0; t < tiles; ++t) {
                    seed = seed * 1664525u + 1013904223u;
                    const std::uint32_t at = (seed >> 8) % (columns * rows);
                    painter_.show_area(picture, (at % columns) * kTile, (at / columns) * kTile,
                                       kTile, kTile);
                }
            }
            pictures_.fetch_add(1, std::memory_order_relaxed);
            if (period == clock::duration::zero()) continue;
            // A painter that fell behind goes on from now rather than
            // catching up in a burst.
            next += period;
            const auto now = clock::now();
            if (next < now) next = now;
            std::this_thread::sleep_until(next);
        }
    }

    vnc_test::XPainter painter_;
    std::uint32_t width_, height_;
    PaintingOptions options_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> pictures_{0};
    std::thread thread_;
};

// User + system CPU seconds in a /proc stat line (of a process: all its
// threads; of a task: that thread).
inline double stat_cpu_seconds(const std::string& stat) {
    // The name (field 2) is in parentheses and may hold blanks and
    // parentheses of its own ("Thread (pooled)").
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    std::vector<std::string> rest;
    while (in >> field) rest.push_back(field);
    // Fields 14 and 15 of the line; `rest` starts at field 3.
    if (rest.size() < 13) return 0;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    return (std::stod(rest[11]) + std::stod(rest[12])) / tick;
}

inline double cpu_seconds(pid_t pid) {
    return stat_cpu_seconds(
        vellicast::testing::read_file("/proc/" + std::to_string(pid) + "/stat"));
}

// The X server of a display (":N" or ":N.S"): the pid in its lock file,
// /tmp/.XN-lock, as every X server writes it; 0 when there is none.
inline pid_t x_server_pid(const std::string& display) {
    const auto colon = display.find(':');
    if (colon == std::string::npos) return 0;
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    std::istringstream in(vellicast::testing::read_file("/tmp/.X" + number + "-lock"));
    long pid = 0;
    in >> pid;
    return in ? pid_t(pid) : 0;
}

// The CPU a client costs: its own process's and that of the X server it
// draws into (each client has an X server of its own), read together.
struct ClientCpu {
    double client = 0;
    double x_server = 0;
    double total() const { return client + x_server; }
    ClientCpu operator-(const ClientCpu& since) const {
        return {client - since.client, x_server - since.x_server};
    }
};

inline ClientCpu client_cpu(pid_t client, pid_t x_server) {
    return {cpu_seconds(client), x_server > 0 ? cpu_seconds(x_server) : 0};
}

// A thread of a process: its name, numbered names taken as one
// ("llvmpipe-3" counts as "llvmpipe"), and the CPU time it has used, to the
// nanosecond, and the times it was given a processor (its schedstat).
struct ThreadCpu {
    std::string name;
    double seconds = 0;
    double runs = 0;
};
using ThreadsCpu = std::map<pid_t, ThreadCpu>;

// Each thread of a process, by thread id.
inline ThreadsCpu thread_cpu(pid_t pid) {
    ThreadsCpu threads;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name = vellicast::testing::read_file(task.path() / "comm");
        while (!name.empty() &&
               (name.back() == '\n' || std::isdigit(static_cast<unsigned char>(name.back()))))
            name.pop_back();
        if (!name.empty() && name.back() == '-') name.pop_back();
        std::istringstream in(vellicast::testing::read_file(task.path() / "schedstat"));
        double ns = 0, waited = 0, runs = 0;
        if (!(in >> ns >> waited >> runs)) continue;  // it ended meanwhile
        threads[pid_t(std::stol(task.path().filename().string()))] = {name, ns / 1e9, runs};
    }
    return threads;
}

// The CPU seconds (or, with `runs`, the times given a processor) the
// threads used between two readings: those of the threads in the second (a
// thread new since the first counts from 0). A thread that ended in between
// is not counted.
inline double cpu_between(const ThreadsCpu& start, const ThreadsCpu& end,
                          const std::function<bool(pid_t, const ThreadCpu&)>& counted = {},
                          bool runs = false) {
    double sum = 0;
    for (const auto& [tid, thread] : end) {
        if (counted && !counted(tid, thread)) continue;
        const auto before = start.find(tid);
        const auto of = [runs](const ThreadCpu& t) { return runs ? t.runs : t.seconds; };
        sum += std::max(0.0, of(thread) - (before == start.end() ? 0 : of(before->second)));
    }
    return sum;
}

// The machine's load average over the last minute.
inline double load_average() {
    std::istringstream in(vellicast::testing::read_file("/proc/loadavg"));
    double load = 0;
    in >> load;
    return load;
}

}  // namespace bench
