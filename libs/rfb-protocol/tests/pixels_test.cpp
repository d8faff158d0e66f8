// The conversion of three-byte pixels: the vector form the processor gets
// equals the portable one for every length and both ends of a buffer.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/pixels.hpp"

namespace rfb_protocol::decoder::detail {
namespace {

TEST(WidenOpaque, EqualsThePlainFormForEveryLengthAndEdge) {
    std::mt19937 random(7);
    for (std::size_t n = 0; n <= 80; ++n) {
        // Exactly 3n bytes, so that reading one past the pixels would be
        // seen by the address sanitizer builds.
        std::vector<std::uint8_t> in(3 * n);
        for (auto& b : in) b = static_cast<std::uint8_t>(random());
        std::vector<std::uint8_t> fast(4 * n + 4, 0xAB), plain(4 * n + 4, 0xAB);
        widen_opaque(in.data(), n, fast.data());
        widen_opaque_plain(in.data(), n, plain.data());
        ASSERT_EQ(fast, plain) << n << " pixels";
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(plain[4 * i], in[3 * i]);
            ASSERT_EQ(plain[4 * i + 2], in[3 * i + 2]);
            ASSERT_EQ(plain[4 * i + 3], 0xFF);
        }
        EXPECT_EQ(plain[4 * n], 0xAB) << "nothing written past the pixels";
    }
}

}  // namespace
}  // namespace rfb_protocol::decoder::detail
