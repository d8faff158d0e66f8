// The NetBIOS node-status parse on arbitrary datagrams. Whatever it accepts
// names a machine with sanitised text of bounded length.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bonjour_discovery/text.hpp"
#include "lan_discovery/messages.hpp"

namespace {

void check_name(const std::string& name) {
    namespace text = bonjour_discovery::text;
    if (name.empty() || !text::is_valid_utf8(name)) std::abort();
    std::size_t pos = 0;
    std::size_t characters = 0;
    while (pos < name.size()) {
        if (text::is_control(text::next_scalar(name, pos))) std::abort();
        ++characters;
    }
    // Fifteen bytes of ISO 8859-1 at most.
    if (characters > 15) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto status = lan_discovery::parse_node_status({data, size});
    if (!status) return 0;
    if (size < 75) std::abort();
    check_name(status->name);
    if (status->workgroup) check_name(*status->workgroup);
    if (status->transaction_id != ((data[0] << 8) | data[1])) std::abort();
    return 0;
}
