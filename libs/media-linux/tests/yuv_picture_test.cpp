// Pictures of their own memory: plane sizes for both chroma layouts and odd
// sizes, rows on 64 bytes, zeroed planes that do not overlap, and the sizes
// refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "media_linux/yuv_picture.hpp"

namespace {

using media_linux::Chroma;
using media_linux::Plane;
using media_linux::YuvPicture;

// For each case the picture is checked fresh from allocation, while its bytes must still be zero,
// and only then written and read back. The zero check therefore has to stay ahead of the fills.
TEST(YuvPicture, AllocatedPlanesHaveTheirSizesAndAreZeroedApart) {
    struct Case {
        std::uint32_t width, height;
        Chroma chroma;
        std::uint32_t chroma_width, chroma_height;
    };
    // The 4:2:0 chroma sizes are halves rounded up, so 3x5 gives 2x3 and 1x1 still has one chroma
    // sample; 4:4:4 keeps the luma size.
    const Case cases[] = {
        {1, 1, Chroma::Yuv420, 1, 1},
        {3, 5, Chroma::Yuv420, 2, 3},
        {64, 32, Chroma::Yuv420, 32, 16},
        {17, 9, Chroma::Yuv444, 17, 9},
        {1920, 1080, Chroma::Yuv444, 1920, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        auto picture = YuvPicture::allocate(c.width, c.height, c.chroma, true);
        // A null picture ends the whole test here, before the dereferences below; the remaining
        // cases are then not run.
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width(), c.width);
        EXPECT_EQ(picture->height(), c.height);
        EXPECT_EQ(picture->chroma(), c.chroma);
        EXPECT_TRUE(picture->full_range());
        for (std::size_t p = 0; p < 3; ++p) {
            const Plane plane = picture->plane(p);
            EXPECT_EQ(plane.width, p == 0 ? c.width : c.chroma_width);
            EXPECT_EQ(plane.height, p == 0 ? c.height : c.chroma_height);
            EXPECT_GE(plane.stride, plane.width);
            EXPECT_EQ(plane.stride % 64, 0u);
            // An aligned start together with a stride that is a multiple of 64 puts every row on a
            // 64-byte boundary, not just the first.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(plane.data) % 64, 0u);
            EXPECT_EQ(plane.data, picture->mutable_data(p));
            // Only the visible width is read; bytes between width and stride are not checked.
            for (std::uint32_t y = 0; y < plane.height; ++y)
                for (std::uint32_t x = 0; x < plane.width; ++x)
                    ASSERT_EQ(plane.data[y * plane.stride + x], 0) << p << " " << x << "," << y;
        }
        // Each plane filled in full with its own value keeps it: no plane
        // runs into another.
        for (std::size_t p = 0; p < 3; ++p) {
            const Plane plane = picture->plane(p);
            for (std::uint32_t y = 0; y < plane.height; ++y)
                std::memset(picture->mutable_data(p) + y * plane.stride, static_cast<int>(p + 1),
                            plane.width);
        }
        // Reading back waits until all three planes are written, since a later plane's fill could
        // overwrite an earlier one.
        for (std::size_t p = 0; p < 3; ++p) {
            const Plane plane = picture->plane(p);
            for (std::uint32_t y = 0; y < plane.height; ++y)
                for (std::uint32_t x = 0; x < plane.width; ++x)
                    ASSERT_EQ(plane.data[y * plane.stride + x], p + 1) << p << " " << x << "," << y;
        }
        // Index 3 is one past the last plane and must give null from both accessors.
        EXPECT_EQ(picture->plane(3).data, nullptr);
        EXPECT_EQ(picture->mutable_data(3), nullptr);
    }
}

TEST(YuvPicture, EmptyOrOversizedPicturesAreRefused) {
    EXPECT_EQ(YuvPicture::allocate(0, 16, Chroma::Yuv420, false), nullptr);
    EXPECT_EQ(YuvPicture::allocate(16, 0, Chroma::Yuv444, false), nullptr);
    // One side at a time is just over the limit of 16384, so each side's check is tested alone.
    EXPECT_EQ(YuvPicture::allocate(16385, 16, Chroma::Yuv420, false), nullptr);
    EXPECT_EQ(YuvPicture::allocate(16, 16385, Chroma::Yuv420, false), nullptr);
    // Exactly 16384 is still accepted.
    const auto limit = YuvPicture::allocate(16384, 1, Chroma::Yuv420, false);
    ASSERT_NE(limit, nullptr);
    EXPECT_FALSE(limit->full_range());
}

}  // namespace
