// The Graphics Pipeline compositor on the GPU against the software one: the
// same commands on both, the GPU output read back pixel for pixel.
#include <gtest/gtest.h>

#include <QtGui/private/qrhi_p.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "compositor/gfx_compositor.hpp"
#include "support/offscreen_rhi.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::gfx {
namespace {

using rdp_engine::compositor::SoftwareCompositor;
using rdp_engine::compositor::SurfaceCompositor;

using Script = std::function<void(SurfaceCompositor&)>;

// A picture whose every pixel differs from its neighbours, so that a copy
// landing one pixel off shows.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    // Rows are packed with no padding, so the stride is w * 4 bytes. Widening to std::size_t first
    // keeps the product from wrapping in 32 bits.
    std::vector<std::uint8_t> p(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = p.data() + (std::size_t{y} * w + x) * 4;
            // Bytes go blue, green, red, alpha, each wrapped modulo 256. For x = 3, y = 2, seed =
            // 1 they are 22, 29, 6 and 5. The seed shifts the three colours, so pieces written
            // with different seeds can be told apart.
            px[0] = static_cast<std::uint8_t>(x * 7 + seed);
            px[1] = static_cast<std::uint8_t>(y * 13 + seed * 3);
            px[2] = static_cast<std::uint8_t>((x ^ y) + seed * 5);
            px[3] = static_cast<std::uint8_t>(x + y);  // hosts leave alpha undefined
        }
    }
    return p;
}

// Rectangles exclude their right and bottom edges: {3, 20, 11, 24} is 8 wide and 4 high. The
// source is packed to the rectangle's own width, hence the stride.
void write(SurfaceCompositor& c, std::uint16_t surface, SurfaceRect r, std::uint8_t seed) {
    const auto p = pattern(r.width(), r.height(), seed);
    c.write_bgra(surface, r, p, r.width() * 4);
}

// A piece as a decoder writes it: into the storage the compositor lends,
// committed or left (`commit` false); a compositor that lends nothing is
// given the committed pieces to copy.
void decode_piece(SurfaceCompositor& c, std::uint16_t surface, SurfaceRect r, std::uint8_t seed,
                  bool commit) {
    const rdp_engine::compositor::LentPixels lent = c.lend_bgra(surface, r);
    // The GPU compositor has to lend for these pieces. Without this check a refused lend would go
    // through the copying path below and the picture could still match.
    if (dynamic_cast<GfxCompositor*>(&c) != nullptr) {
        EXPECT_TRUE(lent);
    }
    if (!lent) {
        // A piece that is left must change nothing on a copying compositor either, so it is
        // dropped here and both sides expect the same picture.
        if (commit) write(c, surface, r, seed);
        return;
    }
    // Checked before the copy so that the rows below stay inside the lent span. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(lent.fits(r.width(), r.height()));
    const auto p = pattern(r.width(), r.height(), seed);
    for (std::uint32_t y = 0; y < r.height(); ++y) {
        // Copied row by row because the lent stride may be wider than the packed source row.
        std::memcpy(lent.pixels.data() + y * lent.stride, p.data() + std::size_t{y} * r.width() * 4,
                    std::size_t{r.width()} * 4);
    }
    // The commit names no surface or rectangle; it applies to the piece lent last, so no other
    // lend may come between the two.
    if (commit) c.commit_bgra();
}

// Runs the same commands on a software compositor and on the GPU pair. gpu_ records commands and
// ends frames, output_ takes the waiting frames in submit(), and only then can read_output() see
// them. A test that skips submit() compares against an older picture, or none.
class GfxCompositorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensure_application();
        offscreen_ = testing::OffscreenRhi::create();
        if (!offscreen_) VC_PEER_MISSING("an OpenGL display (run under xvfb-run -a)");
        GfxCompositor::Options options;
        // The device's own limit is passed on, so that one pixel more is what the refusal test can
        // count on being too large.
        options.max_texture_size =
            static_cast<std::uint32_t>(offscreen_->rhi().resourceLimit(QRhi::TextureSizeMax));
        options.order = offscreen_->rhi().isTextureFormatSupported(QRhiTexture::BGRA8)
                            ? gpu::PixelOrder::Bgra
                            : gpu::PixelOrder::Rgba;
        auto [compositor, output] = GfxCompositor::create(options);
        gpu_ = std::move(compositor);
        output_ = std::move(output);
    }
    // The order matters: the compositor goes first, then one last command buffer runs for what is
    // still pending, then the output, and the device last. The null checks cover a SetUp that
    // stopped before everything was created.
    void TearDown() override {
        // Textures go back to the device while it is there.
        gpu_.reset();
        if (output_ && offscreen_) submit();
        output_.reset();
        offscreen_.reset();
    }

    // Runs a script on both compositors.
    void both(const Script& script) {
        // Both run on the calling thread, software first. An ASSERT that fails inside a script
        // ends that script's run only; the other compositor still gets its turn.
        script(software_);
        script(*gpu_);
    }

    // Returns how many waiting frames the output took, which the tests compare with the number of
    // frames they ended.
    std::uint64_t submit() {
        std::uint64_t taken = 0;
        EXPECT_TRUE(offscreen_->commands([&](QRhiCommandBuffer& cb) {
            taken = output_->submit_pending(offscreen_->rhi(), cb);
        }));
        return taken;
    }

    // The current output as 0x00RRGGBB words, row 0 first.
    std::vector<std::uint32_t> read_output() {
        auto current = output_->current();
        // A failure here is recorded and an empty vector returned, so the size check in
        // expect_same_output() stops before any texel is indexed.
        if (!current || !output_->rhi_texture(*current->texture)) {
            ADD_FAILURE() << "no current output";
            return {};
        }
        // QRhi keeps the pointer to this result and fills it in when the read-back completes, so
        // it has to outlive the frame.
        QRhiReadbackResult result;
        EXPECT_TRUE(offscreen_->frame([&](QRhiResourceUpdateBatch& batch) {
            batch.readBackTexture(QRhiReadbackDescription(output_->rhi_texture(*current->texture)),
                                  &result);
        }));
        const std::size_t n = std::size_t{current->texture->width()} * current->texture->height();
        std::vector<std::uint32_t> words(n);
        // Stops the loop below from reading past the data; the caller gets black words along with
        // the recorded failure.
        if (static_cast<std::size_t>(result.data.size()) < n * 4) {
            ADD_FAILURE() << "short read-back";
            return words;
        }
        const auto* b = reinterpret_cast<const std::uint8_t*>(result.data.constData());
        // OpenGL reads every 8-bit texture back as R, G, B, A.
        const bool rgba =
            result.format == QRhiTexture::RGBA8 || offscreen_->rhi().backend() == QRhi::OpenGLES2;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = b + i * 4;
            // Bytes 0x12, 0x34, 0x56 become 0x123456 when read as R, G, B and 0x563412 when read
            // as B, G, R. Alpha is dropped, as its value is not part of the comparison.
            words[i] = rgba ? (p[0] << 16 | p[1] << 8 | p[2]) : (p[2] << 16 | p[1] << 8 | p[0]);
        }
        return words;
    }

    // The GPU output equals the software compositor's, colour for colour.
    void expect_same_output() {
        const auto texels = read_output();
        const std::uint32_t w = software_.output_width(), h = software_.output_height();
        // Both buffers are indexed with the software compositor's width and height below, so the
        // read-back must hold exactly that many texels.
        ASSERT_EQ(texels.size(), std::size_t{w} * h);
        const auto& soft = software_.output();
        std::size_t wrong = 0;
        std::string first;
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* p = soft.data() + (std::size_t{y} * w + x) * 4;
                const std::uint32_t want = p[2] << 16 | p[1] << 8 | p[0];
                // The increment runs only on a mismatch, so every wrong pixel is counted but only
                // the first is described. The words print in decimal: pure red shows as 16711680.
                if (texels[std::size_t{y} * w + x] != want && wrong++ == 0) {
                    first = std::to_string(x) + "," + std::to_string(y) + ": " +
                            std::to_string(texels[std::size_t{y} * w + x]) +
                            " != " + std::to_string(want);
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << "first at " << first;
    }

    // Declared first and so destroyed last, after the members that use the device.
    std::unique_ptr<testing::OffscreenRhi> offscreen_;
    SoftwareCompositor software_;
    std::unique_ptr<GfxCompositor> gpu_;
    std::unique_ptr<GfxOutput> output_;
};

// Every command the engine gives, each on its own frame and then together,
// in the sequences the channel produces.
TEST_F(GfxCompositorTest, EveryCommandComposesAsTheSoftwareCompositorDoes) {
    struct Case {
        const char* name;
        Script script;
    };
    // The cases run in order on the same two compositors, each after a reset to 120 by 80. What a
    // reset keeps, such as cache tiles, carries over into the next case.
    const std::vector<Case> cases = {
        {"an empty output is black", [](SurfaceCompositor&) {}},
        {"uploads, with a stride wider than the row",
         [](SurfaceCompositor& c) {
             EXPECT_TRUE(c.create_surface(1, 40, 30).is_ok());
             c.map_to_output(1, 5, 7);
             write(c, 1, {0, 0, 40, 30}, 1);
             // The picture is 16 pixels wide but the rectangle takes 8, so half of each 64-byte
             // row is skipped. Treating the rows as packed would shear the result.
             const auto p = pattern(16, 4, 9);
             c.write_bgra(1, {3, 20, 11, 24}, p, 16 * 4);
         }},
        {"pieces written into lent storage show once committed; one left is not drawn",
         [](SurfaceCompositor& c) {
             EXPECT_TRUE(c.create_surface(1, 40, 30).is_ok());
             c.map_to_output(1, 5, 7);
             write(c, 1, {0, 0, 40, 30}, 1);
             decode_piece(c, 1, {3, 4, 19, 12}, 7, true);
             // Overlaps the committed piece before it in columns 10 to 18 and rows 10 and 11, so
             // drawing it by mistake would spoil pixels already checked.
             decode_piece(c, 1, {10, 10, 30, 25}, 9, false);
             decode_piece(c, 1, {20, 2, 36, 9}, 4, true);
             // A lend that gives nothing abandons the piece before it too.
             decode_piece(c, 1, {0, 20, 40, 30}, 5, false);
             // Surface 6 does not exist, so nothing is lent. The commit that follows must not fall
             // back to the piece left open just before.
             EXPECT_FALSE(c.lend_bgra(6, {0, 0, 4, 4}));
             c.commit_bgra();
             // A rectangle of zero width lends nothing either, and the commit after it has nothing
             // to draw.
             EXPECT_FALSE(c.lend_bgra(1, {4, 4, 4, 9}));
             c.commit_bgra();
         }},
        {"fills ignore the colour's top byte",
         [](SurfaceCompositor& c) {
             EXPECT_TRUE(c.create_surface(2, 50, 20).is_ok());
             c.map_to_output(2, 0, 0);
             const SurfaceRect rects[] = {{0, 0, 10, 10}, {30, 5, 50, 20}};
             c.solid_fill(2, 0x00FF0000, rects);
         }},
        {"copies between surfaces and within one, overlapping",
         [](SurfaceCompositor& c) {
             EXPECT_TRUE(c.create_surface(1, 48, 32).is_ok());
             EXPECT_TRUE(c.create_surface(2, 48, 32).is_ok());
             c.map_to_output(1, 0, 0);
             c.map_to_output(2, 52, 0);
             write(c, 1, {0, 0, 48, 32}, 3);
             // Each copy is a source rectangle followed by the target's left and top. The second
             // puts 8 rows at y = 24, which ends exactly on the surface's bottom edge at 32.
             const SurfaceCopy across[] = {{{4, 4, 20, 20}, 0, 0}, {{0, 0, 48, 8}, 0, 24}};
             c.surface_to_surface(1, 2, across);
             // Source and target share 25 by 17 pixels. The copy must read the pixels as they were
             // before it began, or the shared area smears. It comes after the copies to surface 2,
             // which need the untouched picture.
             const SurfaceCopy within[] = {{{0, 0, 30, 20}, 5, 3}};
             c.surface_to_surface(1, 1, within);
         }},
        {"cache tiles survive a reset",
         [](SurfaceCompositor& c) {
             EXPECT_TRUE(c.create_surface(1, 32, 32).is_ok());
             write(c, 1, {0, 0, 32, 32}, 5);
             // Surface 1 is never mapped in this case, so its pixels can reach the output only
             // through the 16 by 12 tile in slot 7.
             c.surface_to_cache(1, {8, 8, 24, 20}, 7);
             EXPECT_TRUE(c.reset(120, 80).is_ok());
             EXPECT_TRUE(c.create_surface(3, 64, 64).is_ok());
             c.map_to_output(3, 10, 10);
             const SurfaceCopy at[] = {{{0, 0, 16, 12}, 0, 0}, {{0, 0, 16, 12}, 40, 50}};
             c.cache_to_surface(7, 3, at);
             c.evict_cache_entry(7);
             // The slot is empty by now, so this copy must leave both pictures as they are.
             c.cache_to_surface(7, 3, at);
         }},
        {"later mappings land on top; outside the output is cut off",
         [](SurfaceCompositor& c) {
             EXPECT_TRUE(c.create_surface(1, 60, 40).is_ok());
             EXPECT_TRUE(c.create_surface(2, 60, 40).is_ok());
             const SurfaceRect all[] = {{0, 0, 60, 40}};
             c.solid_fill(1, 0xFF0000FF, all);
             c.solid_fill(2, 0xFF00FF00, all);
             c.map_to_output(1, 20, 20);
             c.map_to_output(2, 40, 30);
             c.map_to_output(1, 30, 25);
             EXPECT_TRUE(c.create_surface(4, 50, 50).is_ok());
             write(c, 4, {0, 0, 50, 50}, 8);
             // Only 30 by 20 of the surface's 50 by 50 pixels lie inside the 120 by 80 output.
             c.map_to_output(4, 90, 60);
             c.map_to_output(9, 0, 0);
         }},
        {"a surface moved, replaced or deleted in a later frame leaves what it showed; one "
         "below shows again where it lay over it",
         [](SurfaceCompositor& c) {
             EXPECT_TRUE(c.create_surface(1, 40, 30).is_ok());
             EXPECT_TRUE(c.create_surface(2, 30, 30).is_ok());
             EXPECT_TRUE(c.create_surface(3, 20, 20).is_ok());
             EXPECT_TRUE(c.create_surface(4, 16, 16).is_ok());
             write(c, 1, {0, 0, 40, 30}, 1);
             write(c, 2, {0, 0, 30, 30}, 2);
             write(c, 3, {0, 0, 20, 20}, 3);
             write(c, 4, {0, 0, 16, 16}, 4);
             c.map_to_output(1, 0, 0);
             c.map_to_output(2, 30, 20);
             c.map_to_output(3, 90, 50);
             c.map_to_output(4, 4, 4);
             // Ending the frame here puts the moves below into a later one, so they have to repair
             // a picture already drawn instead of merely changing what is about to be drawn.
             ASSERT_TRUE(c.end_frame(7).is_ok());
             c.map_to_output(4, 100, 0);
             // Surface 2 covered the corner of surface 1 from (30, 20) to (40, 30), which has to
             // come back.
             c.delete_surface(2);
             EXPECT_TRUE(c.create_surface(3, 10, 10).is_ok());
             ASSERT_TRUE(c.end_frame(8).is_ok());
             c.map_to_output(1, 60, 40);
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        both([&](SurfaceCompositor& c) {
            ASSERT_TRUE(c.reset(120, 80).is_ok());
            test.script(c);
            ASSERT_TRUE(c.end_frame(1).is_ok());
        });
        // At least one, because a script may end frames of its own: the last case hands over
        // three, the others one.
        EXPECT_GE(submit(), 1u);
        expect_same_output();
    }
}

TEST_F(GfxCompositorTest, SizesBeyondTheDeviceAreRefusedAndUnknownIdsRecordNothing) {
    const std::uint32_t max =
        static_cast<std::uint32_t>(offscreen_->rhi().resourceLimit(QRhi::TextureSizeMax));
    EXPECT_TRUE(gpu_->reset(0, 10).is_err());
    EXPECT_EQ(gpu_->reset(max + 1, 10).error(),
              (CompositorError{rdp_engine::compositor::TooLarge{max + 1, 10}}));
    EXPECT_EQ(gpu_->create_surface(1, 0, 5).error(),
              (CompositorError{rdp_engine::compositor::TooLarge{0, 5}}));
    // Nothing recorded, nothing handed over.
    const SurfaceRect r[] = {{0, 0, 4, 4}};
    // Surface 3 was never created, so none of these calls may add to the recorded work.
    gpu_->solid_fill(3, 0xFFFFFFFF, r);
    gpu_->map_to_output(3, 0, 0);
    gpu_->evict_cache_entry(3);
    EXPECT_EQ(gpu_->recorded(), 0u);
    ASSERT_TRUE(gpu_->end_frame(1).is_ok());
    // Ending a frame without work succeeds but queues nothing, so there is nothing to take and no
    // output becomes current.
    EXPECT_EQ(submit(), 0u);
    EXPECT_FALSE(output_->current());
}

// The UI stops drawing: frames wait until the limit, then the engine hears
// Backlog. What the refused frames drew is not lost: it goes with the next
// frame that is taken, a new output and its clear included.
TEST_F(GfxCompositorTest, ABacklogKeepsTheRefusedFramesWork) {
    int wakes = 0;
    output_->set_wake([&] { ++wakes; });
    both([](SurfaceCompositor& c) {
        ASSERT_TRUE(c.reset(64, 48).is_ok());
        EXPECT_TRUE(c.create_surface(1, 64, 48).is_ok());
        c.map_to_output(1, 0, 0);
    });
    // Only the GPU side gets these fills. The software compositor can skip them because the later
    // reset to 100 by 70 replaces this output before anything is compared.
    for (std::uint32_t f = 0; f < kMaxWaitingFrames; ++f) {
        const SurfaceRect r[] = {{0, 0, 8, 8}};
        gpu_->solid_fill(1, 0xFF000000 | f, r);
        ASSERT_TRUE(gpu_->end_frame(f).is_ok());
    }
    // One wake covers the whole run of waiting frames. The next comes only once the queue has been
    // emptied and filled again, which makes two at the end.
    EXPECT_EQ(wakes, 1);
    // Refused frames: a new output of another size, surfaces on it.
    both([](SurfaceCompositor& c) {
        ASSERT_TRUE(c.reset(100, 70).is_ok());
        EXPECT_TRUE(c.create_surface(2, 90, 60).is_ok());
        c.map_to_output(2, 5, 5);
        write(c, 2, {0, 0, 90, 60}, 11);
    });
    auto refused = gpu_->end_frame(100);
    ASSERT_TRUE(refused.is_err());
    EXPECT_TRUE(refused.error().is_backlog());
    EXPECT_EQ(std::get<rdp_engine::compositor::Backlog>(refused.error().value).frames,
              kMaxWaitingFrames);
    // Drawn after the first refusal, so the work kept has to grow across several refused frames
    // and stay in order: the fill lies over the picture written before it.
    both([](SurfaceCompositor& c) {
        const SurfaceRect r[] = {{10, 10, 30, 30}};
        c.solid_fill(2, 0xFF123456, r);
    });
    EXPECT_TRUE(gpu_->end_frame(101).is_err());

    // The UI draws again; the next frame carries everything.
    EXPECT_EQ(submit(), kMaxWaitingFrames);
    ASSERT_TRUE(gpu_->end_frame(102).is_ok());
    ASSERT_TRUE(software_.end_frame(102).is_ok());
    EXPECT_EQ(wakes, 2);
    // The reset, the surface, the picture and the later fill all arrive as a single frame.
    EXPECT_EQ(submit(), 1u);
    ASSERT_EQ(output_->current()->texture->width(), 100u);
    expect_same_output();
}

// The output changes size while frames wait: the UI shows each output only
// with the frames that drew it, and the last one wins.
TEST_F(GfxCompositorTest, AResizeWithFramesInFlight) {
    both([](SurfaceCompositor& c) {
        ASSERT_TRUE(c.reset(80, 60).is_ok());
        EXPECT_TRUE(c.create_surface(1, 80, 60).is_ok());
        c.map_to_output(1, 0, 0);
        write(c, 1, {0, 0, 80, 60}, 2);
        ASSERT_TRUE(c.end_frame(1).is_ok());
    });
    EXPECT_EQ(submit(), 1u);
    const auto first = output_->current();
    ASSERT_TRUE(first);
    // Two resizes before the UI draws; the engine thread records them while
    // the UI thread holds the first output.
    std::thread engine([&] {
        both([](SurfaceCompositor& c) {
            ASSERT_TRUE(c.reset(50, 40).is_ok());
            EXPECT_TRUE(c.create_surface(1, 50, 40).is_ok());
            c.map_to_output(1, 0, 0);
            write(c, 1, {0, 0, 50, 40}, 4);
            ASSERT_TRUE(c.end_frame(2).is_ok());
            ASSERT_TRUE(c.reset(130, 90).is_ok());
            EXPECT_TRUE(c.create_surface(5, 70, 70).is_ok());
            c.map_to_output(5, 60, 20);
            write(c, 5, {0, 0, 70, 70}, 6);
            ASSERT_TRUE(c.end_frame(3).is_ok());
        });
    });
    // Joined before the checks, so the compositors are never used by two threads at once.
    engine.join();
    // Recording two new outputs does not change the current one; that happens only when their
    // frames are submitted.
    EXPECT_EQ(output_->current()->generation, first->generation);
    EXPECT_EQ(submit(), 2u);
    const auto now = output_->current();
    ASSERT_TRUE(now);
    // Each of the two resets adds one, including the 50 by 40 output that is replaced within the
    // same submit.
    EXPECT_EQ(now->generation, first->generation + 2);
    EXPECT_EQ(now->texture->width(), 130u);
    EXPECT_EQ(now->submitted, 3u);
    expect_same_output();
}

}  // namespace
}  // namespace vellicast::gfx
