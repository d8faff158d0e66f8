// The RemotePicture item on the software scene graph (the offscreen UI
// tests' renderer, and the program's on a computer without a GPU): the
// picture shows pixel for pixel, follows damage and resizes, repaints only
// the tiles damage touches, scales smoothly without seams, and the QML
// module offers the item.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>

#include "picture/picture_tiles.hpp"

#include "picture/picture_item.hpp"
#include "support/surface.hpp"

Q_IMPORT_QML_PLUGIN(VellicastPlatformPlugin)

namespace vellicast::picture {
namespace {

using framebuffer::Rect;
using testing::Engine;
using testing::pattern;
using testing::PictureWindow;
using testing::shown;

class SoftwarePicture : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensure_application(); }
    gpu::Gpu gpu_ = testing::test_gpu();
};

// Every pixel inside `at` shows the engine's framebuffer one to one.
void expect_one_to_one(const QImage& image, QPoint at, const Engine& engine) {
    for (std::uint32_t y = 0; y < engine.height(); ++y) {
        for (std::uint32_t x = 0; x < engine.width(); ++x) {
            ASSERT_EQ(image.pixel(at.x() + static_cast<int>(x), at.y() + static_cast<int>(y)),
                      shown(engine.pixel(x, y)))
                << x << "," << y;
        }
    }
}

TEST_F(SoftwarePicture, ShowsTheFramebufferAndFollowsDamageAndResizes) {
    Engine engine(gpu_, 61, 37);
    Picture picture(engine.framebuffer(), engine.mailbox());
    PictureWindow window(QSize(80, 50));
    window.item().set_picture(&picture);
    ASSERT_TRUE(picture.show(gpu_, std::make_shared<testing::PostingWake>(&picture, gpu_)));
    picture.render(gpu_);

    const QRect at = testing::drawn_rect(window.item(), QSize(61, 37));
    EXPECT_EQ(at, QRect(9, 6, 61, 37));
    QImage image = window.grab();
    expect_one_to_one(image, at.topLeft(), engine);
    EXPECT_EQ(image.pixel(at.left() - 1, at.top()), testing::kBackground);

    engine.paint(Rect{5, 5, 10, 10}, 3);
    engine.publish({Rect{5, 5, 10, 10}});
    ASSERT_TRUE(testing::wait_until(
        [&] { return window.grab().pixel(at.x() + 5, at.y() + 5) == shown(pattern(5, 5, 3)); }));
    expect_one_to_one(window.grab(), at.topLeft(), engine);

    engine.resize(40, 20, 4);
    const QRect resized(20, 15, 40, 20);
    ASSERT_TRUE(testing::wait_until(
        [&] { return window.grab().pixel(resized.topLeft()) == shown(pattern(0, 0, 4)); }));
    expect_one_to_one(window.grab(), resized.topLeft(), engine);
}

// 4 x 3 tiles, the last row and column partly filled.
constexpr std::uint32_t kTiledW = 3 * kTileSize + 20, kTiledH = 2 * kTileSize + 9;

struct DamageCase {
    const char* name;
    std::vector<Rect> damage;
    // The tiles the frame after it repaints (a row shown whole counts all
    // four).
    std::uint64_t tiles;
};

// Shows a picture of kTiledW x kTiledH, then paints and publishes each
// case's damage in turn, counting the tiles the next frame repaints and
// checking every pixel after it.
void expect_repaints(const gpu::Gpu& gpu, const std::vector<DamageCase>& cases) {
    Engine engine(gpu, kTiledW, kTiledH);
    Picture picture(engine.framebuffer(), engine.mailbox());
    // Away from the window's corner, so that a tile repainted alone must
    // still find its place.
    const QPoint at(13, 7);
    PictureWindow window(QSize(kTiledW + 20, kTiledH + 10));
    window.item().setPosition(at);
    window.item().setSize(QSizeF(kTiledW, kTiledH));
    window.item().set_picture(&picture);
    ASSERT_TRUE(picture.show(gpu, std::make_shared<testing::PostingWake>(&picture, gpu)));
    picture.render(gpu);
    ASSERT_TRUE(next_frame(window));
    EXPECT_EQ(window.item().tiles_painted(), 12u);

    std::uint32_t seed = 1;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Rect& r : c.damage) engine.paint(r, seed);
        ++seed;
        const std::uint64_t before = window.item().tiles_painted();
        engine.publish(c.damage);
        ASSERT_TRUE(testing::wait_until([&] { return window.item().tiles_painted() > before; }));
        // Whatever else the frame needed is in the same frame.
        QCoreApplication::processEvents();
        EXPECT_EQ(window.item().tiles_painted() - before, c.tiles);
        expect_one_to_one(window.grab(), at, engine);
        if (::testing::Test::HasFatalFailure()) return;
        // Whatever the read-back left dirty is drawn before the next case.
        window.window().update();
        ASSERT_TRUE(next_frame(window));
    }
}

TEST_F(SoftwarePicture, DamageRepaintsOnlyTheTilesItTouches) {
    constexpr std::uint32_t u = kTileSize, kW = kTiledW, kH = kTiledH;
    expect_repaints(gpu_, {
                              {"inside one tile", {Rect{5, 5, 10, 10}}, 1},
                              {"one pixel", {Rect{u + 3, u + 7, 1, 1}}, 1},
                              {"across a corner of four", {Rect{u - 2, u - 2, 4, 4}}, 4},
                              {"two apart", {Rect{0, 0, 2, 2}, Rect{kW - 2, kH - 2, 2, 2}}, 2},
                              {"a row", {Rect{0, u + 1, kW, 3}}, 4},
                              {"the partial corner tile", {Rect{3 * u + 1, 2 * u + 1, 5, 5}}, 1},
                          });
}

TEST_F(SoftwarePicture, RowsMostlyDamagedRepaintWholeUntilASmallChangeComes) {
    constexpr std::uint32_t u = kTileSize, kW = kTiledW, kH = kTiledH;
    expect_repaints(gpu_,
                    {
                        {"the whole picture, as rows", {Rect{0, 0, kW, kH}}, 12},
                        {"one tile of a row shown whole: the row once", {Rect{5, 5, 10, 10}}, 4},
                        {"the same tile again: only it", {Rect{5, 5, 10, 10}}, 1},
                        {"three of a whole row's tiles: the row", {Rect{0, u + 1, 3 * u, 3}}, 4},
                        {"half a row of tiles: only them", {Rect{u + 1, 1, u, 2}}, 2},
                        {"half a row shown whole: the row", {Rect{u + 1, u + 1, u, 2}}, 4},
                        {"three tiles of a row of tiles: the row", {Rect{0, 1, 2 * u + 1, 2}}, 4},
                        {"the last row, a partial tile", {Rect{3 * u + 1, 2 * u + 1, 5, 5}}, 4},
                        {"and again: only it", {Rect{3 * u + 1, 2 * u + 1, 5, 5}}, 1},
                    });
}

TEST_F(SoftwarePicture, ScaledDownTheTilesBlendSmoothlyWithoutSeams) {
    // One-pixel stripes of black and white: halved, each output pixel is the
    // grey of one black and one white column (nearest sampling would give
    // black or white), everywhere, also where tiles meet.
    constexpr std::uint32_t kW = 4 * kTileSize, kH = 2 * kTileSize;
    Engine engine(gpu_, kW, kH);
    for (std::uint32_t x = 0; x < kW; ++x) {
        engine.fill(Rect{x, 0, 1, kH}, x % 2 == 0 ? 0x00000000u : 0x00FFFFFFu);
    }
    Picture picture(engine.framebuffer(), engine.mailbox());
    PictureWindow window(QSize(kW / 2, kH / 2));
    window.item().set_picture(&picture);
    ASSERT_TRUE(picture.show(gpu_, std::make_shared<testing::PostingWake>(&picture, gpu_)));
    picture.render(gpu_);
    EXPECT_EQ(window.item().display_rect(QSize(kW, kH)), QRectF(0, 0, kW / 2, kH / 2));
    auto expect_grey = [&] {
        const QImage image = window.grab();
        for (int y = 0; y < static_cast<int>(kH / 2); ++y) {
            for (int x = 0; x < static_cast<int>(kW / 2); ++x) {
                const QRgb got = image.pixel(x, y);
                ASSERT_NEAR(qRed(got), 128, 8) << x << "," << y;
                ASSERT_EQ(qRed(got), qBlue(got)) << x << "," << y;
            }
        }
    };
    expect_grey();
    // The same after a whole-picture change, which shows the rows whole.
    const std::uint64_t before = window.item().tiles_painted();
    engine.publish({Rect{0, 0, kW, kH}});
    ASSERT_TRUE(testing::wait_until([&] { return window.item().tiles_painted() > before; }));
    expect_grey();
}

TEST_F(SoftwarePicture, OneToOneAtAFractionalPlaceLandsOnWholePixels) {
    Engine engine(gpu_, 90, 70);
    Picture picture(engine.framebuffer(), engine.mailbox());
    PictureWindow window(QSize(120, 100));
    window.item().setPosition(QPointF(10.5, 7.25));
    window.item().setSize(QSizeF(90, 70));
    window.item().set_picture(&picture);
    ASSERT_TRUE(picture.show(gpu_, std::make_shared<testing::PostingWake>(&picture, gpu_)));
    picture.render(gpu_);
    const QImage image = window.grab();
    // Rounded to the nearest whole pixel, every remote pixel on one.
    expect_one_to_one(image, QPoint(11, 7), engine);
}

TEST_F(SoftwarePicture, TheHostsAlphaNeverReachesTheBlend) {
    // The fourth byte is undefined (the pattern's is 0): a translucent
    // picture blends as opaque pixels do, one to one and scaled.
    for (const QSizeF size : {QSizeF(96, 64), QSizeF(72, 48)}) {
        SCOPED_TRACE(size.width());
        Engine engine(gpu_, 96, 64);
        engine.fill(Rect{0, 0, 96, 64}, 0x00'20A0E0u);
        engine.fill(Rect{48, 0, 48, 64}, 0x80'40C020u);
        Picture picture(engine.framebuffer(), engine.mailbox());
        PictureWindow window(QSize(96, 64));
        window.item().set_viewport(QRectF(QPointF(0, 0), size));
        window.item().setOpacity(0.5);
        window.item().set_picture(&picture);
        ASSERT_TRUE(picture.show(gpu_, std::make_shared<testing::PostingWake>(&picture, gpu_)));
        picture.render(gpu_);
        const QImage image = window.grab();
        auto blend = [](int picture, int background) { return (picture + background) / 2; };
        for (const QPoint p : {QPoint(10, 10), QPoint(static_cast<int>(size.width()) - 10, 30)}) {
            const QRgb expected = shown(p.x() < size.width() / 2 ? 0x20A0E0u : 0x40C020u);
            const QRgb got = image.pixel(p);
            SCOPED_TRACE(::testing::Message()
                         << p.x() << "," << p.y() << " got " << std::hex << got);
            EXPECT_NEAR(qRed(got), blend(qRed(expected), qRed(testing::kBackground)), 2);
            EXPECT_NEAR(qGreen(got), blend(qGreen(expected), qGreen(testing::kBackground)), 2);
            EXPECT_NEAR(qBlue(got), blend(qBlue(expected), qBlue(testing::kBackground)), 2);
        }
    }
}

TEST_F(SoftwarePicture, TheModuleOffersTheItem) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Vellicast.Platform\n"
        "RemotePicture { width: 10; height: 10; viewport: Qt.rect(1, 2, 3, 4) }",
        QUrl("qrc:/test.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto* item = qobject_cast<PictureItem*>(object.get());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->viewport(), QRectF(1, 2, 3, 4));
    EXPECT_EQ(item->picture(), nullptr);
}

}  // namespace
}  // namespace vellicast::picture
