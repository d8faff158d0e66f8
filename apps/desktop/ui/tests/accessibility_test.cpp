// What text inputs tell assistive technology: a hidden text (a password
// field, password echo on edit, no echo) reports no value and an empty text
// interface, keeps its name and description, and a plain field reports its
// text as before. And what a control that is being destroyed answers: the
// role a reader asks for as the control leaves its parent.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QPointer>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui::testing;

namespace {

constexpr char kInputs[] = R"(
import QtQuick
import Vellicast.Ui
Column {
    spacing: 4
    Field { objectName: "plain"; width: 240; placeholder_text: "Search"; text: "visible" }
    Field {
        objectName: "secret"; width: 240; placeholder_text: "Your password"; text: "s3cret"
        accessible_name: "Password"; input_type: Field.InputType.Password
    }
    TextInput {
        objectName: "on_edit"; width: 120; height: 20; text: "pin-echo"
        echoMode: TextInput.PasswordEchoOnEdit
        Accessible.name: "pin"
    }
    TextInput {
        objectName: "no_echo"; width: 120; height: 20; text: "pin-none"
        echoMode: TextInput.NoEcho
        Accessible.name: "pin"
    }
    TextInput {
        objectName: "switchable"; width: 120; height: 20; text: "code-later"
        Accessible.name: "code"
    }
}
)";

class AccessibleText : public QmlFixture {
  protected:
    // The offscreen platform has no accessibility bridge, so the toolkit
    // never becomes "active" here; the interfaces a reader would be handed
    // are asked for directly, as the bridge does.
    void SetUp() override {
        QmlFixture::SetUp();
        ASSERT_TRUE(load_text(kInputs, QSize(300, 200)));
    }
    // The text input itself: a Field's inner "input", or the named item.
    QQuickItem* input(const char* name) {
        QQuickItem* item = find(name);
        if (item == nullptr) return nullptr;
        if (auto* inner = item->findChild<QQuickItem*>("input")) return inner;
        return item;
    }
    QAccessibleInterface* iface(const char* name) {
        QQuickItem* item = input(name);
        return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    }
    static void select_all(QQuickItem* item) {
        QMetaObject::invokeMethod(item, "selectAll");
        settle();
    }
    // Everything the interface would let a reader learn of the text.
    static void expect_nothing_told(QAccessibleInterface* a, const QString& secret) {
        EXPECT_EQ(a->text(QAccessible::Value), "");
        EXPECT_FALSE(a->text(QAccessible::Name).contains(secret));
        EXPECT_FALSE(a->text(QAccessible::Description).contains(secret));
        QAccessibleTextInterface* t = a->textInterface();
        if (t == nullptr) return;  // no text interface tells nothing either
        EXPECT_EQ(t->characterCount(), 0);
        EXPECT_EQ(t->text(0, int(secret.size())), "");
        EXPECT_EQ(t->selectionCount(), 0);
        EXPECT_EQ(t->cursorPosition(), 0);
        int start = -1;
        int end = -1;
        for (auto boundary : {QAccessible::CharBoundary, QAccessible::WordBoundary,
                              QAccessible::LineBoundary, QAccessible::NoBoundary}) {
            EXPECT_EQ(t->textAtOffset(0, boundary, &start, &end), "");
            EXPECT_EQ(t->textAfterOffset(0, boundary, &start, &end), "");
            EXPECT_EQ(t->textBeforeOffset(1, boundary, &start, &end), "");
            EXPECT_EQ(start, 0);
            EXPECT_EQ(end, 0);
        }
    }
};

TEST_F(AccessibleText, HiddenTextIsNeverReported) {
    struct Case {
        const char* name;
        QString secret;
        QString accessible_name;
    };
    const Case cases[] = {
        {"secret", "s3cret", "Password"},
        {"on_edit", "pin-echo", "pin"},
        {"no_echo", "pin-none", "pin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem* item = input(c.name);
        ASSERT_NE(item, nullptr);
        item->forceActiveFocus();
        select_all(item);
        QAccessibleInterface* a = iface(c.name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::EditableText);
        expect_nothing_told(a, c.secret);
        if (!c.accessible_name.isEmpty()) {
            EXPECT_EQ(a->text(QAccessible::Name), c.accessible_name);
        }
    }
    // The password field keeps its description and its password state.
    QAccessibleInterface* secret = iface("secret");
    EXPECT_EQ(secret->text(QAccessible::Description), "Your password");
    EXPECT_TRUE(secret->state().passwordEdit);

    // Walking the window as a reader does finds no hidden text anywhere.
    for (const AccessibleNode& node : accessible_tree(&view())) {
        for (const char* text : {"s3cret", "pin-echo", "pin-none"}) {
            EXPECT_EQ(node.value.find(text), std::string::npos) << node.name;
            EXPECT_EQ(node.name.find(text), std::string::npos) << node.value;
        }
    }
}

TEST_F(AccessibleText, PlainTextIsReported) {
    QQuickItem* item = input("plain");
    ASSERT_NE(item, nullptr);
    item->forceActiveFocus();
    select_all(item);
    QAccessibleInterface* a = iface("plain");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Value), "visible");
    EXPECT_EQ(a->text(QAccessible::Description), "Search");
    EXPECT_FALSE(a->state().passwordEdit);
    QAccessibleTextInterface* t = a->textInterface();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->characterCount(), 7);
    EXPECT_EQ(t->text(0, 7), "visible");
    ASSERT_EQ(t->selectionCount(), 1);
    int start = -1;
    int end = -1;
    t->selection(0, &start, &end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 7);
}

// The echo mode is looked at on every question, not when the interface is
// made: a field that starts hiding its text stops reporting it, and a
// revealed password is still a password.
TEST_F(AccessibleText, FollowsTheEchoModeAfterTheInterfaceExists) {
    QQuickItem* item = input("switchable");
    ASSERT_NE(item, nullptr);
    QAccessibleInterface* a = iface("switchable");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Value), "code-later");
    item->setProperty("echoMode", 2);  // TextInput.Password
    settle();
    expect_nothing_told(a, "code-later");
    EXPECT_EQ(a->text(QAccessible::Name), "code");
    item->setProperty("echoMode", 0);  // TextInput.Normal
    settle();
    EXPECT_EQ(a->text(QAccessible::Value), "code-later");

    QQuickItem* secret = find("secret");
    QAccessibleInterface* s = iface("secret");
    ASSERT_TRUE(secret && s);
    secret->forceActiveFocus();
    secret->setProperty("revealed", true);
    settle();
    ASSERT_EQ(input("secret")->property("echoMode").toInt(), 0);  // shown in the clear
    expect_nothing_told(s, "s3cret");
}

// Once a reader listens, the toolkit marks a password field's Accessible
// attachment as a password edit, and the attachment then withholds the name
// QML gave it: the field reached the reader unnamed. The offscreen platform
// never has a reader, so the attachment is marked here as the toolkit marks
// it. The field keeps its name and still tells nothing of its text, also
// while the password is shown in the clear.
TEST_F(AccessibleText, APasswordFieldKeepsItsNameOnceMarkedAPasswordEdit) {
    QQuickItem* item = input("secret");
    ASSERT_NE(item, nullptr);
    // The Accessible attachment is a child of the item it is attached to.
    QObject* attached = nullptr;
    for (QObject* child : item->children()) {
        if (child->inherits("QQuickAccessibleAttached")) attached = child;
    }
    ASSERT_NE(attached, nullptr);
    ASSERT_TRUE(attached->setProperty("passwordEdit", true));
    ASSERT_EQ(attached->property("name").toString(), "");  // what the attachment answers now
    QAccessibleInterface* a = iface("secret");
    ASSERT_NE(a, nullptr);
    item->forceActiveFocus();
    select_all(item);
    for (bool revealed : {false, true, false}) {
        SCOPED_TRACE(revealed);
        find("secret")->setProperty("revealed", revealed);
        settle();
        EXPECT_EQ(a->text(QAccessible::Name), "Password");
        EXPECT_EQ(a->text(QAccessible::Description), "Your password");
        EXPECT_TRUE(a->state().passwordEdit);
        expect_nothing_told(a, "s3cret");
    }
    // A field given no name gets none (its text is not its name).
    EXPECT_EQ(iface("plain")->text(QAccessible::Name), "");
}

// A toolkit control deleted while it still stands in its parent, as a
// drop-down's list model deletes the list's rows: it reports itself hidden
// from its destructor, and a listening reader asks it for its role and
// states there. The toolkit would answer through a virtual function the
// half-destroyed control no longer has (it overwrote the control and brought
// the program down); the control answers with the role its QML gave it.
class AccessibleControl : public QmlFixture {};

TEST_F(AccessibleControl, AControlLeavingItsParentFromItsDestructorAnswersSafely) {
    struct Case {
        const char* qml;
        QAccessible::Role role;
    };
    const Case cases[] = {
        {"ItemDelegate { text: \"Entry\"; Accessible.name: text }", QAccessible::Client},
        {"Switch { text: \"Sound\"; Accessible.role: Accessible.CheckBox }", QAccessible::CheckBox},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qml);
        ASSERT_TRUE(load_text(QByteArray("import QtQuick\nimport QtQuick.Controls.Basic\n"
                                         "Item { width: 200; height: 100\n") +
                              c.qml + "\n}"));
        QQuickItem* control = root()->childItems().value(0);
        ASSERT_NE(control, nullptr);
        QAccessibleInterface* live = QAccessible::queryAccessibleInterface(control);
        ASSERT_NE(live, nullptr);
        EXPECT_NE(live->role(), QAccessible::NoRole);
        std::vector<QAccessible::Role> asked;
        QObject::connect(control, &QQuickItem::parentChanged, [&](QQuickItem*) {
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
            ASSERT_NE(a, nullptr);
            asked.push_back(a->role());
            (void)a->state();
            (void)a->text(QAccessible::Name);
        });
        delete control;
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked.front(), c.role);
    }
}

}  // namespace
