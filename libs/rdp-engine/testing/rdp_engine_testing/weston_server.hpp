#pragma once
// Weston 10 with its RDP backend on 127.0.0.1, its own runtime folder and a
// TLS key and certificate made for it: a host that draws only with surface
// commands. Stopped by pid.

#include <cstdint>
#include <string>

#include "test_support/process.hpp"

namespace rdp_test {

class WestonServer {
  public:
    WestonServer(std::uint32_t width, std::uint32_t height);
    ~WestonServer();
    bool ready() const { return ready_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log_tail() const;

  private:
    test_support::ScratchDir dir_{"weston"};
    test_support::Process process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

}  // namespace rdp_test
