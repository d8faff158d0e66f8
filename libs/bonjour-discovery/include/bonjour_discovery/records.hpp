#pragma once
// The records of computers found on the local network: what a backend
// reports (`ResolvedService`, `BackendEvent`), what the registry keeps and
// the host list copies (`DiscoveredHost`), and the changes handed to the
// application (`DiscoveryDelta`). Text from the network is sanitised by the
// registry before it lands in a `DiscoveredHost`.

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bonjour_discovery {

// An IPv4 or IPv6 address. Ordered IPv4 before IPv6, then by bytes.
class IpAddress {
  public:
    enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

    IpAddress() = default;  // 0.0.0.0
    static IpAddress v4(std::array<std::uint8_t, 4> bytes);
    static IpAddress v6(std::array<std::uint8_t, 16> bytes);
    // Dotted decimal or standard IPv6 text (no zone); nullopt otherwise.
    static std::optional<IpAddress> parse(std::string_view text);

    Family family() const noexcept { return family_; }
    bool is_v4() const noexcept { return family_ == Family::V4; }
    bool is_v6() const noexcept { return family_ == Family::V6; }
    // The 4 (IPv4) or 16 (IPv6) address bytes, network order.
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return is_v4() ? 4 : 16; }
    // fe80::/10.
    bool is_v6_link_local() const noexcept;

    // Dotted decimal, or the standard compressed IPv6 form.
    std::string to_string() const;

    auto operator<=>(const IpAddress&) const = default;

  private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

// One address of a host: the address and, for IPv6 addresses with a
// non-zero zone, the index of the interface on which it is valid.
struct ScopedIpAddress {
    std::optional<std::uint32_t> scope_id;
    IpAddress ip;

    // The host part of a connect text: dotted decimal, or IPv6 text with
    // "%<scope>" when a scope is set (fe80::1%4).
    std::string host_for_endpoint() const;

    bool operator==(const ScopedIpAddress&) const = default;
};

// Which backend found a host; the host list connects to a Bonjour host with
// VNC and to a LAN probe host with RDP.
enum class DiscoverySource : std::uint8_t {
    Bonjour = 0,   // an RFB service found by DNS-SD browsing
    LanProbe = 1,  // a machine found by the LAN probe
};
const char* to_string(DiscoverySource source) noexcept;

using TxtMap = std::map<std::string, std::string>;

// What a backend reports for one service, as it came from the network.
struct ResolvedService {
    // Unique within its backend: "<name>.<type>.<domain>" for Bonjour,
    // "<address>._rdp._lan" for the LAN probe.
    std::string identity;
    std::string name;
    std::string host_name;                   // empty when the backend has none
    std::vector<ScopedIpAddress> addresses;  // in the backend's order, no duplicates
    std::optional<std::uint32_t> interface_index;
    TxtMap txt;
    std::uint16_t port = 0;
    DiscoverySource source = DiscoverySource::Bonjour;

    bool operator==(const ResolvedService&) const = default;
};

// What a backend tells its service: a service is present (new, changed or
// merely seen again), or a service is gone.
struct BackendEvent {
    struct Resolved {
        ResolvedService service;
        bool operator==(const Resolved&) const = default;
    };
    struct Removed {
        std::string identity;
        bool operator==(const Removed&) const = default;
    };
    std::variant<Resolved, Removed> value;

    static BackendEvent resolved(ResolvedService service) { return {Resolved{std::move(service)}}; }
    static BackendEvent removed(std::string identity) { return {Removed{std::move(identity)}}; }
    bool operator==(const BackendEvent&) const = default;
};

// The registry's record of one host, and what the host list stores.
struct DiscoveredHost {
    using Instant = std::chrono::steady_clock::time_point;

    std::string identity;
    std::string name;
    std::string host_name;
    std::vector<ScopedIpAddress> addresses;
    std::optional<std::uint32_t> interface_index;
    TxtMap txt;
    std::uint16_t port = 0;
    DiscoverySource source = DiscoverySource::Bonjour;
    Instant first_seen{};  // when the identity entered the registry
    Instant last_seen{};   // the latest report of it, changed or not

    // Every field but the two sighting times is equal (addresses in order).
    bool same_content(const DiscoveredHost& other) const;

    // The text to connect to: "host:port", "a.b.c.d:port" or "[v6]:port";
    // empty when there is neither a usable host name nor an address. The
    // host name is used only when it is a valid DNS host name in the
    // multicast DNS domain, so text from the network can never add a port,
    // a zone or brackets of its own, and a record can never turn itself into
    // a name that the system's resolver answers for another host (any host
    // on the link may announce any name): for other names the announced
    // address is what is connected to.
    std::string endpoint() const;

    bool operator==(const DiscoveredHost&) const = default;
};

// One change of the discovered hosts. Added and Updated carry the whole
// record (replacing any held under the same identity); Removed carries the
// identity under which the record was added.
struct DiscoveryDelta {
    struct Added {
        DiscoveredHost host;
        bool operator==(const Added&) const = default;
    };
    struct Updated {
        DiscoveredHost host;
        bool operator==(const Updated&) const = default;
    };
    struct Removed {
        std::string identity;
        bool operator==(const Removed&) const = default;
    };
    std::variant<Added, Updated, Removed> value;

    // The identity the change is about.
    const std::string& identity() const;
    // The record of Added or Updated; nullptr for Removed.
    const DiscoveredHost* host() const;

    bool operator==(const DiscoveryDelta&) const = default;
};

// Removes control characters (U+0000-U+001F, U+007F-U+009F), keeps at most
// `limit` characters of what remains, then trims white space at both ends.
// Ill-formed UTF-8 becomes U+FFFD, so the result is always valid UTF-8.
std::string sanitize_text(std::string_view text, std::size_t limit);

// A DNS host name: labels of ASCII letters, digits and hyphens (1 to 63
// characters, no hyphen at either end) joined by single dots, at most 253
// characters, with an optional final dot.
bool is_dns_host_name(std::string_view name) noexcept;

// A DNS host name in the multicast DNS domain: at least one label before a
// final "local" label (any ASCII case), with an optional final dot.
bool is_multicast_dns_host_name(std::string_view name) noexcept;

}  // namespace bonjour_discovery
