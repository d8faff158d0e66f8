// Typed addresses and stored endpoint texts: reading them never fails, and
// an accepted address reads back as itself with the port it was given.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hosts/target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellicast::hosts;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)split_endpoint(text);
    (void)parse_port(text);
    (void)same_host(text, text.substr(text.size() / 2));
    (void)trimmed(text);
    const auto endpoint = endpoint_from_query(text, kDefaultRdpPort);
    if (!endpoint) return 0;
    if (endpoint_from_query(*endpoint, kDefaultVncPort) != endpoint) std::abort();
    const auto [host, port] = split_endpoint(*endpoint);
    if (host.empty() || port == 0) std::abort();
    if (!endpoint->ends_with(":" + std::to_string(port))) std::abort();
    return 0;
}
