// gnome-remote-desktop 43, headless, in a network namespace of its own (it
// listens on every interface): a session bus, pipewire, wireplumber and a
// headless mutter with one virtual monitor, all started by one script that
// stops them together; and a relay on this namespace's loopback to its
// port inside, so that a program outside reaches it at 127.0.0.1.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/netns.hpp"
#include "test_support/process.hpp"

namespace vellicast::testing {

class GrdServer {
  public:
    // The account it takes.
    static constexpr const char* kUser = "tester";
    static constexpr const char* kPassword = "Secret123";

    GrdServer(std::uint32_t width, std::uint32_t height);
    ~GrdServer();
    GrdServer(const GrdServer&) = delete;
    GrdServer& operator=(const GrdServer&) = delete;

    bool ready() const { return ready_; }
    // The relay's address on this namespace's loopback.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }
    std::string log_tail() const;

    // The programs it needs, none when all are there.
    static std::optional<std::string> missing();

    // Gives the session a sound output that goes nowhere (a headless session
    // has no sound card, and the server only sends what the session plays):
    // before a client connects. False when the session does not show it.
    bool add_sound_sink();
    // Plays a sound file in the session to its end; false when it failed.
    bool play(const std::filesystem::path& sound);
    // The programs sound needs, none when all are there.
    static std::optional<std::string> missing_for_sound();

  private:
    // Runs a program inside, with the session's folders; its exit status.
    int in_session(const std::vector<std::string>& argv, const std::string& log) const;
    void relay();
    void pump(int outside);

    test_support::ScratchDir dir_{"grd"};
    std::optional<test_support::NetNamespace> ns_;
    test_support::Process session_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread relay_;
    std::mutex pumps_mutex_;
    std::vector<std::thread> pumps_;
    bool ready_ = false;
};

}  // namespace vellicast::testing
