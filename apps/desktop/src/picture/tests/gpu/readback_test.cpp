// The RemotePicture item rendered by Qt Quick on the OpenGL QRhi and read
// back: one to one every pixel equals the framebuffer (row 0 at the top),
// scaled and letterboxed pictures land where the viewport says, damage over
// several drains and resizes while drawing end with the right picture.
#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "picture/gpu.hpp"
#include "support/surface.hpp"
#include "test_support/peers.hpp"

namespace vellicast::picture {
namespace {

using framebuffer::Rect;
using testing::Engine;
using testing::pattern;
using testing::PictureWindow;
using testing::shown;

class GlPicture : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensure_application();
        // Without a display Qt Quick would abort on the missing context.
        if (!gpu::Gpu::create()) {
            VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
        }
        // One window per test, made at its size: with two, the offscreen
        // platform drew the second at the first one's size.
        window_ = std::make_unique<PictureWindow>(window_size());
        window_->grab();
        if (gpu::window_rhi(window_->window()) == nullptr) {
            VC_PEER_MISSING("an OpenGL display for the QRhi (run under xvfb-run -a)");
        }
    }

    virtual QSize window_size() const { return QSize(320, 240); }

    // A picture of the engine, shown in the window and rendered once.
    std::unique_ptr<Picture> show(Engine& engine, std::shared_ptr<framebuffer::SurfaceWake> wake =
                                                      std::make_shared<testing::CountingWake>()) {
        auto picture = std::make_unique<Picture>(engine.framebuffer(), engine.mailbox());
        EXPECT_TRUE(picture->show(gpu_, std::move(wake)));
        picture->render(gpu_);
        window_->item().set_picture(picture.get());
        return picture;
    }

    // The App's answer to a wake.
    void answer(Picture& picture) {
        auto update = picture.take_updates(gpu_);
        ASSERT_TRUE(update);
        if (*update == Update::Damage || *update == Update::Replaced) picture.render(gpu_);
    }

    static void expect_one_to_one(const QImage& image, QPoint at, const Engine& engine) {
        ASSERT_GE(image.width(), at.x() + static_cast<int>(engine.width()));
        ASSERT_GE(image.height(), at.y() + static_cast<int>(engine.height()));
        for (std::uint32_t y = 0; y < engine.height(); ++y) {
            for (std::uint32_t x = 0; x < engine.width(); ++x) {
                ASSERT_EQ(image.pixel(at.x() + static_cast<int>(x), at.y() + static_cast<int>(y)),
                          shown(engine.pixel(x, y)))
                    << x << "," << y;
            }
        }
    }

    gpu::Gpu gpu_ = testing::test_gpu();
    std::unique_ptr<PictureWindow> window_;
};

TEST_F(GlPicture, OneToOneEveryPixelEqualsTheFramebuffer) {
    Engine engine(gpu_, 257, 131);
    auto picture = show(engine);
    const QImage image = window_->grab();
    // Centred on whole pixels: ((320 - 257) / 2, (240 - 131) / 2) floored.
    const QPoint at(31, 54);
    EXPECT_EQ(testing::drawn_rect(window_->item(), QSize(257, 131)).topLeft(), at);
    // The pattern differs top from bottom and left from right, so this also
    // proves the orientation: framebuffer row 0 is the top row on screen.
    expect_one_to_one(image, at, engine);
    EXPECT_EQ(image.pixel(at.x() - 1, at.y()), testing::kBackground);
    EXPECT_EQ(image.pixel(at.x(), at.y() - 1), testing::kBackground);
    EXPECT_EQ(image.pixel(at.x() + 257, at.y() + 130), testing::kBackground);
    EXPECT_EQ(image.pixel(at.x(), at.y() + 131), testing::kBackground);
}

TEST_F(GlPicture, OneToOneAtAFractionalPlaceLandsOnWholePixels) {
    // Half a pixel off, nearest sampling at the pixels' centres would read
    // some columns twice and skip others.
    Engine engine(gpu_, 90, 70);
    window_->item().setPosition(QPointF(10.5, 7.25));
    window_->item().setSize(QSizeF(90, 70));
    auto picture = show(engine);
    expect_one_to_one(window_->grab(), QPoint(11, 7), engine);
}

// Solid blocks, each its own colour, so that scaled pictures can be checked
// at the blocks' centres whatever the filtering.
std::uint32_t block_colour(std::uint32_t column, std::uint32_t row) {
    return ((40 + column * 25) << 16) | ((30 + row * 50) << 8) | ((column * 7 + row * 13) * 5);
}

TEST_F(GlPicture, ScaledAndLetterboxedPicturesLandInTheirViewport) {
    struct Case {
        const char* name;
        QSize remote;
        QRectF viewport;  // empty: fitted by the item
        QRectF drawn;
    };
    const std::vector<Case> cases = {
        {"wider: bars above and below", {640, 120}, {}, {0, 90, 320, 60}},
        {"taller: bars left and right", {160, 480}, {}, {120, 0, 80, 240}},
        {"a viewport enlarging twice", {64, 48}, {20, 10, 128, 96}, {20, 10, 128, 96}},
        {"a viewport squeezing one axis", {128, 64}, {0, 0, 320, 32}, {0, 0, 320, 32}},
    };
    constexpr std::uint32_t kColumns = 8;
    constexpr std::uint32_t kRows = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = static_cast<std::uint32_t>(c.remote.width());
        const auto h = static_cast<std::uint32_t>(c.remote.height());
        Engine engine(gpu_, w, h);
        for (std::uint32_t row = 0; row < kRows; ++row) {
            for (std::uint32_t column = 0; column < kColumns; ++column) {
                engine.fill(Rect{column * w / kColumns, row * h / kRows, w / kColumns, h / kRows},
                            block_colour(column, row));
            }
        }
        window_->item().set_viewport(c.viewport);
        auto picture = show(engine);
        EXPECT_EQ(window_->item().display_rect(c.remote), c.drawn);
        const QImage image = window_->grab();
        for (std::uint32_t row = 0; row < kRows; ++row) {
            for (std::uint32_t column = 0; column < kColumns; ++column) {
                const QPointF centre(c.drawn.x() + (column + 0.5) * c.drawn.width() / kColumns,
                                     c.drawn.y() + (row + 0.5) * c.drawn.height() / kRows);
                EXPECT_EQ(image.pixel(centre.toPoint()), shown(block_colour(column, row)))
                    << "block " << column << "," << row;
            }
        }
        // Outside the drawn rectangle the window's background shows.
        const QPointF mid = c.drawn.center();
        for (const QPointF& p :
             {QPointF(mid.x(), c.drawn.top() - 2), QPointF(mid.x(), c.drawn.bottom() + 2),
              QPointF(c.drawn.left() - 2, mid.y()), QPointF(c.drawn.right() + 2, mid.y())}) {
            if (!QRectF(0, 0, 320, 240).contains(p)) continue;
            EXPECT_EQ(image.pixel(p.toPoint()), testing::kBackground) << p.x() << "," << p.y();
        }
    }
}

TEST_F(GlPicture, DamageOverSeveralDrainsEndsWithTheRightPicture) {
    Engine engine(gpu_, 200, 150);
    auto picture = show(engine);
    const QPoint at(60, 45);
    std::uint32_t seed = 1;
    // Each round: several drains, renders between some of them, one frame.
    const std::vector<std::vector<std::vector<Rect>>> rounds = {
        {{Rect{0, 0, 20, 20}}, {Rect{180, 130, 20, 20}}},
        {{Rect{50, 50, 60, 40}}, {Rect{70, 60, 60, 40}, Rect{0, 149, 200, 1}}},
    };
    for (const auto& round : rounds) {
        for (const auto& drain : round) {
            for (const Rect& r : drain) engine.paint(r, seed);
            engine.publish(drain);
            answer(*picture);
            ++seed;
        }
        expect_one_to_one(window_->grab(), at, engine);
    }
    // More rectangles than a drain carries: they collapse to one box.
    std::vector<Rect> many;
    for (std::uint32_t i = 0; i < 40; ++i) many.push_back(Rect{(i % 10) * 20, (i / 10) * 30, 5, 5});
    for (const Rect& r : many) engine.paint(r, seed);
    engine.publish(many);
    answer(*picture);
    // A drain with no render before the frame shows later.
    engine.paint(Rect{100, 100, 30, 30}, seed + 1);
    engine.publish({Rect{100, 100, 30, 30}});
    answer(*picture);
    expect_one_to_one(window_->grab(), at, engine);
}

// Damage of every shape at several places of the window: small and thin
// rectangles, ones across the rasterizer's 64-pixel tiles and the picture's
// edges, the picture on odd and tile-aligned offsets. A software rasterizer's
// fast paths for a window without a depth buffer once left single stale
// pixels at tile corners here.
TEST_F(GlPicture, RandomDamageAtSeveralPlacesEndsWithTheRightPicture) {
    Engine engine(gpu_, 200, 150);
    auto picture = show(engine);
    std::mt19937 random(35);
    auto below = [&](std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    std::uint32_t seed = 7;
    for (const QPoint at :
         {QPoint(60, 45), QPoint(0, 0), QPoint(1, 3), QPoint(64, 64), QPoint(37, 77)}) {
        SCOPED_TRACE(::testing::Message() << "at " << at.x() << "," << at.y());
        window_->item().set_viewport(QRectF(at, QSizeF(200, 150)));
        for (int round = 0; round < 12; ++round) {
            // A few drains per frame, a few rectangles per drain.
            const std::uint32_t drains = 1 + below(3);
            for (std::uint32_t d = 0; d < drains; ++d) {
                std::vector<Rect> rects;
                const std::uint32_t count = 1 + below(4);
                for (std::uint32_t i = 0; i < count; ++i) {
                    const std::uint32_t x = below(200), y = below(150);
                    const std::uint32_t w =
                        1 + below(std::min<std::uint32_t>(200 - x, below(2) ? 8 : 90));
                    const std::uint32_t h =
                        1 + below(std::min<std::uint32_t>(150 - y, below(2) ? 8 : 70));
                    rects.push_back(Rect{x, y, w, h});
                    engine.paint(rects.back(), seed++);
                }
                engine.publish(rects);
                answer(*picture);
            }
            expect_one_to_one(window_->grab(), at, engine);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST_F(GlPicture, TheHostsAlphaNeverReachesTheBlend) {
    // Hosts leave the fourth byte undefined (the pattern's is 0); a
    // translucent picture must still blend as opaque pixels do, for the
    // first upload and for damage after it.
    Engine engine(gpu_, 96, 64);
    engine.fill(Rect{48, 0, 48, 32}, 0x80'40C020u);
    auto picture = show(engine);
    window_->item().setOpacity(0.5);
    engine.fill(Rect{0, 32, 48, 32}, 0x01'20A0E0u);
    engine.publish({Rect{0, 32, 48, 32}});
    answer(*picture);
    const QImage image = window_->grab();
    const QPoint at(112, 88);
    auto blend = [](int picture, int background) { return (picture + background) / 2; };
    for (const QPoint p : {QPoint(5, 5), QPoint(70, 10), QPoint(10, 50), QPoint(90, 60)}) {
        const QRgb expected = shown(
            engine.pixel(static_cast<std::uint32_t>(p.x()), static_cast<std::uint32_t>(p.y())));
        const QRgb got = image.pixel(at + p);
        SCOPED_TRACE(::testing::Message() << p.x() << "," << p.y() << " got " << std::hex << got);
        EXPECT_NEAR(qRed(got), blend(qRed(expected), qRed(testing::kBackground)), 2);
        EXPECT_NEAR(qGreen(got), blend(qGreen(expected), qGreen(testing::kBackground)), 2);
        EXPECT_NEAR(qBlue(got), blend(qBlue(expected), qBlue(testing::kBackground)), 2);
    }
}

TEST_F(GlPicture, WakesDriveTheItemThroughTheEventLoop) {
    Engine engine(gpu_, 100, 80);
    auto picture = std::make_unique<Picture>(engine.framebuffer(), engine.mailbox());
    window_->item().set_picture(picture.get());
    ASSERT_TRUE(picture->show(gpu_, std::make_shared<testing::PostingWake>(picture.get(), gpu_)));
    picture->render(gpu_);
    const QPoint at(110, 80);
    engine.paint(Rect{10, 10, 30, 30}, 2);
    engine.publish({Rect{10, 10, 30, 30}});
    ASSERT_TRUE(testing::wait_until(
        [&] { return window_->grab().pixel(at + QPoint(10, 10)) == shown(pattern(10, 10, 2)); }));
    expect_one_to_one(window_->grab(), at, engine);
}

TEST_F(GlPicture, AResizeBetweenRenderAndFrameShowsNoStaleOrFreedPixels) {
    Engine engine(gpu_, 120, 90);
    auto picture = show(engine);
    window_->grab();
    // Damage rendered, then the engine resizes before the frame copies it:
    // the frame copies nothing from the new memory into the old texture.
    engine.paint(Rect{0, 0, 120, 90}, 3);
    engine.publish({Rect{0, 0, 120, 90}});
    answer(*picture);
    Engine before(gpu_, 120, 90);  // what the old display still shows
    engine.resize(200, 100, 4);
    expect_one_to_one(window_->grab(), QPoint(100, 75), before);
    // The resize reaches the picture: a new display with the new pixels.
    EXPECT_EQ(picture->take_updates(gpu_).value(), Update::Replaced);
    picture->render(gpu_);
    expect_one_to_one(window_->grab(), QPoint(60, 70), engine);
}

TEST_F(GlPicture, ResizesWhileDrawingEndWithTheLastPicture) {
    Engine engine(gpu_, 64, 64);
    auto picture = show(engine);
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    // The engine resizes and paints on its own thread while frames are drawn.
    std::thread writer([&] {
        std::uint32_t seed = 1;
        while (!stop.load()) {
            const std::uint32_t side = 32 + (seed * 37) % 200;
            engine.resize(side + 7, side, seed);
            engine.paint(Rect{0, 0, 16, 16}, seed + 100);
            engine.publish({Rect{0, 0, 16, 16}});
            ++seed;
            ++passes;
        }
    });
    for (int frame = 0; frame < 60; ++frame) {
        answer(*picture);
        window_->grab();
    }
    stop = true;
    writer.join();
    EXPECT_GT(passes.load(), 0);
    answer(*picture);
    const QRect drawn = testing::drawn_rect(
        window_->item(),
        QSize(static_cast<int>(engine.width()), static_cast<int>(engine.height())));
    expect_one_to_one(window_->grab(), drawn.topLeft(), engine);
}

class GlScreenshot : public GlPicture {
  protected:
    QSize window_size() const override { return QSize(480, 360); }
};

TEST_F(GlScreenshot, OfATestPicture) {
    // A test card: the pattern with colour bars and a grid, letterboxed.
    Engine engine(gpu_, 640, 360);
    {
        QImage card(640, 360, QImage::Format_RGB32);
        QPainter painter(&card);
        painter.fillRect(card.rect(), QColor(24, 26, 30));
        const QColor bars[] = {Qt::white,   Qt::yellow, Qt::cyan, Qt::green,
                               Qt::magenta, Qt::red,    Qt::blue, Qt::black};
        for (int i = 0; i < 8; ++i) painter.fillRect(40 + i * 70, 40, 70, 180, bars[i]);
        painter.setPen(QColor(200, 200, 200));
        for (int x = 0; x <= 640; x += 40) painter.drawLine(x, 240, x, 320);
        for (int y = 240; y <= 320; y += 20) painter.drawLine(0, y, 640, y);
        painter.setFont(QFont("DejaVu Sans", 22));
        painter.drawText(QRect(0, 320, 640, 40), Qt::AlignCenter, "remote picture 640 x 360");
        painter.end();
        auto fb = engine.framebuffer()->write();
        ASSERT_TRUE(fb->write_bgra(Rect{0, 0, 640, 360},
                                   std::span(card.constBits(), card.sizeInBytes()),
                                   static_cast<std::uint64_t>(card.bytesPerLine())));
    }
    auto picture = show(engine);
    const QImage image = window_->grab();
    const QString folder = QStringLiteral(VELLICAST_PLATFORM_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/remote-picture.png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    // Fitted at 0.75: 480 x 270, bars of 45 above and below.
    EXPECT_EQ(image.pixel(240, 20), testing::kBackground);
    EXPECT_EQ(QColor(image.pixel(30 + 35 * 3 / 4, 45 + 120 * 3 / 4)), QColor(Qt::white));
}

}  // namespace
}  // namespace vellicast::picture
