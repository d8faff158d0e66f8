/*
 * Loads small QML documents from text and checks that values and calls cross between them and the
 * C++ objects behind globals() in both directions. A typical test loads a document, writes to a
 * global or sends keys and clicks to view(), calls settle(), and then reads properties of the
 * loaded items or of the globals. Items inside a document are looked up by objectName, so those
 * strings have to match the find() calls. The last test loads no QML and asks Qt's font classes
 * directly.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QQuickItem>
#include <QTest>

#include "support/builders.hpp"
#include "support/qml_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

class QmlGlobals : public QmlFixture {};

// One document is read twice: first with its starting values, then after the globals have changed.
// It is not loaded again in between, so the second set of values can only arrive through bindings
// that are evaluated anew.
TEST_F(QmlGlobals, BindingsReadTheGlobalsAndFollowTheScheme) {
    use_language(i18n::Language::Russian);
    ASSERT_TRUE(load_text(R"(
import QtQuick
import Vellicast.Ui
Rectangle {
    color: Theme.background
    property string cancel: Texts.t("Cancel")
    property string view: Texts.tc("session toolbar", "View")
    property string file: MenuText.file
    property int checking: Codes.UpdatePhase.Checking
    property int paste: Codes.EditAction.Paste
    property string title: Updates.title
    property bool valid: Hosts.editor_valid
    property bool reduced: Theme.reduced_motion
    property string mono: Theme.mono_font
}
)"));
    QQuickItem* r = root();
    EXPECT_EQ(r->property("cancel").toString(), QString::fromUtf8("Отмена"));
    // The catalog has two Russian forms for "View"; the context "session toolbar" given to
    // Texts.tc selects this one.
    EXPECT_EQ(r->property("view").toString(), QString::fromUtf8("Просмотр"));
    EXPECT_EQ(r->property("file").toString(), QString::fromUtf8("Файл"));
    // Together with the next line this pins the numbers QML sees for the enum values, 1 for
    // Checking and 4 for Paste.
    EXPECT_EQ(r->property("checking").toInt(), 1);
    EXPECT_EQ(r->property("paste").toInt(), 4);
    EXPECT_EQ(r->property("mono").toString(), "DejaVu Sans Mono");
    EXPECT_EQ(r->property("color").value<QColor>(), QColor::fromRgba(0xFFFBFBFAu));

    globals().theme.set_color_scheme(ColorScheme::Dark);
    globals().theme.set_reduced_motion(true);
    globals().updates.set_version("2.0");
    // The title checked below needs both writes: the phase selects the sentence and the version
    // fills in the "2.0".
    globals().updates.set_phase(codes::UpdatePhase::Available);
    globals().hosts.write_name("a");
    globals().hosts.write_host("b");
    globals().hosts.write_port("5900,5");  // Russian decimal comma
    settle();
    EXPECT_EQ(r->property("color").value<QColor>(), QColor::fromRgba(0xFF17181Bu));
    EXPECT_TRUE(r->property("reduced").toBool());
    EXPECT_EQ(r->property("title").toString(), QString::fromUtf8("Доступна версия Vellicast 2.0"));
    EXPECT_TRUE(r->property("valid").toBool());
}

TEST_F(QmlGlobals, TwoWayFieldsAndCallbacksReachTheApplication) {
    ASSERT_TRUE(load_text(R"(
import QtQuick
import Vellicast.Ui
Item {
    TextInput {
        objectName: "name"
        width: 200; height: 24
        focus: true
        text: Hosts.name
        onTextEdited: Hosts.name = text
    }
    MouseArea {
        objectName: "row"
        y: 40; width: 200; height: 30
        onClicked: HostActions.select("b:1")
        onDoubleClicked: HostActions.activate("b:1")
    }
    MouseArea {
        objectName: "chip"
        y: 80; width: 200; height: 30
        onClicked: { HostActions.set_filter(2); UpdateActions.check() }
    }
}
)"));
    // The recorders are in place before any input is sent, because the checks below read the calls
    // they collected.
    CallRecorder hosts(globals().host_actions);
    CallRecorder updates(globals().update_actions);
    auto* field = find<QQuickItem>("name");
    ASSERT_NE(field, nullptr);
    // Key events sent to the window go to the item with active focus, so the field has to hold it
    // before the typing starts.
    field->forceActiveFocus();
    for (char c : std::string("mac")) QTest::keyClick(&view(), c);
    settle();
    EXPECT_EQ(globals().hosts.name(), "mac");
    globals().hosts.write_name("other");  // the application writes back
    settle();
    // The binding `text: Hosts.name` must still be in force after the typing; otherwise the field
    // would keep "mac".
    EXPECT_EQ(field->property("text").toString(), "other");

    auto* row = find<QQuickItem>("row");
    ASSERT_NE(row, nullptr);
    // (100, 15) is the middle of the 200 by 30 row. With the root at the origin, the row's y of 40
    // makes it (100, 55) in the scene, the coordinates the mouse calls need.
    const QPoint centre = row->mapToScene(QPointF(100, 15)).toPoint();
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(&view(), Qt::LeftButton, Qt::NoModifier, centre);
    settle();
    // A double click can bring clicks of its own, so the number of select calls is left open,
    // while activate must come exactly once.
    ASSERT_FALSE(hosts.calls_of("select").empty());
    EXPECT_EQ(hosts.calls_of("select").front().at(0).toString(), "b:1");
    ASSERT_EQ(hosts.calls_of("activate").size(), 1u);
    auto* chip = find<QQuickItem>("chip");
    ASSERT_NE(chip, nullptr);
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier,
                      chip->mapToScene(QPointF(100, 15)).toPoint());
    settle();
    ASSERT_EQ(hosts.calls_of("set_filter").size(), 1u);
    EXPECT_EQ(hosts.calls_of("set_filter").front().at(0).toInt(), 2);
    // The whole list of names is compared, so a second call to check or a call to another update
    // callback would fail here too.
    EXPECT_EQ(updates.callback_names(), std::vector<std::string>{"check"});
    EXPECT_TRUE(hosts.calls_of("edit").empty());
}

TEST_F(QmlGlobals, ModelRowsAndRecordsReachDelegates) {
    HostRowModel rows;
    rows.set_rows({host_row("b:1", "Studio"), header_row(1, "h:nearby")});
    // `first` is a separate HostRow, so a change to it reaches the model only through set_row,
    // here and again after the load.
    HostRow first = rows.row(0);
    first.ago = ago(3, 5);
    rows.set_row(0, first);
    globals().hosts.write_rows(&rows);
    ASSERT_TRUE(load_text(R"(
import QtQuick
import Vellicast.Ui
Column {
    Repeater {
        model: Hosts.rows
        Text {
            objectName: "row" + index
            textFormat: Text.PlainText
            text: model.section !== 0 ? Texts.header(model.section)
                                      : model.name + " " + Texts.ago(model.ago)
        }
    }
}
)"));
    auto text = [this](const char* name) {
        auto* item = find<QQuickItem>(name);
        return item ? item->property("text").toString().toStdString() : std::string("<none>");
    };
    EXPECT_EQ(text("row0"), "Studio 5 min ago");
    // The header row has section 1, not 0, so its delegate takes the Texts.header branch.
    EXPECT_EQ(text("row1"), "Nearby");
    first.name = "Lab";
    rows.set_row(0, first);
    rows.append(host_row("r:0", "Old"));
    settle();
    EXPECT_EQ(text("row0"), "Lab 5 min ago");
    // The delegate puts a space between name and age; this row was given no age, so the space is
    // left at the end.
    EXPECT_EQ(text("row2"), "Old ");
    // `rows` is local to this test, so the global lets go of the pointer before the model is
    // destroyed.
    globals().hosts.write_rows(nullptr);
}

// A focused field that is destroyed (a closing editor) must not leave the
// Edit menu enabled.
TEST_F(QmlGlobals, DestroyedFocusedFieldLeavesTheFocusCount) {
    ASSERT_TRUE(load_text(R"(
import QtQuick
import Vellicast.Ui
Item {
    property alias editorOpen: loader.active
    Loader {
        id: loader
        active: true
        sourceComponent: TextInput {
            objectName: "field"
            width: 100; height: 20
            onActiveFocusChanged: EditMenu.field_focus_changed(this, activeFocus)
        }
    }
    TextInput {
        objectName: "other"
        y: 40; width: 100; height: 20
        onActiveFocusChanged: EditMenu.field_focus_changed(this, activeFocus)
    }
}
)"));
    auto* field = find<QQuickItem>("field");
    auto* other = find<QQuickItem>("other");
    ASSERT_TRUE(field && other);
    field->forceActiveFocus();
    settle();
    EXPECT_EQ(globals().edit_menu.focused_fields(), 1);
    other->forceActiveFocus();  // straight from one field to the other
    settle();
    // The count stays at 1: one field's loss and the other's gain must both be counted, whichever
    // is reported first.
    EXPECT_EQ(globals().edit_menu.focused_fields(), 1);
    field = find<QQuickItem>("field");
    field->forceActiveFocus();
    settle();
    root()->setProperty("editorOpen", false);  // the editor closes with focus inside
    settle();
    // Objects released with deleteLater() are destroyed when their DeferredDelete event is
    // delivered. Sending those events here makes the destruction happen before the checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();
    // Shows that the field is really gone, so the zero below describes a destroyed field and not
    // one that merely lost focus.
    EXPECT_EQ(find<QQuickItem>("field"), nullptr);
    EXPECT_EQ(globals().edit_menu.focused_fields(), 0);
}

TEST_F(QmlGlobals, FontsAreRegistered) {
    const QStringList families = QFontDatabase::families();
    EXPECT_TRUE(families.contains("Inter"));
    EXPECT_TRUE(families.contains("DejaVu Sans Mono"));
    for (int weight : {400, 500, 600}) {
        QFont f("Inter");
        f.setWeight(static_cast<QFont::Weight>(weight));
        // QFontInfo describes the font Qt actually matched, not the one requested, so a fallback
        // family or a missing weight shows up here.
        EXPECT_EQ(QFontInfo(f).family(), "Inter") << weight;
        EXPECT_EQ(QFontInfo(f).weight(), weight) << weight;
    }
    EXPECT_EQ(QFontInfo(QFont("Menlo")).family(), "DejaVu Sans Mono");
}

}  // namespace
