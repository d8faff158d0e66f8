// The media canvas on an OpenGL QRhi of its own, read back after each scene:
// every pixel within the conversion's tolerance of the CPU conversion, while
// only the bands of the tiles that changed are drawn again, bands that went
// turn black, and planes stretched over the canvas are still filtered.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <functional>

#include "platform/media_display.hpp"
#include "support/offscreen_rhi.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::media {
namespace {

using media_linux::Chroma;
using media_linux::MediaFrame;
using media_linux::MediaScene;
using media_linux::YuvPicture;

// A picture whose planes change from one pixel to the next, so that a
// sample taken from the wrong texel, or filtered where it should not be,
// shows.
MediaFrame picture(std::uint32_t width, std::uint32_t height, Chroma chroma, bool full_range, int seed) {
    std::shared_ptr<YuvPicture> made = YuvPicture::allocate(width, height, chroma, full_range);
    if (!made) return nullptr;
    for (std::size_t p = 0; p < 3; ++p) {
        const media_linux::Plane plane = made->plane(p);
        std::uint8_t* data = made->mutable_data(p);
        for (std::uint32_t y = 0; y < plane.height; ++y) {
            for (std::uint32_t x = 0; x < plane.width; ++x) {
                const int v = (static_cast<int>(x) * (13 + 7 * static_cast<int>(p)) + static_cast<int>(y) * 29 +
                               seed * 41 + ((x ^ y) & 3) * 50) &
                              255;
                // Chroma kept near the middle, so that colours stay mostly in gamut.
                data[y * plane.stride + x] = static_cast<std::uint8_t>(p == 0 ? 16 + v * 219 / 255 : 64 + v / 2);
            }
        }
    }
    return made;
}

class GlMediaDisplay : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kWidth = 96;
    static constexpr std::uint32_t kHeight = 72;
    static constexpr std::uint32_t kTile = 24;

    void SetUp() override {
        vellicast::testing::ensure_application();
        offscreen_ = vellicast::testing::OffscreenRhi::create();
        if (!offscreen_) VC_PEER_MISSING("an OpenGL display (run under xvfb-run -a)");
        auto made = MediaDisplay::create(offscreen_->rhi(), kWidth, kHeight);
        ASSERT_TRUE(made) << made.error();
        display_ = std::move(*made);
    }
    void TearDown() override {
        display_.reset();
        offscreen_.reset();
    }

    MediaScene scene(std::array<MediaFrame, 3> frames) {
        MediaScene s;
        for (std::size_t i = 0; i < frames.size(); ++i) s.frames[i] = frames[i];
        s.presented = ++presented_;
        s.canvas_width = kWidth;
        s.canvas_height = kHeight;
        s.backing_width = kWidth;
        s.backing_height = kHeight;
        s.tiles = 3;
        s.tile_height = kTile;
        return s;
    }

    void draw(const MediaScene& s) {
        bool drawn = false;
        ASSERT_TRUE(offscreen_->commands(
            [&](QRhiCommandBuffer& cb) { drawn = display_->encode(offscreen_->rhi(), cb, s); }));
        EXPECT_TRUE(drawn);
        EXPECT_EQ(display_->drawn(), s.presented);
    }

    // The canvas read back against the CPU conversion of `s`.
    void expect_canvas(const MediaScene& s, int tolerance) {
        QRhiReadbackResult result;
        ASSERT_TRUE(offscreen_->frame([&](QRhiResourceUpdateBatch& batch) {
            batch.readBackTexture(QRhiReadbackDescription(display_->texture()), &result);
        }));
        ASSERT_EQ(result.data.size(), static_cast<qsizetype>(kWidth * kHeight * 4));
        const QImage expected = convert(s);
        const auto* got = reinterpret_cast<const std::uint8_t*>(result.data.constData());
        int worst = 0;
        int worst_x = 0, worst_y = 0;
        for (int y = 0; y < static_cast<int>(kHeight); ++y) {
            for (int x = 0; x < static_cast<int>(kWidth); ++x) {
                const std::uint8_t* px = got + (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4;
                const QRgb want = expected.pixel(x, y);
                const int d = std::max({std::abs(px[0] - qRed(want)), std::abs(px[1] - qGreen(want)),
                                        std::abs(px[2] - qBlue(want))});
                if (d > worst) {
                    worst = d;
                    worst_x = x;
                    worst_y = y;
                }
            }
        }
        EXPECT_LE(worst, tolerance) << "worst at " << worst_x << "," << worst_y;
    }

    std::unique_ptr<vellicast::testing::OffscreenRhi> offscreen_;
    std::unique_ptr<MediaDisplay> display_;
    std::uint64_t presented_ = 0;
};

std::bitset<media_linux::kMaxTiles> bands(std::initializer_list<std::size_t> tiles) {
    std::bitset<media_linux::kMaxTiles> b;
    for (std::size_t t : tiles) b.set(t);
    return b;
}

TEST_F(GlMediaDisplay, OnlyChangedBandsAreDrawnAndTheCanvasStaysWhole) {
    // A full-range 4:4:4 tile, a limited-range 4:2:0 one and a 4:4:4 tile
    // narrower than the canvas (stretched, so filtered).
    const MediaFrame a0 = picture(kWidth, kTile, Chroma::Yuv444, true, 1);
    const MediaFrame a1 = picture(kWidth, kTile, Chroma::Yuv420, false, 2);
    const MediaFrame a2 = picture(kWidth / 2, kTile, Chroma::Yuv444, false, 3);
    ASSERT_TRUE(a0 && a1 && a2);

    const MediaScene first = scene({a0, a1, a2});
    draw(first);
    EXPECT_TRUE(display_->last_drawn().cleared);
    EXPECT_EQ(display_->last_drawn().bands, bands({0, 1, 2}));
    expect_canvas(first, 3);

    // One tile changes: its band alone is drawn, the others are kept.
    const MediaFrame b1 = picture(kWidth, kTile, Chroma::Yuv420, false, 5);
    const MediaScene second = scene({a0, b1, a2});
    draw(second);
    EXPECT_FALSE(display_->last_drawn().cleared);
    EXPECT_EQ(display_->last_drawn().bands, bands({1}));
    expect_canvas(second, 3);

    // Nothing changed (a scene number moved on): nothing is drawn.
    const MediaScene same = scene({a0, b1, a2});
    draw(same);
    EXPECT_FALSE(display_->last_drawn().cleared);
    EXPECT_EQ(display_->last_drawn().bands, bands({}));
    expect_canvas(same, 3);

    // A tile goes: its band turns black, which asks for a cleared canvas.
    const MediaScene gone = scene({a0, nullptr, a2});
    draw(gone);
    EXPECT_TRUE(display_->last_drawn().cleared);
    EXPECT_EQ(display_->last_drawn().bands, bands({0, 2}));
    expect_canvas(gone, 3);

    // It comes back with the picture it had, and a band of another height.
    const MediaFrame c2 = picture(kWidth, kTile / 2, Chroma::Yuv444, true, 7);
    const MediaScene back = scene({a0, b1, c2});
    draw(back);
    EXPECT_TRUE(display_->last_drawn().cleared);
    EXPECT_EQ(display_->last_drawn().bands, bands({0, 1, 2}));
    expect_canvas(back, 3);
}

TEST_F(GlMediaDisplay, OneToOnePlanesShowTheirOwnTexels) {
    // 4:4:4 at the canvas's width, and wider than it (cropped): every canvas
    // pixel is one texel, so the tolerance is the conversion's alone.
    for (const std::uint32_t width : {kWidth, kWidth + 40}) {
        SCOPED_TRACE(width);
        const MediaScene s = scene({picture(width, kTile, Chroma::Yuv444, true, 11),
                                    picture(width, kTile, Chroma::Yuv444, false, 12),
                                    picture(width, kTile, Chroma::Yuv444, true, 13)});
        draw(s);
        expect_canvas(s, 2);
    }
}

}  // namespace
}  // namespace vellicast::media
