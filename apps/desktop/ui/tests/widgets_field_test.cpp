// Text fields: the palette per state and scheme, the clear and reveal icons,
// the Edit menu link (actions, the focus count, passwords kept off the
// clipboard), callbacks, accessibility, Return in the host editor, and the
// caret that stops blinking in a window left alone.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>

#include <chrono>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"
#include "vellicast_ui/caret_blink.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// The scene SetUp loads afresh for each test. The plain field is bound both ways through
// scene.name: a typed character runs onEdited, which writes scene.name, and the binding on text
// reads it back. edits and accepts grow by assigning a new array from concat, so each property
// takes a new value that a test can read as a string list. The Loader builds its field only while
// scene.late is true, which lets a test create and destroy a field at will.
constexpr char kFields[] = R"(
import QtQuick
import Vellicast.Ui
Item {
    id: scene
    property string name: ""
    property var edits: []
    property var accepts: []
    property bool late: false
    Column {
        spacing: 8
        Field {
            objectName: "plain"; width: 240; placeholder_text: "Search"
            text: scene.name
            onEdited: (t) => { scene.name = t; scene.edits = scene.edits.concat([t]) }
            onAccepted: (t) => scene.accepts = scene.accepts.concat([t])
        }
        Field {
            objectName: "secret"; width: 240; placeholder_text: "Password"
            input_type: Field.InputType.Password
        }
        Field { objectName: "fixed"; width: 240; read_only: true; text: "fixed" }
        Field { objectName: "number"; width: 240; input_type: Field.InputType.Number }
        EditField {
            objectName: "editor_host"; width: 240
            text: Hosts.host
            onEdited: (t) => Hosts.host = t
        }
        EditField {
            objectName: "editor_password"; width: 240
            input_type: Field.InputType.Password
            text: Hosts.password
            onEdited: (t) => Hosts.password = t
        }
        Loader {
            active: scene.late
            sourceComponent: Field { objectName: "late"; width: 240; focus: true }
        }
    }
}
)";

// Holds the loaded scene and the input helpers. focus(), type() and menu() end in settle(), so a
// test reads the state after the handlers have run; a test that needs two inputs before the
// handlers must go round these helpers.
class Fields : public QmlFixture {
  protected:
    // The checks are fatal on purpose: when SetUp fails this way, gtest skips the test body, which
    // uses plain and secret without looking at them again.
    void SetUp() override {
        QmlFixture::SetUp();
        ASSERT_TRUE(load_text(kFields, QSize(300, 340)));
        plain = find("plain");
        secret = find("secret");
        ASSERT_TRUE(plain && secret);
        // A known clipboard text for every test: the password test proves that nothing was copied
        // by finding "clip" still there, and the paste tests expect exactly this text.
        QGuiApplication::clipboard()->setText("clip");
    }
    // The line edit inside a field, found by its object name. Colours it draws with, echo mode,
    // caret and accessibility are read from it, while text and state are read from the field
    // around it.
    QQuickItem* input_of(QQuickItem* field) { return field->findChild<QQuickItem*>("input"); }
    QString text_of(QQuickItem* field) { return field->property("text").toString(); }
    void focus(QQuickItem* field) {
        field->forceActiveFocus();
        settle();
    }
    // Sends one key click per character, so a field reports each step as its own edit: "mac" gives
    // "m", "ma", "mac". settle() runs once, after the last key.
    void type(const char* text) {
        for (const char* c = text; *c != '\0'; ++c) QTest::keyClick(&view(), *c);
        settle();
    }
    // Goes through the shared edit menu object and names no field; which field acts is decided by
    // the focus alone.
    void menu(codes::EditAction action) {
        globals().edit_menu.request(action);
        settle();
    }
    // isVisible() is the effective visibility, so it is also false when a parent is hidden. The
    // icon has to exist under this name even while it is not shown.
    bool shown(QQuickItem* field, const char* icon) {
        return field->findChild<QQuickItem*>(icon)->isVisible();
    }
    QStringList scene_list(const char* name) { return root()->property(name).toStringList(); }

    // Both items belong to the loaded scene; the fixture only points at them.
    QQuickItem* plain = nullptr;
    QQuickItem* secret = nullptr;
};

// Takes one field through three states in each scheme and compares exact colours, alpha included.
// The state number is the row in the table, so the order of the rows and the steps below must stay
// in line.
TEST_F(Fields, PaletteFollowsStateAndScheme) {
    struct Look {
        QRgb fill, text, placeholder, underline, selected_text;
    };
    // normal, focused, disabled; light then dark
    const Look light[] = {{0xB3FFFFFF, 0xE6000000, 0x99000000, 0x00000000, 0xFFFFFFFF},
                          {0xFFFFFFFF, 0xE6000000, 0x99000000, 0xFF005FB8, 0xFFFFFFFF},
                          {0x4DF9F9F9, 0x5E000000, 0x5E000000, 0x00000000, 0xFFFFFFFF}};
    // Values are alpha, red, green, blue: 0x0FFFFFFF is white with an alpha of 15 out of 255, a
    // faint veil over whatever lies behind the field.
    const Look dark[] = {{0x0FFFFFFF, 0xFFFFFFFF, 0xC9FFFFFF, 0x00000000, 0xFF000000},
                         {0xB31E1E1E, 0xFFFFFFFF, 0xC9FFFFFF, 0xFF60CDFF, 0xFF000000},
                         {0x0AFFFFFF, 0x5EFFFFFF, 0x5EFFFFFF, 0x00000000, 0x87FFFFFF}};
    for (bool is_dark : {false, true}) {
        globals().theme.set_color_scheme(is_dark ? ColorScheme::Dark : ColorScheme::Light);
        for (int state = 0; state < 3; ++state) {
            SCOPED_TRACE(std::string(is_dark ? "dark " : "light ") + "state " +
                         std::to_string(state));
            // The dark round starts with the field still disabled by the last light state, and a
            // disabled item cannot take the active focus, so it is enabled before anything else.
            plain->setProperty("enabled", true);
            if (state == 1 || state == 2) focus(plain);  // disabled while it has focus
            // Giving another field the focus is how plain loses it.
            if (state == 0) focus(secret);
            if (state == 2) plain->setProperty("enabled", false);
            settle();
            const Look& want = (is_dark ? dark : light)[state];
            EXPECT_EQ(color_of(plain, "fill_color").rgba(), want.fill);
            EXPECT_EQ(color_of(plain, "text_color").rgba(), want.text);
            EXPECT_EQ(color_of(plain, "placeholder_color").rgba(), want.placeholder);
            EXPECT_EQ(color_of(plain, "underline_color").rgba(), want.underline);
            EXPECT_EQ(color_of(plain, "selected_text_color").rgba(), want.selected_text);
            EXPECT_EQ(color_of(plain, "selection_color").rgba(), 0xFF0078D4u);
            // What the line edit draws with.
            EXPECT_EQ(color_of(input_of(plain), "color").rgba(), want.text);
            EXPECT_EQ(color_of(input_of(plain), "placeholderTextColor").rgba(), want.placeholder);
        }
    }
}

TEST_F(Fields, FocusedFieldDrawsItsUnderlineAndBorderRows) {
    globals().theme.set_color_scheme(ColorScheme::Light);
    focus(plain);
    const QImage image = grab();
    const qreal dpr = view().devicePixelRatio();
    // Turns a point in the field's own coordinates into a colour of the picture. The picture is in
    // device pixels, hence the factor: at a ratio of 2, scene point 10 is read at pixel 20.
    auto px = [&](qreal x, qreal y) {
        const QPointF p = plain->mapToScene(QPointF(x, y)) * dpr;
        return QColor(image.pixel(static_cast<int>(p.x()), static_cast<int>(p.y())));
    };
    // The offsets of a half aim at the middle of a pixel row. With a height of 32, h - 1.5 and h -
    // 0.5 are 30.5 and 31.5, which the cast turns into rows 30 and 31, the last two of the field.
    const qreal h = plain->height();
    EXPECT_EQ(px(120, h - 1.5).rgb(), QColor(0x005FB8).rgb());  // the accent underline
    EXPECT_EQ(px(120, h - 0.5).rgb(), QColor(0x005FB8).rgb());
    EXPECT_NE(px(2, h - 1.5).rgb(), QColor(0x005FB8).rgb());  // inset by the radius
    // Unfocused: the bottom border row is darker than the top one.
    focus(secret);
    // The first picture is a snapshot taken with the focus on plain, so the resting look needs a
    // new one.
    const QImage rest = grab();
    auto rest_px = [&](qreal x, qreal y) {
        const QPointF p = plain->mapToScene(QPointF(x, y)) * dpr;
        return QColor(rest.pixel(static_cast<int>(p.x()), static_cast<int>(p.y())));
    };
    // lightness() runs from 0 to 255; the bottom row has to be darker by more than 40, not just by
    // a rounding step.
    EXPECT_LT(rest_px(120, h - 0.5).lightness(), rest_px(120, 0.5).lightness() - 40);
}

TEST_F(Fields, TypingEditsTwoWayAndReturnAccepts) {
    focus(plain);
    type("mac");
    EXPECT_EQ(root()->property("name").toString(), "mac");
    EXPECT_EQ(scene_list("edits"), (QStringList{"m", "ma", "mac"}));
    // Writes the property without going through the field. The text follows only if typing has
    // left the binding on text in place; otherwise it would stay "mac".
    root()->setProperty("name", "other");  // the embedder writes back
    settle();
    EXPECT_EQ(text_of(plain), "other");
    QTest::keyClick(&view(), Qt::Key_Return);
    settle();
    // Return reports the text written back, not the last one typed.
    EXPECT_EQ(scene_list("accepts"), QStringList{"other"});
    // Only digits go into a number field.
    focus(find("number"));
    // The letter and the comma are refused one by one, and the digits after them still go in: 5,
    // 9, 0.
    type("5a9,0");
    EXPECT_EQ(text_of(find("number")), "590");
}

// Changes one condition at a time: the icon needs text, focus, an enabled field that can be
// edited, and an input that is not a password.
TEST_F(Fields, ClearIconConditionsAndClick) {
    auto* fixed = find("fixed");
    EXPECT_FALSE(shown(plain, "clear_icon"));  // empty
    focus(plain);
    EXPECT_FALSE(shown(plain, "clear_icon"));  // still empty
    type("ab");
    EXPECT_TRUE(shown(plain, "clear_icon"));
    focus(secret);
    type("pw");
    EXPECT_FALSE(shown(plain, "clear_icon"));   // no focus
    EXPECT_FALSE(shown(secret, "clear_icon"));  // a password
    focus(fixed);
    EXPECT_FALSE(shown(fixed, "clear_icon"));  // read-only
    focus(plain);
    EXPECT_TRUE(shown(plain, "clear_icon"));
    // Emptied first, so that the list afterwards holds only what the click reports: a single edit
    // with an empty text.
    root()->setProperty("edits", QVariantList{});
    click(&view(), plain->findChild<QQuickItem*>("clear_icon"));
    settle();
    EXPECT_EQ(text_of(plain), "");
    EXPECT_EQ(scene_list("edits"), QStringList{""});
    EXPECT_TRUE(plain->property("has_focus").toBool());
    EXPECT_FALSE(shown(plain, "clear_icon"));
    type("x");  // the caret is still there
    EXPECT_EQ(text_of(plain), "x");
    // The text is still "x" here, so it is the disabled state that hides the icon and not an empty
    // field.
    plain->setProperty("enabled", false);
    settle();
    EXPECT_FALSE(shown(plain, "clear_icon"));
}

TEST_F(Fields, RevealIconTogglesAndLeavingTheFieldMasksAgain) {
    auto* input = input_of(secret);
    // Reads the mode anew at each call, since it changes between the checks.
    auto echo = [&] { return input->property("echoMode").toInt(); };
    // The numbers of TextInput.Normal and TextInput.Password, as the property arrives here as a
    // plain int.
    constexpr int kNormal = 0, kPassword = 2;
    focus(secret);
    EXPECT_FALSE(shown(secret, "reveal_icon"));  // empty
    type("pw");
    ASSERT_TRUE(shown(secret, "reveal_icon"));
    EXPECT_EQ(echo(), kPassword);
    auto* icon = secret->findChild<QQuickItem*>("reveal_icon");
    click(&view(), icon);
    settle();
    EXPECT_EQ(echo(), kNormal);
    EXPECT_TRUE(secret->property("revealed").toBool());
    EXPECT_TRUE(secret->property("has_focus").toBool());
    click(&view(), icon);
    settle();
    EXPECT_EQ(echo(), kPassword);
    // Reveals the password a second time, so that leaving the field has something to undo.
    click(&view(), icon);
    settle();
    focus(plain);
    EXPECT_FALSE(secret->property("revealed").toBool());
    EXPECT_EQ(echo(), kPassword);
    EXPECT_FALSE(shown(secret, "reveal_icon"));
}

// One chain in which each step relies on the one before: Cut takes what SelectAll marked and puts
// "hello" on the clipboard in place of "clip", Undo and Redo move over that cut, and Paste brings
// "hello" back.
TEST_F(Fields, EditMenuActsOnTheFocusedFieldOnly) {
    focus(plain);
    type("hello");
    menu(codes::EditAction::SelectAll);
    menu(codes::EditAction::Cut);
    EXPECT_EQ(text_of(plain), "");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello");
    menu(codes::EditAction::Undo);
    EXPECT_EQ(text_of(plain), "hello");
    menu(codes::EditAction::Redo);
    EXPECT_EQ(text_of(plain), "");
    menu(codes::EditAction::Paste);
    EXPECT_EQ(text_of(plain), "hello");
    // No field has focus: nothing happens anywhere.
    root()->forceActiveFocus();
    settle();
    menu(codes::EditAction::Paste);
    // The clipboard still holds "hello", so a paste that reached either field would show up as
    // longer text in plain or as any text in secret.
    EXPECT_EQ(text_of(plain), "hello");
    EXPECT_EQ(text_of(secret), "");
}

TEST_F(Fields, EditMenuNeverCopiesAPasswordEvenWhileShown) {
    focus(secret);
    type("s3cret");
    for (bool revealed : {false, true}) {
        SCOPED_TRACE(revealed ? "revealed" : "masked");
        // Set directly instead of by a click on the icon, so both rounds differ in this one
        // property.
        secret->setProperty("revealed", revealed);
        menu(codes::EditAction::SelectAll);
        menu(codes::EditAction::Copy);
        menu(codes::EditAction::Cut);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "clip");
        EXPECT_EQ(text_of(secret), "s3cret");
        // Nor through the keyboard's copy and cut.
        QTest::keyClick(&view(), Qt::Key_A, Qt::ControlModifier);
        // These keys go to the line edit itself and not through the edit menu, so they are a
        // second way to the clipboard that has to be checked apart from the first.
        QTest::keyClick(&view(), Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(&view(), Qt::Key_X, Qt::ControlModifier);
        settle();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "clip");
        EXPECT_EQ(text_of(secret), "s3cret");
    }
    // Paste and select all work in a password field.
    menu(codes::EditAction::SelectAll);
    // The selection is replaced, so the result is "clip" and not "s3cretclip".
    menu(codes::EditAction::Paste);
    EXPECT_EQ(text_of(secret), "clip");
}

TEST_F(Fields, MenuActionsMadeBeforeTheHandlerRunAreCarriedOutOnce) {
    focus(plain);
    // Two changes of the serial before the field's handler runs: the action
    // current then (Paste) is carried out once.
    globals().edit_menu.request(codes::EditAction::SelectAll);
    // Requested directly because menu() would settle after each action and let the handler run in
    // between. Carrying out Paste once per change would give "clipclip".
    globals().edit_menu.request(codes::EditAction::Paste);
    settle();
    EXPECT_EQ(text_of(plain), "clip");
    // A field created after an action does not carry it out.
    root()->setProperty("late", true);
    settle();
    auto* late = find("late");
    ASSERT_NE(late, nullptr);
    late->forceActiveFocus();
    settle();
    // The latest action is still Paste and the clipboard still holds "clip", so a new field that
    // took the old action for a fresh one would now contain "clip".
    EXPECT_EQ(text_of(late), "");
}

TEST_F(Fields, FocusedFieldsAreCounted) {
    EditMenu& menu = globals().edit_menu;
    EXPECT_EQ(menu.focused_fields(), 0);
    focus(plain);
    EXPECT_EQ(menu.focused_fields(), 1);
    focus(secret);
    // One field loses the focus as another gains it, so the count must go down as well as up;
    // counting gains alone would give 2.
    EXPECT_EQ(menu.focused_fields(), 1);
    root()->forceActiveFocus();
    settle();
    EXPECT_EQ(menu.focused_fields(), 0);
    // A field destroyed while it has focus does not stay counted.
    root()->setProperty("late", true);
    settle();
    find("late")->forceActiveFocus();
    settle();
    EXPECT_EQ(menu.focused_fields(), 1);
    root()->setProperty("late", false);
    // The Loader gives up its item through a deferred delete. Sending those events here destroys
    // the field before the count is read.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
    EXPECT_EQ(menu.focused_fields(), 0);
}

TEST_F(Fields, CaretStopsBlinkingInAWindowLeftAloneAndBlinksAgainAtAKey) {
    using namespace std::chrono_literals;
    // The flash time belongs to the whole application, so the platform's value is kept and put
    // back at the end for the tests that follow.
    QStyleHints* hints = QGuiApplication::styleHints();
    const int platform = hints->cursorFlashTime();
    hints->setCursorFlashTime(200);  // a blink every 100 ms
    {
        // Lives in a block of its own, so that it is destroyed before the check on what it leaves
        // behind.
        CaretBlink caret(1s);
        focus(plain);
        // frameSwapped comes once per drawn frame. At one blink every 100 ms three frames need
        // about 300 ms; the 5 seconds are only the limit for a slow machine.
        QSignalSpy frames(&view(), &QQuickWindow::frameSwapped);
        // Blinking: the window draws again and again.
        EXPECT_TRUE(caret.blinking());
        EXPECT_TRUE(QTest::qWaitFor([&] { return frames.count() >= 3; }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !caret.blinking(); }, 10000));
        // The caret is shown once more if the stop found it hidden; then,
        // left alone, the window draws not one frame more (a blink would
        // draw six).
        QTest::qWait(300);
        frames.clear();
        QTest::qWait(600);
        EXPECT_EQ(frames.count(), 0);
        QQuickItem* input = input_of(plain);
        // The caret's rectangle is in the line edit's coordinates and has to be mapped to the
        // scene before it can be looked up in the picture.
        const QRectF at = input->mapRectToScene(input->property("cursorRectangle").toRectF());
        const QImage image = grab();
        const qreal dpr = view().devicePixelRatio();
        int darkest = 255;
        // Walks down the middle of the caret, leaving out a pixel at either end, and keeps the
        // darkest value. It starts at 255, so it falls below 128 only if something dark is drawn
        // there.
        for (qreal y = at.top() + 1; y < at.bottom() - 1; y += 1)
            darkest = std::min(
                darkest, QColor(image.pixel(int(at.center().x() * dpr), int(y * dpr))).lightness());
        EXPECT_LT(darkest, 128) << "no caret drawn at " << at.x() << "," << at.y();
        // A key (one that types nothing) brings the blinking back.
        QTest::keyClick(&view(), Qt::Key_Shift);
        EXPECT_TRUE(caret.blinking());
        frames.clear();
        EXPECT_TRUE(QTest::qWaitFor([&] { return frames.count() >= 3; }, 5000));
    }
    // Gone, it leaves the platform's flash time.
    EXPECT_EQ(hints->cursorFlashTime(), 200);
    hints->setCursorFlashTime(platform);
}

TEST_F(Fields, AccessibilityRolesAndStates) {
    focus(secret);
    type("s3cret");
    focus(plain);
    type("visible");
    // The roles and states are asked of the inner line edit, not of the field around it.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(input_of(secret));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::EditableText);
    EXPECT_TRUE(a->state().passwordEdit);
    QAccessibleInterface* p = QAccessible::queryAccessibleInterface(input_of(plain));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->role(), QAccessible::EditableText);
    EXPECT_EQ(p->text(QAccessible::Value), "visible");
    EXPECT_FALSE(p->state().passwordEdit);
}

// Fills the editor step by step: Return must not save while name and port are missing, and must
// save from either field once they are set.
TEST_F(Fields, ReturnInTheHostEditorSavesOnlyValidInput) {
    CallRecorder hosts(globals().host_actions);
    auto* host = find("editor_host");
    auto* password = find("editor_password");
    ASSERT_TRUE(host && password);
    focus(host);
    type("mac.local");
    QTest::keyClick(&view(), Qt::Key_Return);
    settle();
    EXPECT_EQ(globals().hosts.host(), "mac.local");
    // The host has been stored by the two-way binding all the same; only the save was held back.
    EXPECT_TRUE(hosts.calls_of("save_editor").empty());  // no name, no port yet
    globals().hosts.write_name("Mac");
    globals().hosts.write_port("5900");
    settle();
    QTest::keyClick(&view(), Qt::Key_Return);
    focus(password);
    type("pw");
    QTest::keyClick(&view(), Qt::Key_Return);
    QTest::keyClick(&view(), Qt::Key_Return);  // a save still running is not looked at
    settle();
    // One Return in the host field after the form became valid and two in the password field; the
    // first one, made with the form incomplete, does not count.
    EXPECT_EQ(hosts.calls_of("save_editor").size(), 3u);
    EXPECT_EQ(globals().hosts.password(), "pw");
}

}  // namespace
