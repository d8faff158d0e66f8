#pragma once
// Recording and replaying one RFB session for the replay benchmark. The
// recorder is a small client of a real server: it asks for the engine's
// pixel format and one encoding, and keeps the bytes of every framebuffer
// update. The replay server, run in a child process on 127.0.0.1, plays
// those bytes to each client that connects, one update per request, and
// reports how long the client took from the first update to its request
// after the last one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Recording {
    std::uint16_t width = 0, height = 0;
    std::vector<std::vector<std::uint8_t>> updates;  // message type byte included
    std::uint64_t bytes() const;
};

// Connects to a server on 127.0.0.1:port without security, asks for the
// engine's pixel format and `encodings`, then for each of `frames` pictures
// calls `show` (which puts picture k on the screen) and keeps the updates
// until `complete` says the decoded picture shows it. Empty on failure,
// with the reason in `error`.
struct RecordOptions {
    std::uint16_t port = 0;
    std::vector<std::int32_t> encodings;
    int frames = 0;
    std::function<void(int)> show;
    // Picture k decoded so far (BGRA, width * 4 per row): true once whole.
    std::function<bool(int, const std::vector<std::uint8_t>&)> complete;
};
std::optional<Recording> record(const RecordOptions& options, std::string& error);

// The replay server in a child process, stopped by pid when dropped. Each
// client gets the recorded updates `passes` times over, in recorded order.
class ReplayServer {
  public:
    explicit ReplayServer(const Recording& recording, int passes = 1);
    ~ReplayServer();
    ReplayServer(const ReplayServer&) = delete;
    ReplayServer& operator=(const ReplayServer&) = delete;

    bool ready() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }
    // The time the last client spent from the first update to its request
    // after the last one; none when it did not get that far within `limit`.
    std::optional<std::chrono::nanoseconds> wait_for_round(std::chrono::seconds limit);

  private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace bench
