// Decoded tiles converted into the canvas's framebuffer where they arrive:
// each at its band's place, within one step of the reference conversion of
// the store's scene, with only its band published; a new layout drawn whole
// (black where no band is) and published as a resize or as the whole; a
// stopped canvas converting nothing until it starts again; tiles presented
// from their own threads at once still ending as the scene.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "picture/media_canvas.hpp"

namespace vellicast::media {
namespace {

using framebuffer::Rect;
using media_linux::CanvasGeometry;
using media_linux::Chroma;
using media_linux::MediaFrame;
using media_linux::MediaFrameStore;
using media_linux::YuvPicture;

MediaFrame tile(std::uint32_t width, std::uint32_t height, Chroma chroma, bool full_range,
                unsigned seed) {
    std::shared_ptr<YuvPicture> made = YuvPicture::allocate(width, height, chroma, full_range);
    if (!made) return nullptr;
    std::mt19937 random(seed);
    for (std::size_t p = 0; p < 3; ++p) {
        const media_linux::Plane plane = made->plane(p);
        for (std::uint32_t y = 0; y < plane.height; ++y)
            for (std::uint32_t x = 0; x < plane.width; ++x)
                made->mutable_data(p)[y * plane.stride + x] =
                    static_cast<std::uint8_t>(random() % 256);
    }
    return made;
}

class Canvas : public ::testing::Test {
  protected:
    void SetUp() override {
        canvas_ = MediaCanvas::create(std::make_shared<framebuffer::HeapPixelAllocator>(), 4096);
        ASSERT_TRUE(canvas_);
        store_->set_sink(canvas_);
        canvas_->start();
        (void)canvas_->mailbox()->drain();
    }

    // The largest channel difference between the framebuffer and the
    // reference conversion of the store's scene, over the whole canvas.
    int distance_from_reference() {
        const auto scene = store_->scene();
        if (!scene) return 256;
        const QImage expected = convert(*scene);
        auto fb = canvas_->framebuffer()->read();
        if (fb->width() != scene->canvas_width || fb->height() != scene->canvas_height) return 256;
        int worst = 0;
        for (std::uint32_t y = 0; y < fb->height(); ++y) {
            for (std::uint32_t x = 0; x < fb->width(); ++x) {
                const std::uint8_t* px = fb->pixels().data() + y * fb->stride() + x * 4;
                const QRgb want = expected.pixel(static_cast<int>(x), static_cast<int>(y));
                worst = std::max({worst, std::abs(px[0] - qBlue(want)),
                                  std::abs(px[1] - qGreen(want)), std::abs(px[2] - qRed(want))});
            }
        }
        return worst;
    }

    std::shared_ptr<MediaFrameStore> store_ = MediaFrameStore::create();
    std::shared_ptr<MediaCanvas> canvas_;
};

TEST_F(Canvas, EachTileLandsInItsBandAndPublishesOnlyThatBand) {
    // Three bands of 40 rows from pictures of a coded size larger than the
    // band (104 x 48), in every range and chroma layout.
    const CanvasGeometry g{96, 120, 96, 120, 3};
    store_->present_tile(0, tile(104, 40, Chroma::Yuv444, true, 1), g);
    store_->present_tile(1, tile(104, 40, Chroma::Yuv420, false, 2), g);
    store_->present_tile(2, tile(104, 40, Chroma::Yuv420, true, 3), g);
    // The first tiles set the canvas up: drawn whole, as a resize.
    auto pending = canvas_->mailbox()->drain();
    ASSERT_TRUE(pending.resize);
    EXPECT_EQ(*pending.resize, (framebuffer::SurfaceSize{96, 120}));
    EXPECT_LE(distance_from_reference(), 1);

    // From there on each tile is its band alone.
    for (const auto& [t, chroma, full] :
         {std::tuple{2, Chroma::Yuv420, false}, std::tuple{0, Chroma::Yuv444, false},
          std::tuple{1, Chroma::Yuv444, true}}) {
        SCOPED_TRACE(t);
        store_->present_tile(static_cast<std::uint8_t>(t),
                             tile(104, 40, chroma, full, 10 + static_cast<unsigned>(t)), g);
        pending = canvas_->mailbox()->drain();
        EXPECT_FALSE(pending.resize);
        EXPECT_FALSE(pending.full);
        ASSERT_EQ(pending.damage_count, 1u);
        EXPECT_EQ(pending.damage[0], (Rect{0, 40u * static_cast<std::uint32_t>(t), 96, 40}));
        EXPECT_LE(distance_from_reference(), 1);
    }
    // A picture the store refuses converts nothing.
    store_->present_tile(0, tile(80, 40, Chroma::Yuv444, true, 99), g);
    EXPECT_EQ(canvas_->mailbox()->drain().damage_count, 0u);
}

TEST_F(Canvas, ANewLayoutIsDrawnWholeBlackWhereNoBandIs) {
    const CanvasGeometry g{64, 64, 64, 64, 2};
    store_->present_tile(0, tile(64, 32, Chroma::Yuv444, true, 1), g);
    store_->present_tile(1, tile(64, 32, Chroma::Yuv444, true, 2), g);
    (void)canvas_->mailbox()->drain();
    // Tile 1 shrinks to 20 rows: the 12 below it turn black, and the whole
    // canvas is published (same size, no resize).
    store_->present_tile(1, tile(64, 20, Chroma::Yuv444, true, 3), g);
    auto pending = canvas_->mailbox()->drain();
    EXPECT_FALSE(pending.resize);
    ASSERT_EQ(pending.damage_count, 1u);
    EXPECT_EQ(pending.damage[0], (Rect{0, 0, 64, 64}));
    EXPECT_LE(distance_from_reference(), 1);
    {
        auto fb = canvas_->framebuffer()->read();
        const std::uint8_t* row = fb->pixels().data() + 60 * fb->stride();
        EXPECT_EQ(row[0] | row[1] | row[2], 0);
    }
    // Another canvas size: a resize of a new generation.
    const std::uint64_t generation = canvas_->framebuffer()->read()->generation();
    const CanvasGeometry bigger{128, 32, 128, 32, 1};
    store_->present_tile(0, tile(128, 32, Chroma::Yuv420, true, 4), bigger);
    pending = canvas_->mailbox()->drain();
    ASSERT_TRUE(pending.resize);
    EXPECT_GT(pending.generation, generation);
    EXPECT_LE(distance_from_reference(), 1);
    // The stream ends and starts again on that size: drawn whole again.
    store_->clear();
    store_->present_tile(0, tile(128, 32, Chroma::Yuv420, true, 5), bigger);
    pending = canvas_->mailbox()->drain();
    ASSERT_EQ(pending.damage_count, 1u);
    EXPECT_EQ(pending.damage[0], (Rect{0, 0, 128, 32}));
    EXPECT_LE(distance_from_reference(), 1);
}

TEST_F(Canvas, AStoppedCanvasConvertsNothingUntilItStarts) {
    const CanvasGeometry g{32, 32, 32, 32, 1};
    store_->present_tile(0, tile(32, 32, Chroma::Yuv444, false, 1), g);
    (void)canvas_->mailbox()->drain();
    canvas_->stop();
    store_->present_tile(0, tile(32, 32, Chroma::Yuv444, false, 2), g);
    EXPECT_EQ(canvas_->mailbox()->drain().damage_count, 0u);
    EXPECT_GT(distance_from_reference(), 1);
    // Started again, it draws what the store holds at once.
    canvas_->start();
    EXPECT_EQ(canvas_->mailbox()->drain().damage_count, 1u);
    EXPECT_LE(distance_from_reference(), 1);
    // A canvas larger than the device's picture is not drawn.
    auto small = MediaCanvas::create(std::make_shared<framebuffer::HeapPixelAllocator>(), 16);
    store_->set_sink(small);
    small->start();
    EXPECT_EQ(small->framebuffer()->read()->width(), 1u);
    EXPECT_EQ(small->mailbox()->drain().damage_count, 0u);
}

TEST_F(Canvas, TilesFromTheirOwnThreadsEndAsTheScene) {
    // Four decoders' threads, each presenting its tile many times while a
    // fifth changes the layout now and then (a tile height measured anew).
    const CanvasGeometry g{200, 160, 200, 160, 4};
    std::vector<std::vector<MediaFrame>> pictures(4);
    for (unsigned t = 0; t < 4; ++t)
        for (unsigned i = 0; i < 6; ++i)
            pictures[t].push_back(tile(208, i % 3 == 0 ? 40 : 36,
                                       t % 2 ? Chroma::Yuv420 : Chroma::Yuv444, i % 2 == 0,
                                       t * 10 + i));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round)
                store_->present_tile(static_cast<std::uint8_t>(t),
                                     pictures[t][static_cast<std::size_t>(round) % 6], g);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(distance_from_reference(), 1);
}

}  // namespace
}  // namespace vellicast::media
