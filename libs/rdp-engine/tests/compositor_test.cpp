// The software compositor: surfaces composed in mapping order, copies that
// overlap, cache tiles, and frames shown in the session's framebuffer with
// their damage.

#include <gtest/gtest.h>

#include "framebuffer/framebuffer.hpp"
#include "rdp_engine/compositor.hpp"

namespace {

using namespace rdp_engine::compositor;
using Bytes = std::vector<std::uint8_t>;
using Px = std::array<std::uint8_t, 4>;

Px pixel(const Bytes& bgra, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const auto* p = &bgra[(y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// A w x h block whose pixel (x, y) is (x, y, tag, 255).
Bytes block(std::uint16_t w, std::uint16_t h, std::uint8_t tag) {
    Bytes b(std::size_t{w} * h * 4);
    for (std::uint16_t y = 0; y < h; ++y)
        for (std::uint16_t x = 0; x < w; ++x) {
            auto* p = &b[(y * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = tag;
            p[3] = 0xFF;
        }
    return b;
}

TEST(SoftwareCompositor, SurfacesAreComposedInMappingOrder) {
    SoftwareCompositor c;
    ASSERT_TRUE(c.reset(20, 10).is_ok());
    ASSERT_TRUE(c.create_surface(1, 8, 8).is_ok());
    ASSERT_TRUE(c.create_surface(2, 8, 8).is_ok());
    c.write_bgra(1, SurfaceRect{0, 0, 8, 8}, block(8, 8, 1), 32);
    c.solid_fill(2, 0xFF102030, std::vector<SurfaceRect>{{0, 0, 8, 8}});
    c.map_to_output(1, 0, 0);
    c.map_to_output(2, 4, 4);
    ASSERT_TRUE(c.end_frame(1).is_ok());
    EXPECT_EQ(pixel(c.output(), 20, 3, 3), (Px{3, 3, 1, 255}));
    EXPECT_EQ(pixel(c.output(), 20, 5, 5), (Px{0x30, 0x20, 0x10, 0xFF}));  // 2 is on top
    EXPECT_EQ(pixel(c.output(), 20, 15, 2), (Px{0, 0, 0, 0}));
    // Mapping 1 again raises it; deleting it uncovers what lay below.
    c.map_to_output(1, 0, 0);
    ASSERT_TRUE(c.end_frame(2).is_ok());
    EXPECT_EQ(pixel(c.output(), 20, 5, 5), (Px{5, 5, 1, 255}));
    c.delete_surface(1);
    ASSERT_TRUE(c.end_frame(3).is_ok());
    EXPECT_EQ(pixel(c.output(), 20, 5, 5), (Px{0x30, 0x20, 0x10, 0xFF}));
    // A reset forgets every surface and clears the output.
    ASSERT_TRUE(c.reset(20, 10).is_ok());
    ASSERT_TRUE(c.end_frame(4).is_ok());
    EXPECT_EQ(c.output(), Bytes(20 * 10 * 4, 0));
    EXPECT_EQ(c.surface_pixels(2), nullptr);
    EXPECT_TRUE(c.reset(40000, 10).is_err());
}

// Where no surface lies any more the output keeps what it last showed: a
// surface moved, replaced or deleted stays visible there until another is
// drawn over it. Only a reset clears the output.
TEST(SoftwareCompositor, UncoveredPixelsKeepWhatTheyShowed) {
    SoftwareCompositor c;
    ASSERT_TRUE(c.reset(40, 20).is_ok());
    for (std::uint16_t id : {1, 2, 3}) {
        ASSERT_TRUE(c.create_surface(id, 8, 8).is_ok());
        c.write_bgra(id, SurfaceRect{0, 0, 8, 8}, block(8, 8, static_cast<std::uint8_t>(id)), 32);
    }
    c.map_to_output(1, 0, 0);
    c.map_to_output(2, 12, 0);
    c.map_to_output(3, 24, 0);
    ASSERT_TRUE(c.end_frame(1).is_ok());

    // Moved (to overlap 2), deleted, and replaced by a surface of another
    // size that is not mapped yet.
    c.map_to_output(1, 16, 4);
    c.delete_surface(2);
    ASSERT_TRUE(c.create_surface(3, 4, 4).is_ok());
    ASSERT_TRUE(c.end_frame(2).is_ok());
    EXPECT_EQ(pixel(c.output(), 40, 2, 3), (Px{2, 3, 1, 255}));   // where 1 was
    EXPECT_EQ(pixel(c.output(), 40, 13, 6), (Px{1, 6, 2, 255}));  // where 2 was
    EXPECT_EQ(pixel(c.output(), 40, 17, 5), (Px{1, 1, 1, 255}));  // 1 now
    EXPECT_EQ(pixel(c.output(), 40, 25, 7), (Px{1, 7, 3, 255}));  // where 3 was
    EXPECT_EQ(pixel(c.output(), 40, 35, 10), (Px{0, 0, 0, 0}));   // never drawn

    // The replacement, mapped, covers only its own 4 x 4.
    c.write_bgra(3, SurfaceRect{0, 0, 4, 4}, block(4, 4, 9), 16);
    c.map_to_output(3, 24, 0);
    ASSERT_TRUE(c.end_frame(3).is_ok());
    EXPECT_EQ(pixel(c.output(), 40, 25, 1), (Px{1, 1, 9, 255}));
    EXPECT_EQ(pixel(c.output(), 40, 29, 5), (Px{5, 5, 3, 255}));

    ASSERT_TRUE(c.reset(40, 20).is_ok());
    ASSERT_TRUE(c.end_frame(4).is_ok());
    EXPECT_EQ(c.output(), Bytes(40 * 20 * 4, 0));
}

TEST(SoftwareCompositor, CopiesReadTheirWholeSourceFirst) {
    SoftwareCompositor c;
    ASSERT_TRUE(c.reset(16, 16).is_ok());
    ASSERT_TRUE(c.create_surface(1, 16, 4).is_ok());
    c.write_bgra(1, SurfaceRect{0, 0, 16, 4}, block(16, 4, 9), 64);
    // Overlapping, to the right by 2 within the same surface.
    c.surface_to_surface(1, 1, std::vector<SurfaceCopy>{{SurfaceRect{0, 0, 8, 2}, 2, 0}});
    const Bytes& s = *c.surface_pixels(1);
    for (std::uint32_t x = 0; x < 8; ++x)
        EXPECT_EQ(pixel(s, 16, x + 2, 1), (Px{std::uint8_t(x), 1, 9, 255}));
    EXPECT_EQ(pixel(s, 16, 1, 0), (Px{1, 0, 9, 255}));

    // A cache tile keeps its pixels after the surface changes.
    c.surface_to_cache(1, SurfaceRect{12, 2, 16, 4}, 7);
    c.solid_fill(1, 0xFF000000, std::vector<SurfaceRect>{{0, 0, 16, 4}});
    c.cache_to_surface(7, 1,
                       std::vector<SurfaceCopy>{{SurfaceRect{0, 0, 4, 2}, 0, 0},
                                                {SurfaceRect{0, 0, 2, 1}, 14, 3}});
    EXPECT_EQ(pixel(s, 16, 0, 0), (Px{12, 2, 9, 255}));
    EXPECT_EQ(pixel(s, 16, 3, 1), (Px{15, 3, 9, 255}));
    EXPECT_EQ(pixel(s, 16, 15, 3), (Px{13, 2, 9, 255}));
    EXPECT_EQ(pixel(s, 16, 8, 0), (Px{0, 0, 0, 255}));
    c.evict_cache_entry(7);
    c.cache_to_surface(7, 1, std::vector<SurfaceCopy>{{SurfaceRect{0, 0, 4, 2}, 8, 0}});
    EXPECT_EQ(pixel(s, 16, 8, 0), (Px{0, 0, 0, 255}));
}

TEST(SoftwareCompositor, FramesReachTheFramebufferWithTheirDamage) {
    auto fb = std::make_shared<framebuffer::SharedFramebuffer>(
        framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), 1, 1)
            .value());
    auto mailbox = std::make_shared<framebuffer::SurfaceMailbox>();
    auto output = std::make_shared<SoftwareOutput>();
    SoftwareCompositor c(output);
    ASSERT_TRUE(c.reset(32, 16).is_ok());
    ASSERT_TRUE(c.create_surface(1, 32, 16).is_ok());
    c.map_to_output(1, 0, 0);
    // Not attached yet: composed, shown nowhere.
    ASSERT_TRUE(c.end_frame(1).is_ok());
    EXPECT_EQ(fb->read()->width(), 1u);

    output->attach(fb, mailbox);
    c.write_bgra(1, SurfaceRect{4, 2, 8, 4}, block(4, 2, 5), 16);
    ASSERT_TRUE(c.end_frame(2).is_ok());
    // The first frame shown resizes the framebuffer to the output.
    auto pending = mailbox->drain();
    ASSERT_TRUE(pending.resize);
    EXPECT_EQ(*pending.resize, (framebuffer::SurfaceSize{32, 16}));
    {
        auto r = fb->read();
        EXPECT_EQ(r->width(), 32u);
        EXPECT_EQ(pixel(Bytes(r->pixels().begin(), r->pixels().end()), 32, 5, 3),
                  (Px{1, 1, 5, 255}));
    }
    // Later frames send only what changed.
    c.solid_fill(1, 0xFFFFFFFF, std::vector<SurfaceRect>{{10, 10, 12, 11}});
    ASSERT_TRUE(c.end_frame(3).is_ok());
    pending = mailbox->drain();
    EXPECT_FALSE(pending.resize);
    ASSERT_EQ(pending.damage_rects().size(), 1u);
    EXPECT_EQ(pending.damage_rects()[0], (framebuffer::Rect{10, 10, 2, 1}));
    // A frame without changes publishes nothing.
    ASSERT_TRUE(c.end_frame(4).is_ok());
    EXPECT_EQ(mailbox->drain().generation, 0u);
    EXPECT_EQ(c.frames(), 4u);
    EXPECT_FALSE(c.supports_avc());
}

}  // namespace
