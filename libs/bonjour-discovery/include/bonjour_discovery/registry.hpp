#pragma once
// The registry of one backend: turns its events into at most one change
// each, with every text sanitised and every list bounded, so memory stays
// bounded whatever the network sends and a host that is merely seen again
// costs a lookup and a comparison.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "bonjour_discovery/records.hpp"

namespace bonjour_discovery {

struct RegistryLimits {
    static constexpr std::size_t kIdentity = 128;
    static constexpr std::size_t kName = 128;
    static constexpr std::size_t kHostName = 255;
    static constexpr std::size_t kTxtEntries = 32;
    static constexpr std::size_t kTxtKey = 64;
    static constexpr std::size_t kTxtValue = 255;
    static constexpr std::size_t kAddresses = 16;
    static constexpr std::size_t kRecords = 256;
};

class DiscoveryRegistry {
  public:
    using Instant = DiscoveredHost::Instant;

    // Applies one event at `now`: Added for a new identity, Updated when a
    // held record's content changed, Removed for a held identity that is
    // gone, nothing otherwise (an unchanged report only moves last_seen).
    std::optional<DiscoveryDelta> apply(BackendEvent event, Instant now);

    // Ordered by the bytes of the identity; the key is the record's identity.
    const std::map<std::string, DiscoveredHost>& hosts() const noexcept { return hosts_; }

  private:
    std::map<std::string, DiscoveredHost> hosts_;
};

}  // namespace bonjour_discovery
