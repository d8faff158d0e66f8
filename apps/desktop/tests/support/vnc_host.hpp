// A scripted RFB 3.8 host for the application's tests: no security or VNC
// authentication that checks the password for real, a small ServerInit, then
// it reads the client's messages until the client leaves, keeping what
// they carried.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/script_server.hpp"

namespace vellicast::testing {

class VncHost {
  public:
    // No password: the host asks for no security. On 127.0.0.1 and a free
    // port unless told otherwise (another address or a fixed port only
    // inside a network namespace of the test).
    explicit VncHost(std::optional<std::string> password = std::nullopt,
                     std::string address = "127.0.0.1", std::uint16_t port = 0);
    ~VncHost();
    VncHost(const VncHost&) = delete;
    VncHost& operator=(const VncHost&) = delete;

    std::string address() const { return server_->address(); }
    // Connections the host accepted, and the password responses (right or
    // wrong) it received on them.
    int connections() const { return server_->accepted(); }
    int answers() const { return answers_.load(); }
    // Sign-ins the host refused and accepted so far.
    int refused() const { return refused_.load(); }
    int accepted() const { return accepted_.load(); }
    // Connections that reached the running phase and then ended.
    int ended() const { return ended_.load(); }
    // Connections in the running phase now.
    int running() const { return running_.load(); }
    std::vector<std::vector<std::int32_t>> encodings() const;
    std::vector<std::string> cut_texts() const;
    std::vector<std::string> failures() const { return server_->failures(); }

  private:
    void serve(vnc_test::Peer& peer);

    std::optional<std::string> password_;
    std::atomic<int> answers_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    std::atomic<int> running_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::int32_t>> encodings_;
    std::vector<std::string> cut_texts_;
    std::unique_ptr<vnc_test::ScriptServer> server_;
};

}  // namespace vellicast::testing
