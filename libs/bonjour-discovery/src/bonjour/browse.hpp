#pragma once
// The book-keeping of one DNS-SD browse, apart from Avahi so that it can be
// driven by tests: the instances found (one per interface and protocol), the
// resolver of each, the addresses of each identity's instances merged into
// one report, and the events those produce.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bonjour_discovery/backend.hpp"
#include "bonjour_discovery/records.hpp"

namespace bonjour_discovery::bonjour {

inline constexpr std::string_view kServiceType = "_rfb._tcp";
inline constexpr std::string_view kDomain = "local.";
// Instances known at once (resolved or still resolving).
inline constexpr std::size_t kMaxPending = 512;

// A service instance as the browser reports it.
struct FoundService {
    std::string name;
    std::string type;
    std::string domain;
    std::int32_t interface = -1;  // Avahi interface index
    std::int32_t protocol = -1;   // Avahi protocol (0 IPv4, 1 IPv6)
};

// "<name>.<type>.<domain>", each of type and domain ending in one dot as
// DNS-SD writes them: Studio, _rfb._tcp, local give Studio._rfb._tcp.local.
std::string identity_of(std::string_view name, std::string_view type, std::string_view domain);

// One resolved address as Avahi reports it, with the interface it was found
// on; IPv6 link-local addresses keep that interface as their zone.
ScopedIpAddress scoped_address(const IpAddress& ip, std::int32_t interface);

// TXT entries in the order they were sent, "key=value" or a bare "key". The
// first entry of a key counts; empty keys and entries whose key or value is
// not valid UTF-8 are skipped; a bare key has an empty value.
TxtMap txt_entries(std::span<const std::string> entries);

// "error <code>", or "no error code was reported".
std::string describe_error(std::optional<int> code);

// What one resolver reported.
struct Resolution {
    std::string host_name;
    IpAddress address;
    std::uint16_t port = 0;
    TxtMap txt;
};

// Starts and stops resolvers; the Avahi glue implements it.
class Resolvers {
  public:
    using Handle = const void*;
    virtual ~Resolvers() = default;
    // Starts resolving one instance; nullptr with an error code on failure.
    virtual Handle start(const FoundService& service, int& error) = 0;
    // Stops and frees a resolver started here.
    virtual void stop(Handle resolver) = 0;
};

class Browse {
  public:
    Browse(Resolvers& resolvers, EventQueue<BackendEvent>::Sender events, PendingFailure& failure)
        : resolvers_(resolvers), events_(std::move(events)), failure_(failure) {}
    ~Browse() { stop_all(); }
    Browse(const Browse&) = delete;
    Browse& operator=(const Browse&) = delete;

    void found(const FoundService& service, bool more_coming);
    void removed(const FoundService& service);
    void resolved(Resolvers::Handle resolver, Resolution resolution);
    void resolve_failed(Resolvers::Handle resolver, std::optional<int> error);
    // Records the failure for next_event; `reason` (the library's own words
    // for the code) goes into the warning only.
    void browse_failed(std::optional<int> error, std::string_view reason = {});
    // Stops every resolver and forgets every instance; sends nothing.
    void stop_all();

    std::size_t pending() const noexcept { return instances_.size(); }

  private:
    struct Key {
        std::string identity;
        std::int32_t interface;
        std::int32_t protocol;
        auto operator<=>(const Key&) const = default;
    };
    struct Instance {
        std::string name;
        Resolvers::Handle resolver = nullptr;
        std::optional<Resolution> resolution;
    };
    using Instances = std::map<Key, Instance>;

    Instances::iterator find_resolver(Resolvers::Handle resolver);
    bool has_instances(const std::string& identity) const;
    ResolvedService report(const Key& key, const Instance& latest) const;

    Resolvers& resolvers_;
    EventQueue<BackendEvent>::Sender events_;
    PendingFailure& failure_;
    Instances instances_;
};

}  // namespace bonjour_discovery::bonjour
