// The window's state follows its models: the tab count, the shown tab's row
// and the display names change with the rows, and say so only when they do.
// Its actions report the sidebar after they changed it, and the title bar as
// it is laid out.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringListModel>

#include <memory>

#include "support/builders.hpp"
#include "support/qml_fixture.hpp"
#include "vellicast_ui/window_state.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class WindowStateTest : public ::testing::Test {
  protected:
    void SetUp() override { ensure_application(); }
    WindowState state;
};

TEST_F(WindowStateTest, TheShownRowFollowsTheRowsAndTheIndex) {
    TabDataModel tabs;
    tabs.set_rows({tab("a"), tab("b")});
    QSignalSpy row(&state, &WindowState::current_rowChanged);
    QSignalSpy count(&state, &WindowState::tab_countChanged);
    EXPECT_EQ(state.current_row(), TabData{});  // no model, index -1
    state.set_tabs(&tabs);
    EXPECT_EQ(state.tab_count(), 2);
    EXPECT_GE(count.count(), 1);
    EXPECT_EQ(row.count(), 0);  // still no row shown
    state.set_current_tab(1);
    EXPECT_EQ(state.current_row().title, "b");
    EXPECT_EQ(row.count(), 1);

    // Another row's change leaves the shown row alone; its own is told.
    tabs.set_rows({tab("a2"), tab("b")});
    EXPECT_EQ(row.count(), 1);
    tabs.set_rows({tab("a2"), tab("b", 2)});
    EXPECT_EQ(state.current_row().status, 2);
    EXPECT_EQ(row.count(), 2);

    // Removed rows: the index names none, the row is empty.
    tabs.set_rows({tab("a2")});
    EXPECT_EQ(state.tab_count(), 1);
    EXPECT_EQ(state.current_row(), TabData{});
    EXPECT_EQ(row.count(), 3);
    tabs.set_rows({tab("a2"), tab("c")});
    EXPECT_EQ(state.current_row().title, "c");

    // A model that goes away counts as none.
    {
        auto other = std::make_unique<TabDataModel>();
        other->set_rows({tab("x"), tab("y")});
        state.set_tabs(other.get());
        EXPECT_EQ(state.current_row().title, "y");
    }
    EXPECT_EQ(state.tab_count(), 0);
    EXPECT_EQ(state.current_row(), TabData{});
}

TEST_F(WindowStateTest, DisplayNamesFollowTheModel) {
    QStringListModel displays({"1 (main)"});
    QSignalSpy names(&state, &WindowState::display_namesChanged);
    state.set_displays(&displays);
    EXPECT_EQ(state.display_names(), QStringList({"1 (main)"}));
    displays.setStringList({"1 (main)", "2"});
    EXPECT_EQ(state.display_names(), QStringList({"1 (main)", "2"}));
    const int told = names.count();
    displays.setStringList({"1 (main)", "2"});  // the same names again
    EXPECT_EQ(names.count(), told);
    displays.setData(displays.index(1, 0), "2 (left)");
    EXPECT_EQ(state.display_names(), QStringList({"1 (main)", "2 (left)"}));
    state.set_displays(nullptr);
    EXPECT_TRUE(state.display_names().isEmpty());
}

TEST_F(WindowStateTest, SidebarActionsReportWhatTheyLeave) {
    QSignalSpy reports(&state, &WindowState::sidebar_changed);
    state.set_sidebar_width(320);
    state.toggle_sidebar();
    EXPECT_FALSE(state.sidebar_visible());
    state.toggle_sidebar();
    EXPECT_TRUE(state.sidebar_visible());
    ASSERT_EQ(reports.count(), 2);
    EXPECT_EQ(reports.at(0), (QVariantList{false, 320.0}));
    EXPECT_EQ(reports.at(1), (QVariantList{true, 320.0}));

    // Showing for a search: a hidden sidebar is shown and reported once;
    // the focus is asked for every time.
    reports.clear();
    state.set_sidebar_visible(false);
    state.show_and_search();
    EXPECT_TRUE(state.sidebar_visible());
    EXPECT_TRUE(state.search_focus_request());
    state.set_search_focus_request(false);
    state.show_and_search();
    EXPECT_TRUE(state.search_focus_request());
    ASSERT_EQ(reports.count(), 1);
    EXPECT_EQ(reports.at(0), (QVariantList{true, 320.0}));
}

TEST_F(WindowStateTest, TheTitleBarReportCountsAHiddenSidebarAsNone) {
    QSignalSpy reports(&state, &WindowState::title_bar_changed);
    state.set_sidebar_shown_width(300);
    state.set_drag_left(400);
    state.set_drag_right(1100);
    state.set_caption_left(1150);
    EXPECT_EQ(reports.count(), 0) << "the layout alone reports nothing";
    state.report_title_bar();
    state.set_sidebar_visible(false);
    state.report_title_bar();
    ASSERT_EQ(reports.count(), 2);
    EXPECT_EQ(reports.at(0), (QVariantList{300.0, 400.0, 1100.0, 1150.0, 34.0}));
    EXPECT_EQ(reports.at(1), (QVariantList{0.0, 400.0, 1100.0, 1150.0, 34.0}));
}

}  // namespace
