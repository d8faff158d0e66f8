#pragma once
// The LAN probe backend: finds Windows PCs and other machines that answer
// NetBIOS or WS-Discovery on the local IPv4 networks and reports them as
// Remote Desktop hosts (source LanProbe, port 3389). Every 20 seconds it
// broadcasts a NetBIOS node-status query to port 137 and multicasts a
// WS-Discovery Probe to 239.255.255.250:3702 (time-to-live 1) on every local
// IPv4 network that has a broadcast address; a computer that answers
// WS-Discovery is asked for its NetBIOS name directly. With the check switch
// on, a machine is listed only once a TCP connection to its port 3389
// succeeded within a second; those checks run as tasks on the given runtime.
// The work runs on the thread "lan-discovery" (log target lan_discovery).
//
// The check switch is read on every pass of the worker (a few times a
// second), so the application flips it without restarting discovery.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "bonjour_discovery/backend.hpp"
#include "runtime/result.hpp"

namespace runtime {
class Runtime;
}

namespace lan_discovery {

using bonjour_discovery::BackendEvent;
using bonjour_discovery::DiscoveryError;

class LanBackend final : public bonjour_discovery::DiscoveryBackend {
  public:
    // Opens the two UDP sockets and starts the worker. `runtime` must outlive
    // the backend. Any socket or thread failure is StartFailed with the
    // system's text, and nothing is left running.
    static runtime::Result<std::unique_ptr<LanBackend>, DiscoveryError> start(
        runtime::Runtime& runtime, std::shared_ptr<const std::atomic<bool>> check_switch);

    ~LanBackend() override;

    runtime::Result<std::optional<BackendEvent>, DiscoveryError> next_event(
        std::chrono::milliseconds timeout) override;
    void shutdown() override;

    struct Shared;
    struct Options;
    // The same as start, with the timing of the worker given (for tests).
    static runtime::Result<std::unique_ptr<LanBackend>, DiscoveryError> start_with(
        runtime::Runtime& runtime, std::shared_ptr<const std::atomic<bool>> check_switch,
        const Options& options);

  private:
    LanBackend() = default;
    bonjour_discovery::EventQueue<BackendEvent>::Receiver events_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool stopped_ = false;
};

struct LanBackend::Options {
    std::chrono::milliseconds round_interval{20'000};
};

}  // namespace lan_discovery
