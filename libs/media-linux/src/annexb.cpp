#include "media_linux/annexb.hpp"

namespace media_linux {

namespace {

// The offset of the next 00 00 01 at or after `from`, or the size.
std::size_t next_start(std::span<const std::uint8_t> b, std::size_t from) {
    for (std::size_t i = from; i + 2 < b.size(); ++i) {
        if (b[i + 2] > 1) {
            i += 2;  // no start code can end at i + 1 or i + 2
            continue;
        }
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
    }
    return b.size();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t start = next_start(bytes, 0);
    while (start < bytes.size()) {
        const std::size_t begin = start + 3;
        const std::size_t end = next_start(bytes, begin);
        std::size_t last = end;
        while (last > begin && bytes[last - 1] == 0) --last;
        if (last > begin) units.push_back(bytes.subspan(begin, last - begin));
        start = end;
    }
    return units;
}

}  // namespace media_linux
