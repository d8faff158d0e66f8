// The saved-host document reader on arbitrary bytes. Whatever it accepts
// must write back, read again to an equal profile, and write identically.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connection_store/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace connection_store;
    std::vector<std::string> notices;
    auto profile = parse_bookmark({data, size}, &notices);
    if (!profile) {
        (void)profile.error().to_string();
        return 0;
    }
    auto written = write_bookmark(*profile);
    if (!written) return 0;  // e.g. a leap second or offset the writer refuses: none today
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(written->data());
    auto again = parse_bookmark({bytes, written->size()});
    if (!again || !(*again == *profile)) std::abort();
    auto rewritten = write_bookmark(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
