// Decoded tiles converted on the CPU, row by row: within one step of the
// reference conversion for every range and chroma layout the decoders give,
// at odd widths and cropped bands; the reference itself where the fast rows
// do not apply; the vector rows equal to the plain ones byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "picture/media_convert.hpp"

namespace vellicast::media {
namespace {

using media_linux::Chroma;
using media_linux::YuvPicture;

// A picture of samples that change from one pixel to the next (and reach
// both ends of the byte), so that a wrong texel or weight shows.
std::unique_ptr<YuvPicture> picture(std::uint32_t width, std::uint32_t height, Chroma chroma,
                                    bool full_range, unsigned seed) {
    auto made = YuvPicture::allocate(width, height, chroma, full_range);
    if (!made) return nullptr;
    std::mt19937 random(seed);
    for (std::size_t p = 0; p < 3; ++p) {
        const media_linux::Plane plane = made->plane(p);
        std::uint8_t* data = made->mutable_data(p);
        for (std::uint32_t y = 0; y < plane.height; ++y)
            for (std::uint32_t x = 0; x < plane.width; ++x)
                data[y * plane.stride + x] = static_cast<std::uint8_t>(
                    (x * 37 + y * 11) % 7 == 0 ? (random() % 2) * 255 : random() % 256);
    }
    return made;
}

struct Band {
    std::uint32_t width, rows;
    std::vector<std::uint8_t> bytes;
    std::size_t stride;
};

// A band with a guard of bytes past each row's end, which must stay.
Band blank(std::uint32_t width, std::uint32_t rows) {
    const std::size_t stride = std::size_t{width} * 4 + 12;
    return Band{width, rows, std::vector<std::uint8_t>(stride * (rows + 1), 0xA5), stride};
}

TEST(MediaConvert, BandsMatchTheReferenceWithinOneStep) {
    const struct {
        const char* name;
        Chroma chroma;
        bool full_range;
        std::uint32_t picture_width, picture_height;
        std::uint32_t width, rows;  // the band on the canvas
    } cases[] = {
        {"444 full", Chroma::Yuv444, true, 64, 16, 64, 16},
        {"444 limited", Chroma::Yuv444, false, 64, 16, 64, 16},
        {"420 full", Chroma::Yuv420, true, 64, 16, 64, 16},
        {"420 limited", Chroma::Yuv420, false, 64, 16, 64, 16},
        // Wider and taller planes than the band (the decoder's coded size),
        // widths that are no multiple of the vector's eight pixels.
        {"444 cropped", Chroma::Yuv444, false, 72, 24, 61, 19},
        {"420 cropped", Chroma::Yuv420, true, 80, 32, 77, 27},
        {"420 narrow", Chroma::Yuv420, false, 6, 4, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pic = picture(c.picture_width, c.picture_height, c.chroma, c.full_range, 7);
        ASSERT_TRUE(pic);
        Band fast = blank(c.width, c.rows), reference = blank(c.width, c.rows);
        convert_band(*pic, c.width, c.rows, BandOut{fast.bytes.data(), fast.stride});
        convert_band_reference(*pic, format_of(*pic), c.width, c.rows,
                               BandOut{reference.bytes.data(), reference.stride});
        int worst = 0;
        for (std::uint32_t r = 0; r < c.rows; ++r) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const std::size_t at = r * fast.stride + x * 4;
                for (std::size_t k = 0; k < 3; ++k)
                    worst = std::max(worst, std::abs(fast.bytes[at + k] - reference.bytes[at + k]));
                ASSERT_EQ(fast.bytes[at + 3], 0xFF) << x << "," << r;
            }
        }
        EXPECT_LE(worst, 1);
        // Nothing past the band's width or below its rows is touched.
        EXPECT_EQ(fast.bytes[c.width * 4], 0xA5);
        EXPECT_EQ(fast.bytes[(c.rows - 1) * fast.stride + c.width * 4 + 11], 0xA5);
        EXPECT_EQ(fast.bytes[c.rows * fast.stride], 0xA5);
    }
}

TEST(MediaConvert, RangeEndsAreExact) {
    // Limited black and white, and full-range ends, are the bytes' ends.
    for (const auto& [full, black, white] :
         {std::tuple{false, 16, 235}, std::tuple{true, 0, 255}}) {
        for (const auto& [luma, want] : {std::pair{black, 0}, std::pair{white, 255}}) {
            const std::uint8_t y[9] = {static_cast<std::uint8_t>(luma), 0, 0, 0, 0, 0, 0, 0,
                                       static_cast<std::uint8_t>(luma)};
            std::uint16_t middle[9];
            for (auto& m : middle) m = full ? 2040 : 2048;
            std::uint8_t out[36];
            convert_row(y, middle, middle, 9, full, out);
            for (const std::size_t i : {0u, 8u})
                for (std::size_t k = 0; k < 3; ++k)
                    EXPECT_EQ(out[i * 4 + k], want) << full << " " << luma << " pixel " << i;
        }
    }
}

TEST(MediaConvert, VectorRowsEqualThePlainOnes) {
    std::mt19937 random(3);
    for (const bool full : {false, true}) {
        for (const std::size_t count : {1u, 7u, 8u, 9u, 64u, 203u}) {
            std::vector<std::uint8_t> y(count);
            std::vector<std::uint16_t> cb(count), cr(count);
            for (std::size_t i = 0; i < count; ++i) {
                y[i] = static_cast<std::uint8_t>(random());
                // The chroma's full span, ends included.
                cb[i] = static_cast<std::uint16_t>(i % 5 == 0 ? 0 : random() % 4081);
                cr[i] = static_cast<std::uint16_t>(i % 7 == 0 ? 4080 : random() % 4081);
            }
            std::vector<std::uint8_t> vector(count * 4), plain(count * 4);
            convert_row(y.data(), cb.data(), cr.data(), count, full, vector.data());
            convert_row_scalar(y.data(), cb.data(), cr.data(), count, full, plain.data());
            EXPECT_EQ(vector, plain) << full << " " << count;
        }
    }
}

TEST(MediaConvert, OtherShapesTakeTheReferencesWay) {
    // A picture narrower than the canvas is stretched over it, and 4:2:0
    // chroma of an odd width is not half the luma: both exactly as the
    // reference draws them.
    for (const auto& [w, h, canvas] :
         {std::tuple{24u, 8u, 40u}, std::tuple{25u, 9u, 25u}, std::tuple{31u, 6u, 30u}}) {
        const auto pic = picture(w, h, Chroma::Yuv420, false, w);
        ASSERT_TRUE(pic);
        Band fast = blank(canvas, h), reference = blank(canvas, h);
        convert_band(*pic, canvas, h, BandOut{fast.bytes.data(), fast.stride});
        convert_band_reference(*pic, format_of(*pic), canvas, h,
                               BandOut{reference.bytes.data(), reference.stride});
        EXPECT_EQ(fast.bytes, reference.bytes) << w << "x" << h << " on " << canvas;
    }
}

}  // namespace
}  // namespace vellicast::media
