// The host sidebar: its layout and notice lines, the list built from row
// records, selection, keys and the search field, the filter chips, and what
// each control raises on the Hosts global.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "sidebar_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class SidebarTest : public SidebarFixture {
  protected:
    QQuickItem* row_item(int index) { return find(QStringLiteral("host_row_%1").arg(index)); }
    double list_y() { return find("host_list")->y(); }
    QString text_of(const char* loader) {
        auto* line = find(loader);
        if (line == nullptr || line->childItems().isEmpty()) return {};
        return line->childItems().first()->property("text").toString();
    }
};

TEST_F(SidebarTest, LayoutOfTheTopStackAndTheList) {
    ASSERT_TRUE(load_sidebar());
    auto* field = find("sidebar_search");
    auto* chips = find("chip_bar");
    ASSERT_TRUE(field && chips);
    const double search_y = find("sidebar_search_row")->y();
    EXPECT_EQ(search_y, 34 + 8);
    EXPECT_EQ(field->mapToItem(root(), QPointF()).x(), 10);
    // The field takes what the two buttons (24 + 2 + 24) and the gap leave.
    EXPECT_EQ(field->width(), 300 - 15 - 6 - 50);
    EXPECT_EQ(find("sidebar_new_host")->mapToItem(root(), QPointF()).x(), 10 + 229 + 6);
    EXPECT_EQ(find("sidebar_settings")->mapToItem(root(), QPointF()).x(), 10 + 229 + 6 + 26);
    EXPECT_EQ(chips->height(), 22);
    const double row_height = find("sidebar_search_row")->height();
    EXPECT_GE(row_height, 28);
    EXPECT_EQ(chips->mapToItem(root(), QPointF()).y(), search_y + row_height + 8);
    EXPECT_EQ(list_y(), search_y + row_height + 8 + 22 + 6);
    EXPECT_EQ(find("host_list")->x(), 4);
    EXPECT_EQ(find("host_list")->width(), 296);
    EXPECT_EQ(find("host_list")->height(), 600 - list_y());

    // A notice line pushes the list down by its height and a gap.
    const double before = list_y();
    globals().hosts.write_discovery_error(QStringLiteral("the daemon is not running"));
    relayout();
    auto* error = find("browse_error_line");
    ASSERT_NE(error, nullptr);
    EXPECT_GT(error->height(), 0);
    EXPECT_EQ(list_y(), before + error->height() + 8);
    globals().hosts.write_discovery_error(QString());
    relayout();
    EXPECT_EQ(list_y(), before);
}

TEST_F(SidebarTest, TheTitleClearsTheWindowButtons) {
    struct Case {
        qreal inset;
        double x;
    };
    for (const Case c : {Case{0, 10}, Case{8, 10}, Case{78, 78}}) {
        SCOPED_TRACE(c.inset);
        ASSERT_TRUE(load_sidebar(QSize(300, 400), c.inset));
        auto* title = find("sidebar_title");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->mapToItem(root(), QPointF()).x(), c.x);
        EXPECT_EQ(title->property("text").toString(), "Vellicast");
    }
}

TEST_F(SidebarTest, RowsFromTheirRecords) {
    rows_.set_rows(every_kind());
    globals().hosts.write_selected_key(QStringLiteral("b:lab"));
    ASSERT_TRUE(load_sidebar());
    // Hosts are 44 px, headers 30, one after the other.
    double top = 0;
    for (int i = 0; i < 7; ++i) {
        auto* item = row_item(i);
        ASSERT_NE(item, nullptr) << i;
        EXPECT_EQ(item->y(), top) << i;
        const bool header = rows_.row(i).section != 0;
        EXPECT_EQ(item->height(), header ? 30 : 44) << i;
        EXPECT_EQ(item->property("selected").toBool(), i == 1) << i;
        top += item->height();
    }
    // Only the selected row has the edit control; headers have no dot.
    EXPECT_NE(row_item(1)->findChild<QQuickItem*>("row_edit"), nullptr);
    EXPECT_TRUE(row_item(1)->findChild<QQuickItem*>("row_edit")->isVisible());
    EXPECT_FALSE(row_item(0)->findChild<QQuickItem*>("row_edit")->isVisible());
    EXPECT_EQ(row_item(2)->findChild<QQuickItem*>("row_dot"), nullptr);
    // The long name is cut and leaves the edit control in the row.
    auto* name = row_item(1)->findChild<QQuickItem*>("row_name");
    EXPECT_TRUE(name->property("truncated").toBool());
    auto* edit = row_item(1)->findChild<QQuickItem*>("row_edit");
    EXPECT_LE(edit->mapToItem(row_item(1), QPointF(edit->width(), 0)).x(),
              row_item(1)->width() - 10);
    // The detail line with its additions; times only where there are any.
    EXPECT_EQ(row_item(1)->findChild<QQuickItem*>("row_detail")->property("text").toString(),
              "build-server.internal.example.org:5901, view only");
    EXPECT_FALSE(row_item(0)->findChild<QQuickItem*>("row_time")->isVisible());
    EXPECT_EQ(row_item(5)->findChild<QQuickItem*>("row_time")->property("text").toString(),
              "5 min ago");
    // A connecting tab paints the time in the danger colour; an accent row
    // its detail line.
    EXPECT_EQ(color_of(row_item(5)->findChild<QObject*>("row_time"), "color"),
              globals().theme.danger());
    EXPECT_EQ(color_of(row_item(6)->findChild<QObject*>("row_time"), "color"),
              globals().theme.text_muted());
    EXPECT_EQ(color_of(row_item(6)->findChild<QObject*>("row_detail"), "color"),
              globals().theme.accent());
    // Headers: the caption, and the action only where there is one.
    EXPECT_EQ(row_item(2)->findChild<QQuickItem*>("header_caption")->property("text"), "Nearby");
    EXPECT_FALSE(row_item(2)->findChild<QQuickItem*>("header_action")->isVisible());
    EXPECT_TRUE(row_item(4)->findChild<QQuickItem*>("header_action")->isVisible());
    EXPECT_EQ(row_item(4)->findChild<QQuickItem*>("header_action")->property("text"), "clear");

    // A row that changes its section moves the rows after it.
    HostRow becomes_header = header_row(1, "h:nearby");
    rows_.set_row(0, becomes_header);
    relayout();
    EXPECT_EQ(row_item(0)->height(), 30);
    EXPECT_EQ(row_item(1)->y(), 30);
}

TEST_F(SidebarTest, SelectionIsTheExactKey) {
    rows_.set_rows(every_kind());
    ASSERT_TRUE(load_sidebar());
    struct Case {
        const char* key;
        int selected;  // -1: none
    };
    for (const Case c : {Case{"b:office", 0}, Case{"r:1", 6}, Case{"", -1}, Case{"B:OFFICE", -1},
                         Case{"b:office ", -1}, Case{"h:nearby", 2}}) {
        SCOPED_TRACE(c.key);
        globals().hosts.write_selected_key(QString::fromUtf8(c.key));
        settle();
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(row_item(i)->property("selected").toBool(), i == c.selected) << i;
        }
    }
    // A header never shows a background, even as the key.
    auto* header_background = row_item(2)->findChild<QQuickItem*>("row_background");
    EXPECT_FALSE(header_background->isVisible());
}

TEST_F(SidebarTest, TheToneDot) {
    struct Case {
        int tone;
        QColor fill;
        double ring;
    };
    Globals& g = globals();
    rows_.set_rows({host_row("b:0", "a")});
    ASSERT_TRUE(load_sidebar());
    for (const Case c :
         {Case{code(Tone::Offline), Qt::transparent, 1.5},
          Case{code(Tone::Seen), g.theme.danger(), 0},
          Case{code(Tone::Connecting), g.theme.info(), 0},
          Case{code(Tone::Trouble), g.theme.accent(), 0},
          Case{code(Tone::Connected), g.theme.success(), 0}, Case{9, Qt::transparent, 0}}) {
        SCOPED_TRACE(c.tone);
        HostRow row = host_row("b:0", "a");
        row.tone = c.tone;
        rows_.set_row(0, row);
        settle();
        QObject* dot = row_item(0)->findChild<QObject*>("row_dot");
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(color_of(dot, "color").rgba(), c.fill.rgba());
        EXPECT_EQ(dot->property("border").value<QObject*>()->property("width").toDouble(), c.ring);
    }
}

TEST_F(SidebarTest, EmptyListAndNotices) {
    ASSERT_TRUE(load_sidebar());
    EXPECT_EQ(text_of("empty_text"), "No hosts. Ctrl+N adds one, or type an address above.");
    globals().hosts.write_mac_client(true);
    settle();
    EXPECT_EQ(text_of("empty_text"), "No hosts. ⌘N adds one, or type an address above.");
    EXPECT_EQ(find("empty_text")->y(), list_y() + 8);
    EXPECT_EQ(find("empty_text")->x(), 14);

    // All three notices, in their order, together with the empty text.
    globals().hosts.write_problem_count(2);
    globals().hosts.write_discovery_error(QStringLiteral("no daemon"));
    globals().hosts.write_orphan_key(QStringLiteral("vellicast:b:1"));
    relayout();
    auto* problems = find("problem_line");
    auto* error = find("browse_error_line");
    auto* orphan = find("orphan_line");
    ASSERT_TRUE(problems && error && orphan);
    EXPECT_LT(problems->y(), error->y());
    EXPECT_LT(error->y(), orphan->y());
    EXPECT_EQ(text_of("browse_error_line"), "Browsing could not be started: no daemon");
    // An orphan line without an error still shows.
    EXPECT_TRUE(orphan->isVisible());
    EXPECT_FALSE(text_of("orphan_line").isEmpty());
    EXPECT_TRUE(find("empty_text")->isVisible());

    // The problem line opens the settings and lights up under the pointer.
    CallRecorder hosts(globals().host_actions);
    QObject* problem_text = problems->childItems().first();
    EXPECT_EQ(color_of(problem_text, "color"), globals().theme.info());
    hover(&view(), problems);
    settle();
    EXPECT_EQ(color_of(problem_text, "color"), globals().theme.text());
    click(&view(), problems);
    EXPECT_EQ(hosts.callback_names(), std::vector<std::string>{"open_settings"});
    hover_away(&view());
    settle();
    EXPECT_EQ(color_of(problem_text, "color"), globals().theme.info());
    // Reached by Tab, Return on it opens them as well.
    qobject_cast<QQuickItem*>(problem_text)->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&view(), Qt::Key_Return);
    settle();
    EXPECT_EQ(hosts.callback_names(), (std::vector<std::string>{"open_settings", "open_settings"}));

    // Lines go as their conditions end; rows take the empty text away.
    globals().hosts.write_problem_count(0);
    globals().hosts.write_orphan_key(QString());
    rows_.set_rows({host_row("b:0", "a")});
    settle();
    EXPECT_FALSE(find("problem_line")->isVisible());
    EXPECT_FALSE(find("orphan_line")->isVisible());
    EXPECT_FALSE(find("empty_text")->isVisible());
}

TEST_F(SidebarTest, ANarrowSidebarWrapsLongNotices) {
    const QString long_error =
        QStringLiteral("Bonjour: the daemon is not running; LAN: no interface has an IPv4 address");
    globals().hosts.write_discovery_error(long_error);
    ASSERT_TRUE(load_sidebar(QSize(480, 500)));
    const double wide = find("browse_error_line")->height();
    const double wide_list = list_y();
    ASSERT_TRUE(load_sidebar(QSize(230, 500)));
    const double narrow = find("browse_error_line")->height();
    EXPECT_GT(narrow, wide);
    // The chips wrap too at this width, so the list moves by both.
    const double chips = find("chip_bar")->height() - 22;
    EXPECT_EQ(list_y(), wide_list + (narrow - wide) + chips);
}

TEST_F(SidebarTest, KeysAndTheSearchField) {
    rows_.set_rows(every_kind());
    ASSERT_TRUE(load_sidebar());
    auto* field = find("sidebar_search");
    field->forceActiveFocus();
    settle();
    CallRecorder hosts(globals().host_actions);

    // Typing writes the query before the edit is reported.
    press(Qt::Key_L);
    press(Qt::Key_A);
    EXPECT_EQ(globals().hosts.query(), "la");
    EXPECT_EQ(hosts.calls_of("edited"), (std::vector<QVariantList>{{"l"}, {"la"}}));

    // Up and Down move the selection whatever the modifiers; the caret keys
    // stay with the field.
    hosts.clear();
    press(Qt::Key_Down);
    press(Qt::Key_Up, Qt::ShiftModifier);
    press(Qt::Key_Down, Qt::ControlModifier);
    press(Qt::Key_Left);
    press(Qt::Key_Right);
    EXPECT_EQ(hosts.calls_of("move"), (std::vector<QVariantList>{{1}, {-1}, {1}}));
    QObject* input = field->findChild<QObject*>(QStringLiteral("input"));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->property("selectedText").toString(), "");
    press(Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(input->property("selectedText").toString(), "a");

    // Return submits what the field holds.
    hosts.clear();
    press(Qt::Key_Return);
    EXPECT_EQ(hosts.calls_of("submit"), std::vector<QVariantList>{{"la"}});

    // The application clearing the query empties the field.
    globals().hosts.write_query(QString());
    settle();
    EXPECT_EQ(field->property("text").toString(), "");
}

TEST_F(SidebarTest, ClicksRaiseTheCallbacks) {
    rows_.set_rows(every_kind());
    globals().hosts.write_selected_key(QStringLiteral("b:office"));
    ASSERT_TRUE(load_sidebar());
    CallRecorder hosts(globals().host_actions);

    click(&view(), row_item(3));
    QTest::mouseDClick(&view(), Qt::LeftButton, Qt::NoModifier, centre_of(row_item(5)));
    settle();
    // A header takes no click; its action does.
    click(&view(), row_item(2));
    click(&view(), row_item(4)->findChild<QQuickItem*>("header_action"));
    click(&view(), row_item(0)->findChild<QQuickItem*>("row_edit"));
    click(&view(), find("sidebar_new_host"));
    EXPECT_EQ(hosts.calls_of("select"), (std::vector<QVariantList>{{"d:studio"}, {"r:0"}}));
    EXPECT_EQ(hosts.calls_of("activate"), std::vector<QVariantList>{{"r:0"}});
    EXPECT_EQ(hosts.calls_of("header_action"), std::vector<QVariantList>{{"h:recent"}});
    EXPECT_EQ(hosts.calls_of("edit"), std::vector<QVariantList>{{"b:office"}});
    EXPECT_EQ(hosts.calls_of("new_host").size(), 1u);

    // The settings button asks for what the panel is not.
    hosts.clear();
    click(&view(), find("sidebar_settings"));
    globals().hosts.write_settings_open(true);
    settle();
    click(&view(), find("sidebar_settings"));
    EXPECT_EQ(hosts.callback_names(),
              (std::vector<std::string>{"open_settings", "close_settings"}));
    EXPECT_EQ(hosts.calls_of("open_settings").size(), 1u);
    EXPECT_EQ(hosts.calls_of("close_settings").size(), 1u);
}

// The list's keys reach what the pointer reaches: the menu key and
// Shift+F10 edit the selected host (as its "…" does), and the header's
// "clear" is the next stop for Tab, where Return and Space work it and
// Shift+Tab goes back to the list.
TEST_F(SidebarTest, TheListsKeysReachTheRowsControls) {
    rows_.set_rows(every_kind());
    globals().hosts.write_selected_key(QStringLiteral("b:office"));
    ASSERT_TRUE(load_sidebar());
    auto* list = find("host_list");
    list->forceActiveFocus(Qt::TabFocusReason);
    settle();
    CallRecorder hosts(globals().host_actions);
    const auto in_list = [&] {
        for (QQuickItem* p = view().activeFocusItem(); p != nullptr; p = p->parentItem()) {
            if (p == list) return true;
        }
        return false;
    };

    press(Qt::Key_Menu);
    press(Qt::Key_F10, Qt::ShiftModifier);
    press(Qt::Key_F10);
    EXPECT_EQ(hosts.calls_of("edit"), (std::vector<QVariantList>{{"b:office"}, {"b:office"}}));
    ASSERT_TRUE(in_list());

    auto* clear = row_item(4)->findChild<QQuickItem*>("header_action");
    ASSERT_NE(clear, nullptr);
    press(Qt::Key_Tab);
    EXPECT_TRUE(clear->hasActiveFocus());
    press(Qt::Key_Return);
    press(Qt::Key_Space);
    EXPECT_EQ(hosts.calls_of("header_action"),
              (std::vector<QVariantList>{{"h:recent"}, {"h:recent"}}));
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_FALSE(clear->hasActiveFocus());
    EXPECT_TRUE(in_list());

    // Without a selection the menu key has nothing to edit.
    hosts.clear();
    globals().hosts.write_selected_key(QString());
    settle();
    press(Qt::Key_Menu);
    EXPECT_TRUE(hosts.calls_of("edit").empty());
}

TEST_F(SidebarTest, FocusRequests) {
    // A request pending at creation only focuses the field.
    CallRecorder hosts(globals().host_actions);
    ASSERT_TRUE(
        load_text("import QtQuick\nimport Vellicast.Ui\n"
                  "Sidebar { width: 300; height: 400; search_focus_request: true }",
                  QSize(300, 400)));
    settle();
    EXPECT_FALSE(root()->property("search_focus_request").toBool());
    EXPECT_TRUE(find("sidebar_search")->hasActiveFocus());
    EXPECT_TRUE(hosts.callback_names().empty());

    // A later one closes the settings and the editor first.
    find("sidebar_settings")->forceActiveFocus();
    root()->forceActiveFocus();
    EXPECT_FALSE(find("sidebar_search")->hasActiveFocus());
    root()->setProperty("search_focus_request", true);
    settle();
    EXPECT_FALSE(root()->property("search_focus_request").toBool());
    EXPECT_TRUE(find("sidebar_search")->hasActiveFocus());
    EXPECT_EQ(hosts.callback_names(),
              (std::vector<std::string>{"close_settings", "cancel_editor"}));
}

class ChipsTest : public SidebarTest {
  protected:
    QQuickItem* chip(int i) { return find(QStringLiteral("chip_%1").arg(i)); }
    std::vector<bool> lit() {
        std::vector<bool> out;
        for (int i = 0; i < 4; ++i) out.push_back(chip(i)->property("selected").toBool());
        return out;
    }
};

TEST_F(ChipsTest, TheActiveChipFollowsTheFilter) {
    ASSERT_TRUE(load_sidebar());
    struct Case {
        int filter;
        std::vector<bool> lit;
    };
    for (const Case& c :
         {Case{0, {true, false, false, false}}, Case{3, {false, false, false, true}},
          Case{2, {false, false, true, false}}, Case{7, {false, false, false, false}},
          Case{-1, {false, false, false, false}}}) {
        SCOPED_TRACE(c.filter);
        globals().hosts.write_filter(c.filter);
        settle();
        EXPECT_EQ(lit(), c.lit);
    }
    globals().hosts.write_filter(0);
    settle();
    EXPECT_EQ(chip(0)->property("border").value<QObject*>()->property("width").toDouble(), 1);
    EXPECT_EQ(color_of(chip(0), "color"), globals().theme.control());
    EXPECT_EQ(color_of(chip(1), "color").alpha(), 0);

    // A click only asks; the highlight moves when the filter is written.
    CallRecorder hosts(globals().host_actions);
    click(&view(), chip(1));
    click(&view(), chip(0));
    click(&view(), chip(3));
    EXPECT_EQ(hosts.calls_of("set_filter"), (std::vector<QVariantList>{{1}, {0}, {3}}));
    EXPECT_EQ(lit(), (std::vector<bool>{true, false, false, false}));
    // Hovering a chip that is not active lights its caption.
    hover(&view(), chip(2));
    settle();
    EXPECT_EQ(color_of(chip(2)->findChild<QObject*>("chip_caption"), "color"),
              globals().theme.text());
    EXPECT_EQ(color_of(chip(2), "color"), globals().theme.hover());
}

TEST_F(ChipsTest, OnlineWrapsOntoASecondLineOnlyWhenItDoesNotFit) {
    ASSERT_TRUE(load_sidebar());
    auto* bar = find("chip_bar");
    const double first = find("chip_line")->width();
    const double online = chip(3)->width();
    EXPECT_EQ(chip(1)->x(), chip(0)->width() + 3);
    // Each chip keeps 8 px on either side of its caption.
    EXPECT_EQ(chip(0)->width(),
              chip(0)->findChild<QQuickItem*>("chip_caption")->implicitWidth() + 16);
    const double fits = first + 3 + online;
    struct Case {
        double width;
        bool wrapped;
    };
    for (const Case c : {Case{fits, false}, Case{fits + 40, false}, Case{fits - 1, true},
                         Case{first - 20, true}, Case{fits, false}}) {
        SCOPED_TRACE(c.width);
        bar->setWidth(c.width);
        settle();
        EXPECT_EQ(bar->property("wrapped").toBool(), c.wrapped);
        EXPECT_EQ(bar->height(), c.wrapped ? 48 : 22);
        EXPECT_EQ(chip(3)->x(), c.wrapped ? 0 : first + 3);
        EXPECT_EQ(chip(3)->y(), c.wrapped ? 26 : 0);
        // The first line never breaks.
        EXPECT_EQ(find("chip_line")->width(), first);
    }
}

TEST_F(ChipsTest, RussianCaptionsAreWider) {
    ASSERT_TRUE(load_sidebar());
    const double english = find("chip_line")->width() + 3 + chip(3)->width();
    use_language(i18n::Language::Russian);
    globals().hosts.write_rows(&rows_);
    ASSERT_TRUE(load_sidebar());
    EXPECT_EQ(chip(1)->findChild<QQuickItem*>("chip_caption")->property("text"), "Сохранённые");
    EXPECT_EQ(chip(3)->findChild<QQuickItem*>("chip_caption")->property("text"), "В сети");
    const double russian = find("chip_line")->width() + 3 + chip(3)->width();
    EXPECT_GT(russian, english);
    // A width where the English chips fit and the Russian ones do not.
    find("chip_bar")->setWidth(english);
    settle();
    EXPECT_TRUE(find("chip_bar")->property("wrapped").toBool());
}

}  // namespace

namespace {

TEST_F(SidebarTest, WhatAssistiveTechnologySees) {
    rows_.set_rows(every_kind());
    ASSERT_TRUE(load_sidebar());
    const auto tree = accessible_tree(&view());
    EXPECT_TRUE(has_node(tree, QAccessible::StaticText, "Vellicast"));
    EXPECT_EQ(count_role(tree, QAccessible::List), 1);
    EXPECT_EQ(count_role(tree, QAccessible::EditableText), 1);
    // Chips and the glyph buttons are named buttons; the rows' texts label
    // themselves.
    for (const char* name : {"All", "Saved", "Nearby", "Online", "New Host", "Settings"}) {
        EXPECT_TRUE(has_node(tree, QAccessible::Button, name)) << name;
    }
    EXPECT_FALSE(has_node(tree, QAccessible::StaticText, "Online"));
    for (const char* caption : {"Office Mac", "Recent sessions", "5 min ago"}) {
        EXPECT_TRUE(has_node(tree, QAccessible::StaticText, caption)) << caption;
        EXPECT_FALSE(has_node(tree, QAccessible::Button, caption)) << caption;
    }
    // The list is named; each row is a list item named by its host or its
    // caption, and the header's action is a button.
    EXPECT_TRUE(has_node(tree, QAccessible::List, "Hosts"));
    EXPECT_TRUE(has_node(tree, QAccessible::ListItem, "Office Mac"));
    EXPECT_TRUE(has_node(tree, QAccessible::ListItem, "Recent sessions"));
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "clear"));
    EXPECT_FALSE(has_node(tree, QAccessible::StaticText, "clear"));
    EXPECT_FALSE(has_node(tree, QAccessible::Graphic, ""));
}

}  // namespace
