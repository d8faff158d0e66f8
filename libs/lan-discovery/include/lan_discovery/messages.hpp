#pragma once
// The wire formats of the LAN probe, as pure functions (bytes in, values
// out, bounded by their input): the NetBIOS node-status query and the parse
// of its answer (RFC 1002, 4.2.17 and 4.2.18), and the WS-Discovery Probe
// (April 2005, SOAP 1.2) with the minimal reading of ProbeMatches. Malformed,
// truncated or foreign input gives nothing, never an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {
class RandomSource;
}

namespace lan_discovery {

inline constexpr std::uint16_t kNetbiosPort = 137;
inline constexpr std::uint16_t kWsDiscoveryPort = 3702;
inline constexpr std::string_view kWsDiscoveryGroup = "239.255.255.250";

// ---- NetBIOS ----

inline constexpr std::size_t kNodeStatusQuerySize = 50;

// A node-status query for the wildcard name "*"; `broadcast` sets the
// broadcast flag (0x0010) for a query sent to a network's broadcast address.
std::array<std::uint8_t, kNodeStatusQuerySize> node_status_query(std::uint16_t transaction_id,
                                                                 bool broadcast);

struct NodeStatus {
    std::string name;                      // the first unique name with suffix 0x00, sanitised
    std::optional<std::string> workgroup;  // the first group name with suffix 0x00, sanitised
    std::uint16_t transaction_id = 0;

    bool operator==(const NodeStatus&) const = default;
};

// A node-status answer, or nothing when the datagram is not one (or names
// no machine). Reads at most 64 name entries.
std::optional<NodeStatus> parse_node_status(std::span<const std::uint8_t> datagram);

// ---- WS-Discovery ----

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case from 16 random bytes,
// with the version (4) and variant (10) bits set.
std::string uuid_v4_text(std::array<std::uint8_t, 16> random);
// A fresh message identifier from `random`; all random bits zero if the
// source fails.
std::string new_message_id(runtime::RandomSource& random);

// The Probe document (one line) with "urn:uuid:<message_id>" as MessageID
// and an empty Probe, so that every target answers.
std::string probe_document(std::string_view message_id);

struct ProbeMatch {
    std::string address;       // trimmed content of the first Address element; may be empty
    bool is_computer = false;  // Types lists a type whose local part is "Computer"

    bool operator==(const ProbeMatch&) const = default;
};

// Every ProbeMatch element in document order (the ProbeMatches wrapper is
// not one). `text` is UTF-8.
std::vector<ProbeMatch> parse_probe_matches(std::string_view text);

struct Element {
    std::string_view content;  // between the opening and the closing tag; empty for <x/>
    std::size_t after = 0;     // position after the element
};

// The next element at or after `start` whose local name (the part after
// the tag's last ":") is exactly `local_name`, closed by a tag with the same
// prefix. A tag name ends at white space, "/" or ">". Nothing when none is
// found or its closing tag is missing.
std::optional<Element> element(std::string_view text, std::string_view local_name,
                               std::size_t start);

}  // namespace lan_discovery
