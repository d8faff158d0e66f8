// The title bar's row arithmetic: equal-step growth and shrinking, the tab
// bounds, the worked cases, the caption cells kept inside the window and the
// tabs shown whole when the row overflows.
#include <gtest/gtest.h>

#include <limits>

#include "vellicast_ui/tab_layout.hpp"

using namespace vellicast_ui;

namespace {

struct StripCase {
    const char* name;
    TabStripInput in;
    double tab_width;
    double drag_x;
    double drag_width;
    double row_end;
    int visible = -1;  // tabs shown; -1: all of them
};

class StripLayout : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripLayout, TabsAndDragArea) {
    const StripCase& c = GetParam();
    const TabStripLayout out = layout_tab_strip(c.in);
    EXPECT_DOUBLE_EQ(out.toggle_x, c.in.leading_inset);
    EXPECT_DOUBLE_EQ(out.tabs_x, c.in.leading_inset + 34);
    EXPECT_NEAR(out.tab_width, c.tab_width, 1e-9);
    EXPECT_NEAR(out.drag_x, c.drag_x, 1e-9);
    EXPECT_NEAR(out.drag_width, c.drag_width, 1e-9);
    EXPECT_NEAR(out.row_end, c.row_end, 1e-9);
    EXPECT_EQ(out.visible_tabs, c.visible < 0 ? c.in.tab_count : c.visible);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripLayout,
    ::testing::Values(
        // the worked cases: inset 0, no caption buttons, a 1000 px strip
        StripCase{"one_tab", {1000, 0, 1}, 240, 274, 726, 1000},
        StripCase{"four_tabs", {1000, 0, 4}, 233.2, 34 + 4 * 233.2, 33.2, 1000},
        StripCase{"five_tabs", {1000, 0, 5}, 193.2, 1000, 0, 1000},
        // overflow: the tabs that fit whole are shown, the rest drags
        StripCase{"ten_tabs_overflow", {1000, 0, 10}, 120, 34 + 8 * 120, 6, 1234, 8},
        // no tabs: toggle and a drag area over the rest
        StripCase{"no_tabs", {1000, 0, 0}, 0, 34, 966, 1000},
        StripCase{"no_tabs_inset", {1000, 70, 0}, 0, 104, 896, 1000},
        // two tabs share the growth with the drag area until 240
        StripCase{"two_tabs", {1000, 0, 2}, 240, 514, 486, 1000},
        StripCase{"three_tabs_narrow", {700, 0, 3}, 200 + 66.0 / 4, 34 + 3 * 216.5, 16.5, 700},
        // exactly preferred: nothing to share
        StripCase{"exact", {634, 0, 3}, 200, 634, 0, 634},
        // just at the minimum
        StripCase{"at_minimum", {634, 0, 5}, 120, 634, 0, 634},
        // the inset moves everything right and takes room from the tabs
        StripCase{"inset_shrinks", {1000, 100, 5}, 173.2, 1000, 0, 1000},
        // caption buttons are reserved first: 3 + full screen = 184 px
        StripCase{"captions_one_tab", {1000, 0, 1, true, 3}, 240, 274, 542, 816},
        StripCase{
            "captions_many_tabs", {1000, 0, 12, true, 3}, 120, 34 + 6 * 120, 62, 34 + 1440, 6},
        StripCase{"captions_full_screen",
                  {1000, 0, 4, true, 2},
                  200 + (1000 - 34 - 138 - 800) / 5.0,
                  34 + 4 * (200 + 28 / 5.0),
                  28 / 5.0,
                  862}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

TEST(StripLayout, CaptionCellsStayInsideTheWindowWithManyTabs) {
    // The fault this guards against: the caption group laid out after the
    // tabs, so that a dozen tabs push minimise and close off the window.
    for (int tabs : {0, 1, 5, 12, 40}) {
        for (int captions : {2, 3}) {
            const TabStripLayout out = layout_tab_strip({1000, 0, tabs, true, captions});
            SCOPED_TRACE(testing::Message() << tabs << " tabs, " << captions << " captions");
            EXPECT_DOUBLE_EQ(out.caption_x + out.caption_width, 1000);
            EXPECT_DOUBLE_EQ(out.caption_width, captions * 46.0);
            EXPECT_DOUBLE_EQ(out.full_screen_x, 1000 - captions * 46.0 - 46);
            EXPECT_DOUBLE_EQ(out.tabs_clip_right, out.full_screen_x);
            EXPECT_GE(out.tab_width, tabs > 0 ? 120.0 : 0.0);
        }
    }
}

TEST(StripLayout, NarrowerThanTheFixedCellsKeepsCaptionsAfterTheToggle) {
    const TabStripLayout out = layout_tab_strip({100, 0, 2, true, 3});
    EXPECT_DOUBLE_EQ(out.full_screen_x, 34);
    EXPECT_DOUBLE_EQ(out.caption_x, 80);
    EXPECT_DOUBLE_EQ(out.tabs_clip_right, 34);
    EXPECT_DOUBLE_EQ(out.tab_width, 120);
    EXPECT_EQ(out.visible_tabs, 0);
    EXPECT_DOUBLE_EQ(out.drag_width, 0);
}

TEST(StripLayout, LeastWidthHoldsTheFixedCellsAndOneNarrowTab) {
    struct Case {
        TabStripInput in;
        double least;
    };
    for (const Case c : {Case{{1000, 0, 3, true, 3}, 34 + 46 + 138 + 120},
                         Case{{1000, 0, 3, true, 2}, 34 + 46 + 92 + 120},
                         Case{{1000, 70, 0, false, 0}, 70 + 34 + 120}}) {
        const TabStripLayout at_least = layout_tab_strip(c.in);
        EXPECT_DOUBLE_EQ(at_least.least_width, c.least);
        // A strip of exactly that width shows one whole tab before the captions.
        TabStripInput narrow = c.in;
        narrow.width = c.least;
        narrow.tab_count = std::max(1, c.in.tab_count);
        const TabStripLayout out = layout_tab_strip(narrow);
        EXPECT_EQ(out.visible_tabs, 1);
        EXPECT_DOUBLE_EQ(out.caption_x + out.caption_width, c.least);
        EXPECT_LE(out.tabs_x + out.tab_width, out.tabs_clip_right);
    }
}

TEST(DistributeRow, EqualStepsRespectEveryBound) {
    const double inf = std::numeric_limits<double>::infinity();
    // Growth: the cell with the least room stops first, the others go on.
    auto w = distribute_row({{0, 10, 15}, {0, 10, 30}, {0, 10, inf}}, 75);
    EXPECT_DOUBLE_EQ(w[0], 15);
    EXPECT_DOUBLE_EQ(w[1], 30);
    EXPECT_DOUBLE_EQ(w[2], 30);
    // Shrinking: equal amounts until a minimum is reached.
    w = distribute_row({{5, 10, 10}, {0, 10, 10}}, 8);
    EXPECT_DOUBLE_EQ(w[0], 5);
    EXPECT_DOUBLE_EQ(w[1], 3);
    // Fixed cells never move; the sum stays above what is available.
    w = distribute_row({{34, 34, 34}, {120, 200, 240}}, 100);
    EXPECT_DOUBLE_EQ(w[0], 34);
    EXPECT_DOUBLE_EQ(w[1], 120);
    // Nothing can grow: the surplus is left unused.
    w = distribute_row({{34, 34, 34}}, 500);
    EXPECT_DOUBLE_EQ(w[0], 34);
    EXPECT_TRUE(distribute_row({}, 10).empty());
}

}  // namespace
