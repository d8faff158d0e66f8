// The instances of a DNS-SD browse and the events they produce.

#include "logging/log.hpp"

#include "bonjour/browse.hpp"

#include <algorithm>

#include "bonjour_discovery/text.hpp"

namespace bonjour_discovery::bonjour {

namespace {

// Tracks each sighting of a service by identity, interface and protocol, and turns sightings into
// events that speak of the identity alone. A find starts a resolver, and its handle is how a later
// result or failure is matched to its instance. A result is stored first and then reported
// together with the addresses of the sibling instances; a removal is reported once no sibling is
// left. Failure of the browse as a whole goes to the failure slot, not into the event queue.
constexpr std::string_view kTarget = "bonjour_discovery::bonjour";

void append_with_dot(std::string& out, std::string_view part) {
    out += part;
    // Adds the dot only where it is missing, so "local" and "local." give the same identity.
    if (part.empty() || part.back() != '.') out += '.';
}

}  // namespace

// For example "Desk", "_rfb._tcp" and "local" give "Desk._rfb._tcp.local.". The name goes in
// unescaped, so dots of its own stay as they are.
std::string identity_of(std::string_view name, std::string_view type, std::string_view domain) {
    std::string identity(name);
    identity += '.';
    append_with_dot(identity, type);
    append_with_dot(identity, domain);
    return identity;
}

ScopedIpAddress scoped_address(const IpAddress& ip, std::int32_t interface) {
    ScopedIpAddress scoped{std::nullopt, ip};
    // A link-local address means nothing without its interface: fe80::1 seen on interface 4 gets
    // scope 4. Other addresses stay unscoped, so the same one seen on two interfaces compares
    // equal in report. Avahi's "unspecified" interface is -1, which the cast would turn into
    // 4294967295.
    if (ip.is_v6_link_local() && interface > 0)
        scoped.scope_id = static_cast<std::uint32_t>(interface);
    return scoped;
}

TxtMap txt_entries(std::span<const std::string> entries) {
    TxtMap txt;
    for (const std::string& entry : entries) {
        // The split is at the first '=': "a=b=c" gives key "a" and value "b=c". Without one,
        // `equals` is npos, so the whole entry becomes the key and the value is empty.
        const std::size_t equals = entry.find('=');
        const std::string_view key = std::string_view(entry).substr(0, equals);
        const std::string_view value = equals == std::string::npos
                                           ? std::string_view()
                                           : std::string_view(entry).substr(equals + 1);
        // An entry such as "=x" has no key and is dropped, as is one whose key or value is not
        // UTF-8; the other entries are still kept.
        if (key.empty() || !text::is_valid_utf8(key) || !text::is_valid_utf8(value)) continue;
        txt.emplace(std::string(key), std::string(value));  // the first of a key stays
    }
    return txt;
}

std::string describe_error(std::optional<int> code) {
    if (!code) return "no error code was reported";
    return "error " + std::to_string(*code);
}

void Browse::found(const FoundService& service, bool more_coming) {
    Key key{identity_of(service.name, service.type, service.domain), service.interface,
            service.protocol};
    auto held = instances_.find(key);
    if (held != instances_.end()) {
        // Found again on the same interface and protocol: the old resolver
        // is stopped first, so neither it nor a late failure of it can touch
        // the new one.
        if (held->second.resolver != nullptr) resolvers_.stop(held->second.resolver);
        instances_.erase(held);
    } else if (instances_.size() >= kMaxPending) {
        // The limit counts every held instance, resolved or not. A service found again never gets
        // here, since it gives up its old entry first.
        logging::warn(kTarget, "service found but too many resolutions are pending; skipped",
                      logging::field("instance", key.identity),
                      logging::field("pending", instances_.size()));
        return;
    }
    logging::debug(kTarget, "service found; resolving", logging::field("instance", key.identity),
                   logging::field("more_coming", more_coming));
    int error = 0;
    Resolvers::Handle resolver = resolvers_.start(service, error);
    if (resolver == nullptr) {
        logging::debug(kTarget, "service did not resolve: " + describe_error(error),
                       logging::field("instance", key.identity));
        // Nothing is stored without a resolver, so a later removal simply finds no instance.
        return;
    }
    // The key is moved only now because the log lines above still read it. The resolution stays
    // empty until resolved fills it.
    instances_.emplace(std::move(key), Instance{service.name, resolver, std::nullopt});
}

void Browse::removed(const FoundService& service) {
    // Has to be built exactly as in found, or the instance would not be met again.
    Key key{identity_of(service.name, service.type, service.domain), service.interface,
            service.protocol};
    logging::debug(kTarget, "service removed", logging::field("instance", key.identity));
    auto held = instances_.find(key);
    if (held != instances_.end()) {
        if (held->second.resolver != nullptr) resolvers_.stop(held->second.resolver);
        instances_.erase(held);
    }
    // The service stays while it is still seen on another interface or
    // protocol; an identity never held is reported gone all the same (the
    // registry ignores what it does not hold).
    if (!has_instances(key.identity)) events_.send(BackendEvent::removed(key.identity));
}

void Browse::resolved(Resolvers::Handle resolver, Resolution resolution) {
    auto it = find_resolver(resolver);
    // A handle no longer held belongs to a resolver that was already stopped; its result is
    // dropped.
    if (it == instances_.end()) return;
    const Key& key = it->first;
    if (resolution.port == 0) {
        logging::debug(kTarget, "service resolved without a usable port; ignored",
                       logging::field("instance", key.identity));
        // The instance, its resolver and any earlier resolution stay as they were, so a later
        // result with a port can still be reported.
        return;
    }
    // Must come before report, which reads the host name, port and TXT entries from this instance
    // and gathers addresses from the stored resolutions, this one included.
    it->second.resolution = std::move(resolution);
    ResolvedService service = report(key, it->second);
    logging::debug(kTarget, "service resolved", logging::field("instance", key.identity),
                   logging::field("host", service.host_name), logging::field("port", service.port),
                   logging::field("addresses", service.addresses.size()));
    events_.send(BackendEvent::resolved(std::move(service)));
}

void Browse::resolve_failed(Resolvers::Handle resolver, std::optional<int> error) {
    auto it = find_resolver(resolver);
    if (it == instances_.end()) return;
    logging::debug(kTarget, "service did not resolve: " + describe_error(error),
                   logging::field("instance", it->first.identity));
    // Stopped before the entry is erased, since the entry is what records that the resolver is
    // still to be freed. Instances on other interfaces or protocols carry on.
    resolvers_.stop(resolver);
    instances_.erase(it);
}

void Browse::browse_failed(std::optional<int> error, std::string_view reason) {
    std::string text =
        "the system could not browse for screen sharing services: " + describe_error(error);
    if (reason.empty()) {
        logging::warn(kTarget, text);
    } else {
        logging::warn(kTarget, text, logging::field("reason", reason));
    }
    // The recorded text carries only the error code; the readable reason goes to the log alone.
    // Recorded last because the text is moved away.
    failure_.record(std::move(text));
}

// Needs the Resolvers object still working, so AvahiBrowse calls it before freeing its client. It
// sends no Removed events.
void Browse::stop_all() {
    for (auto& [key, instance] : instances_) {
        if (instance.resolver != nullptr) resolvers_.stop(instance.resolver);
    }
    instances_.clear();
}

Browse::Instances::iterator Browse::find_resolver(Resolvers::Handle resolver) {
    // Keeps a null handle from matching an instance that has no resolver. The search below is
    // linear because the map is ordered by key, not by handle; kMaxPending bounds its length.
    if (resolver == nullptr) return instances_.end();
    return std::find_if(instances_.begin(), instances_.end(),
                        [&](const auto& entry) { return entry.second.resolver == resolver; });
}

bool Browse::has_instances(const std::string& identity) const {
    // The smallest possible interface and protocol make this land on the identity's first
    // instance, if there is one. Zero would not do, as Avahi uses -1 for "unspecified". This
    // relies on keys being ordered by identity first.
    auto it = instances_.lower_bound(Key{identity, INT32_MIN, INT32_MIN});
    return it != instances_.end() && it->first.identity == identity;
}

// `latest` must already hold a resolution. Name, host name, port and TXT entries come from it
// alone; only the addresses are merged across instances.
ResolvedService Browse::report(const Key& key, const Instance& latest) const {
    ResolvedService service;
    service.identity = key.identity;
    service.name = latest.name;
    service.host_name = latest.resolution->host_name;
    service.port = latest.resolution->port;
    service.txt = latest.resolution->txt;
    service.source = DiscoverySource::Bonjour;
    // Every resolved instance of the identity in a fixed order (interface,
    // then protocol), so a repeated report compares equal in the registry.
    for (auto it = instances_.lower_bound(Key{key.identity, INT32_MIN, INT32_MIN});
         it != instances_.end() && it->first.identity == key.identity; ++it) {
        // This instance is still being resolved and has no address yet.
        if (!it->second.resolution) continue;
        ScopedIpAddress address =
            scoped_address(it->second.resolution->address, it->first.interface);
        if (std::find(service.addresses.begin(), service.addresses.end(), address) !=
            service.addresses.end())
            continue;
        // The first scoped address in key order decides, so the lowest such interface wins; with
        // no link-local address the field stays empty.
        if (!service.interface_index && address.scope_id)
            service.interface_index = address.scope_id;
        service.addresses.push_back(address);
    }
    return service;
}

}  // namespace bonjour_discovery::bonjour
