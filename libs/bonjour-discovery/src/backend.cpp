// The texts of discovery errors, the shared part of next_event, and named
// threads.

#include "bonjour_discovery/backend.hpp"

#include <pthread.h>

#include <system_error>

#include "bonjour_discovery/thread.hpp"

namespace bonjour_discovery {

// Turns an error kind into the text shown for it, lets a backend wait on its event queue and
// failure slot as one source, and starts threads whose creation errors come back as results.
std::string DiscoveryError::to_string() const {
    switch (kind) {
        case Kind::StartFailed:
            return "the discovery backend could not be started: " + detail;
        case Kind::Stopped:
            return "the discovery backend stopped";
        case Kind::Failed:
            return "discovery failure: " + detail;
    }
    return "discovery failure: " + detail;
}

runtime::Result<std::optional<BackendEvent>, DiscoveryError> next_backend_event(
    EventQueue<BackendEvent>::Receiver& events, PendingFailure& failure,
    std::chrono::milliseconds timeout) {
    using Status = EventQueue<BackendEvent>::Status;
    // Queued events go first: the failure slot is looked at only when the wait ends without an
    // item, and a closed queue gives Stopped without looking at it.
    auto received = events.recv_for(timeout);
    switch (received.status) {
        case Status::Item:
            return std::optional<BackendEvent>(std::move(*received.item));
        case Status::Closed:
            return runtime::Err{DiscoveryError::stopped()};
        case Status::Timeout:
            break;
    }
    if (auto text = failure.take()) return runtime::Err{DiscoveryError::failed(std::move(*text))};
    return std::optional<BackendEvent>();
}

runtime::Result<std::thread, std::string> start_named_thread(std::string name,
                                                             std::function<void()> body) {
    try {
        // The name is cut because pthread_setname_np rejects a longer one outright instead of
        // shortening it; "bonjour-browser" is exactly 15 characters.
        return std::thread([name = std::move(name), body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            // An exception leaving a thread's function would call std::terminate and end the whole
            // process.
            try {
                body();
            } catch (...) {
                // The owner only joins the thread; what ended it is dropped.
            }
        });
    } catch (const std::system_error& error) {
        return runtime::Err{std::string(error.what())};
    }
}

}  // namespace bonjour_discovery
