// Dropdown: the value text, the list's size and rows, choosing, Escape and
// other keys, reopening, the disabled and open looks, accessibility.
#include <gtest/gtest.h>

#include <QTest>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Opens, reads and operates two dropdowns in one scene, one with a caption and a leading entry and
// one with plain items only. A choice travels from a row through the widget's signal into a list
// on the scene's root, while the widget keeps its index until the test, acting as the embedder,
// sets it. The fixture reaches the popup and its rows through properties and object names. Input
// goes through the view, and the scene has to settle before the results are read.
constexpr char kDropdowns[] = R"(
import QtQuick
import Vellicast.Ui
Item {
    id: scene
    focus: true
    property var chosen: []
    property int passed_keys: 0
    Keys.onPressed: (event) => scene.passed_keys++
    Dropdown {
        objectName: "display"; x: 10; y: 10; width: 150
        label: "Display"; leading_entry: "All"; items: ["One", "Two", "Three"]
        onSelected: (i) => scene.chosen = scene.chosen.concat([i])
    }
    Dropdown {
        objectName: "quality"; x: 200; y: 10; width: 120
        items: ["B&W", "Gray", "Adaptive", "Highest"]; current_index: 2
        onSelected: (i) => scene.chosen = scene.chosen.concat([i])
    }
}
)";

// The two controls number their rows differently. For display, 0 is the leading "All" and 1 to 3
// are the items; for quality, 0 to 3 are the items themselves.
class Dropdowns : public QmlFixture {
  protected:
    void SetUp() override {
        QmlFixture::SetUp();
        ASSERT_TRUE(load_text(kDropdowns, QSize(420, 260)));
        display = find("display");
        quality = find("quality");
        ASSERT_TRUE(display && quality);
    }
    // The popup is handled as a plain QObject, so its state and geometry are read by property
    // name.
    QObject* list_of(QQuickItem* d) { return d->property("popup").value<QObject*>(); }
    bool is_open(QQuickItem* d) { return list_of(d)->property("visible").toBool(); }
    // Rows are looked up below the popup's content item as row0, row1 and so on, counting the
    // leading entry: row 2 of display is "Two". The result is null if there is no such row.
    QQuickItem* row(QQuickItem* d, int i) {
        auto* content = list_of(d)->property("contentItem").value<QQuickItem*>();
        return qobject_cast<QQuickItem*>(find_object(content, QStringLiteral("row%1").arg(i)));
    }
    // The reported indices in the order they were chosen. An empty list means that no choice was
    // signalled.
    QList<int> chosen() {
        QList<int> out;
        for (const QVariant& v : root()->property("chosen").toList()) out << v.toInt();
        return out;
    }
    QString value_of(QQuickItem* d) { return d->property("value_text").toString(); }

    QQuickItem* display = nullptr;
    QQuickItem* quality = nullptr;
};

// One index runs over the leading entry and the items together, so 2 gives "Two" for display: All,
// One, Two. An index beyond the last entry or below zero gives an empty text.
TEST_F(Dropdowns, ValueTextFollowsTheCombinedNumbering) {
    EXPECT_EQ(value_of(display), "All");
    EXPECT_EQ(value_of(quality), "Adaptive");
    display->setProperty("current_index", 2);
    quality->setProperty("current_index", 9);
    settle();
    EXPECT_EQ(value_of(display), "Two");
    EXPECT_EQ(value_of(quality), "");  // outside the model
    quality->setProperty("current_index", -1);
    settle();
    EXPECT_EQ(value_of(quality), "");
    quality->setProperty("items", QStringList{"Only"});
    quality->setProperty("current_index", 0);
    settle();
    EXPECT_EQ(value_of(quality), "Only");
    // The value starts 9 px in without a caption, 6 px after the caption with one.
    auto* q_value = quality->findChild<QQuickItem*>("value");
    // Mapped into the control's coordinates, so the check holds even if the value is nested in
    // another item.
    EXPECT_EQ(q_value->mapToItem(quality, QPointF(0, 0)).x(), 9);
    auto* d_value = display->findChild<QQuickItem*>("value");
    auto* caption = display->findChild<QQuickItem*>("caption");
    ASSERT_TRUE(caption && d_value);
    EXPECT_TRUE(caption->property("active").toBool());
    EXPECT_NEAR(d_value->x(), caption->x() + caption->width() + 6,
                1.0);  // laid out on whole pixels
    EXPECT_FALSE(quality->findChild<QQuickItem*>("caption")->property("active").toBool());
    EXPECT_EQ(display->height(), 28);
}

// Follows one choice from opening to closing, with the colours of the control and its rows on the
// way.
TEST_F(Dropdowns, ListRowsSizeAndChoosing) {
    click(&view(), display);
    settle();
    ASSERT_TRUE(is_open(display));
    EXPECT_TRUE(display->property("list_open").toBool());
    QObject* list = list_of(display);
    // Four rows of 26 px, three gaps of 1 px between them and 8 px around them make 115.
    EXPECT_EQ(list->property("height").toReal(), 8 + 26 * 4 + 3);
    EXPECT_EQ(list->property("width").toReal(), 150);  // the control is wider than its rows
    EXPECT_EQ(list->property("x").toReal(), 0);
    // The list starts 4 px below the control, which is 28 px high.
    EXPECT_EQ(list->property("y").toReal(), 32);
    // The current row is drawn in danger at weight 500; the others are not.
    auto* first = row(display, 0)->findChild<QQuickItem*>("row_text");
    EXPECT_EQ(color_of(first, "color"), globals().theme.danger());
    EXPECT_EQ(first->property("font").value<QFont>().weight(), QFont::Medium);
    auto* second = row(display, 1)->findChild<QQuickItem*>("row_text");
    EXPECT_EQ(color_of(second, "color"), globals().theme.text_secondary());
    hover(&view(), row(display, 1));
    settle();
    EXPECT_EQ(color_of(second, "color"), globals().theme.text());
    EXPECT_EQ(color_of(row(display, 1), "color"), globals().theme.hover());
    // While open, the control keeps its hover fill with the pointer elsewhere.
    EXPECT_EQ(color_of(display, "fill_color"), globals().theme.hover());
    click(&view(), row(display, 2));
    settle();
    // The reported number is the row's, with the leading entry counted, so it can be assigned to
    // current_index unchanged.
    EXPECT_EQ(chosen(), QList<int>{2});  // the second item
    EXPECT_FALSE(is_open(display));
    EXPECT_FALSE(display->property("list_open").toBool());
    EXPECT_EQ(value_of(display), "All");  // until the embedder moves the index
    // The pointer is still where the chosen row was, below the control, so the hover fill goes
    // when the list closes.
    EXPECT_EQ(color_of(display, "fill_color").alpha(), 0);
}

TEST_F(Dropdowns, ChoosingWithoutALeadingEntryAndTheEmbedderUpdating) {
    click(&view(), quality);
    settle();
    click(&view(), row(quality, 3));
    settle();
    EXPECT_EQ(chosen(), QList<int>{3});
    EXPECT_EQ(value_of(quality), "Adaptive");
    quality->setProperty("current_index", 3);
    settle();
    EXPECT_EQ(value_of(quality), "Highest");
}

// Checks the size for one, two and no rows and for a text wider than the control. One row gives 8
// + 26 = 34, and two give 8 + 52 + 1 = 61.
TEST_F(Dropdowns, ListHeightAndWidthRules) {
    quality->setProperty("items", QStringList{"Only"});
    click(&view(), quality);
    settle();
    EXPECT_EQ(list_of(quality)->property("height").toReal(), 34);
    list_of(quality)->setProperty("visible", false);
    quality->setProperty("items", QStringList{"A", "B"});
    click(&view(), quality);
    settle();
    EXPECT_EQ(list_of(quality)->property("height").toReal(), 61);
    // An entry wider than the control widens the list to it plus 32 px.
    const QString wide = QStringLiteral("A much longer entry than the control is wide");
    quality->setProperty("items", QStringList{"A", wide});
    // The list stays open while its items change, so from here on the test also checks that an
    // open list takes its new size.
    settle();
    auto* text = row(quality, 1)->findChild<QQuickItem*>("row_text");
    const qreal natural = text->implicitWidth();
    // Makes sure that the text really calls for more than the control's 120 px; otherwise the
    // widening would not be put to the test.
    ASSERT_GT(natural + 32, 120);
    EXPECT_NEAR(list_of(quality)->property("width").toReal(), natural + 32, 0.01);
    EXPECT_EQ(list_of(quality)->property("x").toReal(), 0);
    // A row is 8 px narrower than the list, 4 px on either side, hence 24 and not 32.
    EXPECT_NEAR(row(quality, 0)->width(), natural + 24, 0.01);
    EXPECT_EQ(row(quality, 0)->x(), 4);
    // No rows at all: the list still opens, empty.
    quality->setProperty("items", QStringList{});
    settle();
    // Only the 8 px around the rows remain; with no rows there is no gap to count.
    EXPECT_EQ(list_of(quality)->property("height").toReal(), 8);
    EXPECT_EQ(value_of(quality), "");
}

// The keys go to the window while the list is open. Each must leave it open and choose nothing, so
// that Escape is what closes it.
TEST_F(Dropdowns, EscapeClosesWithoutAChoiceAndOtherKeysDoNothing) {
    click(&view(), quality);
    settle();
    ASSERT_TRUE(quality->property("list_open").toBool());
    // No arrow keys, no Return to choose, no search by typing.
    for (Qt::Key k : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Return, Qt::Key_Space, Qt::Key_H}) {
        QTest::keyClick(&view(), k);
    }
    settle();
    EXPECT_TRUE(chosen().isEmpty());
    EXPECT_TRUE(is_open(quality));
    QTest::keyClick(&view(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(is_open(quality));
    EXPECT_FALSE(quality->property("list_open").toBool());
    EXPECT_TRUE(chosen().isEmpty());
}

TEST_F(Dropdowns, ReopeningNeverLeavesTwoListsAndAClickOutsideDismisses) {
    click(&view(), quality);
    settle();
    // A second click on the control must end with its list open, not closed.
    click(&view(), quality);
    settle();
    EXPECT_TRUE(is_open(quality));
    // One click on the other control is enough to close the first list and open the second.
    click(&view(), display);
    settle();
    EXPECT_FALSE(is_open(quality));
    EXPECT_TRUE(is_open(display));
    // This point is inside the 420 × 260 scene but clear of both controls and of the open list,
    // which covers about x 10 to 160 and y 42 to 157.
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(400, 240));
    settle();
    EXPECT_FALSE(is_open(display));
    EXPECT_TRUE(chosen().isEmpty());
}

TEST_F(Dropdowns, DisabledControlShowsNothingAndOpensNothing) {
    quality->setProperty("enabled", false);
    settle();
    hover(&view(), quality);
    settle();
    EXPECT_EQ(color_of(quality, "fill_color").alpha(), 0);
    EXPECT_EQ(color_of(quality->findChild<QQuickItem*>("value"), "color"),
              globals().theme.text_muted());
    click(&view(), quality);
    settle();
    EXPECT_FALSE(is_open(quality));
    quality->setProperty("enabled", true);
    // The pointer was already over the control while it was disabled, so it leaves and comes back
    // to make the enabled control see it enter.
    hover_away(&view());
    hover(&view(), quality);
    settle();
    EXPECT_EQ(color_of(quality, "fill_color"), globals().theme.hover());
    EXPECT_EQ(color_of(quality->findChild<QQuickItem*>("value"), "color"), globals().theme.text());
}

// The caption serves as the combo box's name and the value as its description, so neither needs a
// text node of its own.
TEST_F(Dropdowns, AccessibilitySeesAComboBoxAndRowsThatChooseByTheirPressAction) {
    const auto tree = accessible_tree(&view());
    EXPECT_TRUE(has_node(tree, QAccessible::ComboBox, "Display"));
    EXPECT_FALSE(has_node(tree, QAccessible::StaticText, "Display"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(quality)->text(QAccessible::Description),
              "Adaptive");
    EXPECT_FALSE(has_node(tree, QAccessible::Graphic, ""));  // the triangle is decoration
    click(&view(), quality);
    settle();
    // The tree is collected again because the rows are to be found in it once the list is open.
    const auto open = accessible_tree(&view());
    EXPECT_TRUE(has_node(open, QAccessible::ListItem, "B&W"));
    EXPECT_TRUE(has_node(open, QAccessible::ListItem, "Highest"));
    QAccessibleInterface* highest = QAccessible::queryAccessibleInterface(row(quality, 3));
    ASSERT_NE(highest, nullptr);
    ASSERT_NE(highest->actionInterface(), nullptr);
    // The press action has to do the same as a click on the row: report 3 and close the list.
    highest->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(chosen(), QList<int>({3}));
    EXPECT_FALSE(is_open(quality));
}

// Whether the control has the focus after closing depends on how the list was opened. Opened by
// Return, it gives the focus back to the control; opened by a click while the root had the focus,
// it must not hand it to the control.
TEST_F(Dropdowns, TabReachesTheControlAndReturnOpensTheListThatGivesTheFocusBack) {
    quality->forceActiveFocus(Qt::TabFocusReason);
    settle();
    ASSERT_TRUE(quality->hasActiveFocus());
    EXPECT_TRUE(quality->findChild<QQuickItem*>("focus_ring")->isVisible());
    QTest::keyClick(&view(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(is_open(quality));
    QTest::keyClick(&view(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(is_open(quality));
    EXPECT_TRUE(quality->hasActiveFocus());
    // Opened by the pointer, the list leaves the focus where it was.
    root()->forceActiveFocus();
    click(&view(), quality);
    settle();
    QTest::keyClick(&view(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(is_open(quality));
    EXPECT_FALSE(quality->hasActiveFocus());
}

}  // namespace
