#pragma once
// The discovery service: one thread named "discovery" per backend that takes
// the backend's events, applies them to its own registry and hands every
// resulting change to the application's listener. It also watches the
// backend's health and logs each change once ("discovery unhealthy: {}",
// "discovery healthy again"; target bonjour_discovery::service).
//
// How the application uses it (both backends, the same listener):
//
//   auto listener = [](std::span<const DiscoveryDelta> batch) {
//       // on a "discovery" thread, possibly two at once: log, copy, post to
//       // the UI thread; never block for long
//   };
//   auto bonjour = bonjour::BonjourBackend::start();               // bonjour.hpp
//   if (bonjour) services.push_back(*service::DiscoveryService::start(
//                    std::move(*bonjour), listener));
//   auto lan = lan_discovery::LanBackend::start(runtime, check_switch);
//   if (lan) services.push_back(*service::DiscoveryService::start(std::move(*lan), listener));
//   ...
//   if (!bonjour) warn("Bonjour: " + bonjour.error().to_string());  // and the same for LAN
//   ...
//   for (auto& s : services) s.request_stop();  // tell them all first,
//   services.clear();                           // then each joins its threads
//
// The listener receives the changes in order: Added the first time an
// identity is seen, Updated when its record changes, Removed when the
// backend says it is gone. Stopping sends no Removed: whoever stops
// discovery forgets the hosts it was given.

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "bonjour_discovery/backend.hpp"
#include "bonjour_discovery/records.hpp"
#include "runtime/result.hpp"

namespace bonjour_discovery::service {

// Called on a service's thread with a batch of changes (one per call
// today); may run on two services' threads at the same time.
using DiscoveryListener = std::function<void(std::span<const DiscoveryDelta>)>;

class DiscoveryService {
  public:
    // Starts the thread "discovery", which owns the backend from now on and
    // destroys it when it ends. Fails only when the thread cannot be
    // created ("spawning the discovery thread: <why>"); then nothing runs.
    static runtime::Result<DiscoveryService, std::string> start(
        std::unique_ptr<DiscoveryBackend> backend, DiscoveryListener listener);

    DiscoveryService(DiscoveryService&&) noexcept;
    DiscoveryService& operator=(DiscoveryService&&) noexcept;
    // Does what stop does.
    ~DiscoveryService();

    // Asks the thread to stop without waiting (a list of services can be
    // told all at once, then joined one by one).
    void request_stop();
    // Asks the thread to stop and waits for it, and with it for the
    // backend's shutdown. A second call does nothing.
    void stop();
    // The thread has been joined.
    bool stopped() const noexcept { return !thread_.joinable(); }

    struct Shared;

  private:
    DiscoveryService(std::shared_ptr<Shared> shared, std::thread thread);
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace bonjour_discovery::service
