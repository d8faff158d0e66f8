// The RemotePicture item on the software scene graph (the offscreen UI
// tests' renderer): the picture shows pixel for pixel, follows damage and
// resizes, and the QML module offers the item.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "platform/picture_item.hpp"
#include "support/surface.hpp"

// A statically linked QML plugin is registered only when the program imports it by name; without
// this, the QML import of Vellicast.Platform in the last test would have no module to find.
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
    // A failed ASSERT in here leaves only this helper, so it stops at the first wrong pixel,
    // printed in engine coordinates, while the calling test goes on.
    for (std::uint32_t y = 0; y < engine.height(); ++y) {
        for (std::uint32_t x = 0; x < engine.width(); ++x) {
            ASSERT_EQ(image.pixel(at.x() + static_cast<int>(x), at.y() + static_cast<int>(y)),
                      shown(engine.pixel(x, y)))
                << x << "," << y;
        }
    }
}

TEST_F(SoftwarePicture, ShowsTheFramebufferAndFollowsDamageAndResizes) {
    // Engine, picture and window are declared in this order because each uses the one before; they
    // are destroyed in reverse.
    Engine engine(gpu_, 61, 37);
    Picture picture(engine.framebuffer(), engine.mailbox());
    PictureWindow window(QSize(80, 50));
    window.item().set_picture(&picture);
    ASSERT_TRUE(picture.show(gpu_, std::make_shared<testing::PostingWake>(&picture, gpu_)));
    picture.render(gpu_);

    const QRect at = testing::drawn_rect(window.item(), QSize(61, 37));
    // The picture sits centred, with halves rounded down: (80 - 61) / 2 gives 9 and (50 - 37) / 2
    // gives 6.
    EXPECT_EQ(at, QRect(9, 6, 61, 37));
    QImage image = window.grab();
    expect_one_to_one(image, at.topLeft(), engine);
    // The column just left of the picture must still be background, which shows that nothing
    // spilled past its edge.
    EXPECT_EQ(image.pixel(at.left() - 1, at.top()), testing::kBackground);

    engine.paint(Rect{5, 5, 10, 10}, 3);
    engine.publish({Rect{5, 5, 10, 10}});
    // Each poll grabs a new frame until the damage's first pixel has the colour of seed 3; the
    // full comparison then also covers the pixels outside the damage.
    ASSERT_TRUE(testing::wait_until(
        [&] { return window.grab().pixel(at.x() + 5, at.y() + 5) == shown(pattern(5, 5, 3)); }));
    expect_one_to_one(window.grab(), at.topLeft(), engine);

    engine.resize(40, 20, 4);
    // Centred anew for the smaller size: (80 - 40) / 2 is 20 and (50 - 20) / 2 is 15.
    const QRect resized(20, 15, 40, 20);
    ASSERT_TRUE(testing::wait_until(
        [&] { return window.grab().pixel(resized.topLeft()) == shown(pattern(0, 0, 4)); }));
    expect_one_to_one(window.grab(), resized.topLeft(), engine);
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
