// What a row or a typed address connects to, the connection mark an open tab
// gives its host, and the endpoint text rules the host list, the sidebar and
// the sessions share. Pure text functions: no I/O, no errors, an unusable
// input gives no result (or the default port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connection_store/profile.hpp"

namespace vellicast::hosts {

using connection_store::Protocol;

// A saved host, by its profile id text.
struct ProfileTarget {
    std::string id;
    bool operator==(const ProfileTarget&) const = default;
};

// A bare endpoint: typed, recent or discovered.
struct EndpointTarget {
    EndpointTarget() = default;
    EndpointTarget(std::string endpoint, std::optional<std::string> name, Protocol protocol,
                   std::optional<std::vector<std::string>> announced = std::nullopt)
        : endpoint(std::move(endpoint)),
          name(std::move(name)),
          protocol(protocol),
          announced(std::move(announced)) {}

    std::string endpoint;
    // The tab's title; a typed address has none.
    std::optional<std::string> name;
    Protocol protocol = Protocol::Vnc;
    // A discovered row's: the addresses its host announced (as
    // `host_for_endpoint` writes them). Any host on the link can announce
    // any name, so such a row stands for the saved host of that name only
    // when the saved host's own name resolves to one of these.
    std::optional<std::vector<std::string>> announced;
    bool operator==(const EndpointTarget&) const = default;
};

using Target = std::variant<ProfileTarget, EndpointTarget>;

// The connection mark of an open tab, shown on its host's row.
enum class SessionMark : std::uint8_t {
    Connecting = 0,
    Connected = 1,
    Reconnecting = 2,
    Failed = 3,
};

inline constexpr std::uint16_t kDefaultVncPort = 5900;
inline constexpr std::uint16_t kDefaultRdpPort = 3389;

constexpr std::uint16_t default_port(Protocol protocol) noexcept {
    return protocol == Protocol::Rdp ? kDefaultRdpPort : kDefaultVncPort;
}

// Host and port of endpoint text: a bracketed host loses its brackets, else
// the host is the text before the last ':'; the port is 5900 whenever none
// can be read (a written 0 is read as 0).
std::pair<std::string, std::uint16_t> split_endpoint(std::string_view text);

// The endpoint text of what was typed into the search field, or none when it
// names neither a host nor an address: "host", "host:port", "[v6]",
// "[v6]:port" or a bare IPv6 address; `default_port` when none is written.
std::optional<std::string> endpoint_from_query(std::string_view text, std::uint16_t default_port);

// 1 to 5 ASCII digits worth 1 to 65535 (leading zeros allowed, no sign).
std::optional<std::uint16_t> parse_port(std::string_view text);

// An optional '+' and ASCII digits worth at most 65535 (0 included).
std::optional<std::uint16_t> parse_u16(std::string_view text);

// The text without white space (the Unicode White_Space property) at
// either end.
std::string_view trim_view(std::string_view text);
std::string trimmed(std::string_view text);

// "host:port", or "[host]:port" for a host with a ':' that is not bracketed.
std::string endpoint_of(std::string_view host, std::uint16_t port);

// Two host texts name the same host: trimmed, trailing dots removed, both
// non-empty, equal with ASCII letters compared without case.
bool same_host(std::string_view a, std::string_view b);

}  // namespace vellicast::hosts
