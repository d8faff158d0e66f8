// The remote pointer's image at the window's scale and where the drawn
// pointer goes.

#include <gtest/gtest.h>

#include <memory>

#include "platform/pointer_image.hpp"
#include "support/helpers.hpp"

namespace {

using namespace vellicast::cursor;
using session_core::session::RemoteCursor;

// A cursor whose pixel (x, y) is BGRA (x, y, 7, 200): asymmetric, so that a
// flip or a swap of channels shows.
RemoteCursor gradient(std::uint16_t w, std::uint16_t h, std::uint16_t hx, std::uint16_t hy,
                      bool scaled) {
    RemoteCursor c;
    c.width = w;
    c.height = h;
    c.hot_x = hx;
    c.hot_y = hy;
    c.scaled = scaled;
    for (std::uint16_t y = 0; y < h; ++y) {
        for (std::uint16_t x = 0; x < w; ++x) {
            c.pixels.insert(c.pixels.end(), {static_cast<std::uint8_t>(x * 8),
                                             static_cast<std::uint8_t>(y * 8), 7, 200});
        }
    }
    return c;
}

const std::uint8_t* at(const Pixels& p, std::uint32_t x, std::uint32_t y) {
    return &p.rgba[(std::size_t{y} * p.width + x) * 4];
}

TEST(PointerImage, SizeAndHotSpotAtTheWindowsScale) {
    struct Case {
        bool scaled;
        double scale;
        std::uint32_t size, hot;
    };
    const Case cases[] = {
        {true, 2, 64, 62},    // nearest neighbour, hot spot min(62, 63)
        {true, 1.5, 48, 47},  // bilinear, round(31 * 1.5) = 47 limited to 47
        {true, 1, 32, 31},
        {true, 1.0004, 32, 31},  // within a thousandth of one
        {false, 2, 32, 31},      // the cursor's own pixels at any scale
        {true, 0, 32, 31},       // not a positive scale: one
        {true, std::nan(""), 32, 31},
    };
    const RemoteCursor c = gradient(32, 32, 31, 31, true);
    for (const Case& k : cases) {
        RemoteCursor cursor = c;
        cursor.scaled = k.scaled;
        auto p = native_pixels(cursor, k.scale);
        ASSERT_TRUE(p) << k.scale;
        EXPECT_EQ(p->width, k.size) << k.scale;
        EXPECT_EQ(p->height, k.size) << k.scale;
        EXPECT_EQ(p->hot_x, k.hot) << k.scale;
        EXPECT_EQ(p->hot_y, k.hot) << k.scale;
    }
}

TEST(PointerImage, PixelsAreRgbaAndResampled) {
    const RemoteCursor c = gradient(4, 2, 0, 0, true);
    auto one = native_pixels(c, 1);
    ASSERT_TRUE(one);
    // BGRA (x*8, y*8, 7, 200) becomes RGBA (7, y*8, x*8, 200).
    EXPECT_EQ(std::vector<int>(at(*one, 3, 1), at(*one, 3, 1) + 4),
              (std::vector<int>{7, 8, 24, 200}));

    auto twice = native_pixels(c, 2);
    ASSERT_TRUE(twice);
    // Nearest neighbour: target (7, 3) is source (3, 1).
    EXPECT_EQ(std::vector<int>(at(*twice, 7, 3), at(*twice, 7, 3) + 4),
              (std::vector<int>{7, 8, 24, 200}));
    EXPECT_EQ(std::vector<int>(at(*twice, 2, 0), at(*twice, 2, 0) + 4),
              (std::vector<int>{7, 0, 8, 200}));

    auto half_again = native_pixels(c, 1.5);
    ASSERT_TRUE(half_again);
    ASSERT_EQ(half_again->width, 6u);
    ASSERT_EQ(half_again->height, 3u);
    // Bilinear: target x 1 is source (1.5) / 1.5 - 0.5 = 0.5, between
    // columns 0 and 1: blue 4; the corners keep the edge values.
    EXPECT_EQ(at(*half_again, 1, 0)[2], 4);
    EXPECT_EQ(at(*half_again, 0, 0)[2], 0);
    EXPECT_EQ(at(*half_again, 5, 2)[2], 24);
    EXPECT_EQ(at(*half_again, 5, 2)[1], 8);
    EXPECT_EQ(at(*half_again, 3, 1)[3], 200);
}

TEST(PointerImage, EmptyOrShortCursorsGiveNone) {
    RemoteCursor empty = gradient(0, 4, 0, 0, false);
    EXPECT_FALSE(native_pixels(empty, 1));
    RemoteCursor short_one = gradient(4, 4, 0, 0, false);
    short_one.pixels.pop_back();
    EXPECT_FALSE(native_pixels(short_one, 1));
    EXPECT_FALSE(PointerImage::make(nullptr, 1));
}

TEST(PointerImage, MakesTheWindowsCursor) {
    vellicast::testing::ensure_application();
    auto shared = std::make_shared<const RemoteCursor>(gradient(32, 32, 31, 31, true));
    auto image = PointerImage::make(shared, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->image.size(), QSize(32, 32));
    EXPECT_EQ(image->image.pixelColor(3, 1), QColor(7, 8, 24, 200));
    EXPECT_EQ(image->cursor.pixmap().size(), QSize(64, 64));
    EXPECT_EQ(image->cursor.hotSpot(), QPoint(62, 62));
    EXPECT_EQ(image->shape.hot_x, 31);
}

TEST(PointerShape, DrawnWhereTheHostReportsThePointer) {
    const PointerShape unscaled{32, 32, 4, 4, false};
    // 2000 remote pixels shown 1000 wide at (10, 20): half size.
    auto r = unscaled.drawn_at(10, 20, 1000, 2000, 100, 50);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (PointerShape::Rect{58, 43, 16, 16}));
    // A scaled shape keeps its size in logical pixels.
    const PointerShape scaled{32, 32, 4, 4, true};
    EXPECT_EQ(*scaled.drawn_at(10, 20, 1000, 2000, 100, 50), (PointerShape::Rect{56, 41, 32, 32}));
    EXPECT_FALSE(unscaled.drawn_at(10, 20, 1000, 0, 100, 50));
    // Over a media canvas twice the framebuffer's size, a shape of
    // framebuffer pixels spans two canvas pixels each; a scaled one is
    // unchanged.
    EXPECT_EQ(*unscaled.drawn_at(10, 20, 1000, 2000, 100, 50, 2.0),
              (PointerShape::Rect{56, 41, 32, 32}));
    EXPECT_EQ(*scaled.drawn_at(10, 20, 1000, 2000, 100, 50, 2.0),
              (PointerShape::Rect{56, 41, 32, 32}));
}

}  // namespace
