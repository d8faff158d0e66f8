// The upload paths on a QRhi of its own (OpenGL), straight from the
// framebuffer's rows and through copies: damage lands in the texture where
// the framebuffer has it, row 0 at the top, and nothing written before a
// frame depends on the framebuffer's memory outliving the write.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "picture/upload_texture.hpp"
#include "support/offscreen_rhi.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::gpu {
namespace {

using framebuffer::Rect;
using testing::Engine;
using testing::pattern;

class Uploads : public ::testing::TestWithParam<UploadTexture::Path> {
  protected:
    void SetUp() override {
        testing::ensure_application();
        offscreen_ = testing::OffscreenRhi::create();
        if (!offscreen_) VC_PEER_MISSING("an OpenGL display (run under xvfb-run -a)");
    }

    std::unique_ptr<UploadTexture> texture(QSize size) {
        auto made = UploadTexture::create(offscreen_->rhi(), size, "display", GetParam());
        EXPECT_TRUE(made);
        // Mesa's OpenGL takes uploads straight from the rows.
        if (made) {
            EXPECT_EQ(made->direct(), GetParam() == UploadTexture::Path::Best);
        }
        return made;
    }

    // Writes the rectangles of the engine's framebuffer into the texture.
    static void write(UploadTexture& texture, const Engine& engine, std::vector<Rect> rects,
                      bool whole = false) {
        ASSERT_TRUE(texture.write(bind_framebuffer(engine.framebuffer()), rects, whole));
    }

    // Commits what is queued and reads the texture back as 0xAARRGGBB
    // words, row 0 first. `between` runs after the commit and before the
    // frame is submitted.
    std::vector<std::uint32_t> commit_and_read(
        UploadTexture& texture, const std::function<void(QRhiResourceUpdateBatch&)>& between = {}) {
        QRhiReadbackResult result;
        const bool done = offscreen_->frame([&](QRhiResourceUpdateBatch& batch) {
            texture.commitTextureOperations(&offscreen_->rhi(), &batch);
            if (between) between(batch);
            batch.readBackTexture(QRhiReadbackDescription(texture.rhiTexture()), &result);
        });
        EXPECT_TRUE(done);
        const QSize size = texture.textureSize();
        std::vector<std::uint32_t> words(static_cast<std::size_t>(size.width()) * size.height());
        EXPECT_EQ(result.pixelSize, size);
        EXPECT_GE(static_cast<std::size_t>(result.data.size()), words.size() * 4);
        if (static_cast<std::size_t>(result.data.size()) < words.size() * 4) return words;
        std::memcpy(words.data(), result.data.constData(), words.size() * 4);
        // The OpenGL back end reads every 8-bit texture back as R, G, B, A
        // (glReadPixels with GL_RGBA), whatever its format.
        const bool rgba =
            result.format == QRhiTexture::RGBA8 || offscreen_->rhi().backend() == QRhi::OpenGLES2;
        if (rgba) {
            for (auto& w : words) {
                w = (w & 0xFF00FF00u) | ((w >> 16) & 0xFFu) | ((w & 0xFFu) << 16);
            }
        }
        return words;
    }

    // The texel a framebuffer pixel must become: copies are made opaque;
    // direct uploads keep the host's fourth byte, which the picture's node
    // draws as opaque (the read-back tests show it).
    std::uint32_t texel(std::uint32_t pixel) const {
        return GetParam() == UploadTexture::Path::Best ? pixel : pixel | 0xFF000000u;
    }

    // Every texel equals the engine's pixel.
    void expect_equal(const std::vector<std::uint32_t>& texels, const Engine& engine) const {
        const std::uint32_t w = engine.width();
        for (std::uint32_t y = 0; y < engine.height(); ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                ASSERT_EQ(texels[y * w + x], texel(engine.pixel(x, y))) << x << "," << y;
            }
        }
    }

    gpu::Gpu gpu_ = testing::test_gpu();
    std::unique_ptr<testing::OffscreenRhi> offscreen_;
};

INSTANTIATE_TEST_SUITE_P(Paths, Uploads,
                         ::testing::Values(UploadTexture::Path::Best, UploadTexture::Path::Copied),
                         [](const auto& info) {
                             return info.param == UploadTexture::Path::Best ? "Direct" : "Copied";
                         });

TEST_P(Uploads, TheWholeFramebufferLandsAsItIs) {
    Engine engine(gpu_, 67, 45);
    auto tex = texture(QSize(67, 45));
    write(*tex, engine, {Rect{0, 0, 67, 45}}, true);
    const auto texels = commit_and_read(*tex);
    // Row 0 of the framebuffer is row 0 of the texture: the top.
    EXPECT_EQ(texels[0], texel(pattern(0, 0)));
    EXPECT_EQ(texels[44 * 67], texel(pattern(0, 44)));
    expect_equal(texels, engine);
    EXPECT_EQ(tex->queued_bytes(), 0u);
}

TEST_P(Uploads, DamageAppliedOverSeveralDrainsEndsWithThePicture) {
    Engine engine(gpu_, 96, 64);
    auto tex = texture(QSize(96, 64));
    write(*tex, engine, {Rect{0, 0, 96, 64}}, true);
    commit_and_read(*tex);
    struct Round {
        std::vector<std::vector<Rect>> drains;  // written one after another
    };
    const std::vector<Round> rounds = {
        {{{Rect{0, 0, 10, 10}}, {Rect{90, 60, 6, 4}}}},
        // Overlapping drains before one frame: the later bytes win.
        {{{Rect{10, 10, 40, 20}}, {Rect{20, 15, 40, 20}}, {Rect{30, 20, 1, 1}}}},
        {{{Rect{0, 63, 96, 1}, Rect{95, 0, 1, 64}}}},
        // Reaching past the texture: clipped.
        {{{Rect{90, 60, 40, 40}}}},
        // More bytes than the picture holds before a frame: the copies give
        // way to one of the whole picture.
        {{{Rect{0, 0, 96, 40}}, {Rect{0, 20, 96, 44}}, {Rect{5, 5, 3, 3}}}},
    };
    std::uint32_t seed = 1;
    for (const Round& round : rounds) {
        for (const auto& drain : round.drains) {
            for (const Rect& r : drain) engine.paint(clip(r, 96, 64), seed);
            write(*tex, engine, drain);
            EXPECT_LE(tex->queued_bytes(), 96u * 64 * 4);
            ++seed;
        }
        expect_equal(commit_and_read(*tex), engine);
    }
}

TEST_P(Uploads, WritesOutliveTheFramebufferTheyCameFrom) {
    auto engine = std::make_unique<Engine>(gpu_, 50, 40);
    auto tex = texture(QSize(50, 40));
    const Source bound = bind_framebuffer(engine->framebuffer());
    ASSERT_TRUE(tex->write(bound, std::vector<Rect>{Rect{0, 0, 50, 40}}, true));
    // A copy of what was written, to compare with once it is all gone.
    Engine expected(gpu_, 50, 40);

    // Written before the frame: resized (old memory freed) and then
    // dropped. Damage for the old size then writes nothing.
    engine->resize(80, 10, 5);
    EXPECT_FALSE(tex->write(bound, std::vector<Rect>{Rect{0, 0, 10, 10}}, false));
    engine.reset();
    auto texels = commit_and_read(*tex);
    expect_equal(texels, expected);

    // Handed to the frame's batch, then the framebuffer goes before the
    // frame is submitted.
    auto second = std::make_unique<Engine>(gpu_, 50, 40);
    second->paint(Rect{0, 0, 50, 40}, 7);
    write(*tex, *second, {Rect{0, 0, 50, 40}});
    Engine seven(gpu_, 50, 40);
    seven.paint(Rect{0, 0, 50, 40}, 7);
    texels = commit_and_read(*tex, [&](QRhiResourceUpdateBatch&) {
        {
            auto fb = second->framebuffer()->write();
            ASSERT_TRUE(fb->resize(1, 1));
        }
        second.reset();
    });
    expect_equal(texels, seven);
}

TEST_P(Uploads, AReplacedTextureGoesOnlyAfterTheFrameThatUsedIt) {
    Engine engine(gpu_, 32, 32);
    auto old_texture = texture(QSize(32, 32));
    write(*old_texture, engine, {Rect{0, 0, 32, 32}}, true);
    auto replacement = texture(QSize(32, 32));
    write(*replacement, engine, {Rect{0, 0, 32, 32}}, true);
    // The old texture is dropped while the frame that uploads into it is
    // being recorded; the device lets it go after the frame.
    const auto texels = commit_and_read(*replacement, [&](QRhiResourceUpdateBatch& batch) {
        old_texture->commitTextureOperations(&offscreen_->rhi(), &batch);
        old_texture.reset();
    });
    expect_equal(texels, engine);
}

}  // namespace
}  // namespace vellicast::gpu
