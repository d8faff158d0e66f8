// The Graphics Pipeline's output in a window: the compositor records on an
// engine thread, the window's frames submit through the queue, and the
// RemotePicture shows the current output one to one (read back from the
// window); a new output size shows at once, a hidden picture's frames are
// still submitted, the framebuffer shows until the first output, and each
// new picture costs the window one frame.
#include <gtest/gtest.h>

#include <QtGui/private/qwindow_p.h>
#include <QDir>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "compositor/gfx_compositor.hpp"
#include "compositor/gfx_picture_output.hpp"
#include "compositor/gfx_queue.hpp"
#include "picture/gpu.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::gfx {
namespace {

using rdp_engine::compositor::SurfaceCompositor;
using testing::Engine;

// A surface pixel as the pattern of `seed` has it, B, G, R, A.
std::array<std::uint8_t, 4> texel(std::uint32_t x, std::uint32_t y, std::uint8_t seed) {
    return {static_cast<std::uint8_t>(x * 7 + seed), static_cast<std::uint8_t>(y * 13 + seed * 3),
            static_cast<std::uint8_t>((x ^ y) + seed * 5), 0};
}

void paint(SurfaceCompositor& c, std::uint16_t surface, std::uint16_t w, std::uint16_t h,
           std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const auto t = texel(x, y, seed);
            std::copy(t.begin(), t.end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>((y * w + x) * 4));
        }
    }
    c.write_bgra(surface, {0, 0, w, h}, bytes, std::size_t{w} * 4);
}

QRgb shown(std::uint32_t x, std::uint32_t y, std::uint8_t seed) {
    const auto t = texel(x, y, seed);
    return qRgb(t[2], t[1], t[0]);
}

class GfxPicture : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensure_application();
        if (!gpu::Gpu::create())
            VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
        window_ = std::make_unique<testing::PictureWindow>(QSize(320, 240));
        window_->grab();
        if (gpu::window_rhi(window_->window()) == nullptr) {
            VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
        }
        queue_ = std::make_unique<GfxQueue>(window_->window());
        ASSERT_TRUE(queue_->available());
        auto [compositor, output] = GfxCompositor::create(queue_->options());
        compositor_ = std::move(compositor);
        output_ = std::move(output);
        output_->set_wake([this] { ++wakes_; });
        queue_->add(output_);
        engine_ = std::make_unique<Engine>(gpu_, 64, 48);
        picture_ = std::make_unique<picture::Picture>(engine_->framebuffer(), engine_->mailbox());
        ASSERT_TRUE(picture_->show(gpu_, std::make_shared<testing::CountingWake>()));
        picture_->render(gpu_);
        picture_->set_gfx(std::make_shared<GfxPictureOutput>(output_));
        window_->item().set_picture(picture_.get());
    }
    void TearDown() override {
        if (window_) window_->item().set_picture(nullptr);
        if (window_) window_->grab();
        picture_.reset();
        compositor_.reset();
        output_.reset();
        queue_.reset();
        window_.reset();
    }

    // On another thread, as the engine runs.
    void on_engine(const std::function<void(SurfaceCompositor&)>& script) {
        std::thread engine([&] { script(*compositor_); });
        engine.join();
    }

    void expect_output(const QImage& image, QSize size,
                       const std::function<QRgb(std::uint32_t, std::uint32_t)>& want) {
        const QPoint at = testing::drawn_rect(window_->item(), size).topLeft();
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                ASSERT_EQ(image.pixel(at.x() + x, at.y() + y),
                          want(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)))
                    << x << "," << y;
            }
        }
    }

    gpu::Gpu gpu_ = testing::test_gpu();
    std::unique_ptr<testing::PictureWindow> window_;
    std::unique_ptr<GfxQueue> queue_;
    std::unique_ptr<GfxCompositor> compositor_;
    std::shared_ptr<GfxOutput> output_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<picture::Picture> picture_;
    std::atomic<int> wakes_{0};
};

TEST_F(GfxPicture, TheWindowShowsTheOutputOneToOneAndFollowsItsSize) {
    // Before any output the framebuffer shows.
    engine_->fill(framebuffer::Rect{0, 0, 64, 48}, 0xFF00FF00u);
    engine_->publish({framebuffer::Rect{0, 0, 64, 48}});
    (void)picture_->take_updates(gpu_);
    picture_->render(gpu_);
    expect_output(window_->grab(), QSize(64, 48),
                  [](std::uint32_t, std::uint32_t) { return qRgb(0, 255, 0); });

    // A surface over part of the output: the rest is black.
    on_engine([](SurfaceCompositor& c) {
        ASSERT_TRUE(c.reset(200, 120).is_ok());
        ASSERT_TRUE(c.create_surface(1, 150, 100).is_ok());
        paint(c, 1, 150, 100, 3);
        c.map_to_output(1, 30, 10);
        ASSERT_TRUE(c.end_frame(1).is_ok());
    });
    EXPECT_EQ(wakes_, 1);
    expect_output(window_->grab(), QSize(200, 120), [](std::uint32_t x, std::uint32_t y) {
        const bool on = x >= 30 && x < 180 && y >= 10 && y < 110;
        return on ? shown(x - 30, y - 10, 3) : qRgb(0, 0, 0);
    });
    EXPECT_EQ(queue_->submitted(), 1u);

    // Two new sizes before the window draws again: the last one shows.
    on_engine([](SurfaceCompositor& c) {
        ASSERT_TRUE(c.reset(100, 60).is_ok());
        ASSERT_TRUE(c.end_frame(2).is_ok());
        ASSERT_TRUE(c.reset(240, 180).is_ok());
        ASSERT_TRUE(c.create_surface(2, 240, 180).is_ok());
        paint(c, 2, 240, 180, 9);
        c.map_to_output(2, 0, 0);
        ASSERT_TRUE(c.end_frame(3).is_ok());
    });
    const QImage last = window_->grab();
    expect_output(last, QSize(240, 180),
                  [](std::uint32_t x, std::uint32_t y) { return shown(x, y, 9); });
    EXPECT_EQ(queue_->submitted(), 3u);
    const QString folder = QStringLiteral(VELLICAST_PLATFORM_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    EXPECT_TRUE(last.save(folder + QStringLiteral("/gfx-output.png")));
}

TEST_F(GfxPicture, EachNewPictureDrawsTheWindowOnce) {
    // The application's wake: post a frame request to the UI thread.
    GfxQueue* queue = queue_.get();
    output_->set_wake([queue] {
        QMetaObject::invokeMethod(
            queue, [queue] { queue->request(); }, Qt::QueuedConnection);
    });
    QQuickWindow& window = window_->window();
    int frames = 0;
    // Counts until the test ends (the teardown draws once more).
    QObject counting;
    QObject::connect(
        &window, &QQuickWindow::afterRendering, &counting, [&frames] { ++frames; },
        Qt::DirectConnection);
    // Nothing asks for another frame once the one that submitted is done.
    const auto idle = [&] { return !QWindowPrivate::get(&window)->updateRequestPending; };

    // The first output: the picture takes its texture.
    on_engine([](SurfaceCompositor& c) {
        ASSERT_TRUE(c.reset(160, 120).is_ok());
        ASSERT_TRUE(c.create_surface(1, 160, 120).is_ok());
        paint(c, 1, 160, 120, 1);
        c.map_to_output(1, 0, 0);
        ASSERT_TRUE(c.end_frame(1).is_ok());
    });
    ASSERT_TRUE(testing::wait_until([&] { return queue_->submitted() == 1 && idle(); }));
    // Later pictures land in the same texture: one frame each, however
    // they arrive.
    for (std::uint8_t seed = 2; seed <= 5; ++seed) {
        const int before = frames;
        on_engine([seed](SurfaceCompositor& c) {
            paint(c, 1, 160, 120, seed);
            ASSERT_TRUE(c.end_frame(seed).is_ok());
        });
        ASSERT_TRUE(testing::wait_until([&] { return queue_->submitted() == seed && idle(); }))
            << int(seed);
        EXPECT_EQ(frames - before, 1) << int(seed);
    }
    expect_output(window_->grab(), QSize(160, 120),
                  [](std::uint32_t x, std::uint32_t y) { return shown(x, y, 5); });
}

TEST_F(GfxPicture, AHiddenPicturesFramesAreStillSubmitted) {
    picture_->hide();
    on_engine([](SurfaceCompositor& c) {
        ASSERT_TRUE(c.reset(80, 60).is_ok());
        ASSERT_TRUE(c.create_surface(1, 80, 60).is_ok());
        c.map_to_output(1, 0, 0);
        for (std::uint32_t f = 0; f < kMaxWaitingFrames; ++f) ASSERT_TRUE(c.end_frame(f).is_ok());
    });
    const QImage hidden = window_->grab();
    EXPECT_EQ(queue_->submitted(), kMaxWaitingFrames);
    EXPECT_FALSE(output_->has_pending());
    EXPECT_EQ(hidden.pixel(160, 120), testing::kBackground);
    // The engine goes on without a backlog.
    on_engine([](SurfaceCompositor& c) {
        paint(c, 1, 80, 60, 4);
        ASSERT_TRUE(c.end_frame(100).is_ok());
    });
    ASSERT_TRUE(picture_->show(gpu_, std::make_shared<testing::CountingWake>()));
    expect_output(window_->grab(), QSize(80, 60),
                  [](std::uint32_t x, std::uint32_t y) { return shown(x, y, 4); });
}

}  // namespace
}  // namespace vellicast::gfx
