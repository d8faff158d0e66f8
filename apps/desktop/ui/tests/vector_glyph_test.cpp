// Vector glyphs: the path data reader, and the raster at several device
// pixel ratios (antialiased diagonals, crisp lines of one width on every
// edge, whole-pixel strokes).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainterPath>

#include <cmath>
#include <string>
#include <vector>

#include "support/qml_fixture.hpp"
#include "vellicast_ui/vector_glyph.hpp"

using namespace vellicast_ui;

namespace {

struct PathCase {
    const char* name;
    const char* data;
    std::vector<QPointF> points;  // every element's point, in order
};

class SvgPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SvgPath, ReadsEveryPoint) {
    const PathCase& c = GetParam();
    const auto path = parse_svg_path(QString::fromUtf8(c.data));
    ASSERT_TRUE(path.has_value()) << c.data;
    ASSERT_EQ(path->elementCount(), static_cast<int>(c.points.size())) << c.data;
    for (int i = 0; i < path->elementCount(); ++i) {
        EXPECT_NEAR(path->elementAt(i).x, c.points[i].x(), 1e-9) << c.data << " #" << i;
        EXPECT_NEAR(path->elementAt(i).y, c.points[i].y(), 1e-9) << c.data << " #" << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SvgPath,
    ::testing::Values(
        PathCase{"absolute_lines", "M 0 5.5 L 10 5.5", {{0, 5.5}, {10, 5.5}}},
        // pairs after a move are lines; commas and no blanks at all
        PathCase{"implicit_lines", "M0,0 10,0,10-10", {{0, 0}, {10, 0}, {10, -10}}},
        PathCase{"relative", "m1 1 l2 0 2 2h-1v1", {{1, 1}, {3, 1}, {5, 3}, {4, 3}, {4, 4}}},
        // a close returns to the start; a relative move after it starts there
        PathCase{"close_then_relative",
                 "M1 2.5h6L4 6zm1 1h1",
                 {{1, 2.5}, {7, 2.5}, {4, 6}, {1, 2.5}, {2, 3.5}, {3, 3.5}}},
        PathCase{"exponents_and_signs", "M1e1-2L+3.5.5", {{10, -2}, {3.5, 0.5}}},
        PathCase{"cubic_and_smooth",
                 "M0 0C0 1 2 2 3 3S6 5 6 6",
                 {{0, 0}, {0, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 5}, {6, 6}}},
        // quadratic curves are held as cubic ones; the smooth one mirrors
        // the control point (1, 1) into (3, -1)
        PathCase{"quadratic_and_smooth",
                 "M0 0Q1 1 2 0T4 0",
                 {{0, 0},
                  {2 / 3.0, 2 / 3.0},
                  {4 / 3.0, 2 / 3.0},
                  {2, 0},
                  {8 / 3.0, -2 / 3.0},
                  {10 / 3.0, -2 / 3.0},
                  {4, 0}}},
        PathCase{"empty", "", {}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(SvgPath, ArcsEndWhereTheyAreToldToWithPackedFlags) {
    // Flags may run into the next number: "1020 0" is large, no sweep, x 20.
    for (const char* data : {"M0 0A10 10 0 1 0 20 0", "M0 0a10 10 0 1020 0"}) {
        const auto path = parse_svg_path(QString::fromUtf8(data));
        ASSERT_TRUE(path.has_value()) << data;
        EXPECT_EQ(path->currentPosition(), QPointF(20, 0)) << data;
        const QRectF box = path->boundingRect();
        EXPECT_NEAR(box.width(), 20, 1e-6) << data;
        EXPECT_NEAR(box.height(), 10, 1e-3) << data;
    }
}

TEST(SvgPath, RefusesWhatIsNotPathData) {
    for (const char* data :
         {"L", "M 1", "X 1 2", "M 1 2 Z 3", "1 2", "M 1 2 A 1 1 0 2 0 3 3", "M 1 2 L 3 4 5"}) {
        EXPECT_FALSE(parse_svg_path(QString::fromUtf8(data)).has_value()) << data;
    }
}

// ---- the raster ----

const GlyphSpec kMaximize{.path = "",
                          .outline = "M 0.5 0.5 L 9.5 0.5 L 9.5 9.5 L 0.5 9.5 Z",
                          .outline_width = 1,
                          .box = 10,
                          .rounded = false,
                          .crisp = true,
                          .tint = Qt::black};
const GlyphSpec kClose{.path = "",
                       .outline = "M 0 0 L 10 10 M 10 0 L 0 10",
                       .outline_width = 1,
                       .box = 10,
                       .rounded = false,
                       .crisp = true,
                       .tint = Qt::black};

int alpha(const QImage& image, int x, int y) {
    return qAlpha(image.pixel(x, y));
}

// The middle row or column of an image: the first run of covered pixels
// seen from either end, and whether any pixel on it is partly covered.
struct Line {
    int from_start = 0;
    int from_end = 0;
    bool partial = false;
};
Line middle_line(const QImage& image, bool row) {
    std::vector<int> a;
    const int n = row ? image.width() : image.height();
    for (int i = 0; i < n; ++i) {
        a.push_back(row ? alpha(image, i, image.height() / 2) : alpha(image, image.width() / 2, i));
    }
    auto run = [&](auto first, auto last) {
        while (first != last && *first == 0) ++first;
        int length = 0;
        for (; first != last && *first == 255; ++first) ++length;
        return length;
    };
    Line line;
    line.from_start = run(a.begin(), a.end());
    line.from_end = run(a.rbegin(), a.rend());
    for (int v : a) line.partial = line.partial || (v != 0 && v != 255);
    return line;
}

TEST(GlyphRaster, CrispLinesAreWholeDevicePixelsOfOneWidthOnEveryEdge) {
    struct Scale {
        double dpr;
        QSize pixels;
        int line;
    };
    for (const Scale s : {Scale{1, {10, 10}, 1}, Scale{1.25, {13, 13}, 1}, Scale{1.5, {15, 15}, 2},
                          Scale{2, {20, 20}, 2}}) {
        SCOPED_TRACE(::testing::Message() << "dpr " << s.dpr);
        const QImage image = render_glyph(kMaximize, QSizeF(10, 10), s.dpr);
        ASSERT_EQ(image.size(), s.pixels);
        for (bool row : {true, false}) {
            const Line line = middle_line(image, row);
            EXPECT_EQ(line.from_start, s.line) << (row ? "left" : "top");
            EXPECT_EQ(line.from_end, s.line) << (row ? "right" : "bottom");
            EXPECT_FALSE(line.partial) << (row ? "row" : "column");
        }
    }
}

TEST(GlyphRaster, DiagonalsAreAntialiasedAtEveryScale) {
    for (double dpr : {1.0, 1.25, 2.0}) {
        const QImage image = render_glyph(kClose, QSizeF(10, 10), dpr);
        int partial = 0;
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const int a = alpha(image, x, y);
                partial += a > 0 && a < 255 ? 1 : 0;
                opaque += a == 255 ? 1 : 0;
            }
        }
        EXPECT_GT(partial, image.width()) << "dpr " << dpr;
        EXPECT_GT(opaque, 0) << "dpr " << dpr;
        // Symmetric: the cross is the same seen from either side.
        EXPECT_EQ(image, image.mirrored(true, false)) << "dpr " << dpr;
    }
}

TEST(GlyphRaster, TintFillsAndStrokesAndNothingElse) {
    GlyphSpec pane{.path = "M 0 0 H 8 V 16 H 0 Z",
                   .outline = "",
                   .outline_width = 1,
                   .box = 16,
                   .rounded = true,
                   .crisp = false,
                   .tint = QColor(255, 0, 0)};
    const QImage image = render_glyph(pane, QSizeF(20, 20), 1);
    ASSERT_EQ(image.size(), QSize(20, 20));
    EXPECT_EQ(QColor(image.pixel(2, 10)), QColor(255, 0, 0));
    EXPECT_EQ(alpha(image, 15, 10), 0);
    // Nothing to draw: an empty size gives no image; unreadable data draws nothing.
    EXPECT_TRUE(render_glyph(pane, QSizeF(0, 20), 1).isNull());
    pane.path = "M 0 0 L";
    const QImage blank = render_glyph(pane, QSizeF(20, 20), 1);
    ASSERT_FALSE(blank.isNull());
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(alpha(blank, x, y), 0);
}

}  // namespace
