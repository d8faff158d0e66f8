#pragma once
// What both whole-program benchmarks share: a host screen that an X client
// replaces without pause, and the CPU time a client used, its X server's
// included.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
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
    Full,   // the whole screen, without pause
    Small,  // 5 % of it in 64x64 tiles at scattered places, without pause
    None,   // once, then it stays still
};

// The painter, changing the screen on its own thread.
class Painting {
  public:
    Painting(const std::string& display, std::uint32_t width, std::uint32_t height,
             Change change = Change::Full)
        : painter_(display, width, height, changing_colour, 4),
          thread_([this, width, height, change] {
              if (change == Change::None) {
                  painter_.show(0);
                  return;
              }
              constexpr std::uint32_t kTile = 64;
              const std::uint32_t columns = width / kTile, rows = height / kTile;
              const std::uint32_t tiles = std::max<std::uint32_t>(1, columns * rows / 20);
              std::uint32_t seed = 1;
              for (int k = 0; !stop_; ++k) {
                  if (change == Change::Full) {
                      painter_.show(k);
                      continue;
                  }
                  for (std::uint32_t t = 0; t < tiles; ++t) {
                      seed = seed * 1664525u + 1013904223u;
                      const std::uint32_t at = (seed >> 8) % (columns * rows);
                      painter_.show_area(k, (at % columns) * kTile, (at / columns) * kTile, kTile,
                                         kTile);
                  }
              }
          }) {}
    ~Painting() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return painter_.ok(); }

  private:
    vnc_test::XPainter painter_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// User + system CPU seconds in a /proc stat line (of a process: all its
// threads; of a task: that thread).
inline double stat_cpu_seconds(const std::string& stat) {
    std::istringstream in(stat);
    std::string field;
    // The name (field 2) is in parentheses and may hold blanks.
    std::getline(in, field, ')');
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

// CPU seconds of a process's threads by name, numbered names taken as one
// ("llvmpipe-3" counts as "llvmpipe"); threads that ended are not counted.
inline std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
    std::map<std::string, double> by_name;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string name = vellicast::testing::read_file(task.path() / "comm");
        while (!name.empty() &&
               (name.back() == '\n' || std::isdigit(static_cast<unsigned char>(name.back()))))
            name.pop_back();
        if (!name.empty() && name.back() == '-') name.pop_back();
        by_name[name] += stat_cpu_seconds(vellicast::testing::read_file(task.path() / "stat"));
    }
    return by_name;
}

}  // namespace bench
