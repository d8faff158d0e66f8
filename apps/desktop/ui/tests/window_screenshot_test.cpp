// Pictures of the main window for a person to look at:
// screenshots/window-<tabs>-<scheme>[@<scale>x].png with 0, 1 and 12 tabs, as
// this platform configures it (client-drawn caption buttons), and enlarged
// crops of the caption glyphs. The same tests run again at a scale of 1.25
// (QT_SCALE_FACTOR, a test of its own in CTest), where they check the pixels
// of the glyphs at that scale.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <cmath>
#include <vector>

#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class WindowScreenshots : public WindowFixture {
  protected:
    qreal dpr() { return window()->devicePixelRatio(); }

    QString scaled_name(const QString& name) {
        return dpr() == 1 ? name : QStringLiteral("%1@%2x").arg(name).arg(dpr());
    }

    void save(const QImage& image, const QString& name) {
        const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
        QDir().mkpath(dir);
        const QString path = dir + "/" + scaled_name(name) + ".png";
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        EXPECT_TRUE(QFileInfo::exists(path));
    }

    // The device pixels an item's raster covers: from its scene position
    // rounded to the device grid, its size rounded up.
    QRect device_rect(const QQuickItem* item) {
        const QPointF at = item->mapToScene(QPointF(0, 0)) * dpr();
        return QRect(
            QPoint(static_cast<int>(std::round(at.x())), static_cast<int>(std::round(at.y()))),
            QSize(static_cast<int>(std::ceil(item->width() * dpr() - 1e-6)),
                  static_cast<int>(std::ceil(item->height() * dpr() - 1e-6))));
    }
};

TEST_F(WindowScreenshots, ZeroOneAndTwelveTabsInBothSchemes) {
    // A sidebar with a saved host, a discovered one and a recent session.
    HostRowModel rows;
    HostRow recent = host_row("r:0", "10.0.0.8", "VNC", Tone::Connected);
    recent.ago = ago(3, 5);
    rows.set_rows({host_row("b:office", "Office Mac", "office.example.org", Tone::Offline),
                   header_row(1, "h:nearby"),
                   host_row("d:studio", "Studio iMac", "Screen Sharing", Tone::Seen),
                   header_row(2, "h:recent"), recent});
    globals().hosts.write_rows(&rows);
    globals().hosts.write_selected_key(QStringLiteral("b:office"));
    struct Shot {
        int tabs;
        bool sidebar;
    };
    for (const Shot shot : {Shot{0, true}, Shot{1, true}, Shot{12, false}}) {
        for (bool dark : {false, true}) {
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            facade().state().set_windows_client(true);
            facade().state().set_mac_client(false);
            facade().state().set_window_active(true);
            facade().state().set_sidebar_visible(shot.sidebar);
            open_tabs(shot.tabs);
            if (shot.tabs > 0) {
                TabData long_title = tabs_.row(0);
                long_title.title = QStringLiteral("build-server.internal.example.org:5901");
                tabs_.set_row(0, long_title);
            }
            facade().state().set_current_tab(shot.tabs > 0 ? 0 : -1);
            settle();
            const QImage image = window()->grabWindow();
            ASSERT_FALSE(image.isNull());
            EXPECT_EQ(image.size(), QSize(1280, 800) * dpr());
            // The session area's background inside the window's one-pixel
            // frame.
            const int inner = static_cast<int>(std::ceil(dpr())) + 1;
            EXPECT_EQ(QColor(image.pixel(image.width() - inner, image.height() - inner)),
                      globals().theme.background());
            EXPECT_EQ(QColor(image.pixel(0, image.height() / 2)), globals().theme.border());
            if (shot.tabs == 12) {
                // Eight tabs fit whole before the caption cells; between the
                // last one and the full-screen button lies plain chrome, no
                // sliver of a ninth tab.
                for (double x : {34 + 8 * 120 + 2.0, 1080.0}) {
                    EXPECT_EQ(QColor(image.pixel(static_cast<int>(x * dpr()),
                                                 static_cast<int>(17 * dpr()))),
                              globals().theme.chrome())
                        << x;
                }
            }
            save(image,
                 QStringLiteral("window-%1tabs-%2").arg(shot.tabs).arg(dark ? "dark" : "light"));
        }
    }
    globals().hosts.write_rows(nullptr);
}

// How far a pixel is from the chrome towards the glyph colour, 0 to 1.
double coverage(QRgb pixel, QColor chrome, QColor ink) {
    const double span = qGray(chrome.rgb()) - qGray(ink.rgb());
    return (qGray(chrome.rgb()) - qGray(pixel)) / span;
}

TEST_F(WindowScreenshots, CaptionGlyphsAreSmoothAndOnTheDevicePixelGrid) {
    globals().theme.set_color_scheme(ColorScheme::Light);
    facade().state().set_windows_client(true);
    facade().state().set_window_active(true);
    facade().state().set_sidebar_visible(false);
    settle();
    const QImage image = window()->grabWindow();
    ASSERT_FALSE(image.isNull());
    const QColor chrome = globals().theme.chrome();
    const QColor ink = globals().theme.text();
    auto glyph_of = [&](const char* button) {
        return find(button)->findChild<QQuickItem*>("caption_glyph");
    };

    // The diagonal of the close mark has pixels between chrome and ink.
    const QRect close = device_rect(glyph_of("caption_close"));
    int partial = 0;
    int full = 0;
    for (int y = close.top(); y <= close.bottom(); ++y) {
        for (int x = close.left(); x <= close.right(); ++x) {
            const double c = coverage(image.pixel(x, y), chrome, ink);
            partial += c > 0.08 && c < 0.92 ? 1 : 0;
            full += c >= 0.92 ? 1 : 0;
        }
    }
    EXPECT_GT(partial, close.width()) << "a stair-stepped cross has no intermediate pixels";
    EXPECT_GT(full, 0);

    // The maximise square: through its middle, every edge is the same whole
    // number of device pixels (one at scales below 1.5) and nothing on the
    // lines is half covered.
    const QRect square = device_rect(glyph_of("caption_maximize"));
    const int line = std::max(1, static_cast<int>(std::round(dpr())));
    for (bool row : {true, false}) {
        std::vector<double> c;
        const int n = row ? square.width() : square.height();
        for (int i = 0; i < n; ++i) {
            const QPoint p = row ? QPoint(square.left() + i, square.center().y())
                                 : QPoint(square.center().x(), square.top() + i);
            c.push_back(coverage(image.pixel(p), chrome, ink));
        }
        auto run = [](auto first, auto last) {
            while (first != last && *first < 0.08) ++first;
            int length = 0;
            for (; first != last && *first >= 0.92; ++first) ++length;
            return length;
        };
        EXPECT_EQ(run(c.begin(), c.end()), line) << (row ? "left edge" : "top edge");
        EXPECT_EQ(run(c.rbegin(), c.rend()), line) << (row ? "right edge" : "bottom edge");
        for (double v : c) EXPECT_TRUE(v < 0.08 || v >= 0.92) << v;
    }

    // An enlarged crop of the caption buttons for a person to look at.
    const QRect group =
        device_rect(find("caption_full_screen")).united(device_rect(find("caption_close")));
    save(image.copy(group).scaled(group.size() * 6, Qt::IgnoreAspectRatio, Qt::FastTransformation),
         QStringLiteral("caption-glyphs"));
}

}  // namespace
