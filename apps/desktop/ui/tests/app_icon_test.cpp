// The application icon as the window gets it: a 128 x 128 RGBA image of the
// drawing carried in the resources (saved under screenshots/ to be looked at,
// with a small rendering beside it).
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include "support/qml_fixture.hpp"
#include "vellicast_ui/app_icon.hpp"

using namespace vellicast_ui;

namespace {

TEST(AppIcon, IsTheDrawingAsA128PixelRgbaSquare) {
    vellicast_ui::testing::ensure_application();
    const QImage image = app_icon_image();
    ASSERT_FALSE(image.isNull()) << "the drawing did not load from the resources";
    EXPECT_EQ(image.size(), QSize(kAppIconSide, kAppIconSide));
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    // Transparent around the rounded tile, opaque on it.
    EXPECT_EQ(qAlpha(image.pixel(2, 2)), 0);
    EXPECT_EQ(qAlpha(image.pixel(10, 10)), 0);
    EXPECT_EQ(qAlpha(image.pixel(64, 14)), 255);
    EXPECT_EQ(qAlpha(image.pixel(14, 64)), 255);
    const QIcon icon = app_icon();
    EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(kAppIconSide, kAppIconSide)});

    const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(dir + "/app-icon.png"));
    EXPECT_TRUE(app_icon_image(32).save(dir + "/app-icon-32.png"));
}

}  // namespace
