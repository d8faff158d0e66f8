// Applying backend events to the registry of one backend.

#include "bonjour_discovery/registry.hpp"

#include <algorithm>

namespace bonjour_discovery {

namespace {

using L = RegistryLimits;

// The reported addresses first, then the held ones, without repeats.
std::vector<ScopedIpAddress> merge_addresses(const std::vector<ScopedIpAddress>& reported,
                                             const DiscoveredHost* held) {
    // Reported addresses come first so that they get the room when the limit is reached and the
    // oldest held ones fall off. Held [A, B] and reported [B, C] give [B, C, A]. An address that
    // is no longer reported therefore stays while there is room, until the host is removed.
    std::vector<ScopedIpAddress> merged;
    const auto take = [&](const std::vector<ScopedIpAddress>& from) {
        for (const auto& a : from) {
            if (merged.size() == L::kAddresses) return;
            if (std::find(merged.begin(), merged.end(), a) == merged.end()) merged.push_back(a);
        }
    };
    take(reported);
    if (held != nullptr) take(held->addresses);
    return merged;
}

TxtMap sanitize_txt(const TxtMap& reported) {
    // The first entries in key order are considered; keys that collide after
    // sanitising keep the entry whose reported key sorts later.
    TxtMap out;
    std::size_t considered = 0;
    for (const auto& [key, value] : reported) {
        // Entries are counted before their keys are cleaned, so those skipped for an empty key use
        // up the limit as well.
        if (considered++ == L::kTxtEntries) break;
        std::string clean_key = sanitize_text(key, L::kTxtKey);
        if (clean_key.empty()) continue;
        out.insert_or_assign(std::move(clean_key), sanitize_text(value, L::kTxtValue));
    }
    return out;
}

}  // namespace

// Turns one event into at most one change; nullopt means the listener has nothing to learn. There
// is no locking in here, the caller holds the mutex.
std::optional<DiscoveryDelta> DiscoveryRegistry::apply(BackendEvent event, Instant now) {
    if (auto* removed = std::get_if<BackendEvent::Removed>(&event.value)) {
        // Cleaned exactly as for a resolved service, otherwise the key would not match the stored
        // one.
        std::string key = sanitize_text(removed->identity, L::kIdentity);
        if (hosts_.erase(key) == 0) return std::nullopt;
        return DiscoveryDelta{DiscoveryDelta::Removed{std::move(key)}};
    }

    auto& service = std::get<BackendEvent::Resolved>(event.value).service;
    std::string key = sanitize_text(service.identity, L::kIdentity);
    if (key.empty() || service.port == 0) return std::nullopt;
    const auto found = hosts_.find(key);
    DiscoveredHost* held = found == hosts_.end() ? nullptr : &found->second;
    // The limit turns away new identities only; a held one is still updated when the registry is
    // full.
    if (held == nullptr && hosts_.size() >= L::kRecords) return std::nullopt;

    DiscoveredHost record;
    record.identity = key;
    record.name = sanitize_text(service.name, L::kName);
    record.host_name = sanitize_text(service.host_name, L::kHostName);
    record.addresses = merge_addresses(service.addresses, held);
    record.interface_index = service.interface_index;
    record.txt = sanitize_txt(service.txt);
    record.port = service.port;
    record.source = service.source;
    // An update keeps the time of the first sighting; only last_seen moves on.
    record.first_seen = held != nullptr ? held->first_seen : now;
    record.last_seen = now;

    // A repeat only refreshes the held time in place, without a delta.
    if (held != nullptr && held->same_content(record)) {
        held->last_seen = now;
        return std::nullopt;
    }
    const bool added = held == nullptr;
    // The delta gets its own copy because the record itself is moved into the map.
    DiscoveredHost copy = record;
    hosts_.insert_or_assign(std::move(key), std::move(record));
    if (added) return DiscoveryDelta{DiscoveryDelta::Added{std::move(copy)}};
    return DiscoveryDelta{DiscoveryDelta::Updated{std::move(copy)}};
}

}  // namespace bonjour_discovery
