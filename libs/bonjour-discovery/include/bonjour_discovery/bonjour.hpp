#pragma once
// The Bonjour backend: browses DNS-SD for "_rfb._tcp" in "local." through the
// Avahi daemon, resolves every instance found and reports resolved services
// (source Bonjour) and vanished ones as events. Every Avahi object lives on
// the backend's thread "bonjour-browser", which runs Avahi's poll loop in
// slices of 250 ms; events reach the discovery service through a queue.
//
// Avahi reports a service once per interface and protocol it is seen on;
// each such instance is resolved by itself and the addresses of all of them
// are reported together under the one identity "<name>._rfb._tcp.local.".
// The service is reported gone when its last instance is removed.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "bonjour_discovery/backend.hpp"
#include "runtime/result.hpp"

namespace bonjour_discovery::bonjour {

class BonjourBackend final : public DiscoveryBackend {
  public:
    // Starts the browser thread and returns before browsing has begun. A
    // daemon that cannot be reached is a browse failure, reported once by
    // next_event ("the system could not browse for screen sharing services:
    // error <code>"); only a thread that cannot be created fails here.
    static runtime::Result<std::unique_ptr<BonjourBackend>, DiscoveryError> start();

    ~BonjourBackend() override;

    runtime::Result<std::optional<BackendEvent>, DiscoveryError> next_event(
        std::chrono::milliseconds timeout) override;
    void shutdown() override;

    struct Shared;

  private:
    BonjourBackend() = default;
    EventQueue<BackendEvent>::Receiver events_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace bonjour_discovery::bonjour
