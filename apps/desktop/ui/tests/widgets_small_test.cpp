// Segment, ChoiceOption, Dot, SectionLabel, UpdateNote and the Splitter.
#include <gtest/gtest.h>

#include <QTest>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// The scene for the small widgets, with counters that the click and release handlers raise. The
// Repeater names its dots dot0 to dot6 by their place in the model, where -1 stands for no listed
// tone. The splitter takes both its x and its value from width_value and writes changes back to
// it, so a drag moves the handle itself.
constexpr char kSmall[] = R"(
import QtQuick
import Vellicast.Ui
Item {
    id: scene
    property int segment_clicks: 0
    property int option_clicks: 0
    property int releases: 0
    property real width_value: 300
    Segment { objectName: "segment"; x: 10; y: 10; height: 24; text: "Control"; onClicked: scene.segment_clicks++ }
    ChoiceOption {
        objectName: "option"; x: 10; y: 50; width: 120
        text: "A title far too long to fit into the row"
        onClicked: scene.option_clicks++
    }
    Row {
        y: 100; x: 10; spacing: 4
        Repeater {
            model: [Codes.Tone.Connecting, Codes.Tone.Connected, Codes.Tone.Waiting, Codes.Tone.Trouble,
                    Codes.Tone.Seen, Codes.Tone.Offline, -1]
            Dot { objectName: "dot" + index; tone: modelData }
        }
    }
    SectionLabel { objectName: "section"; x: 10; y: 120; text: "Display" }
    UpdateNote { objectName: "note"; x: 10; y: 140; width: 120; text: "A note long enough to wrap over lines" }
    Splitter {
        objectName: "splitter"; x: scene.width_value; height: 200
        value: scene.width_value
        onValueChanged: scene.width_value = value
        min_value: 230; max_value: 560
        onReleased: scene.releases++
    }
}
)";

// Loads the scene anew for each test, so counters start at 0 and the splitter at 300. The window
// is 700 wide, which leaves the handle inside it even at its upper bound of 560.
class Small : public QmlFixture {
  protected:
    void SetUp() override {
        QmlFixture::SetUp();
        ASSERT_TRUE(load_text(kSmall, QSize(700, 220)));
    }
    int scene_int(const char* name) { return root()->property(name).toInt(); }
    const Theme& theme() { return globals().theme; }
};

// Tells the hover look from the active look by changing one at a time, then checks that disabling
// keeps the fill but stops the clicks.
TEST_F(Small, SegmentLooksAndClicks) {
    auto* segment = find("segment");
    auto* fill = segment->findChild<QQuickItem*>("fill");
    hover_away(&view());
    settle();
    EXPECT_EQ(color_of(segment, "caption_color"), theme().text_secondary());
    // Only the alpha is compared, since a fully transparent fill may carry any colour.
    EXPECT_EQ(color_of(fill, "color").alpha(), 0);
    hover(&view(), segment);
    settle();
    EXPECT_EQ(color_of(segment, "caption_color"), theme().text());
    // The pointer is moved away next, so the full text colour seen afterwards comes from being
    // active and not from the hover.
    segment->setProperty("active", true);
    hover_away(&view());
    settle();
    EXPECT_EQ(color_of(segment, "caption_color"), theme().text());
    EXPECT_EQ(color_of(fill, "color"), theme().control());
    // border is a grouped property, so it is reached as an object of its own and its width is read
    // from there.
    EXPECT_EQ(fill->property("border").value<QObject*>()->property("width").toInt(), 1);
    click(&view(), segment);  // also on the active one
    settle();
    EXPECT_EQ(scene_int("segment_clicks"), 1);
    // Disabled: keeps the active look, mutes the caption, ignores clicks.
    segment->setProperty("enabled", false);
    click(&view(), segment);
    settle();
    EXPECT_EQ(scene_int("segment_clicks"), 1);
    EXPECT_EQ(color_of(segment, "caption_color"), theme().text_muted());
    EXPECT_EQ(color_of(fill, "color"), theme().control());
    EXPECT_FALSE(segment->hasActiveFocus());
}

TEST_F(Small, ChoiceOptionRingDotAndTitle) {
    auto* option = find("option");
    auto* ring = option->findChild<QQuickItem*>("ring");
    auto* dot = option->findChild<QQuickItem*>("dot");
    auto* title = option->findChild<QQuickItem*>("title");
    auto ring_border = [&](const char* p) {
        return ring->property("border").value<QObject*>()->property(p);
    };
    struct Case {
        bool selected, focused;
        // A pointer to the theme's getter rather than a colour, so the table names the role and
        // the value is asked for at the check.
        QColor (Theme::*ring)() const;
        int width;
    };
    // Focus alone changes nothing. Selection gives the ring its colour, and only selection and
    // focus together make it 2 px wide.
    const Case cases[] = {{false, false, &Theme::text_secondary, 1},
                          {false, true, &Theme::text_secondary, 1},
                          {true, false, &Theme::danger, 1},
                          {true, true, &Theme::text, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.selected) + std::to_string(c.focused));
        option->setProperty("selected", c.selected);
        option->setProperty("focused", c.focused);
        settle();
        EXPECT_EQ(ring_border("color").value<QColor>(), (theme().*c.ring)());
        EXPECT_EQ(ring_border("width").toInt(), c.width);
        const QColor dot_color = color_of(dot, "color");
        // An unselected dot must be 0 in all four channels, not merely have an alpha of 0.
        EXPECT_EQ(dot_color.rgba(), c.selected ? theme().danger().rgba() : 0u);
        EXPECT_EQ(color_of(title, "color"), c.selected ? theme().text() : theme().text_secondary());
    }
    // A long title is cut, never wrapped; the row stays 30 px high.
    EXPECT_TRUE(title->property("truncated").toBool());
    EXPECT_EQ(title->property("lineCount").toInt(), 1);
    EXPECT_EQ(option->height(), 30);
    // In a row 30 px high, 7.5 px above and below leave 15 px for a centred ring.
    EXPECT_EQ(ring->position(), QPointF(0, 7.5));
    EXPECT_EQ(title->x(), 22);
    // The last case left the option selected, so both clicks also show that a selected option goes
    // on reporting them.
    click(&view(), option);
    click(&view(), option);
    settle();
    EXPECT_EQ(scene_int("option_clicks"), 2);
}

TEST_F(Small, DotTonesSectionLabelAndUpdateNote) {
    // A tab's four tones, a host row's two of its own, and a tone of
    // neither, which draws nothing.
    const QColor want[] = {theme().info(),         theme().success(), theme().danger(),
                           theme().accent(),       theme().danger(),  QColor(Qt::transparent),
                           QColor(Qt::transparent)};
    // i is the place in the Repeater's model, so the expected colours must keep its order: dot0 is
    // Connecting and expects info, dot6 has the tone -1 and expects nothing drawn.
    for (int i = 0; i < 7; ++i) {
        auto* dot = find(QStringLiteral("dot%1").arg(i));
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(color_of(dot, "color").rgba(), want[i].rgba()) << i;
        EXPECT_EQ(dot->width(), 7);
        // Half the width of 7, which makes the square a circle.
        EXPECT_EQ(dot->property("radius").toReal(), 3.5);
    }
    auto* section = find("section");
    EXPECT_EQ(color_of(section, "color"), theme().text_muted());
    const QFont f = section->property("font").value<QFont>();
    EXPECT_EQ(f.pixelSize(), 11);
    EXPECT_EQ(f.weight(), QFont::DemiBold);
    auto* note = find("note");
    EXPECT_EQ(color_of(note, "color"), theme().text_secondary());
    EXPECT_GT(note->property("lineCount").toInt(), 1);
    globals().theme.set_color_scheme(ColorScheme::Dark);
    settle();
    // A literal value instead of the theme's getter, so this checks the dark colour itself as well
    // as that the dot follows the change of scheme.
    EXPECT_EQ(color_of(find("dot1"), "color"), QColor::fromRgba(0xFF5FBF8Au));
    const auto tree = accessible_tree(&view());
    EXPECT_TRUE(has_node(tree, QAccessible::StaticText, "Display"));
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Control"));
    // The option row is one radio button named by its title.
    EXPECT_EQ(count_role(tree, QAccessible::RadioButton), 1);
    EXPECT_TRUE(
        has_node(tree, QAccessible::RadioButton, "A title far too long to fit into the row"));
    // The title must not be a text node of its own beside the radio button, or a screen reader
    // could read it out twice.
    EXPECT_FALSE(
        has_node(tree, QAccessible::StaticText, "A title far too long to fit into the row"));
}

// Drags the splitter with window coordinates. The handle moves with its value, so grip() gives a
// new result after every change; a test that needs a fixed origin has to store it first.
class SplitterDrag : public Small {
  protected:
    QQuickItem* handle() { return find("splitter"); }
    qreal value() { return handle()->property("value").toReal(); }
    // Window x of the grip point 2 px into the handle.
    int grip() { return static_cast<int>(handle()->x()) + 2; }
};

TEST_F(SplitterDrag, ClampsAtTheBoundsAndKeepsTheGripPoint) {
    const int y = 100;
    QTest::mousePress(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(grip(), y));
    // Stored before the first move: the value is 300, so this is 302, and all later positions
    // count from it and not from the moved handle.
    const int start = grip();
    QTest::mouseMove(&view(), QPoint(start - 40, y));
    settle();
    // The pointer is at 262, and taking off the 2 px between the handle's edge and the grip point
    // gives 260.
    EXPECT_EQ(value(), 260);
    QTest::mouseMove(&view(), QPoint(start - 200, y));  // past 230
    settle();
    // The pointer at 102 asks for 100, which is raised to the lower bound.
    EXPECT_EQ(value(), 230);
    // Moving back: stays at the bound until the pointer is at the grip point.
    QTest::mouseMove(&view(), QPoint(start - 100, y));
    settle();
    // The pointer at 202 asks for 200, still below the bound. Adding each step to the clamped
    // value instead would give 330 here and let the handle run ahead of the pointer.
    EXPECT_EQ(value(), 230);
    QTest::mouseMove(&view(), QPoint(start - 60, y));
    settle();
    // The pointer at 242 has passed the grip point again, so the value follows: 242 - 2 = 240.
    EXPECT_EQ(value(), 240);
    QTest::mouseMove(&view(), QPoint(start + 400, y));  // past 560
    settle();
    // The pointer at 702 asks for 700, which is cut to the upper bound.
    EXPECT_EQ(value(), 560);
    // Held outside the strip, the line keeps its highlight.
    EXPECT_EQ(color_of(handle()->findChild<QQuickItem*>("line"), "color"),
              theme().text_secondary());
    QTest::mouseRelease(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(start + 400, y));
    settle();
    EXPECT_EQ(scene_int("releases"), 1);
    // With the button up and the pointer far from the handle, neither the drag nor a hover holds
    // the highlight any longer.
    EXPECT_EQ(color_of(handle()->findChild<QQuickItem*>("line"), "color"), theme().line());
}

// Separates reporting from moving: a release is reported after a plain click and for the right
// button too, while the value changes only in a drag with the left one.
TEST_F(SplitterDrag, ReleasesAreReportedForAnyButtonAndHoverNeverMoves) {
    hover(&view(), QPoint(grip(), 50));
    settle();
    EXPECT_EQ(color_of(handle()->findChild<QQuickItem*>("line"), "color"),
              theme().text_secondary());
    EXPECT_EQ(value(), 300);
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(grip(), 50));
    settle();
    EXPECT_EQ(scene_int("releases"), 1);  // a click without a move
    EXPECT_EQ(value(), 300);
    // A right-button drag reports its release but moves nothing.
    QTest::mousePress(&view(), Qt::RightButton, Qt::NoModifier, QPoint(grip(), 50));
    QTest::mouseMove(&view(), QPoint(grip() + 50, 50));
    QTest::mouseRelease(&view(), Qt::RightButton, Qt::NoModifier, QPoint(grip() + 50, 50));
    settle();
    // The count includes the left click above, so the right button has added one.
    EXPECT_EQ(scene_int("releases"), 2);
    EXPECT_EQ(value(), 300);
    EXPECT_EQ(handle()->width(), 5);
    EXPECT_EQ(color_of(handle(), "color"), theme().chrome());
    // The lower bound wins when the bounds cross.
    handle()->setProperty("min_value", 600);
    // A move of 1 px is enough to have the value worked out again. It asks for 301; the upper
    // bound of 560 leaves that as it is, and the lower bound of 600 raises it to 600. Were the
    // upper bound to win, the result would be 560.
    QTest::mousePress(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(grip(), 50));
    QTest::mouseMove(&view(), QPoint(grip() + 1, 50));
    QTest::mouseRelease(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(grip() + 1, 50));
    settle();
    EXPECT_EQ(value(), 600);
}

}  // namespace
