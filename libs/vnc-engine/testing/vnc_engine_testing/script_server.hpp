#pragma once
// A scripted RFB server for tests, on 127.0.0.1 unless told another IPv4
// address (inside a network namespace of the test): each accepted connection
// runs the next script (the last one repeats) on the server's own thread
// with blocking socket helpers. Script failures are collected, not thrown.
// Destroying the server ends the script it plays.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vnc_test {

// How long a script's read waits for a client that sends nothing before it
// gives up with a failure: far above what a loaded machine makes of a
// client's answer.
inline constexpr std::chrono::seconds kQuietClient{60};

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text);
Bytes u32(std::uint32_t value);
Bytes concat(std::initializer_list<Bytes> parts);

class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    // False (and a failure recorded) when the client is gone.
    bool send(const Bytes& data);
    // Ends the server's sending side; the client reads the end of the stream
    // while the server can still read (or not).
    void close_sending();
    // Exactly n bytes, or fewer when the client closed first.
    Bytes read(std::size_t n);
    // Reads n bytes and records a failure unless they equal `expected`.
    bool expect(const Bytes& expected, const char* what = "bytes");
    // True when the client closes without sending anything more.
    bool expect_eof();
    // Reads until the client closes.
    void drain();
    void fail(std::string message);
    std::function<void(std::string)> on_fail;
    // Set: a read that times out waits on while it returns true (for hosts
    // whose client may stay silent for long, as while media streams).
    std::function<bool()> keep_waiting;
    int fd() const { return fd_; }

  private:
    int fd_;
};

class ScriptServer {
  public:
    using Script = std::function<void(Peer&)>;
    // `port` 0: a free port. A fixed one only inside a namespace of the test.
    explicit ScriptServer(std::vector<Script> scripts, std::string address = "127.0.0.1",
                          std::uint16_t port = 0);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return bind_address_ + ":" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }
    std::vector<std::string> failures() const;
    // Stops accepting: later connection attempts are refused.
    void stop();
    // Fixes the receive buffer of the connections accepted from now on, so
    // that a server that stops reading holds the client's writes back soon.
    void limit_receive_buffer(int bytes);

  private:
    void serve();

    std::vector<Script> scripts_;
    std::string bind_address_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
    // The connection a script is playing, shut down when the server goes.
    std::mutex live_mutex_;
    int live_fd_ = -1;
    std::thread thread_;
};

// The server's side of RFB 3.8 without security and a ServerInit of w x h
// named "t" in the engine's own pixel format; false when the client went
// away or answered otherwise.
bool plain_handshake(Peer& peer, std::uint16_t w, std::uint16_t h);

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t unused_port();

}  // namespace vnc_test
