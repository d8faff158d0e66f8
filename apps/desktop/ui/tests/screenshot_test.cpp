// Pictures of chosen screens, written under the build tree
// (screenshots/<screen>-<language>-<scheme>.png) for a person to look at.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QUrl>

#include "support/qml_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class Screenshots : public QmlFixture {
  protected:
    // The language and scheme are set before each load, so every picture comes from a scene built
    // under them. One call writes four files, such as theme-ru-dark. A failed assertion leaves
    // this method at once and skips the combinations still to come.
    void shoot(const QString& screen, const QUrl& url, QSize size) {
        for (auto language : {i18n::Language::English, i18n::Language::Russian}) {
            for (bool dark : {false, true}) {
                use_language(language);
                globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
                ASSERT_TRUE(load(url, size));
                const QString name = QStringLiteral("%1-%2-%3")
                                         .arg(screen)
                                         .arg(language == i18n::Language::English ? "en" : "ru")
                                         .arg(dark ? "dark" : "light");
                const QImage image = grab();
                ASSERT_FALSE(image.isNull());
                // The grabbed image is in device pixels: a 720 by 400 view at a ratio of 2 must
                // give 1440 by 800.
                EXPECT_EQ(image.size(), size * view().devicePixelRatio());
                // The root's background really is the scheme's.
                EXPECT_EQ(QColor(image.pixel(image.width() - 2, image.height() - 2)),
                          globals().theme.background())
                    << name.toStdString();
                const QString path = save_screenshot(name);
                EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
            }
        }
    }
};

// The preview scene comes from the test's own resources, and its last pixels at the bottom right
// must show plain background for the colour check to hold.
TEST_F(Screenshots, ThemePreview) {
    shoot("theme", QUrl("qrc:/test/ThemePreview.qml"), QSize(720, 400));
}

}  // namespace
