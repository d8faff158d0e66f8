#pragma once
// Helpers of the media tests: hex, a counting random source and a builder
// of raw property lists whose objects and trailer a test chooses freely.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/random.hpp"

namespace media_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : text) {
        const int n = nibble(c);
        if (n < 0) continue;
        if (high < 0)
            high = n;
        else
            out.push_back(static_cast<std::uint8_t>(high * 16 + n)), high = -1;
    }
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char k[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) out += k[b >> 4], out += k[b & 15];
    return out;
}

inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Bytes 0, 1, 2, ... in order of the draws.
class CountingRandom final : public runtime::RandomSource {
  public:
    runtime::Result<void, runtime::RandomError> fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = next_++;
        return {};
    }

  private:
    std::uint8_t next_ = 0;
};

struct RawList {
    std::vector<Bytes> objects;
    std::uint64_t top = 0;
    std::uint8_t ref_size = 1;
    // Zero: the smallest size that holds every offset.
    std::uint8_t entry_size = 0;
    // Overrides of the trailer's count and table offset.
    std::uint64_t count = 0;
    std::uint64_t table = 0;

    Bytes build() const {
        Bytes out = text("bplist00");
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        const std::uint64_t at = out.size();
        const std::uint8_t e = entry_size ? entry_size : at > 0xFFFF ? 4 : at > 0xFF ? 2 : 1;
        for (auto off : offsets)
            for (int i = e - 1; i >= 0; --i)
                out.push_back(static_cast<std::uint8_t>(off >> (8 * i)));
        for (int i = 0; i < 6; ++i) out.push_back(0);
        out.push_back(e);
        out.push_back(ref_size);
        const std::uint64_t fields[] = {count ? count : objects.size(), top, table ? table : at};
        for (auto v : fields)
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return out;
    }
};

}  // namespace media_test
