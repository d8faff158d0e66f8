// Push button, glyph button and toggle button: colours per state, keys and
// focus, callbacks (and none while disabled), accessibility.
#include <gtest/gtest.h>

#include <QTest>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Puts a push button, a toggle button and a glyph button into one small QML scene and checks how
// their colours, sizes, focus, clicks and accessibility nodes react to state and input. The
// widgets' signals are counted in properties of the scene's root, and the root's key handler
// counts the presses that reach it unhandled, so the tests read most effects from the root. The
// fixture loads the scene for each test and looks the widgets up by object name. A test then sets
// properties or sends input through the view, lets the scene settle and compares. The order of the
// items in the text matters, because the Tab checks walk through it.
constexpr char kButtons[] = R"(
import QtQuick
import Vellicast.Ui
Item {
    id: scene
    focus: true
    property int clicks: 0
    property int toggles: 0
    property var last_on: undefined
    property int glyph_clicks: 0
    property int passed_keys: 0
    property bool use_icon: false
    property VectorIcon square: VectorIcon { path: "M0 0H16V16H0Z" }
    Keys.onPressed: (event) => scene.passed_keys++
    VellButton { objectName: "button"; x: 10; y: 10; text: "Save"; onClicked: scene.clicks++ }
    ToggleButton {
        objectName: "toggle"; x: 10; y: 50; width: 60; text: "Pin"
        icon: scene.use_icon ? scene.square : null
        onToggled: (on) => { scene.toggles++; scene.last_on = on }
    }
    GlyphButton {
        objectName: "glyph"; x: 10; y: 90; glyph: "×"
        icon: scene.use_icon ? scene.square : null
        onClicked: scene.glyph_clicks++
    }
    VellButton { objectName: "second"; x: 10; y: 130; text: "Cancel" }
}
)";

// The item pointers are borrowed from the loaded scene and serve as starting points for searches,
// since several widgets have children with the same object names.
class Buttons : public QmlFixture {
  protected:
    // The base set-up comes first, then the scene, and the lookups only once there is something to
    // find. A fatal assertion here makes GoogleTest skip the test body, so the tests use the four
    // pointers without checking them again.
    void SetUp() override {
        QmlFixture::SetUp();
        ASSERT_TRUE(load_text(kButtons, QSize(300, 200)));
        button = find("button");
        toggle = find("toggle");
        glyph = find("glyph");
        second = find("second");
        ASSERT_TRUE(button && toggle && glyph && second);
    }
    // A property name that does not exist reads as 0, just like an untouched counter, so the names
    // must match the scene text exactly.
    int scene_int(const char* name) { return root()->property(name).toInt(); }
    // The key goes to the window and not to an item, so the item with the active focus decides
    // what happens. Settling afterwards lets a test read the result at once.
    void key(Qt::Key k) {
        QTest::keyClick(&view(), k);
        settle();
    }

    QQuickItem* button = nullptr;
    QQuickItem* toggle = nullptr;
    QQuickItem* glyph = nullptr;
    QQuickItem* second = nullptr;
};

// One row of the colour table. The colours are pointers to Theme getters, so a row names a role
// and the colour is looked up in the live theme when the row is checked.
struct ButtonCase {
    const char* what;
    bool primary, destructive, enabled, hovered, focused;
    QColor (Theme::*fill)() const;  // nullptr: transparent
    QColor (Theme::*caption)() const;
    QColor (Theme::*border)() const;
    int border_width;
};

// All rows run on the same button, so each one sets all five inputs and nothing is left over from
// the row before. Rows with several flags fix the precedence: primary with destructive and hover
// gives primary_hover, and a disabled button stays transparent even under the pointer.
TEST_F(Buttons, PushButtonColoursFollowTheFirstMatchingRow) {
    const Theme& t = globals().theme;
    const ButtonCase cases[] = {
        {"plain at rest", false, false, true, false, false, &Theme::control, &Theme::text,
         &Theme::border, 1},
        {"plain hovered", false, false, true, true, false, &Theme::hover, &Theme::text,
         &Theme::border, 1},
        {"plain focused", false, false, true, false, true, &Theme::control, &Theme::text,
         &Theme::danger, 2},
        {"primary at rest", true, false, true, false, false, &Theme::primary, &Theme::on_primary,
         &Theme::primary, 1},
        {"primary hovered", true, false, true, true, false, &Theme::primary_hover,
         &Theme::on_primary, &Theme::primary_hover, 1},
        {"primary focused", true, false, true, true, true, &Theme::primary_hover,
         &Theme::on_primary, &Theme::text, 2},
        {"primary beats destructive", true, true, true, true, false, &Theme::primary_hover,
         &Theme::on_primary, &Theme::primary_hover, 1},
        {"destructive at rest", false, true, true, false, false, &Theme::control, &Theme::accent,
         &Theme::border, 1},
        {"disabled", false, false, false, true, false, nullptr, &Theme::text_muted, &Theme::line,
         1},
        {"disabled primary", true, false, false, true, false, nullptr, &Theme::text_muted,
         &Theme::line, 1},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.what);
        button->setProperty("primary", c.primary);
        button->setProperty("destructive", c.destructive);
        // Set before the focus is asked for, because a disabled button does not take it.
        button->setProperty("enabled", c.enabled);
        if (c.focused) {
            button->forceActiveFocus(Qt::TabFocusReason);
        } else {
            // Giving the focus to the root takes it from the button if the previous row left it
            // there.
            root()->forceActiveFocus();
        }
        if (c.hovered) {
            hover(&view(), button);
        } else {
            hover_away(&view());
        }
        settle();
        // A null getter stands for fully transparent. The comparison uses rgba() because rgb()
        // would ignore the alpha, the very thing that tells a transparent fill from a black one.
        const QColor fill = c.fill ? (t.*c.fill)() : QColor(Qt::transparent);
        EXPECT_EQ(color_of(button, "fill_color").rgba(), fill.rgba());
        EXPECT_EQ(color_of(button, "caption_color"), (t.*c.caption)());
        EXPECT_EQ(color_of(button, "border_color"), (t.*c.border)());
        EXPECT_EQ(button->property("border_width").toInt(), c.border_width);
        // Other widgets in the scene have a "caption" too. This search starts at the scene and
        // relies on getting the push button's own, the first one in the text.
        EXPECT_EQ(color_of(find("caption"), "color"), (t.*c.caption)());
    }
    // A destructive button under the pointer: the red at 12 %.
    button->setProperty("primary", false);
    button->setProperty("destructive", true);
    button->setProperty("enabled", true);
    // The last row left the pointer over the button while it was disabled. Moving it out and in
    // again makes the enabled button see it enter.
    hover_away(&view());
    hover(&view(), button);
    settle();
    const QColor tint = color_of(button, "fill_color");
    EXPECT_EQ(tint.rgb(), t.accent().rgb());
    // The tolerance allows for an alpha rounded to 8 bits: 0.12 × 255 is 30.6, and both 30/255 =
    // 0.1176 and 31/255 = 0.1216 pass.
    EXPECT_NEAR(tint.alphaF(), 0.12, 0.004);
    // The scheme switches the roles at once.
    globals().theme.set_color_scheme(ColorScheme::Dark);
    settle();
    // The expected colour is written out here instead of being read through the theme, so the
    // check also fixes the value behind the role.
    EXPECT_EQ(color_of(button, "caption_color"), QColor::fromRgba(0xFFE5636Au));
}

// The width is the caption's natural width plus a fixed padding, 28 px normally and 20 px when
// small. With no text only the padding is left, which equals the height, so the button becomes a
// square of 28 or 20 px.
TEST_F(Buttons, PushButtonSizes) {
    EXPECT_EQ(button->height(), 28);
    EXPECT_EQ(button->width(), find("caption")->implicitWidth() + 28);
    button->setProperty("text", "");
    settle();
    EXPECT_EQ(button->width(), 28);
    button->setProperty("small", true);
    settle();
    EXPECT_EQ(button->width(), 20);
    EXPECT_EQ(button->height(), 20);
    button->setProperty("text", "Check");
    settle();
    EXPECT_EQ(button->width(), find("caption")->implicitWidth() + 20);
    EXPECT_EQ(find("caption")->property("font").value<QFont>().pixelSize(), 12);
    EXPECT_EQ(find("fill")->property("radius").toReal(), 5);
}

// The root has the focus at first, so one Tab lands on the push button, the first in the scene.
// Keys the button uses must not reach the root's counter, and those it does not use must.
TEST_F(Buttons, PushButtonKeysClickOnlyWithFocusAndPassOtherKeysOn) {
    key(Qt::Key_Tab);
    EXPECT_TRUE(button->hasActiveFocus());
    EXPECT_EQ(color_of(button, "border_color"), globals().theme.danger());
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) key(k);
    EXPECT_EQ(scene_int("clicks"), 3);
    // Taken as a baseline so that earlier keys do not matter. From here Control itself, A and
    // Escape reach the root, which makes 3, while Space with Control held is used by the button
    // and lifts the clicks from 3 to 4.
    const int passed = scene_int("passed_keys");
    // Modifiers are not examined (QTest also presses Control itself, which passes).
    QTest::keyClick(&view(), Qt::Key_Space, Qt::ControlModifier);
    key(Qt::Key_A);
    key(Qt::Key_Escape);
    EXPECT_EQ(scene_int("clicks"), 4);
    EXPECT_EQ(scene_int("passed_keys"), passed + 3);
    // Tab goes on in the scene's order: the toggle, the glyph button, the
    // second push button.
    for (QQuickItem* next : {toggle, glyph, second}) {
        key(Qt::Key_Tab);
        EXPECT_TRUE(next->hasActiveFocus()) << next->objectName().toStdString();
    }
    // Without focus the keys do nothing.
    key(Qt::Key_Return);
    // The focus is now on the second push button, which has no click handler in the scene, so
    // Return there leaves the first button's count at 4.
    EXPECT_EQ(scene_int("clicks"), 4);
}

// Both kinds of button go through the same steps, each with its own counter on the root. The ring
// has to follow the focus in both directions: hidden, shown, hidden again.
TEST_F(Buttons, GlyphAndToggleButtonsTakeTabShowARingAndClickOnReturnAndSpace) {
    struct Case {
        QQuickItem* item;
        const char* count;
    };
    for (const Case& c : {Case{glyph, "glyph_clicks"}, Case{toggle, "toggles"}}) {
        SCOPED_TRACE(c.item->objectName().toStdString());
        auto* ring = c.item->findChild<QQuickItem*>("focus_ring");
        ASSERT_NE(ring, nullptr);
        EXPECT_FALSE(ring->isVisible());
        c.item->forceActiveFocus(Qt::TabFocusReason);
        settle();
        EXPECT_TRUE(ring->isVisible());
        // A rectangle's border is a grouped property, an object of its own, so its width and
        // colour are read from that object and not from the ring.
        QObject* pen = ring->property("border").value<QObject*>();
        ASSERT_NE(pen, nullptr);
        EXPECT_EQ(pen->property("width").toInt(), 2);
        EXPECT_EQ(color_of(pen, "color"), globals().theme.danger());
        const int before = scene_int(c.count);
        for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) key(k);
        EXPECT_EQ(scene_int(c.count), before + 3);
        const int passed = scene_int("passed_keys");
        key(Qt::Key_A);
        EXPECT_EQ(scene_int("passed_keys"), passed + 1);
        root()->forceActiveFocus();
        settle();
        EXPECT_FALSE(ring->isVisible());
    }
    // A disabled toggle is not reached and does nothing.
    toggle->setProperty("enabled", false);
    // Tab normally goes from the push button to the toggle. With the toggle disabled it has to
    // skip on to the glyph button.
    button->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    EXPECT_TRUE(glyph->hasActiveFocus());
}

// Another widget holds the focus beforehand, so the test shows both that the click works and that
// it does not take the focus away.
TEST_F(Buttons, PushButtonClickLeavesFocusWhereItWas) {
    second->forceActiveFocus(Qt::TabFocusReason);
    click(&view(), button);
    settle();
    EXPECT_EQ(scene_int("clicks"), 1);
    EXPECT_TRUE(second->hasActiveFocus());
    EXPECT_FALSE(button->hasActiveFocus());
}

TEST_F(Buttons, DisabledPushButtonIgnoresPointerKeysAndFocus) {
    button->setProperty("enabled", false);
    settle();
    click(&view(), button);
    // Focus is tried in two ways, directly and by Tab from the root. Tab passes over the disabled
    // button and lands on the toggle, so the Return below goes there and the click count stays at
    // 0.
    button->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_FALSE(button->hasActiveFocus());
    root()->forceActiveFocus();
    key(Qt::Key_Tab);
    EXPECT_FALSE(button->hasActiveFocus());
    EXPECT_TRUE(toggle->hasActiveFocus());
    key(Qt::Key_Return);
    EXPECT_EQ(scene_int("clicks"), 0);
    // Focus lost while disabled by the embedder is not kept either.
    button->setProperty("enabled", true);
    button->forceActiveFocus(Qt::TabFocusReason);
    // Here the button already has the focus when it is disabled. It has to let go, and its border
    // goes back from the 2 px of focus to 1 px.
    button->setProperty("enabled", false);
    settle();
    EXPECT_FALSE(button->hasActiveFocus());
    EXPECT_EQ(button->property("border_width").toInt(), 1);
}

TEST_F(Buttons, GlyphButtonHoverIconAndClick) {
    const Theme& t = globals().theme;
    // The button and a loader inside it share the name "glyph". find gives the button, and
    // findChild looks only at its descendants, so it gives the loader.
    auto* glyph_loader = find("glyph")->findChild<QQuickItem*>("glyph");
    ASSERT_NE(glyph_loader, nullptr);
    EXPECT_TRUE(glyph_loader->property("active").toBool());
    EXPECT_EQ(color_of(glyph, "ink"), t.text_secondary());
    EXPECT_EQ(color_of(glyph->findChild<QQuickItem*>("fill"), "color").alpha(), 0);
    hover(&view(), glyph);
    settle();
    EXPECT_EQ(color_of(glyph, "ink"), t.text());
    EXPECT_EQ(color_of(glyph->findChild<QQuickItem*>("fill"), "color"), t.hover());
    click(&view(), glyph);
    settle();
    EXPECT_EQ(scene_int("glyph_clicks"), 1);
    EXPECT_FALSE(glyph->hasActiveFocus());

    // An icon replaces the glyph; clearing it brings the glyph back.
    root()->setProperty("use_icon", true);
    settle();
    EXPECT_FALSE(glyph_loader->property("active").toBool());
    auto* icon_loader = glyph->findChild<QQuickItem*>("icon");
    ASSERT_NE(icon_loader, nullptr);
    EXPECT_TRUE(icon_loader->property("active").toBool());
    root()->setProperty("use_icon", false);
    settle();
    EXPECT_TRUE(glyph_loader->property("active").toBool());
    EXPECT_FALSE(icon_loader->property("active").toBool());
}

// The icon should cover 2 to 18 px in both directions, as (20 − 16) / 2 = 2. The scene's square
// path fills its whole 16 px box, so even the corner pixels of the icon carry the ink.
TEST_F(Buttons, GlyphButtonCentresItsIconInAnySize) {
    // A 16 px square icon in a 20 px button lies 2 px from each edge (the
    // icon once started at half the width minus 16, i.e. outside the button).
    root()->setProperty("use_icon", true);
    glyph->setProperty("width", 20);
    glyph->setProperty("height", 20);
    // Under the pointer the ink would be the text colour and not text_secondary, which the samples
    // are compared with.
    hover_away(&view());
    const QImage image = grab();
    const qreal dpr = view().devicePixelRatio();
    const QPointF origin = glyph->mapToScene(QPointF(0, 0));
    // Turns a point in the button's own coordinates into a device pixel of the grabbed window.
    // With the button at x 10, x = 2.5 reads column 12 at a ratio of 1 and column 25 at 2.
    auto px = [&](qreal x, qreal y) {
        return QColor(image.pixel(static_cast<int>((origin.x() + x) * dpr),
                                  static_cast<int>((origin.y() + y) * dpr)));
    };
    const QColor ink = globals().theme.text_secondary();
    // Points inside the icon: 2.5 and 17.5 lie in its first and last pixel, so a shift by one
    // pixel is noticed.
    for (auto [x, y] : {std::pair{2.5, 2.5}, {17.5, 17.5}, {10.0, 10.0}, {2.5, 17.5}}) {
        EXPECT_EQ(px(x, y).rgb(), ink.rgb()) << x << "," << y;
    }
    // Points one pixel outside those edges, at 1.5 and 18.5, must not show the ink.
    for (auto [x, y] : {std::pair{1.5, 1.5}, {18.5, 18.5}, {1.5, 10.0}, {10.0, 18.5}}) {
        EXPECT_NE(px(x, y).rgb(), ink.rgb()) << x << "," << y;
    }
}

struct ToggleCase {
    const char* what;
    bool enabled, checked, hovered;
    QColor (Theme::*fill)() const;  // nullptr: transparent
    QColor (Theme::*ink)() const;
};

// As in the push button's table, each row sets every input on the same toggle. The rows with
// several flags settle the order: checked keeps its colours under the pointer, and disabled drops
// the fill even when checked and hovered.
TEST_F(Buttons, ToggleButtonColoursDisabledBeatsCheckedBeatsHover) {
    const Theme& t = globals().theme;
    const ToggleCase cases[] = {
        {"at rest", true, false, false, nullptr, &Theme::text_secondary},
        {"hovered", true, false, true, &Theme::hover, &Theme::text},
        {"checked", true, true, false, &Theme::selected, &Theme::danger},
        {"checked hovered", true, true, true, &Theme::selected, &Theme::danger},
        {"disabled checked", false, true, true, nullptr, &Theme::text_muted},
        {"disabled", false, false, false, nullptr, &Theme::text_muted},
    };
    for (const ToggleCase& c : cases) {
        SCOPED_TRACE(c.what);
        toggle->setProperty("enabled", c.enabled);
        toggle->setProperty("checked", c.checked);
        c.hovered ? hover(&view(), toggle) : hover_away(&view());
        settle();
        const QColor fill = c.fill ? (t.*c.fill)() : QColor(Qt::transparent);
        EXPECT_EQ(color_of(toggle, "fill_color").rgba(), fill.rgba());
        EXPECT_EQ(color_of(toggle, "ink"), (t.*c.ink)());
        EXPECT_EQ(color_of(toggle->findChild<QQuickItem*>("caption"), "color"), (t.*c.ink)());
    }
}

// The signal carries the wanted state, the opposite of the current one, and checked moves only
// when the test sets it. The first click therefore asks for true and leaves checked false; once
// the test has set it to true, the next click asks for false.
TEST_F(Buttons, ToggleButtonAsksForTheOppositeStateAndNeverChangesItself) {
    click(&view(), toggle);
    settle();
    EXPECT_EQ(scene_int("toggles"), 1);
    EXPECT_TRUE(root()->property("last_on").toBool());
    EXPECT_FALSE(toggle->property("checked").toBool());
    EXPECT_FALSE(toggle->hasActiveFocus());
    toggle->setProperty("checked", true);
    click(&view(), toggle);
    settle();
    EXPECT_EQ(scene_int("toggles"), 2);
    EXPECT_FALSE(root()->property("last_on").toBool());
    EXPECT_TRUE(toggle->property("checked").toBool());
    toggle->setProperty("enabled", false);
    click(&view(), toggle);
    settle();
    EXPECT_EQ(scene_int("toggles"), 2);
}

TEST_F(Buttons, ToggleButtonShowsTheIconInsteadOfTheCaption) {
    auto* caption = toggle->findChild<QQuickItem*>("caption");
    ASSERT_NE(caption, nullptr);
    EXPECT_TRUE(caption->isVisible());
    // The scene fixes the toggle's width at 60, so the size it would choose for itself shows only
    // in implicitWidth: the caption plus 20 px, or 28 px with an icon.
    EXPECT_EQ(toggle->implicitWidth(), caption->implicitWidth() + 20);
    EXPECT_EQ(toggle->height(), 28);
    root()->setProperty("use_icon", true);
    settle();
    EXPECT_FALSE(caption->isVisible());
    EXPECT_EQ(toggle->implicitWidth(), 28);
    auto* icon = toggle->findChild<QQuickItem*>("icon");
    ASSERT_NE(icon, nullptr);
    // Centred in the fixed 60 px width and the 28 px height: x is 22 and y is (28 − 16) / 2 = 6.
    EXPECT_EQ(icon->position(), QPointF((60 - 16) / 2.0, 6));
    root()->setProperty("use_icon", false);
    settle();
    EXPECT_TRUE(caption->isVisible());
}

TEST_F(Buttons, AccessibilitySeesNamedButtonsWithPressActions) {
    const auto tree = accessible_tree(&view());
    for (const char* name : {"Save", "Cancel", "Pin", "×"}) {
        EXPECT_TRUE(has_node(tree, QAccessible::Button, name)) << name;
        // The caption is the button's name, not a text of its own.
        EXPECT_FALSE(has_node(tree, QAccessible::StaticText, name)) << name;
    }
    root()->setProperty("use_icon", true);
    settle();
    // The tree is collected again after the switch to icons. The buttons must keep their names
    // although an icon now replaces the caption, and the icon must not appear as a nameless
    // graphic.
    const auto with_icons = accessible_tree(&view());
    EXPECT_FALSE(has_node(with_icons, QAccessible::Graphic, ""));
    EXPECT_TRUE(has_node(with_icons, QAccessible::Button, "×"));
    EXPECT_TRUE(has_node(with_icons, QAccessible::Button, "Pin"));

    // The press actions click; the toggle tells its state and asks for the
    // opposite one; a disabled button's action does nothing.
    auto press = [](QQuickItem* item) {
        // The interface belongs to Qt's accessibility cache, so it is not deleted here. The
        // assertions leave only this lambda when they fail, not the whole test.
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->actionInterface(), nullptr);
        ASSERT_TRUE(a->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::pressAction()));
        a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        settle();
    };
    press(button);
    press(glyph);
    toggle->setProperty("checked", true);
    press(toggle);
    EXPECT_EQ(scene_int("clicks"), 1);
    EXPECT_EQ(scene_int("glyph_clicks"), 1);
    EXPECT_EQ(scene_int("toggles"), 1);
    EXPECT_FALSE(root()->property("last_on").toBool());
    QAccessibleInterface* t = QAccessible::queryAccessibleInterface(toggle);
    EXPECT_TRUE(t->state().checkable);
    EXPECT_TRUE(t->state().checked);
    button->setProperty("enabled", false);
    // The helper still requires the disabled button to offer the press action. Only the effect is
    // gone, so the count stays at 1.
    press(button);
    EXPECT_EQ(scene_int("clicks"), 1);
}

}  // namespace
