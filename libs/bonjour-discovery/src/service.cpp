// The "discovery" thread: backend events into the registry, changes to the
// listener, and the health log.

#include "logging/log.hpp"

#include "bonjour_discovery/service.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "bonjour_discovery/registry.hpp"
#include "bonjour_discovery/thread.hpp"

namespace bonjour_discovery::service {

namespace {

constexpr std::string_view kTarget = "bonjour_discovery::service";
// Also bounds how late a stop request is noticed, since the flag is read only between waits.
constexpr std::chrono::milliseconds kWait{250};
constexpr std::chrono::milliseconds kPauseAfterFailure{250};

}  // namespace

// Owned jointly by the service object and its thread, so the object can be moved while the thread
// runs. The error text and the registry have separate mutexes, and the loop never holds both.
struct DiscoveryService::Shared {
    std::mutex registry_mutex;
    DiscoveryRegistry registry;
    std::mutex error_mutex;
    std::string error;  // display text of the failure last logged; empty while healthy
    std::atomic<bool> stop_requested{false};

    // Logs only on the step from unhealthy to healthy; in a healthy run it returns at once.
    void clear_error() {
        std::lock_guard lock(error_mutex);
        if (error.empty()) return;
        logging::info(kTarget, "discovery healthy again");
        error.clear();
    }

    void set_error(const DiscoveryError& failure) {
        std::string text = failure.to_string();
        std::lock_guard lock(error_mutex);
        // A failure that repeats with the same text is logged once; a different text is logged
        // again.
        if (error != text) logging::warn(kTarget, "discovery unhealthy: " + text);
        error = std::move(text);
    }
};

namespace {

void run(std::unique_ptr<DiscoveryBackend> backend, const DiscoveryListener& listener,
         DiscoveryService::Shared& shared) {
    while (!shared.stop_requested.load()) {
        auto next = backend->next_event(kWait);
        if (next.is_err()) {
            shared.set_error(next.error());
            // Stopped is final, so the loop ends; other failures are retried after the pause,
            // which keeps a backend that fails at once from spinning the thread.
            if (next.error().kind == DiscoveryError::Kind::Stopped) break;
            std::this_thread::sleep_for(kPauseAfterFailure);
            continue;
        }
        // A wait that ends without an event also counts as healthy.
        shared.clear_error();
        if (!next->has_value()) continue;
        std::optional<DiscoveryDelta> delta;
        {
            std::lock_guard lock(shared.registry_mutex);
            delta = shared.registry.apply(std::move(**next), std::chrono::steady_clock::now());
        }
        // Called on the discovery thread after the registry lock is released. The span covers a
        // local, so the listener must copy what it wants to keep. An empty listener is allowed.
        if (delta && listener) listener(std::span<const DiscoveryDelta>(&*delta, 1));
    }
    backend->shutdown();
}

}  // namespace

DiscoveryService::DiscoveryService(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

DiscoveryService::DiscoveryService(DiscoveryService&&) noexcept = default;

DiscoveryService& DiscoveryService::operator=(DiscoveryService&& other) noexcept {
    if (this != &other) {
        // The own thread has to be joined first: assigning to a joinable std::thread ends the
        // process.
        stop();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

DiscoveryService::~DiscoveryService() {
    stop();
}

runtime::Result<DiscoveryService, std::string> DiscoveryService::start(
    std::unique_ptr<DiscoveryBackend> backend, DiscoveryListener listener) {
    auto shared = std::make_shared<Shared>();
    // The thread holds the backend and its own references; what it does not
    // take over when it cannot be created is destroyed here.
    auto owned = std::make_shared<std::unique_ptr<DiscoveryBackend>>(std::move(backend));
    auto thread =
        start_named_thread("discovery", [owned, listener = std::move(listener), shared]() mutable {
            // run takes the backend by value, so it is shut down and destroyed on the discovery
            // thread.
            run(std::move(*owned), listener, *shared);
        });
    if (!thread) return runtime::Err{"spawning the discovery thread: " + thread.error()};
    return DiscoveryService(std::move(shared), std::move(thread).value());
}

void DiscoveryService::request_stop() {
    // A moved-from service has no shared state, hence the check.
    if (shared_) shared_->stop_requested.store(true);
}

// Can be called repeatedly, as a joined thread is no longer joinable. Not for use from the
// listener, which runs on the very thread being joined.
void DiscoveryService::stop() {
    request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace bonjour_discovery::service
