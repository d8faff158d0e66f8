// The Bonjour backend over the Avahi client API: the browser thread with its
// own poll loop, and the callbacks that feed the browse's book-keeping.

#include "logging/log.hpp"

#include "bonjour_discovery/bonjour.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <cstring>
#include <string>
#include <vector>

#include "bonjour/browse.hpp"
#include "bonjour_discovery/thread.hpp"

namespace bonjour_discovery::bonjour {

namespace {

// Connects Avahi's C callbacks to the book-keeping in Browse. The backend keeps the receiving end
// of an event queue and gives the sending end to its thread, where an AvahiBrowse sets up poll
// loop, client and service browser and then iterates until told to stop. Avahi calls back from
// that loop; the callbacks copy their arguments into plain records for Browse, which in turn asks
// AvahiBrowse to start and stop resolvers. Besides the queue, the two threads share only the stop
// flag and the pending failure.
constexpr std::string_view kTarget = "bonjour_discovery::bonjour";
// Bounds how long one poll may block before the stop flag is read again, and so roughly how long
// shutdown waits for an idle browse.
constexpr int kPollSliceMs = 250;
constexpr std::chrono::milliseconds kIdleSlice{250};

}  // namespace

// Owned jointly by the backend and the thread's closure, so the flag and the failure slot live
// until both are done with them.
struct BonjourBackend::Shared {
    std::atomic<bool> stop_requested{false};
    PendingFailure failure;
};

namespace {

// Everything of one browse on the browser thread.
class AvahiBrowse final : public Resolvers {
  public:
    AvahiBrowse(EventQueue<BackendEvent>::Sender events, PendingFailure& failure)
        : browse_(*this, std::move(events), failure) {}

    // The order matters: avahi_client_free also frees the browsers and resolvers made from the
    // client, so freeing it first would leave the pointers used here dangling. The poll goes last
    // because the client's watches and timeouts are registered with it. A pointer is null when
    // begin gave up before creating that object.
    ~AvahiBrowse() override {
        browse_.stop_all();
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        if (client_ != nullptr) avahi_client_free(client_);
        if (poll_ != nullptr) avahi_simple_poll_free(poll_);
    }

    // A failed begin does not end the loop. The thread stays until it is asked to stop, which
    // keeps the sender alive and the queue open; otherwise next_event would answer Stopped and the
    // recorded failure would never be reported.
    void run(const std::atomic<bool>& stop_requested) {
        begin();
        while (!stop_requested.load()) {
            // Without a poll object, or when an iteration returns at once with an error, the sleep
            // keeps the loop from spinning at full speed.
            if (poll_ == nullptr || avahi_simple_poll_iterate(poll_, kPollSliceMs) != 0) {
                std::this_thread::sleep_for(kIdleSlice);
            }
        }
    }

    // Returns as soon as the resolver exists; the outcome arrives later in on_resolve, which
    // passes the same pointer, so it serves as the handle. The request is tied to the interface
    // and protocol of the find, while AVAHI_PROTO_UNSPEC leaves open whether an IPv4 or IPv6
    // address comes back. `error` is written only when null is returned.
    Handle start(const FoundService& service, int& error) override {
        AvahiServiceResolver* resolver = avahi_service_resolver_new(
            client_, service.interface, service.protocol, service.name.c_str(),
            service.type.c_str(), service.domain.c_str(), AVAHI_PROTO_UNSPEC,
            static_cast<AvahiLookupFlags>(0), &AvahiBrowse::on_resolve, this);
        if (resolver == nullptr) error = avahi_client_errno(client_);
        return resolver;
    }

    // Restores the type that start gave away with the handle. The pointer is dead afterwards, so
    // Browse erases the instance holding it after each call.
    void stop(Handle resolver) override {
        avahi_service_resolver_free(
            static_cast<AvahiServiceResolver*>(const_cast<void*>(resolver)));
    }

  private:
    // Each object needs the one before it: the client runs on the poll, the browser on the client.
    // Returning at the first failure leaves the later pointers null, which run and the destructor
    // allow for.
    void begin() {
        poll_ = avahi_simple_poll_new();
        if (poll_ == nullptr) {
            failed(AVAHI_ERR_NO_MEMORY);
            return;
        }
        int error = 0;
        // With no flags set, creation fails at once when the daemon is not running;
        // AVAHI_CLIENT_NO_FAIL would make the client wait for it instead.
        client_ = avahi_client_new(avahi_simple_poll_get(poll_), static_cast<AvahiClientFlags>(0),
                                   &AvahiBrowse::on_client, this, &error);
        if (client_ == nullptr) {
            failed(error);
            return;
        }
        // The temporary strings supply the terminating zero Avahi expects and live until the call
        // has returned.
        browser_ = avahi_service_browser_new(
            client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, std::string(kServiceType).c_str(),
            std::string(kDomain).c_str(), static_cast<AvahiLookupFlags>(0), &AvahiBrowse::on_browse,
            this);
        if (browser_ == nullptr) {
            failed(avahi_client_errno(client_));
            return;
        }
        logging::info(kTarget, "browsing with Avahi", logging::field("service_type", kServiceType),
                      logging::field("domain", kDomain));
    }

    void failed(int error) { browse_.browse_failed(error, avahi_strerror(error)); }

    static void on_client(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        // Also called from inside avahi_client_new, whose own failure is
        // reported once it returns.
        if (state == AVAHI_CLIENT_FAILURE && self->client_ != nullptr) {
            self->failed(avahi_client_errno(client));
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type,
                          const char* domain, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        switch (event) {
            case AVAHI_BROWSER_NEW:
            case AVAHI_BROWSER_REMOVE: {
                // A null pointer must not reach the std::string constructor, so absent texts
                // become empty ones.
                FoundService service{name ? name : "", type ? type : "", domain ? domain : "",
                                     interface, protocol};
                if (event == AVAHI_BROWSER_NEW) {
                    self->browse_.found(service, !self->all_for_now_);
                } else {
                    self->browse_.removed(service);
                }
                break;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW:
                // Set at the end of the initial burst and never reset; found receives its inverse
                // and uses it only for logging.
                self->all_for_now_ = true;
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
            case AVAHI_BROWSER_FAILURE:
                self->failed(avahi_client_errno(self->client_));
                break;
        }
    }

    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char*, const char*, const char*,
                           const char* host_name, const AvahiAddress* address, uint16_t port,
                           AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
            const int error = avahi_client_errno(self->client_);
            // An error code of 0 is passed on as "none", so the log does not speak of "error 0".
            // This call frees the resolver from inside its own callback, which Avahi permits, but
            // the pointer must not be used afterwards.
            self->browse_.resolve_failed(resolver,
                                         error != 0 ? std::optional<int>(error) : std::nullopt);
            return;
        }
        Resolution resolution;
        resolution.host_name = host_name ? host_name : "";
        // Avahi's client API gives the port in host byte order, unlike the address bytes below, so
        // it is taken unchanged.
        resolution.port = port;
        if (address->proto == AVAHI_PROTO_INET6) {
            std::array<std::uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), address->data.ipv6.address, 16);
            resolution.address = IpAddress::v6(bytes);
        } else {
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &address->data.ipv4.address, 4);  // network order
            resolution.address = IpAddress::v4(bytes);
        }
        // The entries come in the order they were sent; the first of a key counts.
        std::vector<std::string> entries;
        for (AvahiStringList* entry = txt; entry != nullptr;
             entry = avahi_string_list_get_next(entry)) {
            // The size is passed explicitly because a TXT entry is binary data and may contain
            // zero bytes.
            entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(entry)),
                                 avahi_string_list_get_size(entry));
        }
        resolution.txt = txt_entries(entries);
        self->browse_.resolved(resolver, std::move(resolution));
    }

    Browse browse_;
    AvahiSimplePoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    bool all_for_now_ = false;
};

}  // namespace

runtime::Result<std::unique_ptr<BonjourBackend>, DiscoveryError> BonjourBackend::start() {
    // std::make_unique cannot reach the private constructor.
    std::unique_ptr<BonjourBackend> backend(new BonjourBackend());
    auto [sender, receiver] = EventQueue<BackendEvent>::make();
    backend->events_ = std::move(receiver);
    backend->shared_ = std::make_shared<Shared>();
    // The sender moves from here into the closure and on into the AvahiBrowse, hence `mutable`; no
    // copy stays behind in the backend to keep the queue open.
    auto thread = start_named_thread(
        "bonjour-browser", [shared = backend->shared_, sender = std::move(sender)]() mutable {
            {
                AvahiBrowse browse(std::move(sender), shared->failure);
                browse.run(shared->stop_requested);
            }
            // The browse held the last sender: from here on next_event says Stopped.
            logging::debug(kTarget, "browse stopped");
        });
    if (!thread) return runtime::Err{DiscoveryError::start_failed(thread.error())};
    backend->thread_ = std::move(thread).value();
    return backend;
}

BonjourBackend::~BonjourBackend() {
    shutdown();
}

runtime::Result<std::optional<BackendEvent>, DiscoveryError> BonjourBackend::next_event(
    std::chrono::milliseconds timeout) {
    return next_backend_event(events_, shared_->failure, timeout);
}

// The flag must be set before the join, or the loop would never end. After the first call the
// thread is no longer joinable, so the destructor may follow an explicit shutdown.
void BonjourBackend::shutdown() {
    if (shared_) shared_->stop_requested.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace bonjour_discovery::bonjour
