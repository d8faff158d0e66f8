#pragma once
// A relay on 127.0.0.1 in front of a server that keeps what the client sent
// on each connection: for tests that must know what went out on the wire.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rdp_test {

class WireTap {
  public:
    // Listens on a free port of 127.0.0.1 and forwards each connection to
    // 127.0.0.1:`target`.
    explicit WireTap(std::uint16_t target);
    ~WireTap();
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;

    bool ready() const { return listener_ >= 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The bytes the client sent on each connection so far, in the order the
    // connections came.
    std::vector<std::vector<std::uint8_t>> sent() const;

  private:
    struct Connection;
    void accept_loop();
    void forward(int from, int to, std::size_t record);

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::vector<std::uint8_t>> sent_;
};

}  // namespace rdp_test
