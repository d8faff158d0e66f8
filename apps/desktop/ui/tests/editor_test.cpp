// The host editor panel against a fake application: which parts exist for
// which row and protocol, where the rows stand, what each control calls,
// that nothing can be edited while a job runs, and what assistive
// technology is told.
#include <gtest/gtest.h>

#include <QAccessible>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "editor_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Loads the editor panel with a row, an EditorData, then acts on it as a user or assistive
// technology would and compares what it shows, writes and calls. Two kinds of state feed the
// panel: the row, which changes only when a test publishes a new one, and the texts and protocol
// in globals().hosts, which the panel itself writes. CallRecorder notes the callbacks but answers
// none, so a test plays the application by editing its row and publishing it. The accessibility
// tests flatten the exposed tree to lines of text and compare these.
class Editor : public EditorFixture {};

// ---------------------------------------------------------------- parts

TEST_F(Editor, PartsExistPerProtocolAndRow) {
    // Every conditional part of the panel and its sections.
    const char* const parts[] = {
        "error",        "remove_password",  "apple_section",        "rdp_section",
        "view_only",    "footer",           "apple_resolution_row", "apple_size_row",
        "rdp_size_row", "certificate_none", "certificate_row",      "delete",
        "confirmation"};
    // One row of the table: `change` edits a fresh saved host, and `present` names the conditional
    // parts that must then exist. Parts left out of `present` must be absent, so a new conditional
    // part belongs in `parts` and in the set of each case that shows it.
    struct Case {
        const char* what;
        int protocol;
        std::function<void(EditorData&)> change;
        std::set<std::string> present;
    };
    const Case cases[] = {
        {"a saved VNC host",
         0,
         [](EditorData&) {},
         {"apple_section", "view_only", "footer", "delete"}},
        {"a new host", 0, [](EditorData& d) { d.is_new = true; }, {"apple_section", "view_only"}},
        {"an error of one blank",
         0,
         [](EditorData& d) { d.error = " "; },
         {"error", "apple_section", "view_only", "footer", "delete"}},
        {"a stored password",
         0,
         [](EditorData& d) { d.password_saved = true; },
         {"remove_password", "apple_section", "view_only", "footer", "delete"}},
        {"high performance",
         0,
         [](EditorData& d) { d.high_performance = true; },
         {"apple_section", "apple_resolution_row", "view_only", "footer", "delete"}},
        {"high performance, fixed size",
         0,
         [](EditorData& d) {
             // The size row needs both settings. High performance alone gives only the resolution
             // row, and resolution 2 without high performance gives neither, as the case after
             // this one checks.
             d.high_performance = true;
             d.apple_resolution = 2;
         },
         {"apple_section", "apple_resolution_row", "apple_size_row", "view_only", "footer",
          "delete"}},
        {"a fixed size without high performance",
         0,
         [](EditorData& d) { d.apple_resolution = 2; },
         {"apple_section", "view_only", "footer", "delete"}},
        {"confirming the deletion",
         0,
         [](EditorData& d) { d.confirming = true; },
         {"apple_section", "view_only", "footer", "confirmation"}},
        {"an RDP host",
         1,
         [](EditorData&) {},
         {"rdp_section", "certificate_none", "footer", "delete"}},
        {"an RDP host with a fixed size",
         1,
         [](EditorData& d) { d.rdp_resolution = 2; },
         {"rdp_section", "rdp_size_row", "certificate_none", "footer", "delete"}},
        {"an RDP resolution out of range",
         1,
         [](EditorData& d) { d.rdp_resolution = 3; },
         {"rdp_section", "certificate_none", "footer", "delete"}},
        {"a remembered certificate",
         1,
         [](EditorData& d) { d.certificate = "A"; },
         {"rdp_section", "certificate_row", "footer", "delete"}},
        {"an RDP host with Apple options",
         1,
         [](EditorData& d) {
             // These two would bring the Apple rows on a VNC host. Under protocol 1 the expected
             // set is the same as for a plain RDP host, so the values may stay in the row without
             // any effect on the parts.
             d.high_performance = true;
             d.apple_resolution = 2;
         },
         {"rdp_section", "certificate_none", "footer", "delete"}},
        {"an unknown protocol", 2, [](EditorData&) {}, {"footer", "delete"}},
    };
    // The editor is loaded once and the cases are published into the same panel. Each case
    // therefore also checks that the parts of the case before it go away.
    ASSERT_TRUE(load_editor(saved_host()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_texts(c.protocol);
        // Built anew for each case, so that a change made by one case does not leak into the next.
        EditorData data = saved_host();
        c.change(data);
        publish(data);
        for (const char* part : parts) {
            // Compared in both directions: a part that is missing fails, and so does one that
            // stands where it should not.
            EXPECT_EQ(shown(part), c.present.count(part) == 1) << part;
        }
        // The parts that always stand.
        for (const char* always : {"title", "cancel", "save", "name", "protocol", "host", "port",
                                   "account", "password", "clipboard", "reconnect"}) {
            EXPECT_TRUE(shown(always)) << always;
        }
    }
}

// Switches from VNC to RDP and back without publishing a row. The panel writes the picked protocol
// to globals().hosts itself and rebuilds its sections from it; the callback only tells the
// application.
TEST_F(Editor, ChoosingTheProtocolRebuildsTheSections) {
    write_texts(0);
    EditorData data = saved_host();
    data.view_only = true;
    ASSERT_TRUE(load_editor(data));
    CallRecorder hosts(globals().host_actions);
    // Kept to compare with the position after the way back. A section put back in another place or
    // with another height would move this switch.
    const qreal clipboard_vnc = in_panel("clipboard").y();
    pick("protocol", 1);
    EXPECT_EQ(globals().hosts.protocol(), 1);
    EXPECT_EQ(hosts.calls_of("protocol_chosen"), (std::vector<QVariantList>{{1}}));
    EXPECT_FALSE(shown("apple_section"));
    EXPECT_FALSE(shown("view_only"));
    EXPECT_TRUE(shown("rdp_section"));
    EXPECT_TRUE(shown("clipboard"));
    // The view-only switch is back with the host's setting.
    pick("protocol", 0);
    EXPECT_EQ(globals().hosts.protocol(), 0);
    EXPECT_EQ(hosts.calls_of("protocol_chosen"), (std::vector<QVariantList>{{1}, {0}}));
    ASSERT_TRUE(shown("view_only"));
    EXPECT_TRUE(find("view_only")->property("checked").toBool());
    EXPECT_DOUBLE_EQ(in_panel("clipboard").y(), clipboard_vnc);
    EXPECT_LT(in_panel("view_only").y(), in_panel("clipboard").y());
    // The view-only switch was created again in its checked state. That must not count as a flip
    // by the user, or a change of protocol would alter the host's settings.
    EXPECT_TRUE(hosts.calls_of("toggle").empty());
}

// ---------------------------------------------------------------- layout

TEST_F(Editor, RowsStandInTheirColumnsAtTheWidestWidth) {
    write_texts(0);
    EditorData data = every_vnc_part();
    ASSERT_TRUE(load_editor(data));
    // Gives an item's rectangle in the panel's coordinates, so that items of different rows can be
    // compared. A missing item is reported by name and yields an empty rectangle, which lets the
    // remaining checks run instead of reading through a null pointer.
    auto geometry = [&](const char* name) {
        QQuickItem* item = find(name);
        EXPECT_NE(item, nullptr) << name;
        if (item == nullptr) return QRectF();
        return QRectF(in_panel(name), QSizeF(item->width(), item->height()));
    };
    // Inner width 516: a control of a standard row starts at 12 + 116.
    for (const char* name : {"name", "protocol", "account", "apple_session", "apple_resolution"}) {
        // The control fills what the label leaves: 516 - 116 = 400, so it ends at 128 + 400 = 528.
        // The right edges checked below are this same 528.
        SCOPED_TRACE(name);
        EXPECT_DOUBLE_EQ(geometry(name).x(), 128);
        EXPECT_DOUBLE_EQ(geometry(name).width(), 400);
        EXPECT_DOUBLE_EQ(geometry(name).height(), 32);
    }
    // Host and port share the 400 of one control: 322 + 8 + 70 = 400. The port thus starts at 458
    // and ends at 528 like the other rows.
    EXPECT_DOUBLE_EQ(geometry("host").width(), 322);
    EXPECT_DOUBLE_EQ(geometry("port").x(), 128 + 322 + 8);
    EXPECT_DOUBLE_EQ(geometry("port").width(), 70);
    // "Remove" stands 8 after the narrower password field, at the row's top.
    const QRectF password = geometry("password");
    const QRectF remove = geometry("remove_password");
    EXPECT_DOUBLE_EQ(remove.x(), password.right() + 8);
    EXPECT_DOUBLE_EQ(remove.right(), 528);
    EXPECT_DOUBLE_EQ(remove.height(), 28);
    EXPECT_DOUBLE_EQ(remove.y(), password.y());
    // The size row: width field, the sign 8 after it, the height field at the end.
    EXPECT_DOUBLE_EQ(geometry("size_width").x(), 128);
    EXPECT_DOUBLE_EQ(geometry("size_width").width(), 70);
    // The width field ends at 128 + 70 = 198 and the gap of 8 puts the sign at 206, which is 12 +
    // 194.
    EXPECT_DOUBLE_EQ(geometry("sign").x(), 12 + 194);
    EXPECT_DOUBLE_EQ(geometry("size_height").right(), 528);
    // Headings of sections stand 12 below the row above; rows 6 below them.
    EXPECT_DOUBLE_EQ(geometry("apple_heading").y(), password.bottom() + 12);
    EXPECT_DOUBLE_EQ(geometry("apple_session").y(), geometry("apple_heading").bottom() + 6);
    EXPECT_DOUBLE_EQ(geometry("header").height(), 28);
    EXPECT_DOUBLE_EQ(geometry("save").right(), 528);
    EXPECT_DOUBLE_EQ(geometry("save").height(), 28);

    // Without a stored password the field reaches the row's end; a new host
    // ends 12 below its last switch.
    data.password_saved = false;
    // A new host has no footer, so the reconnect switch becomes the last item and the bottom
    // margin can be measured from it.
    data.is_new = true;
    publish(data);
    EXPECT_DOUBLE_EQ(geometry("password").right(), 528);
    EXPECT_DOUBLE_EQ(panel()->implicitHeight(), geometry("reconnect").bottom() + 12);
    // An RDP size row: the same places.
    write_texts(1);
    data.rdp_resolution = 2;
    publish(data);
    // Both size rows use the same object names. The lookup stays unambiguous because the Apple
    // section is gone under protocol 1, although the row still holds its Apple settings.
    EXPECT_DOUBLE_EQ(geometry("size_width").x(), 128);
    EXPECT_DOUBLE_EQ(geometry("sign").x(), 12 + 194);
    EXPECT_DOUBLE_EQ(geometry("size_height").right(), 528);
    EXPECT_DOUBLE_EQ(geometry("scale").y(), geometry("size_width").bottom() + 6);
    EXPECT_DOUBLE_EQ(geometry("program").width(), 400);
}

// Compares three heights of one panel: short texts, long texts at full width, and the same long
// texts at width 400. Each step must make the implicit height larger, since the window takes its
// height from that value.
TEST_F(Editor, WrappedTextsMakeThePanelTallerForANarrowWidth) {
    write_texts(1);
    EditorData data = saved_host();
    ASSERT_TRUE(load_editor(data));
    const qreal plain = panel()->implicitHeight();
    data.error = QStringLiteral(
        "the host could not be saved: the folder of saved hosts cannot be written, because the "
        "disk is full or the folder belongs to another user, and nothing else was changed; the "
        "texts of the editor stay as they are, so that they can be corrected and saved again");
    // Replaces the delete button with the question, which contains the title. The long title below
    // makes this text wrap as well.
    data.confirming = true;
    data.title = QStringLiteral("A host with a name long enough to wrap the question");
    publish(data);
    const qreal wide = panel()->implicitHeight();
    EXPECT_GT(wide, plain);
    QQuickItem* error = find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_DOUBLE_EQ(error->width(), kWidth - 24);
    // The error stands 8 below the header, which is 28 tall. The connection heading then follows 8
    // below the error's real height, so a longer message pushes the rows down instead of covering
    // them.
    EXPECT_DOUBLE_EQ(in_panel("error").y(), in_panel("header").y() + 28 + 8);
    EXPECT_DOUBLE_EQ(in_panel("connection_heading").y(),
                     in_panel("error").y() + error->height() + 8);
    const qreal error_lines = error->height();
    // A narrower panel wraps the error, the question and the certificate
    // sentence to more lines and reports the extra height.
    panel()->setWidth(400);
    // The new width must be laid out before heights are read, otherwise the values of the wide
    // panel would be compared with themselves.
    relayout();
    EXPECT_GT(error->height(), error_lines);
    EXPECT_GT(panel()->implicitHeight(), wide);
    // The button's place is mapped to the panel because it lies inside the confirmation. Its right
    // edge must be 400 - 12 = 388: the wrapped question may take height, but must not push the
    // buttons out of the panel.
    EXPECT_DOUBLE_EQ(find("confirm_delete")->mapToItem(panel(), QPointF(0, 0)).x() +
                         find("confirm_delete")->width(),
                     400 - 12);
    // The times line is cut, never wrapped.
    QQuickItem* times = find("times");
    ASSERT_NE(times, nullptr);
    EXPECT_EQ(times->property("lineCount").toInt(), 1);
}

// ---------------------------------------------------------------- header

TEST_F(Editor, SaveFollowsTheTextsAndReturnSavesOnlyValidInput) {
    // Each case types name, host and port, then checks the save button and the Return key against
    // the same flag, because both must follow one rule. The name and the host must not be empty,
    // though a single blank passes as a name. For the port the limits 1 and 65535 pass, while
    // their neighbours 0 and 65536 fail.
    write_texts(0);
    ASSERT_TRUE(load_editor(new_host()));
    EXPECT_EQ(find("title")->property("text").toString(), "New host");
    CallRecorder hosts(globals().host_actions);
    const struct {
        const char* name;
        const char* host;
        const char* port;
        bool valid;
    } cases[] = {
        {"Mac", "mac.local", "5900", true},   {"", "mac.local", "5900", false},
        {"Mac", "", "5900", false},           {" ", "mac.local", "5900", true},
        {"Mac", "mac.local", "", false},      {"Mac", "mac.local", "0", false},
        {"Mac", "mac.local", "65536", false}, {"Mac", "mac.local", "abc", false},
        {"Mac", "mac.local", "1", true},      {"Mac", "mac.local", "65535", true},
        {"Mac", "mac.local", "80.5", true},
    };
    QQuickItem* name = find("name");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.host + "/" + c.port);
        // Forgets the calls of the case before, so that the count below is 1 or 0 for this case
        // alone.
        hosts.clear();
        // Typed into the fields, as a user does.
        for (const auto& [field, text] :
             {std::pair{"name", c.name}, std::pair{"host", c.host}, std::pair{"port", c.port}}) {
            focus(find(field));
            // The field still holds the text of the case before. It is selected and deleted first,
            // so that typing an empty text really leaves the field empty.
            QTest::keySequence(&view(), QKeySequence::SelectAll);
            press(Qt::Key_Backspace);
            type(QString::fromUtf8(text));
        }
        // What was typed must arrive unchanged in the bound string. The two texts with other
        // characters than digits cannot pass through the field, so they are written to the string
        // directly to reach the check for a valid port.
        if (std::string(c.port) != "abc" && std::string(c.port) != "80.5") {
            EXPECT_EQ(globals().hosts.port(), c.port);
        } else {
            globals().hosts.write_port(c.port);  // the field takes digits only
            settle();
        }
        EXPECT_EQ(find("save")->isEnabled(), c.valid);
        // Return is pressed in the name field in every case, also when the wrong text stands in
        // another field. The key must therefore ask for the validity of the whole editor and not
        // only of its own field.
        focus(name);
        press(Qt::Key_Return);
        EXPECT_EQ(hosts.calls_of("save_editor").size(), c.valid ? 1u : 0u);
    }
    EXPECT_EQ(globals().hosts.name(), "Mac");
    EXPECT_EQ(globals().hosts.host(), "mac.local");
}

TEST_F(Editor, TitleAndPasswordPlaceholderFollowTheRow) {
    write_texts(0);
    EditorData data = saved_host();
    data.password_saved = true;
    ASSERT_TRUE(load_editor(data));
    EXPECT_EQ(find("title")->property("text").toString(), "Studio");
    EXPECT_EQ(find("password")->property("placeholder_text").toString(), "••••••••••");
    focus(find("name"));
    type("Renamed");
    // The focus leaves the cursor behind the existing text, so typing appends to it. The title
    // does not follow, as it comes from the row and not from the bound name.
    EXPECT_EQ(globals().hosts.name(), "StudioRenamed");
    EXPECT_EQ(find("title")->property("text").toString(), "Studio") << "the name at opening";
    // The application took the password's removal: only the button goes.
    focus(find("password"));
    // Typed before the row is published: if the password row were built anew by the change, both
    // this text and the focus would be lost.
    type("pw");
    data.password_saved = false;
    publish(data);
    EXPECT_FALSE(shown("remove_password"));
    EXPECT_EQ(find("password")->property("placeholder_text").toString(), "Not saved");
    EXPECT_EQ(globals().hosts.password(), "pw");
    EXPECT_TRUE(find("password")->hasActiveFocus()) << "a row in place keeps the focus";
}

// Tab walks the controls in the panel's order; the panel gives none the
// focus by itself.
TEST_F(Editor, TabMovesThroughTheControlsInOrder) {
    write_texts(0);
    EditorData data = saved_host();
    data.password_saved = true;
    ASSERT_TRUE(load_editor(data));
    // With nothing focused, the focus may be reported as null, as the window's content item or as
    // the root. Any other item would mean that the panel took the focus while opening.
    EXPECT_TRUE(view().activeFocusItem() == nullptr ||
                view().activeFocusItem() == view().contentItem() ||
                view().activeFocusItem() == root());
    const std::vector<std::string> order = {"cancel",
                                            "save",
                                            "name",
                                            "protocol",
                                            "host",
                                            "port",
                                            "account",
                                            "password",
                                            "remove_password",
                                            "apple_session",
                                            "high_performance",
                                            "shared",
                                            "view_only",
                                            "clipboard",
                                            "reconnect",
                                            "delete"};
    const std::set<std::string> names(order.begin(), order.end());
    std::vector<std::string> visited;
    // Presses Tab exactly as often as there are names. An extra stop on the way shifts the names
    // after it, so the comparison fails for additional controls as well as for missing ones.
    for (std::size_t i = 0; i < order.size(); ++i) {
        press(Qt::Key_Tab);
        QQuickItem* item = view().activeFocusItem();
        // The focus can sit on an item inside a control, so the search climbs to the nearest
        // ancestor with a listed name. If there is none, a question mark is recorded and the place
        // shows up in the comparison.
        while (item != nullptr && names.count(item->objectName().toStdString()) == 0) {
            item = item->parentItem();
        }
        visited.push_back(item ? item->objectName().toStdString() : "?");
    }
    EXPECT_EQ(visited, order);
}

// ---------------------------------------------------------------- callbacks

TEST_F(Editor, EveryControlCallsItsCallbackWithItsKey) {
    // Walks through the controls of both protocols and compares each recorded call with its key
    // and value. The recorder changes no row, so parts disappear or switch state only where the
    // test publishes.
    write_texts(0);
    EditorData data = saved_host();
    data.password_saved = true;
    data.high_performance = true;
    ASSERT_TRUE(load_editor(data));
    CallRecorder hosts(globals().host_actions);
    // Switches: a click reports the new state; the application answers.
    click_on("clipboard");
    EXPECT_EQ(hosts.calls_of("toggle"), (std::vector<QVariantList>{{"clipboard", false}}));
    // The application did not take it: the switch shows the row, not a
    // state of its own.
    EXPECT_TRUE(find("clipboard")->property("checked").toBool());
    // Now the application takes the change. The next click starts from off and so reports true,
    // which shows that the reported state is the opposite of the row and not of the last click.
    data.clipboard = false;
    publish(data);
    click_on("clipboard");
    // The keys are written with hyphens while the object names use underscores: view_only reports
    // "view-only". High performance was on and reports false, but its row is not published, so the
    // resolution list needed below is still there.
    for (const char* name : {"view_only", "reconnect", "high_performance", "shared"}) {
        click_on(name);
    }
    EXPECT_EQ(hosts.calls_of("toggle"), (std::vector<QVariantList>{{"clipboard", false},
                                                                   {"clipboard", true},
                                                                   {"view-only", true},
                                                                   {"reconnect", false},
                                                                   {"high-performance", false},
                                                                   {"shared", true}}));
    // Lists: the key and the picked index, also for the current entry.
    pick("apple_session", 3);
    pick("apple_resolution", 2);
    pick("apple_resolution", 0);
    EXPECT_EQ(hosts.calls_of("choice"),
              (std::vector<QVariantList>{
                  {"session", 3}, {"apple-resolution", 2}, {"apple-resolution", 0}}));
    // Buttons.
    click_on("remove_password");
    click_on("delete");
    // The two buttons of the question exist only while the row says so; the click on delete has
    // merely asked the application. Since no answer follows the click on cancel_delete either, the
    // question stays and confirm_delete can be clicked next.
    data.confirming = true;
    publish(data);
    click_on("cancel_delete");
    click_on("confirm_delete");
    click_on("cancel");
    click_on("save");
    // Object names and callbacks differ here: delete calls forget, cancel_delete calls
    // cancel_forget and confirm_delete calls confirm_forget. Exactly one call each also shows that
    // no button triggers the callback of another.
    for (const char* name : {"remove_password", "forget", "cancel_forget", "confirm_forget",
                             "cancel_editor", "save_editor"}) {
        EXPECT_EQ(hosts.calls_of(name).size(), 1u) << name;
    }

    // The RDP section's controls.
    hosts.clear();
    write_texts(1);
    data.confirming = false;
    // Without a certificate there is only the sentence that none is remembered, and no button to
    // click.
    data.certificate = QStringLiteral("ABCD");
    // Starts one switch as on, so that the two clicks below report both directions: wallpaper goes
    // to false, window_drag to true.
    data.rdp_wallpaper = true;
    publish(data);
    click_on("wallpaper");
    click_on("window_drag");
    pick("rdp_resolution", 2);
    pick("scale", 7);
    pick("scale", 0);
    pick("colors", 3);
    pick("sound", 1);
    click_on("forget_certificate");
    EXPECT_EQ(hosts.calls_of("toggle"),
              (std::vector<QVariantList>{{"wallpaper", false}, {"window-drag", true}}));
    EXPECT_EQ(hosts.calls_of("choice"),
              (std::vector<QVariantList>{
                  {"resolution", 2}, {"scale", 7}, {"scale", 0}, {"colors", 3}, {"sound", 1}}));
    EXPECT_EQ(hosts.calls_of("forget_certificate").size(), 1u);
    focus(find("program"));
    type("cmd.exe");
    EXPECT_EQ(globals().hosts.program(), "cmd.exe");
    EXPECT_EQ(find("program")->property("placeholder_text").toString(), "The desktop");
}

// A save or a deletion runs: nothing can be changed, so nothing typed or
// flipped meanwhile is lost when the editor closes.
TEST_F(Editor, NothingCanBeEditedWhileAJobRuns) {
    write_texts(0);
    EditorData data = every_vnc_part();
    ASSERT_TRUE(load_editor(data));
    // The focus is set before the job starts, because the point is what happens to a field the
    // user is already in.
    focus(find("name"));
    data.busy = true;
    publish(data);
    CallRecorder hosts(globals().host_actions);
    type("x");
    // Typing and deleting are tried separately, since a field could refuse new characters and
    // still let the existing ones be removed.
    press(Qt::Key_Backspace);
    EXPECT_EQ(globals().hosts.name(), "Studio");
    EXPECT_TRUE(find("name")->hasActiveFocus()) << "the field keeps its focus and cursor";
    for (const char* name : {"host", "port", "account", "password", "size_width", "size_height"}) {
        SCOPED_TRACE(name);
        // Text fields are not disabled like the buttons and lists below, so they are focused
        // directly and have to refuse the typed digit themselves.
        focus(find(name));
        type("9");
    }
    EXPECT_EQ(globals().hosts.host(), "studio.local");
    EXPECT_EQ(globals().hosts.port(), "5900");
    EXPECT_EQ(globals().hosts.password(), "");
    EXPECT_EQ(globals().hosts.apple_width(), "");
    for (const char* name : {"cancel", "save", "remove_password", "delete", "protocol",
                             "apple_session", "apple_resolution", "high_performance", "shared",
                             "view_only", "clipboard", "reconnect"}) {
        SCOPED_TRACE(name);
        // Besides the disabled state, a click is tried, so that a control which looks disabled but
        // still reacts is noticed by the checks after the loop.
        EXPECT_FALSE(find(name)->isEnabled());
        click_on(name);
    }
    // The protocol list writes the bound value itself, so an empty list of callbacks alone would
    // not prove that nothing changed.
    EXPECT_EQ(globals().hosts.protocol(), 0);
    EXPECT_EQ(hosts.callback_names(), std::vector<std::string>{});
    // The RDP section likewise.
    write_texts(1);
    data.certificate = QStringLiteral("ABCD");
    publish(data);
    for (const char* name : {"rdp_resolution", "scale", "colors", "sound", "wallpaper",
                             "animations", "forget_certificate", "program", "folder"}) {
        SCOPED_TRACE(name);
        click_on(name);
        // The click may have given a text field the focus. The digit must then not arrive in it,
        // nor reach a list or a switch.
        type("1");
    }
    EXPECT_EQ(globals().hosts.program(), "");
    EXPECT_EQ(hosts.callback_names(), std::vector<std::string>{});
    // The job ended: everything answers again.
    data.busy = false;
    publish(data);
    click_on("wallpaper");
    focus(find("folder"));
    type("C:\\");
    EXPECT_EQ(hosts.calls_of("toggle"), (std::vector<QVariantList>{{"wallpaper", true}}));
    EXPECT_EQ(globals().hosts.folder(), "C:\\");
}

// ---------------------------------------------------------------- accessibility

// One exposed item as a line: its kind, then its name, =value, ~placeholder,
// and on/off for what can be checked.
std::string line_of(QAccessibleInterface* node) {
    std::string kind;
    switch (node->role()) {
        case QAccessible::StaticText:
            kind = "text";
            break;
        case QAccessible::Button:
            kind = "button";
            break;
        case QAccessible::EditableText:
            kind = "input";
            break;
        case QAccessible::ComboBox:
            kind = "list";
            break;
        case QAccessible::CheckBox:
            kind = "switch";
            break;
        default:
            // Other roles are written with their number. This lets lines() drop plain containers
            // by their text, and makes an unexpected role visible in the failed comparison.
            kind = "role " + std::to_string(int(node->role()));
            break;
    }
    std::string out = kind;
    // Empty texts are left out together with their mark. An empty field with a placeholder gives
    // "input Width ~2560", and one with neither gives just "input Folder".
    const auto add = [&](const char* mark, const QString& text) {
        if (!text.isEmpty()) out += " " + std::string(mark) + text.toStdString();
    };
    add("", node->text(QAccessible::Name));
    add("=", node->text(QAccessible::Value));
    add("~", node->text(QAccessible::Description));
    // Only checkable items get a state, so a plain button ends with its name while a switch reads
    // like "switch Clipboard on".
    if (node->state().checkable) out += node->state().checked ? " on" : " off";
    return out;
}

// Goes through the tree depth first and writes a node before its children, so the lines come in
// the order in which the tree presents the items. Null children are skipped.
void walk(QAccessibleInterface* node, std::vector<std::string>& out) {
    if (node == nullptr) return;
    out.push_back(line_of(node));
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), out);
}

// Adds access to the exposed tree: the whole of it as lines for comparison, or one interface for
// acting on it. The lines are a snapshot, so a test asks for them again after each publish.
class EditorAccessibility : public Editor {
  protected:
    std::vector<std::string> lines() {
        // Layout comes first, so that parts created or removed by the last publish are settled
        // before the tree is read.
        relayout();
        std::vector<std::string> out;
        QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&view());
        for (int i = 0; i < top->childCount(); ++i) walk(top->child(i), out);
        // The root and the panel are plain containers without a role.
        std::erase_if(out, [](const std::string& l) { return l == "role 9" || l == "role 0"; });
        // Containers are dropped only if the line is exactly the bare role. One that gained a name
        // or a value stays in the list and makes the comparison fail.
        return out;
    }
    QAccessibleInterface* iface(const char* name) {
        QQuickItem* item = find(name);
        if (item == nullptr) return nullptr;
        // A text field keeps its editable part in a child named "input", and that child carries
        // the interface wanted here. Controls without such a child are asked directly.
        if (auto* inner = item->findChild<QQuickItem*>("input")) item = inner;
        return QAccessible::queryAccessibleInterface(item);
    }
    // The exposed button whose caption is `caption`, searched from an item.
    static QAccessibleInterface* button_in(QAccessibleInterface* node, const QString& caption) {
        if (node == nullptr) return nullptr;
        if (node->role() == QAccessible::Button && node->text(QAccessible::Name) == caption) {
            return node;
        }
        for (int i = 0; i < node->childCount(); ++i) {
            // Returns the first match in tree order. That matters for captions used twice: while a
            // deletion is being confirmed, the header's Cancel is found before the one in the
            // question.
            if (auto* found = button_in(node->child(i), caption)) return found;
        }
        return nullptr;
    }
};

TEST_F(EditorAccessibility, RolesNamesAndOrderOfAVncHost) {
    write_texts(0);
    EditorData data = every_vnc_part();
    data.error = QStringLiteral("bad port");
    ASSERT_TRUE(load_editor(data));
    // Set before the list is compared: the expected line for the password has a placeholder but no
    // "=" part, although the field is filled.
    globals().hosts.write_password("s3cret");
    // The whole list is compared in order, so an additional exposed item, a changed caption or two
    // swapped rows fail alike. A new control needs its line at the place where it stands in the
    // panel.
    const std::vector<std::string> expected = {"text Studio",
                                               "button Cancel",
                                               "button Save",
                                               "text bad port",
                                               "text Connection",
                                               "text Name",
                                               "input Name =Studio",
                                               "text Protocol",
                                               "list Protocol =VNC",
                                               "text Host",
                                               "input Host =studio.local ~studio-mac.local",
                                               "input Port =5900",
                                               "text Account",
                                               "input Account ~macOS account",
                                               "text Password",
                                               "input Password ~••••••••••",
                                               "button Remove",
                                               "text Apple Screen Sharing",
                                               "text Session",
                                               "list Session =Ask every time",
                                               "switch High performance on",
                                               "text Resolution",
                                               "list Resolution =Fixed size",
                                               "text Size",
                                               "input Width ~2560",
                                               "text ×",
                                               "input Height ~1600",
                                               "text VNC",
                                               "switch Keep other viewers connected off",
                                               "text Session",
                                               "switch Start view only off",
                                               "switch Clipboard on",
                                               "switch Reconnect automatically on",
                                               "text last connected never, saved 3 d ago",
                                               "button Delete"};
    EXPECT_EQ(lines(), expected);
    // The typed password is never told, also not through the text interface.
    QAccessibleInterface* password = iface("password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->text(QAccessible::Value), "");
    ASSERT_NE(password->textInterface(), nullptr);
    // Even the length stays hidden: six characters were written, yet the count told is 0.
    EXPECT_EQ(password->textInterface()->characterCount(), 0);
    // Answers follow the data at once.
    data.password_saved = false;
    data.confirming = true;
    publish(data);
    const auto after = lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), "input Password ~Not saved"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "button Remove"), 0);
    // The last four lines are the footer. While confirming, the question and its two buttons stand
    // after the times line, and the single delete button is gone.
    const std::vector<std::string> footer(after.end() - 4, after.end());
    EXPECT_EQ(footer, (std::vector<std::string>{
                          "text last connected never, saved 3 d ago",
                          "text Delete Studio? The host file and its saved password are removed. "
                          "Sessions stay open.",
                          "button Cancel", "button Delete"}));
}

TEST_F(EditorAccessibility, RolesNamesAndOrderOfAnRdpHost) {
    write_texts(1);
    EditorData data = saved_host();
    data.certificate = QStringLiteral("ABCD EF01");
    data.rdp_font_smoothing = true;
    data.sound = 1;
    data.scale = 1;
    // Makes the title "New host" and removes the footer, so the list ends with the reconnect
    // switch. The name field still shows the bound text, which does not depend on this flag.
    data.is_new = true;
    ASSERT_TRUE(load_editor(data));
    const std::vector<std::string> expected = {"text New host",
                                               "button Cancel",
                                               "button Save",
                                               "text Connection",
                                               "text Name",
                                               "input Name =Studio",
                                               "text Protocol",
                                               "list Protocol =RDP",
                                               "text Host",
                                               "input Host =studio.local ~studio-mac.local",
                                               "input Port =3389",
                                               "text Account",
                                               "input Account ~macOS account",
                                               "text Password",
                                               "input Password ~Not saved",
                                               "text Display",
                                               "text Resolution",
                                               "list Resolution =Autofit, follows the window",
                                               "text Scale",
                                               "list Scale =100 %",
                                               "text Colours",
                                               "list Colours =32 bits",
                                               "text Experience",
                                               "switch Desktop background off",
                                               "switch Font smoothing on",
                                               "switch Visual styles off",
                                               "switch Desktop composition off",
                                               "switch Window contents while dragging off",
                                               "switch Menu and window animation off",
                                               "text Sound",
                                               "text Play",
                                               "list Play =Off",
                                               "text Program",
                                               "text Start",
                                               "input Start ~The desktop",
                                               "text Folder",
                                               "input Folder",
                                               "text Certificate",
                                               "text ABCD EF01",
                                               "button Forget",
                                               "text Session",
                                               "switch Clipboard on",
                                               "switch Reconnect automatically on"};
    EXPECT_EQ(lines(), expected);
    // An empty certificate swaps the fingerprint and its button for one sentence, and the list
    // must follow without loading the editor again.
    data.certificate.clear();
    publish(data);
    const auto after = lines();
    EXPECT_EQ(std::count(after.begin(), after.end(),
                         "text None remembered yet. The first connection takes the host's."),
              1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "button Forget"), 0);
}

// Acts only through the accessibility interfaces where they offer the action, and expects the same
// callbacks and bound strings as from mouse and keyboard. The last part repeats the actions while
// a job runs.
TEST_F(EditorAccessibility, ActionsDoWhatTheUserWould) {
    write_texts(1);
    EditorData data = saved_host();
    ASSERT_TRUE(load_editor(data));
    CallRecorder hosts(globals().host_actions);
    // The default action of a switch flips it.
    QAccessibleInterface* wallpaper = iface("wallpaper");
    ASSERT_NE(wallpaper, nullptr);
    ASSERT_NE(wallpaper->actionInterface(), nullptr);
    // The row has the wallpaper off, so the press must report true, just as a click would.
    wallpaper->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(hosts.calls_of("toggle"), (std::vector<QVariantList>{{"wallpaper", true}}));
    // Expand opens the list; a pick from it goes its usual way.
    QAccessibleInterface* sound = iface("sound");
    ASSERT_NE(sound, nullptr);
    EXPECT_TRUE(sound->state().expandable);
    EXPECT_FALSE(sound->state().expanded);
    EXPECT_EQ(sound->text(QAccessible::Name), "Play");
    ASSERT_NE(sound->actionInterface(), nullptr);
    sound->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    // The opened list needs a layout pass before its state is read and one of its entries is
    // clicked.
    relayout();
    EXPECT_TRUE(sound->state().expanded);
    click_entry("sound", 1);
    EXPECT_FALSE(sound->state().expanded);
    EXPECT_EQ(hosts.calls_of("choice"), (std::vector<QVariantList>{{"sound", 1}}));
    // Set value writes the bound string and saves nothing; set selection
    // selects.
    QAccessibleInterface* folder = iface("folder");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->text(QAccessible::Name), "Folder");
    folder->setText(QAccessible::Value, QStringLiteral("C:\\Work"));
    settle();
    EXPECT_EQ(globals().hosts.folder(), "C:\\Work");
    // Selects from position 1 up to 3 and reads the range back; the first argument is the index of
    // the selection, not a position in the text.
    folder->textInterface()->setSelection(0, 1, 3);
    int start = -1;
    int end = -1;
    folder->textInterface()->selection(0, &start, &end);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
    iface("host")->setText(QAccessible::Value, QStringLiteral("10.0.0.9"));
    settle();
    EXPECT_EQ(globals().hosts.host(), "10.0.0.9");
    EXPECT_TRUE(hosts.calls_of("save_editor").empty());
    // Buttons are pressed like a click, while they are enabled.
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&view());
    QAccessibleInterface* save = button_in(top, QStringLiteral("Save"));
    ASSERT_NE(save, nullptr);
    // The texts form a valid host at this point, so the button is enabled and the press counts as
    // one save.
    save->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(hosts.calls_of("save_editor").size(), 1u);
    data.busy = true;
    publish(data);
    // The interface fetched before the publish is used again, so it has to report the current
    // state and not the one it had when it was found.
    EXPECT_TRUE(save->state().disabled);
    // Assistive technology calls actions directly, without the mouse handling that a disabled
    // control ignores. Each action must therefore check for the running job itself, and so must
    // setting a value.
    save->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    iface("clipboard")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    iface("folder")->setText(QAccessible::Value, QStringLiteral("late"));
    settle();
    // Both counts stay at 1, from the save and the wallpaper switch before the job, and the folder
    // keeps its earlier text instead of "late".
    EXPECT_EQ(hosts.calls_of("save_editor").size(), 1u);
    EXPECT_EQ(hosts.calls_of("toggle").size(), 1u);
    EXPECT_EQ(globals().hosts.folder(), "C:\\Work");
}

}  // namespace
