// Scrap reader, its lookups, file URLs and the exact inflater. A scrap that
// parses is written again and must read back with the same names and data.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rfb_protocol/scrap.hpp"

using namespace rfb_protocol::scrap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    auto parsed = parse_apple_scrap(input);
    if (parsed) {
        (void)scrap_text(*parsed);
        (void)scrap_data(*parsed, "public.png");
        (void)scrap_file_paths(*parsed);
        std::vector<ScrapBuildFlavor> build;
        for (const auto& f : *parsed) {
            build.push_back({f.type_name ? std::string_view(*f.type_name) : std::string_view{},
                             f.data ? ByteSpan(*f.data) : ByteSpan{}});
        }
        auto again = parse_apple_scrap(apple_scrap(build));
        if (!again || again->size() != parsed->size()) std::abort();
        for (std::size_t i = 0; i < parsed->size(); ++i) {
            if ((*again)[i].type_name != (*parsed)[i].type_name ||
                (*again)[i].data != (*parsed)[i].data) {
                std::abort();
            }
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto path = path_for_file_url(text)) {
        if (path_for_file_url(file_url_for_path(*path)) != path) std::abort();
    }
    if (size >= 2) {
        // The first two bytes declare the expected size (up to 64 KiB).
        const std::size_t expected = (std::size_t{data[0]} << 8) | data[1];
        auto out = inflate_zlib_exact(input.subspan(2), expected, "clipboard zlib");
        if (out && out->size() != expected) std::abort();
    }
    return 0;
}
