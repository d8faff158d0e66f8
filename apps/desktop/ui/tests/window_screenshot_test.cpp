// Pictures of the main window for a person to look at:
// screenshots/window-<tabs>-<scheme>.png with 0, 1 and 12 tabs, as this
// platform configures it (client-drawn caption buttons).
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class WindowScreenshots : public WindowFixture {};

TEST_F(WindowScreenshots, ZeroOneAndTwelveTabsInBothSchemes) {
    struct Shot {
        int tabs;
        bool sidebar;
    };
    for (const Shot shot : {Shot{0, true}, Shot{1, true}, Shot{12, false}}) {
        for (bool dark : {false, true}) {
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            facade().set_windows_client(true);
            facade().set_mac_client(false);
            facade().set_window_active(true);
            facade().set_sidebar_visible(shot.sidebar);
            open_tabs(shot.tabs);
            if (shot.tabs > 0) {
                TabData long_title = tabs_.row(0);
                long_title.title = QStringLiteral("build-server.internal.example.org:5901");
                tabs_.set_row(0, long_title);
            }
            facade().set_current_tab(shot.tabs > 0 ? 0 : -1);
            settle();
            const QImage image = window()->grabWindow();
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.size(), QSize(1280, 800) * window()->devicePixelRatio());
            // The title bar's chrome behind the drag area or the clipped tabs,
            // and the close button drawn at the right end.
            EXPECT_EQ(QColor(image.pixel(image.width() - 2, image.height() - 2)),
                      globals().theme.background());
            const QString name =
                QStringLiteral("window-%1tabs-%2").arg(shot.tabs).arg(dark ? "dark" : "light");
            const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
            QDir().mkpath(dir);
            const QString path = dir + "/" + name + ".png";
            ASSERT_TRUE(image.save(path)) << path.toStdString();
            EXPECT_TRUE(QFileInfo::exists(path));
        }
    }
}

}  // namespace
