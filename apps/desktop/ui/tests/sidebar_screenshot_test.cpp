// Pictures of the host sidebar for a person to look at:
// screenshots/sidebar-<language>-<scheme>-<width>.png with saved, discovered
// and recent rows, a selected row, a notice line, and the empty list.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "sidebar_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class SidebarScreenshots : public SidebarFixture {};

// Makes twelve pictures with rows (2 languages, 2 schemes, 3 widths) and four of the empty list.
// The language loop is outermost because use_language() drops the view and builds new globals, so
// the scheme, selected key, filter and problem count have to be written after it.
TEST_F(SidebarScreenshots, EveryKindOfRowInBothSchemesAndLanguages) {
    struct Language {
        i18n::Language language;
        const char* name;
    };
    for (const Language language :
         {Language{i18n::Language::English, "en"}, Language{i18n::Language::Russian, "ru"}}) {
        use_language(language.language);
        for (bool dark : {false, true}) {
            for (int width : {230, 300, 480}) {
                SCOPED_TRACE(QStringLiteral("%1 %2 %3")
                                 .arg(language.name)
                                 .arg(dark ? "dark" : "light")
                                 .arg(width)
                                 .toStdString());
                globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
                rows_.set_rows(every_kind());
                globals().hosts.write_selected_key(QStringLiteral("b:office"));
                globals().hosts.write_filter(0);
                // The notice line shows at 230 px alone. The last width, 480, writes 0 again, so
                // the picture of the empty list that follows has no notice either.
                globals().hosts.write_problem_count(width == 230 ? 1 : 0);
                ASSERT_TRUE(load_sidebar(QSize(width, 520), 0));
                const QImage image = grab();
                // A null image has no pixels to sample, so the test ends here. The five hosts of
                // 44 px and two headers of 30 px take 280 px, which leaves bare pane near the
                // bottom of the 520 px window.
                ASSERT_FALSE(image.isNull());
                // The pane's own colour at its bottom edge, below the rows.
                EXPECT_EQ(QColor(image.pixel(image.width() / 2, image.height() - 2)),
                          globals().theme.chrome());
                const QString path = save_screenshot(QStringLiteral("sidebar-%1-%2-%3")
                                                         .arg(language.name)
                                                         .arg(dark ? "dark" : "light")
                                                         .arg(width));
                EXPECT_TRUE(QFileInfo::exists(path));
            }
            // The same model is handed over again, now without rows, to a new view; language and
            // scheme carry over from the loops.
            rows_.clear();
            ASSERT_TRUE(load_sidebar(QSize(300, 300), 0));
            EXPECT_TRUE(QFileInfo::exists(save_screenshot(QStringLiteral("sidebar-%1-%2-empty")
                                                              .arg(language.name)
                                                              .arg(dark ? "dark" : "light"))));
        }
    }
}

}  // namespace
