// Small builders of saved hosts, recent sessions and discovered hosts for the
// host-list and sidebar tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bonjour_discovery/records.hpp"
#include "connection_store/date_time.hpp"
#include "connection_store/profile.hpp"
#include "connection_store/recent.hpp"

namespace vellicast::testing {

// A canonical id whose last digits are `n`.
connection_store::ProfileId profile_id(unsigned n);

connection_store::ConnectionProfile saved_host(
    unsigned n, std::string name, std::string host, std::uint16_t port,
    connection_store::Protocol protocol = connection_store::Protocol::Vnc);

connection_store::RecentSession recent_session(
    std::string name, std::string host, std::uint16_t port,
    std::optional<connection_store::ProfileId> id = std::nullopt,
    connection_store::Protocol protocol = connection_store::Protocol::Vnc,
    connection_store::DateTime at = connection_store::DateTime::from_unix(1'700'000'000));

// A Bonjour host (VNC) unless `lan` is set (the LAN probe: RDP).
bonjour_discovery::DiscoveredHost found_host(std::string identity, std::string name,
                                             std::string host_name, std::uint16_t port,
                                             std::vector<std::string> addresses = {},
                                             bool lan = false);

// An address as text, with "%<n>" for a scope.
bonjour_discovery::ScopedIpAddress address(const std::string& text);

}  // namespace vellicast::testing
