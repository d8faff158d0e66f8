// A picture of every widget in both colour schemes
// (screenshots/widgets-<scheme>.png), for a person to look at.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QUrl>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class WidgetScreenshots : public QmlFixture {};

TEST_F(WidgetScreenshots, EveryWidgetInBothSchemes) {
    const QUrl gallery = QUrl::fromLocalFile(
        QStringLiteral(VELLICAST_UI_SOURCE_DIR "/tests/qml/widgets/WidgetGallery.qml"));
    const QSize size(900, 600);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
        ASSERT_TRUE(load(gallery, size));
        // Focus and an open list, so that those looks are in the picture too.
        find("focused_field")->forceActiveFocus();
        settle();
        auto* dropdown = find("open_dropdown");
        ASSERT_NE(dropdown, nullptr);
        click(&view(), dropdown);
        settle();
        const QImage image = grab();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(QColor(image.pixel(image.width() - 2, image.height() - 2)),
                  globals().theme.background());
        const QString path = save_screenshot(dark ? "widgets-dark" : "widgets-light");
        EXPECT_TRUE(QFileInfo::exists(path));
        find("focused_button")->forceActiveFocus(Qt::TabFocusReason);
        settle();
        save_screenshot(dark ? "widgets-focus-dark" : "widgets-focus-light");
    }
}

}  // namespace
