// The host list's contents and the lookups behind row keys and typed hosts.

#include "hosts/host_list.hpp"

#include <algorithm>
#include <cstring>

namespace vellicast::hosts {

namespace {

using connection_store::ConnectionProfile;
using connection_store::RecentSession;

// Row keys are one of these prefixes followed by an identifier: the profile id, the position in
// recents_, or the discovery identity. rows() writes the same prefixes as plain literals when it
// builds the keys, so a change here must be made there too or the lookups below stop finding their
// rows.
constexpr std::string_view kBookmarkPrefix = "b:";
constexpr std::string_view kRecentPrefix = "r:";
constexpr std::string_view kDiscoveredPrefix = "d:";

// The host texts a discovered host is known under: its host name, then the
// text of each address.
bool seen_as(const DiscoveredHost& host, std::string_view text) {
    if (same_host(text, host.host_name)) return true;
    return std::any_of(host.addresses.begin(), host.addresses.end(), [&](const auto& address) {
        return same_host(text, address.host_for_endpoint());
    });
}

}  // namespace

void HostList::set_profiles(std::vector<ConnectionProfile> profiles) {
    bookmarks_ = std::move(profiles);
}

void HostList::upsert_profile(ConnectionProfile profile) {
    for (auto& existing : bookmarks_) {
        // Replacing in place keeps the host's position, which matters because bookmark_for_host
        // returns the first match in list order.
        if (existing.id == profile.id) {
            existing = std::move(profile);
            return;
        }
    }
    // Appending may reallocate the vector, so a pointer from profile_for_key or bookmark_for_host
    // must not be held across this call.
    bookmarks_.push_back(std::move(profile));
}

void HostList::remove_profile(const connection_store::ProfileId& id) {
    std::erase_if(bookmarks_, [&](const auto& p) { return p.id == id; });
}

void HostList::set_recents(std::vector<RecentSession> sessions) {
    // The filter runs before the list is stored, so "r:" positions count connected entries only:
    // of connected, not connected, connected, the third entry is "r:1". A new list also gives old
    // "r:" keys a new meaning.
    std::erase_if(sessions, [](const auto& s) {
        return s.outcome.kind != connection_store::RecentOutcome::Kind::Connected;
    });
    recents_ = std::move(sessions);
}

void HostList::apply_deltas(std::span<const DiscoveryDelta> deltas) {
    for (const DiscoveryDelta& delta : deltas) {
        // A delta without a host is a removal. Deltas are applied in order, so the last one for an
        // identity decides, and removing an unknown identity does nothing.
        if (const DiscoveredHost* host = delta.host()) {
            discovered_.insert_or_assign(host->identity, *host);
        } else {
            discovered_.erase(delta.identity());
        }
    }
}

const ConnectionProfile* HostList::profile_for_key(std::string_view key) const {
    if (!key.starts_with(kBookmarkPrefix)) return nullptr;
    const std::string_view id = key.substr(kBookmarkPrefix.size());
    if (!connection_store::is_canonical_id(id)) return nullptr;
    for (const auto& profile : bookmarks_) {
        if (profile.id.text() == id) return &profile;
    }
    return nullptr;
}

std::optional<std::uint64_t> recent_index(std::string_view key) {
    if (!key.starts_with(kRecentPrefix) || key.size() <= kRecentPrefix.size()) return std::nullopt;
    std::string_view digits = key.substr(kRecentPrefix.size());
    // The size check above guarantees a first character here. One plus sign is dropped, so "r:+7"
    // gives 7, "r:+" is refused as empty, and "r:++7" fails on the second plus in the loop.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With value 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit
        // 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

const RecentSession* HostList::recent_for_key(std::string_view key) const {
    const auto index = recent_index(key);
    // The comparison is made in 64 bits before the cast, so a huge index cannot be truncated into
    // a valid one where size_t is narrower.
    if (!index || *index >= recents_.size()) return nullptr;
    return &recents_[static_cast<std::size_t>(*index)];
}

const DiscoveredHost* HostList::discovered_for_key(std::string_view key) const {
    if (!key.starts_with(kDiscoveredPrefix)) return nullptr;
    const auto found = discovered_.find(std::string(key.substr(kDiscoveredPrefix.size())));
    return found == discovered_.end() ? nullptr : &found->second;
}

std::optional<Target> HostList::target_for_key(std::string_view key) const {
    if (const ConnectionProfile* profile = profile_for_key(key)) {
        return ProfileTarget{profile->id.text()};
    }
    if (const DiscoveredHost* host = discovered_for_key(key)) {
        std::vector<std::string> announced;
        for (const auto& address : host->addresses)
            announced.push_back(address.host_for_endpoint());
        return EndpointTarget{host->endpoint(), display_name(*host), protocol_of(*host),
                              std::move(announced)};
    }
    if (const RecentSession* entry = recent_for_key(key)) {
        // A recent session whose saved host still exists becomes a target for that saved host,
        // looked up through its "b:" key. If the host has been removed, the endpoint, name and
        // protocol kept in the entry are used instead.
        if (entry->profile_id) {
            const std::string saved = std::string(kBookmarkPrefix) + entry->profile_id->text();
            if (const ConnectionProfile* profile = profile_for_key(saved)) {
                return ProfileTarget{profile->id.text()};
            }
        }
        return EndpointTarget{endpoint_of(entry->host, entry->port), entry->name, entry->protocol};
    }
    return std::nullopt;
}

const ConnectionProfile* HostList::bookmark_for_host(std::string_view host,
                                                     std::uint16_t port) const {
    // The given host is itself the first alias, so the search works with nothing discovered.
    std::vector<std::string> aliases{std::string(host)};
    for (const auto& [identity, seen] : discovered_) {
        // Each discovered host is tested against the given host, not against aliases gathered so
        // far, so aliases reach one step and do not chain from one discovered host to another.
        if (seen.port != port || !seen_as(seen, host)) continue;
        aliases.push_back(seen.host_name);
        for (const auto& address : seen.addresses) aliases.push_back(address.host_for_endpoint());
    }
    // Profiles form the outer loop, so the earliest saved host wins whichever alias it matched.
    for (const auto& profile : bookmarks_) {
        if (profile.port != port) continue;
        for (const std::string& alias : aliases) {
            if (same_host(profile.host, alias)) return &profile;
        }
    }
    return nullptr;
}

std::vector<boost::asio::ip::tcp::endpoint> HostList::address_hints(
    std::string_view endpoint) const {
    namespace ip = boost::asio::ip;
    const auto [host, port] = split_endpoint(endpoint);
    std::vector<ip::tcp::endpoint> hints;
    // Any host on the link can announce any name with its own address: only
    // a name that multicast DNS alone answers may take announced addresses.
    // A name the system's resolver answers otherwise (a saved or typed DNS
    // name) is connected where the resolver says, never where a neighbour
    // claims it lives.
    if (!bonjour_discovery::is_multicast_dns_host_name(host)) return hints;
    for (const auto& [identity, seen] : discovered_) {
        // Only the name counts: an address alone says nothing about the
        // host's other addresses.
        if (seen.port != port || !same_host(seen.host_name, host)) continue;
        for (const auto& address : seen.addresses) {
            if (address.ip.is_v4()) {
                ip::address_v4::bytes_type bytes{};
                // Copies 4 bytes here and 16 in the IPv6 case below; asio's bytes_type expects
                // them in network order.
                std::memcpy(bytes.data(), address.ip.data(), bytes.size());
                hints.emplace_back(ip::address_v4(bytes), port);
                continue;
            }
            // A link-local address is usable only on its interface.
            if (address.ip.is_v6_link_local() && !address.scope_id) continue;
            ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), address.ip.data(), bytes.size());
            // Scope 0 means no particular interface; link-local addresses without a scope were
            // skipped above.
            hints.emplace_back(ip::address_v6(bytes, address.scope_id.value_or(0)), port);
        }
    }
    return hints;
}

Protocol protocol_of(const DiscoveredHost& host) {
    // The protocol follows from how the host was found. seen_under in the row code relies on it
    // too, so a change here also alters which saved hosts count as online.
    return host.source == bonjour_discovery::DiscoverySource::LanProbe ? Protocol::Rdp
                                                                       : Protocol::Vnc;
}

std::string display_name(const DiscoveredHost& host) {
    // Prefers the announced name, then the host name without its trailing dots ("studio.local."
    // becomes "studio.local"), and falls back to the endpoint when both are empty.
    if (!host.name.empty()) return host.name;
    if (host.host_name.empty()) return host.endpoint();
    std::string_view name = host.host_name;
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(name);
}

}  // namespace vellicast::hosts
