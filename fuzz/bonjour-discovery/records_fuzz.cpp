// Network text through the registry: TXT entries, names and identities cut
// from arbitrary bytes. Whatever the registry keeps is sanitised and within
// its limits, and the connect text is well formed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bonjour/browse.hpp"
#include "bonjour_discovery/registry.hpp"
#include "bonjour_discovery/text.hpp"

namespace {

using namespace bonjour_discovery;

std::size_t characters_of(const std::string& s) {
    std::size_t pos = 0;
    std::size_t n = 0;
    while (pos < s.size()) {
        const char32_t c = text::next_scalar(s, pos);
        if (text::is_control(c)) std::abort();
        ++n;
    }
    return n;
}

void check_clean(const std::string& s, std::size_t limit) {
    if (!text::is_valid_utf8(s) || characters_of(s) > limit) std::abort();
    if (!s.empty()) {
        std::size_t pos = 0;
        if (text::is_white_space(text::next_scalar(s, pos))) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Fields separated by 0xFF: identity, name, host name, then TXT entries.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            fields.emplace_back();
        } else {
            fields.back().push_back(static_cast<char>(data[i]));
        }
    }
    while (fields.size() < 3) fields.emplace_back();
    ResolvedService s;
    s.identity = fields[0];
    s.name = fields[1];
    s.host_name = fields[2];
    s.port = 5900;
    s.addresses = {{std::nullopt, IpAddress::v4({198, 51, 100, 1})}};
    s.txt = bonjour::txt_entries(std::vector<std::string>(fields.begin() + 3, fields.end()));

    DiscoveryRegistry registry;
    const auto now = DiscoveredHost::Instant{};
    auto delta = registry.apply(BackendEvent::resolved(s), now);
    if (!delta) return 0;
    const DiscoveredHost* host = delta->host();
    if (host == nullptr || host->identity.empty()) std::abort();
    check_clean(host->identity, RegistryLimits::kIdentity);
    check_clean(host->name, RegistryLimits::kName);
    check_clean(host->host_name, RegistryLimits::kHostName);
    if (host->txt.size() > RegistryLimits::kTxtEntries) std::abort();
    for (const auto& [key, value] : host->txt) {
        if (key.empty()) std::abort();
        check_clean(key, RegistryLimits::kTxtKey);
        check_clean(value, RegistryLimits::kTxtValue);
    }
    // The connect text is the address or a multicast DNS host name (never a
    // name that another resolver answers), with the port.
    const std::string endpoint = host->endpoint();
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || endpoint.substr(colon) != ":5900") std::abort();
    const std::string host_part = endpoint.substr(0, colon);
    if (host_part != "198.51.100.1" && !is_multicast_dns_host_name(host_part)) std::abort();
    if (!registry.apply(BackendEvent::removed(s.identity), now)) std::abort();
    return 0;
}
