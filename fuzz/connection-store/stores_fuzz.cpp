// The recent-sessions and settings readers on arbitrary bytes; what they
// accept must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connection_store/recent.hpp"
#include "connection_store/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace connection_store;
    if (auto recent = parse_recent({data, size})) {
        if (auto w = write_recent(*recent)) {
            auto again =
                parse_recent({reinterpret_cast<const std::uint8_t*>(w->data()), w->size()});
            if (!again || !(*again == *recent)) std::abort();
        }
    }
    if (auto settings = parse_settings({data, size})) {
        auto w = write_settings(*settings);
        if (!w) std::abort();
        auto again = parse_settings({reinterpret_cast<const std::uint8_t*>(w->data()), w->size()});
        if (!again || !(*again == *settings)) std::abort();
    }
    return 0;
}
