// Row copies into texture memory: opaque, in the texture's byte order, the
// vector form equal to the plain one at every length.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "picture/pixels.hpp"

namespace vellicast::gpu {
namespace {

std::vector<std::uint8_t> row_of(std::size_t count) {
    std::vector<std::uint8_t> bytes(count * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

TEST(Pixels, OnePixelInEachOrder) {
    const std::uint8_t src[4] = {0x11, 0x22, 0x33, 0x00};  // B, G, R, A
    struct Case {
        PixelOrder order;
        std::uint8_t expected[4];
    };
    for (const Case& c : {Case{PixelOrder::Bgra, {0x11, 0x22, 0x33, 0xFF}},
                          Case{PixelOrder::Rgba, {0x33, 0x22, 0x11, 0xFF}}}) {
        std::uint8_t dst[4] = {};
        copy_row_opaque(src, dst, 1, c.order);
        EXPECT_EQ(std::memcmp(dst, c.expected, 4), 0);
    }
}

TEST(Pixels, VectorFormMatchesThePlainOneAtEveryLength) {
    for (PixelOrder order : {PixelOrder::Bgra, PixelOrder::Rgba}) {
        for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 1920u}) {
            // An odd start offset: framebuffer rows need not be aligned.
            const auto src = row_of(count + 1);
            std::vector<std::uint8_t> plain(count * 4 + 8, 0xAB);
            std::vector<std::uint8_t> fast(count * 4 + 8, 0xAB);
            copy_row_opaque_scalar(src.data() + 4, plain.data() + 4, count, order);
            copy_row_opaque(src.data() + 4, fast.data() + 4, count, order);
            EXPECT_EQ(plain, fast) << "count " << count;
            // Nothing written outside the row.
            EXPECT_EQ(fast[0], 0xAB);
            EXPECT_EQ(fast[count * 4 + 4], 0xAB);
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(fast[4 + i * 4 + 3], 0xFF);
        }
    }
}

}  // namespace
}  // namespace vellicast::gpu
