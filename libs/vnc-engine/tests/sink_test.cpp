// The framebuffer sink: a decoded update lands in the shared framebuffer
// and its damage (or a resize) reaches the mailbox once per pass.

#include <gtest/gtest.h>

#include "session/sink.hpp"

namespace {

using namespace vnc_engine::session::sink;
namespace dec = rfb_protocol::decoder;
using Bytes = std::vector<std::uint8_t>;

struct Fixture {
    Fixture() {
        auto fb = framebuffer::Framebuffer::with_allocator(
            std::make_shared<framebuffer::HeapPixelAllocator>(), 8, 8);
        shared = std::make_shared<framebuffer::SharedFramebuffer>(std::move(*fb));
        mailbox = std::make_shared<framebuffer::SurfaceMailbox>();
        sink.emplace(shared, mailbox);
    }
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) {
        auto r = shared->read();
        const auto* p = r->pixels().data() + y * r->stride() + x * 4;
        return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
               (std::uint32_t{p[3]} << 24);
    }
    std::shared_ptr<framebuffer::SharedFramebuffer> shared;
    std::shared_ptr<framebuffer::SurfaceMailbox> mailbox;
    std::optional<FramebufferSink> sink;
};

// Feeds `stream` through a decoder into the sink in one pass.
bool decode(Fixture& f, const Bytes& stream) {
    auto decoder = dec::ServerDecoder::create(rfb_protocol::types::WirePixelFormat{}, 8, 8, {});
    EXPECT_TRUE(decoder);
    dec::DecodeScratch scratch(8);
    std::span<const std::uint8_t> in = stream;
    f.sink->begin_pass();
    for (;;) {
        auto budget = dec::DecodeBudget::unlimited();
        auto step = decoder->step(in, *f.sink, scratch, budget);
        EXPECT_TRUE(step);
        if (!step || step->kind == dec::DecodeStep::Kind::NeedBytes) break;
        in = in.subspan(step->input);
        if (in.empty() && step->kind == dec::DecodeStep::Kind::Message) break;
    }
    return f.sink->end_pass();
}

TEST(FramebufferSinkTest, RawAndCopyRectLandWithTheirDamage) {
    Fixture f;
    // Update with two rectangles: Raw 2x1 at (1,1) in 0x00RRGGBB little-endian, then
    // CopyRect of it to (5,6).
    Bytes stream = {0,    0,    0,    2, 0, 1, 0, 1, 0, 2, 0, 1, 0, 0, 0, 0, 0x30, 0x20, 0x10, 0,
                    0x03, 0x02, 0x01, 0, 0, 5, 0, 6, 0, 2, 0, 1, 0, 0, 0, 1, 0,    1,    0,    1};
    EXPECT_TRUE(decode(f, stream));
    EXPECT_EQ(f.pixel(1, 1), 0xFF102030u);
    EXPECT_EQ(f.pixel(2, 1), 0xFF010203u);
    EXPECT_EQ(f.pixel(6, 6), 0xFF010203u);
    EXPECT_EQ(f.pixel(0, 0) & 0x00FFFFFFu, 0u);
    auto pending = f.mailbox->drain();
    EXPECT_FALSE(pending.resize);
    ASSERT_EQ(pending.damage_count, 2u);
    EXPECT_EQ(pending.damage[0], (framebuffer::Rect{1, 1, 2, 1}));
    EXPECT_EQ(pending.damage[1], (framebuffer::Rect{5, 6, 2, 1}));
    // A pass without pixels publishes nothing and reports no change.
    f.sink->begin_pass();
    EXPECT_FALSE(f.sink->end_pass());
    EXPECT_EQ(f.mailbox->drain().damage_count, 0u);
}

TEST(FramebufferSinkTest, ResizePublishesTheWholeSurface) {
    Fixture f;
    f.sink->begin_pass();
    ASSERT_TRUE(f.sink->fill_bgra({0, 0, 2, 2}, 0xFF0000FFu));
    ASSERT_TRUE(f.sink->resize(16, 4));
    // Pixels drawn before the resize went with it.
    EXPECT_FALSE(f.sink->end_pass());
    auto pending = f.mailbox->drain();
    ASSERT_TRUE(pending.resize);
    EXPECT_EQ(*pending.resize, (framebuffer::SurfaceSize{16, 4}));
    EXPECT_EQ(f.shared->read()->width(), 16u);
}

TEST(FramebufferSinkTest, DamageSaysWhetherItsPassEndedTheUpdate) {
    Fixture f;
    auto pass = [&](bool pixels, bool update_done) {
        f.sink->begin_pass();
        if (pixels) {
            EXPECT_TRUE(f.sink->fill_bgra({0, 0, 2, 2}, 0xFF0000FFu));
        }
        if (update_done) f.sink->update_done();
        f.sink->end_pass();
        return f.mailbox->drain();
    };
    // An update in one pass.
    auto p = pass(true, true);
    EXPECT_EQ(p.damage_count, 1u);
    EXPECT_FALSE(p.in_progress);
    EXPECT_TRUE(p.completed);
    // Over three passes, the last without pixels of its own.
    p = pass(true, false);
    EXPECT_TRUE(p.in_progress);
    EXPECT_FALSE(p.completed);
    p = pass(true, false);
    EXPECT_TRUE(p.in_progress);
    p = pass(false, true);
    EXPECT_EQ(p.damage_count, 0u);
    EXPECT_TRUE(p.completed);
    EXPECT_TRUE(p.wake_pending);
    // An end after nothing unfinished went out publishes nothing.
    p = pass(false, true);
    EXPECT_FALSE(p.completed);
    EXPECT_FALSE(p.wake_pending);
}

TEST(FramebufferSinkTest, WritesOutsideTheFramebufferAreRejected) {
    Fixture f;
    f.sink->begin_pass();
    auto r = f.sink->fill_bgra({6, 6, 4, 4}, 0xFFFFFFFFu);
    EXPECT_FALSE(r);
    f.sink->end_pass();
}

}  // namespace
