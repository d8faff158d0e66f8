// Copying damage out of the framebuffer: clipped, opaque, owned bytes, and
// nothing at all once the framebuffer has moved on to another generation.
#include <gtest/gtest.h>

#include <cstring>

#include "picture/framebuffer_copy.hpp"
#include "support/surface.hpp"

namespace vellicast::gpu {
namespace {

using framebuffer::Rect;
using testing::Engine;
using testing::pattern;

TEST(FramebufferCopy, ClipsToTheBoundSize) {
    struct Case {
        Rect rect;
        Rect clipped;
    };
    for (const Case& c : {Case{{2, 3, 4, 5}, {2, 3, 4, 5}}, Case{{8, 8, 10, 10}, {8, 8, 2, 2}},
                          Case{{12, 0, 4, 4}, {10, 0, 0, 4}}, Case{{0, 0, 0, 0}, {0, 0, 0, 0}},
                          Case{{4294967295u, 1, 5, 5}, {10, 1, 0, 5}}}) {
        EXPECT_EQ(clip(c.rect, 10, 10), c.clipped);
    }
}

TEST(FramebufferCopy, CopiesRectanglesOpaqueAndOwned) {
    auto gpu = testing::test_gpu();
    Engine engine(gpu, 40, 30);
    const Source source = bind_framebuffer(engine.framebuffer());
    EXPECT_EQ(source.width, 40u);
    EXPECT_EQ(source.height, 30u);

    UploadPool pool;
    std::vector<Upload> uploads;
    const std::vector<Rect> rects = {{3, 4, 5, 6}, {35, 25, 10, 10}, {50, 50, 2, 2}};
    ASSERT_TRUE(copy_out(source, rects, PixelOrder::Bgra, pool, uploads));
    // The third lies wholly outside and is skipped; the second is clipped.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].rect, (Rect{35, 25, 5, 5}));
    const Upload& first = uploads[0];
    EXPECT_EQ(first.rect, rects[0]);
    ASSERT_EQ(first.bytes.size(), 5 * 6 * 4);
    for (std::uint32_t y = 0; y < 6; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
            std::uint32_t p = 0;
            std::memcpy(&p, first.bytes.constData() + (y * 5 + x) * 4, 4);
            ASSERT_EQ(p, pattern(3 + x, 4 + y) | 0xFF000000u) << x << "," << y;
        }
    }
    // The bytes are the upload's: the framebuffer changing later leaves them.
    engine.paint(Rect{0, 0, 40, 30}, 9);
    std::uint32_t p = 0;
    std::memcpy(&p, first.bytes.constData(), 4);
    EXPECT_EQ(p, pattern(3, 4) | 0xFF000000u);
}

TEST(FramebufferCopy, NothingOnceTheFramebufferMovedOn) {
    auto gpu = testing::test_gpu();
    Engine engine(gpu, 16, 16);
    const Source source = bind_framebuffer(engine.framebuffer());
    engine.resize(16, 16, 1);  // same size, next generation

    UploadPool pool;
    std::vector<Upload> uploads;
    const Rect whole{0, 0, 16, 16};
    EXPECT_FALSE(copy_out(source, {&whole, 1}, PixelOrder::Bgra, pool, uploads));
    EXPECT_TRUE(uploads.empty());
    QImage image(16, 16, QImage::Format_RGB32);
    EXPECT_FALSE(copy_into(source, {&whole, 1}, image));
    EXPECT_TRUE(copy_into(bind_framebuffer(engine.framebuffer()), {&whole, 1}, image));
    EXPECT_EQ(image.pixel(15, 0), testing::shown(pattern(15, 0, 1)));
}

TEST(FramebufferCopy, PoolReusesOnlyArraysNoOneElseHolds) {
    UploadPool pool;
    QByteArray first = pool.take(1024);
    const char* memory = first.constData();
    pool.keep(first);
    // Still held by the upload: a new array.
    QByteArray second = pool.take(512);
    EXPECT_NE(second.constData(), memory);
    first = QByteArray();
    // Let go of: the same memory again, resized.
    QByteArray third = pool.take(512);
    EXPECT_EQ(third.constData(), memory);
    EXPECT_EQ(third.size(), 512);
    EXPECT_TRUE(third.isDetached());
}

}  // namespace
}  // namespace vellicast::gpu
