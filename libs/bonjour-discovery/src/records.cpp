// Addresses, the sanitising of network text and the endpoint of a record.

#include "bonjour_discovery/records.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "bonjour_discovery/text.hpp"

namespace bonjour_discovery {

namespace {

using text::append_utf8;
using text::is_control;
using text::is_white_space;
using text::next_scalar;

// ASCII ranges are spelled out so the locale plays no part; an underscore or a byte above 0x7F is
// refused, so _rfb is not a label here.
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
    IpAddress a;
    a.family_ = Family::V4;
    std::memcpy(a.bytes_.data(), bytes.data(), 4);
    return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
    IpAddress a;
    a.family_ = Family::V6;
    a.bytes_ = bytes;
    return a;
}

// INET6_ADDRSTRLEN counts the closing NUL, so text that fills it cannot be an address and is
// refused before the copy. The copy is needed because inet_pton wants a terminated string. Nothing
// is resolved by name, and a zone suffix such as %2 does not parse.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string z(text);
    std::array<std::uint8_t, 4> v4bytes{};
    if (::inet_pton(AF_INET, z.c_str(), v4bytes.data()) == 1) return v4(v4bytes);
    std::array<std::uint8_t, 16> v6bytes{};
    if (::inet_pton(AF_INET6, z.c_str(), v6bytes.data()) == 1) return v6(v6bytes);
    return std::nullopt;
}

bool IpAddress::is_v6_link_local() const noexcept {
    // Tests the prefix fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to
    // febf match and fec0 does not.
    return is_v6() && bytes_[0] == 0xFE && (bytes_[1] & 0xC0) == 0x80;
}

std::string IpAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
    return text;
}

// The zone is written as a number: fe80::5 with scope 2 gives fe80::5%2. Brackets are left to
// endpoint().
std::string ScopedIpAddress::host_for_endpoint() const {
    std::string text = ip.to_string();
    if (ip.is_v6() && scope_id) {
        text += '%';
        text += std::to_string(*scope_id);
    }
    return text;
}

const char* to_string(DiscoverySource source) noexcept {
    switch (source) {
        case DiscoverySource::Bonjour:
            return "Bonjour";
        case DiscoverySource::LanProbe:
            return "LanProbe";
    }
    return "unknown";
}

// Leaves out first_seen and last_seen, so the registry can tell a mere repeat from a change.
// Addresses are compared in order, so the same set in another order counts as different.
bool DiscoveredHost::same_content(const DiscoveredHost& other) const {
    return identity == other.identity && source == other.source && name == other.name &&
           host_name == other.host_name && port == other.port && addresses == other.addresses &&
           txt == other.txt && interface_index == other.interface_index;
}

// Prefers a .local host name, then an address; empty when the record has neither. Studio.local.
// with port 5900 gives Studio.local:5900, the closing dot removed.
std::string DiscoveredHost::endpoint() const {
    const std::string port_text = std::to_string(port);
    if (is_multicast_dns_host_name(host_name)) {
        std::string_view host = host_name;
        while (!host.empty() && host.back() == '.') host.remove_suffix(1);
        return std::string(host) + ":" + port_text;
    }
    if (addresses.empty()) return {};
    const ScopedIpAddress* chosen = &addresses.front();
    for (const auto& a : addresses) {
        if (a.ip.is_v4() || !a.ip.is_v6_link_local() || a.scope_id) {
            chosen = &a;
            break;
        }
    }
    if (chosen->ip.is_v4()) return chosen->host_for_endpoint() + ":" + port_text;
    // Brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // [fe80::5%2]:5900.
    return "[" + chosen->host_for_endpoint() + "]:" + port_text;
}

// The reference points into this delta and lives no longer than it. The lambda spells out its
// reference return type because a deduced one would copy the string and leave the result dangling.
const std::string& DiscoveryDelta::identity() const {
    return std::visit(
        [](const auto& change) -> const std::string& {
            using C = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<C, Removed>) {
                return change.identity;
            } else {
                return change.host.identity;
            }
        },
        value);
}

// Null for a removal, which carries only an identity.
const DiscoveredHost* DiscoveryDelta::host() const {
    if (const auto* added = std::get_if<Added>(&value)) return &added->host;
    if (const auto* updated = std::get_if<Updated>(&value)) return &updated->host;
    return nullptr;
}

std::string sanitize_text(std::string_view text, std::size_t limit) {
    std::u32string kept;
    std::size_t pos = 0;
    // The limit counts code points kept before trimming, so white space at the front uses it up:
    // with a limit of 3, two spaces and abc end up as a. Control characters are dropped without
    // counting.
    while (pos < text.size() && kept.size() < limit) {
        const char32_t c = next_scalar(text, pos);
        if (!is_control(c)) kept.push_back(c);
    }
    std::size_t begin = 0;
    std::size_t end = kept.size();
    while (begin < end && is_white_space(kept[begin])) ++begin;
    while (end > begin && is_white_space(kept[end - 1])) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) append_utf8(out, kept[i]);
    return out;
}

bool is_dns_host_name(std::string_view name) noexcept {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    // The bound includes size() so that an empty last label is still looked at: of "a.." one dot
    // is stripped above, and the label after the remaining dot is empty and refused. After a good
    // last label start is size() + 1 and the loop ends.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_label_char(c)) return false;
        }
        start = dot + 1;
    }
    return true;
}

bool is_multicast_dns_host_name(std::string_view name) noexcept {
    if (!is_dns_host_name(name)) return false;
    // back() needs a non-empty name, which the check above guarantees.
    if (name.back() == '.') name.remove_suffix(1);
    constexpr std::string_view kDomain = ".local";
    // Something must stand before the suffix; this also keeps the subtraction below from wrapping
    // on a name shorter than it.
    if (name.size() <= kDomain.size()) return false;
    const std::string_view tail = name.substr(name.size() - kDomain.size());
    for (std::size_t i = 0; i < kDomain.size(); ++i) {
        const char c = tail[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kDomain[i]) return false;
    }
    return true;
}

}  // namespace bonjour_discovery
