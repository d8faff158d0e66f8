/*
 * Builds saved, recent and discovered hosts from plain arguments, with nothing random or taken
 * from the clock, so a test knows ids and times in advance. A malformed id or IP address throws
 * std::logic_error instead of giving a half-filled record.
 */
#include "support/host_builders.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vellicast::testing {

// The number is written in hexadecimal, padded to twelve digits: 10 gives
// 00000000-0000-4000-8000-00000000000a. Distinct numbers give distinct ids, and the same number
// can link a recent session to its saved host.
connection_store::ProfileId profile_id(unsigned n) {
    auto id = connection_store::ProfileId::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n));
    if (!id) throw std::logic_error("bad test id");
    return *id;
}

connection_store::ConnectionProfile saved_host(unsigned n, std::string name, std::string host,
                                               std::uint16_t port,
                                               connection_store::Protocol protocol) {
    // A fixed creation time, earlier than the default time of recent_session.
    auto profile = connection_store::ConnectionProfile::create(
        std::move(name), std::move(host), port,
        connection_store::DateTime::from_unix(1'600'000'000), profile_id(n));
    profile.protocol = protocol;
    return profile;
}

connection_store::RecentSession recent_session(std::string name, std::string host,
                                               std::uint16_t port,
                                               std::optional<connection_store::ProfileId> id,
                                               connection_store::Protocol protocol,
                                               connection_store::DateTime at) {
    connection_store::RecentSession entry;
    entry.profile_id = std::move(id);
    entry.name = std::move(name);
    entry.host = std::move(host);
    entry.port = port;
    entry.protocol = protocol;
    entry.at = at;
    return entry;
}

bonjour_discovery::ScopedIpAddress address(const std::string& text) {
    bonjour_discovery::ScopedIpAddress a;
    std::string ip = text;
    if (const auto percent = text.find('%'); percent != std::string::npos) {
        // fe80::1%3 gives scope 3 and address fe80::1. The scope must be a number: stoul throws on
        // an interface name such as eth0.
        a.scope_id = static_cast<std::uint32_t>(std::stoul(text.substr(percent + 1)));
        ip = text.substr(0, percent);
    }
    auto parsed = bonjour_discovery::IpAddress::parse(ip);
    if (!parsed) throw std::logic_error("bad test address");
    a.ip = *parsed;
    return a;
}

bonjour_discovery::DiscoveredHost found_host(std::string identity, std::string name,
                                             std::string host_name, std::uint16_t port,
                                             std::vector<std::string> addresses, bool lan) {
    bonjour_discovery::DiscoveredHost host;
    host.identity = std::move(identity);
    host.name = std::move(name);
    host.host_name = std::move(host_name);
    host.port = port;
    host.source = lan ? bonjour_discovery::DiscoverySource::LanProbe
                      : bonjour_discovery::DiscoverySource::Bonjour;
    // Each text goes through address(), so a scope is allowed, the order is kept and one bad entry
    // fails the whole host.
    for (const auto& text : addresses) host.addresses.push_back(address(text));
    return host;
}

}  // namespace vellicast::testing
