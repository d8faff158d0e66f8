// The picture's media source: scenes drawn once each, the canvas that
// replaces the framebuffer and gives way to it when the stream ends, the
// canvas the device cannot hold; and the strips that place the tiles.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cstring>

#include "picture/media_display.hpp"
#include "picture/picture.hpp"
#include "picture/picture_item.hpp"
#include "support/surface.hpp"

namespace vellicast::picture {
namespace {

using media_linux::CanvasGeometry;
using media_linux::Chroma;
using media_linux::MediaFrameStore;
using media_linux::YuvPicture;
using testing::CountingWake;
using testing::Engine;

media_linux::MediaFrame tile(std::uint32_t w, std::uint32_t h) {
    return YuvPicture::allocate(w, h, Chroma::Yuv420, true);
}

class MediaPicture : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensure_application();
        picture_ = std::make_unique<Picture>(engine_.framebuffer(), engine_.mailbox());
        picture_->attach_media(store_);
        ASSERT_TRUE(picture_->show(gpu_, std::make_shared<CountingWake>()));
        ASSERT_EQ(picture_->render(gpu_), Frame::Drawn);
        ASSERT_FALSE(picture_->take_frame()->media);
    }

    gpu::Gpu gpu_ = testing::test_gpu(1024);
    Engine engine_{gpu_, 16, 8};
    std::shared_ptr<MediaFrameStore> store_ = MediaFrameStore::create();
    std::unique_ptr<Picture> picture_;
};

TEST_F(MediaPicture, ScenesReplaceTheFramebufferUntilTheStreamEnds) {
    QSignalSpy ready(picture_.get(), &Picture::frame_ready);
    const CanvasGeometry g{64, 32, 64, 32, 2};
    store_->present_tile(0, tile(64, 16), g);
    EXPECT_EQ(picture_->render(gpu_), Frame::Replaced);
    auto frame = picture_->take_frame();
    ASSERT_TRUE(frame && frame->media && frame->media->scene);
    EXPECT_EQ(frame->media->width, 64u);
    EXPECT_EQ(frame->media->height, 32u);
    EXPECT_EQ(picture_->media_canvas(), (framebuffer::SurfaceSize{64, 32}));
    const std::uint64_t canvas = frame->media->canvas;
    // Nothing new: nothing to draw, and framebuffer damage is not copied.
    engine_.publish({framebuffer::Rect{0, 0, 4, 4}});
    ASSERT_TRUE(picture_->take_updates(gpu_));
    EXPECT_EQ(picture_->render(gpu_), Frame::Idle);
    frame = picture_->take_frame();
    ASSERT_TRUE(frame->media);
    EXPECT_FALSE(frame->media->scene);
    EXPECT_TRUE(frame->rects.empty());
    // A new tile on the same canvas: drawn on the same canvas.
    store_->present_tile(1, tile(64, 16), g);
    EXPECT_EQ(picture_->render(gpu_), Frame::Drawn);
    frame = picture_->take_frame();
    ASSERT_TRUE(frame->media && frame->media->scene);
    EXPECT_EQ(frame->media->canvas, canvas);
    EXPECT_TRUE(frame->media->scene->frames[1]);
    EXPECT_EQ(ready.count(), 2);
    // The stream ends: the whole framebuffer comes back on the same render.
    store_->clear();
    EXPECT_EQ(picture_->render(gpu_), Frame::Replaced);
    frame = picture_->take_frame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->media);
    EXPECT_TRUE(frame->full);
    EXPECT_FALSE(picture_->media_canvas());
}

TEST_F(MediaPicture, ANewCanvasSizeIsANewCanvas) {
    store_->present_tile(0, tile(64, 32), {64, 32, 64, 32, 1});
    ASSERT_EQ(picture_->render(gpu_), Frame::Replaced);
    const std::uint64_t first = picture_->take_frame()->media->canvas;
    store_->present_tile(0, tile(128, 32), {128, 32, 128, 32, 1});
    ASSERT_EQ(picture_->render(gpu_), Frame::Replaced);
    EXPECT_NE(picture_->take_frame()->media->canvas, first);
    // A resize of the framebuffer keeps the canvas, which draws again.
    engine_.resize(20, 10, 1);
    ASSERT_EQ(picture_->take_updates(gpu_).value(), Update::Replaced);
    EXPECT_EQ(picture_->render(gpu_), Frame::Drawn);
    EXPECT_TRUE(picture_->take_frame()->media->scene);
}

TEST_F(MediaPicture, ACanvasTooLargeIsReportedOnceAndNotRetried) {
    // The test device's largest texture is 1024.
    const CanvasGeometry big{2048, 64, 2048, 64, 1};
    store_->present_tile(0, tile(2048, 64), big);
    EXPECT_EQ(picture_->render(gpu_), Frame::Idle);
    store_->present_tile(0, tile(2048, 64), big);
    EXPECT_EQ(picture_->render(gpu_), Frame::Idle);
    EXPECT_FALSE(picture_->take_frame()->media);
    // Another size is tried again.
    store_->present_tile(0, tile(512, 64), {512, 64, 512, 64, 1});
    EXPECT_EQ(picture_->render(gpu_), Frame::Replaced);
    const auto canvas = picture_->take_frame()->media->canvas;
    // The presenter refusing the texture has the same effect.
    picture_->refuse_canvas(canvas);
    EXPECT_FALSE(picture_->media_canvas());
    store_->present_tile(0, tile(512, 64), {512, 64, 512, 64, 1});
    EXPECT_EQ(picture_->render(gpu_), Frame::Idle);
}

TEST_F(MediaPicture, ThePointerFollowsTheCanvasWhileItIsShown) {
    // The framebuffer is 16 x 8; the canvas shows the same screen at 64 x 48.
    engine_.mailbox()->publish_pointer_position(4, 6);
    ASSERT_TRUE(picture_->take_updates(gpu_));
    EXPECT_EQ(picture_->shown_pointer(), (Picture::ShownPointer{{4, 6}, 1.0}));
    store_->present_tile(0, tile(64, 48), {64, 48, 64, 48, 1});
    ASSERT_EQ(picture_->render(gpu_), Frame::Replaced);
    EXPECT_EQ(picture_->shown_pointer(), (Picture::ShownPointer{{16, 36}, 4.0}));
    EXPECT_EQ(picture_->pointer(), (framebuffer::PointerPosition{4, 6}));
    // The far corner stays inside the canvas.
    engine_.mailbox()->publish_pointer_position(15, 7);
    ASSERT_TRUE(picture_->take_updates(gpu_));
    EXPECT_EQ(picture_->shown_pointer(), (Picture::ShownPointer{{60, 42}, 4.0}));
    // Back to the framebuffer's own coordinates when the stream ends.
    store_->clear();
    picture_->render(gpu_);
    EXPECT_EQ(picture_->shown_pointer(), (Picture::ShownPointer{{15, 7}, 1.0}));
}

TEST(MediaPictureTooLarge, AFramebufferBeyondTheDeviceStillShowsTheTiles) {
    testing::ensure_application();
    gpu::Gpu gpu = testing::test_gpu(1024);
    Engine engine(gpu, 2000, 10);
    auto store = MediaFrameStore::create();
    Picture picture(engine.framebuffer(), engine.mailbox());
    picture.attach_media(store);
    ASSERT_FALSE(picture.show(gpu, std::make_shared<CountingWake>()));
    EXPECT_EQ(picture.render(gpu), Frame::Idle);
    EXPECT_FALSE(picture.take_frame());
    // Framebuffer damage finds nothing to copy.
    engine.publish({framebuffer::Rect{0, 0, 4, 4}});
    EXPECT_EQ(picture.take_updates(gpu).value(), Update::Nothing);

    store->present_tile(0, tile(640, 360), {640, 360, 640, 360, 1});
    EXPECT_EQ(picture.render(gpu), Frame::Replaced);
    auto frame = picture.take_frame();
    ASSERT_TRUE(frame && frame->media && frame->media->scene);
    EXPECT_EQ(picture.media_canvas(), (framebuffer::SurfaceSize{640, 360}));
    EXPECT_FALSE(picture.display_size());

    // The item shows the canvas.
    testing::PictureWindow window(QSize(80, 60));
    store->present_tile(0, tile(640, 360), {640, 360, 640, 360, 1});
    ASSERT_EQ(picture.render(gpu), Frame::Drawn);
    window.item().set_picture(&picture);
    const QImage shown = window.grab();
    const QRect at = testing::drawn_rect(window.item(), QSize(640, 360));
    // One colour all over (planes of zeros), whatever the scaling.
    EXPECT_EQ(shown.pixel(at.center()), media::convert(*store->scene()).pixel(0, 0));
    EXPECT_NE(shown.pixel(at.center()), testing::kBackground);

    // The stream ends: there is still no framebuffer to show.
    store->clear();
    EXPECT_EQ(picture.render(gpu), Frame::Replaced);
    EXPECT_FALSE(picture.take_frame());
    EXPECT_FALSE(picture.media_canvas());
    // A size the device holds brings the framebuffer back.
    engine.resize(800, 600, 2);
    EXPECT_EQ(picture.take_updates(gpu).value(), Update::Replaced);
    EXPECT_EQ(picture.display_size(), (framebuffer::SurfaceSize{800, 600}));
    EXPECT_EQ(picture.render(gpu), Frame::Drawn);
    frame = picture.take_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->full);
}

int channel_distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

// The software scene graph in the program of either renderer: the OpenGL
// one's picture converts each scene into an image, the software one's
// converts the tiles as they arrive into the canvas's framebuffer, which
// the picture's tiles show.
class SoftwareMedia : public MediaPicture,
                      public ::testing::WithParamInterface<gpu_probe::Renderer> {
  protected:
    void SetUp() override {
        gpu_ = testing::test_gpu(1024, GetParam());
        MediaPicture::SetUp();
    }
};

// The scene as the CPU converts it, in place of the framebuffer, and the
// framebuffer again after the stream.
TEST_P(SoftwareMedia, ShowsTheConvertedScene) {
    engine_.paint(framebuffer::Rect{0, 0, 16, 8}, 5);
    engine_.publish({framebuffer::Rect{0, 0, 16, 8}});
    ASSERT_TRUE(picture_->take_updates(gpu_));
    picture_->render(gpu_);
    // The item away from the window's corner, drawn once before the media
    // comes: the canvas and the framebuffer after it, each put in the
    // picture's place later, must find the item's place.
    testing::PictureWindow window(QSize(100, 80));
    const QPoint offset(7, 5);
    window.item().setPosition(offset);
    window.item().setSize(QSizeF(80, 60));
    window.item().set_picture(picture_.get());
    (void)window.grab();
    auto top = YuvPicture::allocate(48, 16, Chroma::Yuv444, false);
    auto bottom = YuvPicture::allocate(48, 16, Chroma::Yuv420, true);
    for (std::size_t p = 0; p < 3; ++p) {
        for (auto* pic : {top.get(), bottom.get()}) {
            const media_linux::Plane plane = pic->plane(p);
            for (std::uint32_t y = 0; y < plane.height; ++y)
                for (std::uint32_t x = 0; x < plane.width; ++x)
                    pic->mutable_data(p)[y * plane.stride + x] = static_cast<std::uint8_t>(
                        40 + x * 3 + y * 5 + p * 30 + (pic == top.get() ? 0 : 90));
        }
    }
    const CanvasGeometry g{48, 32, 48, 32, 2};
    store_->present_tile(0, std::move(top), g);
    store_->present_tile(1, std::move(bottom), g);
    const auto scene = store_->scene();
    ASSERT_EQ(picture_->render(gpu_), Frame::Replaced);
    const QImage expected = media::convert(*scene);
    const std::uint64_t painted = window.item().tiles_painted();
    const QImage image = window.grab();
    // The converted canvas is shown by the picture's tiles, the converted
    // scene by an image.
    EXPECT_EQ(window.item().tiles_painted() > painted, GetParam() == gpu_probe::Renderer::Software);
    const QRect at = testing::drawn_rect(window.item(), QSize(48, 32)).translated(offset);
    // The scene converted at each frame is the reference itself; the tiles
    // converted as they arrive are within one step of it.
    const int tolerance = GetParam() == gpu_probe::Renderer::Software ? 1 : 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            ASSERT_LE(channel_distance(image.pixel(at.x() + x, at.y() + y), expected.pixel(x, y)),
                      tolerance)
                << x << "," << y;
    // The bands differ: tile 0 is the top one.
    EXPECT_NE(expected.pixel(0, 0), expected.pixel(0, 16));

    store_->clear();
    ASSERT_EQ(picture_->render(gpu_), Frame::Replaced);
    const QImage back = window.grab();
    const QRect fb = testing::drawn_rect(window.item(), QSize(16, 8)).translated(offset);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 16; ++x)
            ASSERT_EQ(back.pixel(fb.x() + static_cast<int>(x), fb.y() + static_cast<int>(y)),
                      testing::shown(engine_.pixel(x, y)));
}

INSTANTIATE_TEST_SUITE_P(Renderers, SoftwareMedia,
                         ::testing::Values(gpu_probe::Renderer::OpenGl,
                                           gpu_probe::Renderer::Software),
                         [](const auto& info) {
                             return info.param == gpu_probe::Renderer::Software ? "Software"
                                                                                : "OpenGl";
                         });

media_linux::MediaFrame flat(std::uint32_t w, std::uint32_t h, std::uint8_t luma) {
    std::shared_ptr<YuvPicture> made = YuvPicture::allocate(w, h, Chroma::Yuv444, true);
    for (std::size_t p = 0; p < 3; ++p) {
        const media_linux::Plane plane = made->plane(p);
        for (std::uint32_t y = 0; y < plane.height; ++y)
            std::memset(made->mutable_data(p) + y * plane.stride, p == 0 ? luma : 100 + luma / 2,
                        plane.width);
    }
    return made;
}

TEST(SoftwareMediaTiles, ANewTileRepaintsOnlyThePictureTilesOfItsBand) {
    testing::ensure_application();
    const gpu::Gpu gpu = testing::test_gpu(4096, gpu_probe::Renderer::Software);
    Engine engine(gpu, 16, 8);
    auto store = MediaFrameStore::create();
    Picture picture(engine.framebuffer(), engine.mailbox());
    picture.attach_media(store);
    // The application's media wake: a render of the tab, posted.
    store->set_wake(std::make_shared<const MediaFrameStore::Wake>([&] {
        QMetaObject::invokeMethod(
            &picture, [&] { picture.render(gpu); }, Qt::QueuedConnection);
    }));
    testing::PictureWindow window(QSize(180, 150));
    window.item().set_picture(&picture);
    ASSERT_TRUE(picture.show(gpu, std::make_shared<testing::PostingWake>(&picture, gpu)));
    picture.render(gpu);
    ASSERT_TRUE(next_frame(window));

    // Two bands of 64 rows on a 128 x 128 canvas: 2 x 2 picture tiles.
    const CanvasGeometry g{128, 128, 128, 128, 2};
    store->present_tile(0, flat(128, 64, 60), g);
    store->present_tile(1, flat(128, 64, 120), g);
    ASSERT_TRUE(testing::wait_until([&] { return picture.media_canvas().has_value(); }));
    ASSERT_TRUE(next_frame(window));
    const QRect at = testing::drawn_rect(window.item(), QSize(128, 128));
    auto expect_scene = [&] {
        const QImage expected = media::convert(*store->scene());
        const QImage shown = window.grab();
        for (int y = 0; y < 128; y += 3)
            for (int x = 0; x < 128; x += 3)
                ASSERT_LE(
                    channel_distance(shown.pixel(at.x() + x, at.y() + y), expected.pixel(x, y)), 1)
                    << x << "," << y;
    };
    expect_scene();
    window.window().update();
    ASSERT_TRUE(next_frame(window));

    for (const std::uint8_t t : {1, 0, 1}) {
        SCOPED_TRACE(static_cast<int>(t));
        const std::uint64_t before = window.item().tiles_painted();
        store->present_tile(t, flat(128, 64, static_cast<std::uint8_t>(30 + 50 * t + before % 7)),
                            g);
        ASSERT_TRUE(testing::wait_until([&] { return window.item().tiles_painted() > before; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(window.item().tiles_painted() - before, 2u);
        expect_scene();
        if (HasFatalFailure()) return;
        window.window().update();
        ASSERT_TRUE(next_frame(window));
    }
    // No new tile: nothing to render, nothing signalled.
    QSignalSpy ready(&picture, &Picture::frame_ready);
    EXPECT_EQ(picture.render(gpu), Frame::Idle);
    EXPECT_EQ(ready.count(), 0);
    window.item().set_picture(nullptr);
}

}  // namespace
}  // namespace vellicast::picture

namespace vellicast::media {
namespace {

using Planes =
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, media_linux::kMaxTiles>;

TEST(MediaStrips, BandsCoverTheirTilesRowsAndCropWiderPlanes) {
    Planes planes;
    for (std::size_t i = 0; i < 4; ++i) planes[i] = std::pair{1984u, 288u};
    const StripLayout layout = layout_strips(1920, 1080, 270, planes);
    EXPECT_EQ(layout.drawable.to_ulong(), 0b1111u);
    for (std::size_t i = 0; i < 4; ++i) {
        const Strip& s = layout.strips[i];
        EXPECT_EQ(s.top, 270u * i) << i;
        EXPECT_EQ(s.bottom, 270u * (i + 1)) << i;
        EXPECT_FLOAT_EQ(s.crop_u, 1920.0f / 1984.0f);
        EXPECT_FLOAT_EQ(s.crop_v, 270.0f / 288.0f);
    }
}

TEST(MediaStrips, TilesPastTheCanvasDrawNothingAndTheLastIsClipped) {
    Planes planes;
    for (auto& p : planes) p = std::pair{1920u, 256u};
    planes[2].reset();
    const StripLayout layout = layout_strips(1920, 1080, 256, planes);
    // Tile 4 starts at row 1024: 56 rows are left. Tile 2 has no picture.
    EXPECT_EQ(layout.drawable.to_ulong(), 0b11011u);
    EXPECT_FLOAT_EQ(layout.strips[4].crop_v, 56.0f / 256.0f);
    EXPECT_EQ(layout.strips[4].bottom, 1080u);
    EXPECT_EQ(layout.strips[2], Strip{});
    EXPECT_EQ(layout.strips[5], Strip{});
    // A picture of no size, and a canvas of no size, draw nothing.
    planes[0] = std::pair{0u, 256u};
    EXPECT_FALSE(layout_strips(1920, 1080, 256, planes).drawable[0]);
    EXPECT_TRUE(layout_strips(0, 1080, 256, planes).drawable.none());
}

TEST(MediaConversion, RangesAndPrimaries) {
    const struct {
        const char* name;
        float y, cb, cr;
        TileFormat format;
        std::array<int, 3> rgb;
    } cases[] = {
        {"limited black", 16 / 255.f, 128 / 255.f, 128 / 255.f, {false, false, false}, {0, 0, 0}},
        {"limited white",
         235 / 255.f,
         128 / 255.f,
         128 / 255.f,
         {false, false, false},
         {255, 255, 255}},
        {"full white", 1.f, 128 / 255.f, 128 / 255.f, {false, true, false}, {255, 255, 255}},
        // BT.709 red: Y' 0.2126, Cb -0.1146, Cr 0.5.
        {"full red", 0.2126f, 0.5f - 0.1146f, 1.0f, {false, true, false}, {255, 0, 0}},
        // Grey is grey in both primaries.
        {"p3 grey", 0.5f, 0.5f, 0.5f, {false, true, true}, {128, 128, 128}},
    };
    for (const auto& c : cases) {
        const auto rgb = to_rgb(c.y, c.cb, c.cr, c.format);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(std::clamp(rgb[i], 0.0f, 1.0f) * 255.0f, c.rgb[i], 1.0)
                << c.name << " channel " << i;
    }
    EXPECT_EQ((TileFormat{true, true, true}).pipeline_index(), 7u);
    EXPECT_EQ((TileFormat{false, true, false}).pipeline_index(), 1u);
    EXPECT_EQ((TileFormat{true, false, false}).pipeline_index(), 2u);
}

}  // namespace
}  // namespace vellicast::media
