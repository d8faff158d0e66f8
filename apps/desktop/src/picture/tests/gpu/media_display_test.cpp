// The media canvas on an OpenGL QRhi of its own, read back after each scene:
// every pixel within the conversion's tolerance of the CPU conversion, while
// only the bands of the tiles that changed are drawn again, bands that went
// turn black, and planes stretched over the canvas are still filtered. Then
// the canvas in a view of a larger target, as the window shows it: new
// bands converted straight into the target, still ones from the canvas, the
// picture the same either way, one to one and scaled.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cmath>
#include <functional>
#include <optional>

#include "picture/media_display.hpp"
#include "support/offscreen_rhi.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::media {
namespace {

using media_linux::Chroma;
using media_linux::MediaFrame;
using media_linux::MediaScene;
using media_linux::YuvPicture;

// A picture whose samples `value` (plane, x, y) gives.
template <class Value>
MediaFrame painted(std::uint32_t width, std::uint32_t height, Chroma chroma, bool full_range,
                   Value value) {
    std::shared_ptr<YuvPicture> made = YuvPicture::allocate(width, height, chroma, full_range);
    if (!made) return nullptr;
    for (std::size_t p = 0; p < 3; ++p) {
        const media_linux::Plane plane = made->plane(p);
        std::uint8_t* data = made->mutable_data(p);
        for (std::uint32_t y = 0; y < plane.height; ++y)
            for (std::uint32_t x = 0; x < plane.width; ++x)
                data[y * plane.stride + x] = static_cast<std::uint8_t>(value(p, x, y));
    }
    return made;
}

// A picture whose planes change from one pixel to the next, so that a
// sample taken from the wrong texel, or filtered where it should not be,
// shows.
MediaFrame picture(std::uint32_t width, std::uint32_t height, Chroma chroma, bool full_range,
                   int seed) {
    return painted(width, height, chroma, full_range,
                   [seed](std::size_t p, std::uint32_t x, std::uint32_t y) {
                       const int v = (static_cast<int>(x) * (13 + 7 * static_cast<int>(p)) +
                                      static_cast<int>(y) * 29 + seed * 41 + ((x ^ y) & 3) * 50) &
                                     255;
                       // Chroma kept near the middle, so that colours stay mostly in gamut.
                       return p == 0 ? 16 + v * 219 / 255 : 64 + v / 2;
                   });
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
                const std::uint8_t* px =
                    got + (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 4;
                const QRgb want = expected.pixel(x, y);
                const int d =
                    std::max({std::abs(px[0] - qRed(want)), std::abs(px[1] - qGreen(want)),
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

// A picture whose luma changes sharply from one pixel to the next, with
// chroma kept close to grey so that no colour leaves the gamut: filtered or
// not shows, and filtering it commutes with the conversion, so that a scaled
// view can be held to the filtered CPU conversion.
MediaFrame sharp_grey(std::uint32_t width, std::uint32_t height, int seed) {
    const auto shift = static_cast<std::uint32_t>(seed);
    return painted(width, height, Chroma::Yuv444, true,
                   [shift](std::size_t p, std::uint32_t x, std::uint32_t y) {
                       return p == 0 ? 30 + (x * 37 + y * 53 + shift * 71) % 196
                                     : 120 + ((p == 1 ? x : y) + shift) % 16;
                   });
}

class GlMediaView : public GlMediaDisplay {
  protected:
    static constexpr int kClear = 200;  // the target's own colour, grey

    // Canvas space onto target pixels (ox, oy) to (ox + w, oy + h), row 0 of
    // the target first in memory.
    View view(QSize target, QRectF at, bool one_to_one) {
        const float sy = offscreen_->rhi().isYUpInFramebuffer() ? 2.0f : -2.0f;
        QMatrix4x4 transform(2.0f / static_cast<float>(target.width()), 0, 0, -1, 0,
                             sy / static_cast<float>(target.height()), 0, -sy / 2, 0, 0, 1, 0, 0, 0,
                             0, 1);
        transform.translate(static_cast<float>(at.x()), static_cast<float>(at.y()));
        transform.scale(static_cast<float>(at.width()), static_cast<float>(at.height()));
        View v;
        v.transform = transform;
        v.one_to_one = one_to_one;
        v.target = target;
        return v;
    }

    // `s` (or, for none, the last scene) prepared and drawn in a pass of a
    // target of `v.target`; the target read back, row 0 first.
    QImage show(const MediaScene* s, const View& v) {
        QRhi& rhi = offscreen_->rhi();
        if (!target_ || target_->pixelSize() != v.target) {
            target_.reset(
                rhi.newTexture(QRhiTexture::RGBA8, v.target, 1,
                               QRhiTexture::RenderTarget | QRhiTexture::UsedAsTransferSource));
            EXPECT_TRUE(target_->create());
            rt_.reset(rhi.newTextureRenderTarget({QRhiColorAttachment(target_.get())}));
            pass_.reset(rt_->newCompatibleRenderPassDescriptor());
            rt_->setRenderPassDescriptor(pass_.get());
            EXPECT_TRUE(rt_->create());
        }
        bool prepared = false;
        EXPECT_TRUE(offscreen_->commands([&](QRhiCommandBuffer& cb) {
            prepared = display_->prepare(rhi, cb, s, *pass_, v);
            cb.beginPass(rt_.get(), QColor(kClear, kClear, kClear), {1.0f, 0});
            display_->draw(cb, v);
            cb.endPass();
        }));
        EXPECT_TRUE(prepared);
        QRhiReadbackResult result;
        EXPECT_TRUE(offscreen_->frame([&](QRhiResourceUpdateBatch& batch) {
            batch.readBackTexture(QRhiReadbackDescription(target_.get()), &result);
        }));
        QImage image(reinterpret_cast<const uchar*>(result.data.constData()), v.target.width(),
                     v.target.height(), QImage::Format_RGBA8888);
        return image.copy();
    }

    // The target's pixels inside `at` against `expected` at the same canvas
    // point (bilinear when scaled), and its colour outside. Scaled, a band
    // converted on its own is filtered up to its edge where the canvas
    // blends it with the next band: the rows at band seams are left out.
    void expect_view(const QImage& shown, const QImage& expected, QRect at, int tolerance) {
        int worst = 0;
        QPoint worst_at;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb got = shown.pixel(x, y);
                QRgb want = qRgb(kClear, kClear, kClear);
                if (at.contains(x, y)) {
                    // The canvas point under this pixel's centre.
                    const double cx = (x - at.x() + 0.5) * expected.width() / at.width() - 0.5;
                    const double cy = (y - at.y() + 0.5) * expected.height() / at.height() - 0.5;
                    if (at.height() != expected.height() &&
                        (static_cast<int>(std::floor(cy)) + 1) % static_cast<int>(kTile) == 0)
                        continue;
                    want = bilinear(expected, cx, cy);
                }
                const int d = std::max({std::abs(qRed(got) - qRed(want)),
                                        std::abs(qGreen(got) - qGreen(want)),
                                        std::abs(qBlue(got) - qBlue(want))});
                if (d > worst) {
                    worst = d;
                    worst_at = QPoint(x, y);
                }
            }
        }
        EXPECT_LE(worst, tolerance) << "worst at " << worst_at.x() << "," << worst_at.y();
    }

    static QRgb bilinear(const QImage& image, double x, double y) {
        const auto at = [&](double cx, double cy) {
            return image.pixel(std::clamp(static_cast<int>(cx), 0, image.width() - 1),
                               std::clamp(static_cast<int>(cy), 0, image.height() - 1));
        };
        const double fx = std::floor(x), fy = std::floor(y), ax = x - fx, ay = y - fy;
        int c[3];
        for (int k = 0; k < 3; ++k) {
            const auto channel = [&](QRgb p) {
                return k == 0 ? qRed(p) : k == 1 ? qGreen(p) : qBlue(p);
            };
            const double top = channel(at(fx, fy)) * (1 - ax) + channel(at(fx + 1, fy)) * ax;
            const double bottom =
                channel(at(fx, fy + 1)) * (1 - ax) + channel(at(fx + 1, fy + 1)) * ax;
            c[k] = static_cast<int>(std::lround(top * (1 - ay) + bottom * ay));
        }
        return qRgb(c[0], c[1], c[2]);
    }

    void TearDown() override {
        rt_.reset();
        pass_.reset();
        target_.reset();
        GlMediaDisplay::TearDown();
    }

    std::unique_ptr<QRhiTexture> target_;
    std::unique_ptr<QRhiTextureRenderTarget> rt_;
    std::unique_ptr<QRhiRenderPassDescriptor> pass_;
};

TEST_F(GlMediaView, MovingBandsAreConvertedInTheViewAndOthersComeFromTheCanvas) {
    // The canvas one to one in a larger target, off its corner.
    const QSize target(kWidth + 20, kHeight + 10);
    const QRect at(12, 6, static_cast<int>(kWidth), static_cast<int>(kHeight));
    const View v = view(target, at, true);
    auto tiles = [&](int seed) {
        return std::array<MediaFrame, 3>{picture(kWidth, kTile, Chroma::Yuv444, true, seed),
                                         picture(kWidth, kTile, Chroma::Yuv420, false, seed + 1),
                                         picture(kWidth, kTile, Chroma::Yuv444, false, seed + 2)};
    };
    const auto a = tiles(1);
    const auto b = tiles(4);
    const MediaFrame c1 = picture(kWidth, kTile, Chroma::Yuv420, false, 8);
    const MediaFrame d2 = picture(kWidth, kTile, Chroma::Yuv444, false, 9);

    struct Step {
        const char* what;
        std::optional<MediaScene> scene;  // none: the window drew for another reason
        std::bitset<media_linux::kMaxTiles> direct;
        std::bitset<media_linux::kMaxTiles> into_canvas;
    };
    const Step steps[] = {
        {"first pictures: through the canvas", scene(a), bands({}), bands({0, 1, 2})},
        {"new again: moving, so converted in the view", scene(b), bands({0, 1, 2}), bands({})},
        {"one tile new, the others moved a frame ago", scene({b[0], c1, b[2]}), bands({0, 1, 2}),
         bands({})},
        {"drawn again", std::nullopt, bands({0, 1, 2}), bands({})},
        {"tiles 0 and 2 still for three frames", std::nullopt, bands({1}), bands({0, 2})},
        {"tile 1 too", std::nullopt, bands({}), bands({1})},
        {"all from the canvas", std::nullopt, bands({}), bands({})},
        {"a tile goes: black from the cleared canvas", scene({b[0], nullptr, b[2]}), bands({}),
         bands({0, 2})},
        {"one new picture after a still while", scene({b[0], nullptr, d2}), bands({}), bands({2})},
    };
    const MediaScene* last = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.scene) last = &*step.scene;
        const QImage shown = show(step.scene ? &*step.scene : nullptr, v);
        EXPECT_EQ(display_->last_direct(), step.direct);
        EXPECT_EQ(display_->last_drawn().bands, step.into_canvas);
        expect_view(shown, convert(*last), at, 3);
    }
}

TEST_F(GlMediaView, AScaledOrClippedViewFiltersBothWays) {
    // Twice the canvas's size: the planes (new bands) and the canvas (still
    // ones) are both filtered, to the same picture.
    const QSize target(2 * kWidth, 2 * kHeight);
    const QRect at(0, 0, target.width(), target.height());
    const View v = view(target, at, false);
    const MediaScene first = scene(
        {sharp_grey(kWidth, kTile, 0), sharp_grey(kWidth, kTile, 1), sharp_grey(kWidth, kTile, 2)});
    expect_view(show(&first, v), convert(first), at, 3);
    EXPECT_EQ(display_->last_direct(), bands({}));
    const MediaScene s = scene(
        {sharp_grey(kWidth, kTile, 3), sharp_grey(kWidth, kTile, 4), sharp_grey(kWidth, kTile, 5)});
    const QImage expected = convert(s);
    expect_view(show(&s, v), expected, at, 3);
    EXPECT_EQ(display_->last_direct(), bands({0, 1, 2}));

    // A scissor keeps the draw to the target's left half.
    View clipped = view(target, at, false);
    clipped.scissor = std::array<int, 4>{0, 0, target.width() / 2, target.height()};
    const QImage half = show(nullptr, clipped);
    const QRgb clear = qRgb(kClear, kClear, kClear);
    for (int y = 0; y < target.height(); y += 7) {
        EXPECT_NE(half.pixel(target.width() / 2 - 1, y), clear) << y;
        EXPECT_EQ(half.pixel(target.width() / 2, y), clear) << y;
    }
}

}  // namespace
}  // namespace vellicast::media
