// The sign-in card: what it shows for each request, its method list and
// keys, what its answers carry, a fresh card for another tab, its
// accessibility and pictures in both schemes and languages.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTest>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// The card's tab is bound to the root's row property, so a test feeds the card by setting that one
// property from C++ and the binding carries the change on.
constexpr char kScene[] = R"(
import QtQuick
import Vellicast.Ui
Item {
    id: scene
    property var row: null
    SignInPrompt { objectName: "prompt"; anchors.fill: parent; tab: scene.row }
}
)";

// One sign-in request with defaults for what a test does not care about. The tests use designated
// initializers, which C++ requires in declaration order, so moving a field here breaks the cases
// that name it.
struct Request {
    bool account = false;
    bool password = false;
    bool ask = false;
    bool none = false;
    int method = 0;
    bool is_mac = true;
    bool can_save = false;
    QString error = QString();
    QString account_name = QString();
    int id = 1;
};

// Turns a request into the row the card reads. The host, the detail text and the prompt kind are
// the same for every request, so the expected texts below can be written out in full.
QVariantMap row_of(const Request& r) {
    return QVariantMap{
        {"id", r.id},
        {"prompt", 1},
        {"prompt_host", "studio.local"},
        {"sign_in_detail", "studio.local asks for a password"},
        {"sign_in_error", r.error},
        {"account", r.account_name},
        {"sign_in_method", r.method},
        {"sign_in_fields", r.can_save},
        {"is_mac", r.is_mac},
        {"offers_account", r.account},
        {"offers_password", r.password},
        {"offers_ask", r.ask},
        {"offers_none", r.none},
    };
}

class SignInCard : public QmlFixture {
  protected:
    // Loads a new scene, gives it the row and starts a new recorder, so answers and cancels count
    // from zero after each call. It returns false only when the scene does not load, which the
    // tests assert on. To change the row of a card that is already open, use show.
    bool open(const Request& r, QSize size = QSize(600, 480)) {
        if (!load_text(kScene, size)) return false;
        show(r);
        // The card is created for a row, as the session area creates it.
        prompt()->setProperty("shown_tab", -1);
        QMetaObject::invokeMethod(prompt(), "reset");
        settle();
        // Created last, so signals sent while the card was being set up are not recorded.
        recorder_ = std::make_unique<SignalRecorder>(prompt());
        return true;
    }
    // Replaces the row and keeps the card, its typed texts and its recorder. This is how the tests
    // tell an update of the same tab from a move to another one: by the id in the row.
    void show(const Request& r) {
        root()->setProperty("row", row_of(r));
        settle();
        laid_out();
    }
    QQuickItem* prompt() { return find("prompt"); }
    // The positioners place their items when a frame is made.
    void laid_out() { (void)grab(); }
    int method() { return prompt()->property("method").toInt(); }
    // An item that does not exist, is invisible or has no height counts as not shown, so the tests
    // need not know which way the card hides it.
    bool shown(const char* name) {
        auto* item = find(name);
        return item != nullptr && item->isVisible() && item->height() > 0;
    }
    // Some items report focus through a has_focus property of their own instead of holding it
    // themselves, so both are tried. An item without that property reads as false.
    bool focused(const char* name) {
        auto* item = find(name);
        if (item == nullptr) return false;
        if (item->hasActiveFocus()) return true;
        return item->property("has_focus").toBool();
    }
    void tap(QQuickItem* item) {
        // A frame is made first because the click goes to the item's position, which is out of
        // date until the positioners have run.
        laid_out();
        click(&view(), item);
        settle();
    }
    QString text_of(const char* name) { return find(name)->property("text").toString(); }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(&view(), static_cast<Qt::Key>(key), modifiers);
        settle();
    }
    void type(const QString& text) {
        // Works for Latin-1 text only: QChar::toLatin1 gives 0 for other characters, so Russian
        // text cannot be typed this way.
        for (const QChar c : text) QTest::keyClick(&view(), c.toLatin1());
        settle();
    }
    // Each entry holds the arguments of one sign_in signal in the order method, account, password,
    // save, for example 0, "ann", "pw", true.
    std::vector<QVariantList> answers() { return recorder_->calls_of("sign_in"); }
    std::size_t cancels() { return recorder_->calls_of("cancel").size(); }

    std::unique_ptr<SignalRecorder> recorder_;
};

// ---------------------------------------------------------------- request shapes

TEST_F(SignInCard, WhatEachRequestShows) {
    struct Case {
        const char* name;
        Request request;
        std::vector<int> rows;  // the method rows shown
        bool account;
        bool password;
        bool save;
        const char* primary;
        const char* sub_line;
        const char* focus;  // the initial focus
    };
    // A single offered method shows no method rows, since there is nothing to choose; from two on,
    // each offer has its row. The selected method decides the fields, the button text and the end
    // of the sub line, and an error takes the place of that end. Saving needs both can_save and a
    // method with a password: the asking case has can_save set and still shows no box.
    const std::vector<Case> cases = {
        {"a VNC password only",
         {.password = true, .method = 1, .can_save = true},
         {},
         false,
         true,
         true,
         "Sign In",
         "studio.local asks for a password, VNC password",
         "password"},
        {"a Mac account or asking",
         {.account = true, .ask = true, .method = 0},
         {0, 2},
         true,
         true,
         false,
         "Sign In",
         "studio.local asks for a password, macOS account",
         "account"},
        {"a known account name",
         {.account = true, .method = 0, .is_mac = false, .can_save = true, .account_name = "ann"},
         {},
         true,
         true,
         true,
         "Sign In",
         "studio.local asks for a password, Windows account",
         "password"},
        {"asking for permission saves nothing",
         {.password = true, .ask = true, .method = 2, .can_save = true},
         {1, 2},
         false,
         false,
         false,
         "Ask",
         "studio.local asks for a password, asking for permission",
         "primary"},
        {"no security",
         {.account = true, .password = true, .ask = true, .none = true, .method = 3},
         {0, 1, 2, 3},
         false,
         false,
         false,
         "Connect",
         "studio.local asks for a password, no security",
         "primary"},
        {"after a rejection",
         {.password = true, .method = 1, .error = "wrong password"},
         {},
         false,
         true,
         false,
         "Sign In",
         "studio.local asks for a password: the server rejected the account or password. Try "
         "again.",
         "password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open(c.request));
        EXPECT_EQ(text_of("title").toStdString(), "Sign in to studio.local");
        EXPECT_EQ(text_of("sub_line").toStdString(), c.sub_line);
        std::vector<int> rows;
        // The row numbers are the method numbers, 0 to 3, so gaps are kept: account and asking
        // give 0 and 2.
        for (int m = 0; m < 4; ++m) {
            if (shown(("method" + std::to_string(m)).c_str())) rows.push_back(m);
        }
        EXPECT_EQ(rows, c.rows);
        // Each shown row is 28 high: two offers make 56, four make 112, and a single offer leaves
        // a list of height 0.
        EXPECT_EQ(find("methods")->height(), 28.0 * static_cast<double>(c.rows.size()));
        // With fewer than two rows the list is no tab stop, so Tab does not halt on something
        // without a choice.
        EXPECT_EQ(find("methods")->property("activeFocusOnTab").toBool(), c.rows.size() >= 2);
        EXPECT_EQ(shown("account"), c.account);
        EXPECT_EQ(shown("password"), c.password);
        EXPECT_EQ(shown("save"), c.save);
        EXPECT_EQ(text_of("primary").toStdString(), c.primary);
        // Checks the others as well as the expected one, so exactly one of the four may claim the
        // focus.
        for (const char* name : {"account", "password", "cancel", "primary"}) {
            EXPECT_EQ(focused(name), std::string(name) == c.focus) << name;
        }
        const QColor sub = color_of(find("sub_line"), "color");
        EXPECT_EQ(sub, c.request.error.isEmpty() ? globals().theme.text_secondary()
                                                 : globals().theme.accent());
        // The card: centred, at most 440 wide.
        auto* card = find("card");
        // The area is 600 by 480, wide enough for the full card, so its centre has to lie at 300,
        // 240.
        EXPECT_EQ(card->width(), 440.0);
        EXPECT_NEAR(card->x() + card->width() / 2, 300.0, 0.5);
        EXPECT_NEAR(card->y() + card->height() / 2, 240.0, 0.5);
    }
}

TEST_F(SignInCard, ANarrowAreaKeepsTheFieldsUsable) {
    ASSERT_TRUE(open({.account = true, .method = 0}, QSize(180, 400)));
    // The card leaves 40 of the width free, 180 - 40 = 140. The fields hold their minimum of 160
    // even though that is wider than the card.
    EXPECT_EQ(find("card")->width(), 140.0);
    EXPECT_GE(find("account")->width(), 160.0);
    EXPECT_GE(find("password")->width(), 160.0);
}

// ---------------------------------------------------------------- methods

TEST_F(SignInCard, ArrowKeysStepThroughTheOfferedMethods) {
    struct Case {
        const char* name;
        Request request;
        std::vector<std::pair<int, int>> keys;  // key, the method after it
    };
    // Steps go through the offered methods only and wrap at both ends. With 0 and 2 offered, Down
    // from 0 skips 1 and lands on 2, and the next Down skips 3 and returns to 0. In the last case
    // method 0 has no row: Down goes to the first offer, 1, and Up from there wraps to 3.
    const std::vector<Case> cases = {
        {"all four",
         {.account = true, .password = true, .ask = true, .none = true, .method = 1},
         {{Qt::Key_Down, 2}, {Qt::Key_Down, 3}, {Qt::Key_Right, 0}, {Qt::Key_Up, 3}}},
        {"account and asking",
         {.account = true, .ask = true, .method = 0},
         {{Qt::Key_Down, 2}, {Qt::Key_Down, 0}, {Qt::Key_Left, 2}}},
        {"a preselected method that is not offered",
         {.password = true, .none = true, .method = 0},
         {{Qt::Key_Down, 1}, {Qt::Key_Up, 3}, {Qt::Key_Up, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open(c.request));
        // A preselected method without a row of its own checks no row.
        for (int m = 0; m < 4; ++m) {
            if (shown(("method" + std::to_string(m)).c_str())) {
                // In the last case the request names method 0 while rows 1 and 3 are shown, so
                // neither may be selected.
                EXPECT_EQ(
                    find(("method" + std::to_string(m)).c_str())->property("selected").toBool(),
                    m == c.request.method);
            }
        }
        // The list takes the focus as a whole, and its rows do not take it one by one; the arrow
        // keys then change the selection inside it.
        find("methods")->forceActiveFocus(Qt::TabFocusReason);
        settle();
        for (const auto& [k, expected] : c.keys) {
            key(k);
            EXPECT_EQ(method(), expected) << k;
            // Runs over all four rows, hidden ones included: exactly one is selected, while each
            // carries the focused mark because the list has the focus.
            for (int m = 0; m < 4; ++m) {
                auto* row = find(("method" + std::to_string(m)).c_str());
                EXPECT_EQ(row->property("selected").toBool(), m == expected);
                EXPECT_EQ(row->property("focused").toBool(), true);
            }
        }
        // The user's choice stays when the row names another method.
        Request later = c.request;
        // The first two cases end on methods 3 and 2, so a card that followed the new row would
        // visibly jump to 1.
        later.method = 1;
        const int chosen = method();
        show(later);
        EXPECT_EQ(method(), chosen);
    }
}

TEST_F(SignInCard, AClickChoosesTheMethodAndMovesTheFocus) {
    ASSERT_TRUE(open({.account = true, .password = true, .ask = true, .none = true, .method = 1}));
    struct Case {
        int row;
        const char* focus;
    };
    // Methods with a field send the focus to it: 0 to the account, 1 to the password. Asking and
    // no security have none, so Cancel gets the focus. The last entry repeats method 1 to show
    // that clicking the selected row keeps the choice and the focus.
    for (const Case c : {Case{2, "cancel"}, Case{0, "account"}, Case{3, "cancel"},
                         Case{1, "password"}, Case{1, "password"}}) {
        SCOPED_TRACE(c.row);
        laid_out();
        tap(find(("method" + std::to_string(c.row)).c_str()));
        settle();
        EXPECT_EQ(method(), c.row);
        EXPECT_TRUE(focused(c.focus));
        EXPECT_FALSE(find("methods")->hasActiveFocus()) << "a click never focuses the list";
    }
    // Offers that drop below two take the list away.
    show({.password = true, .method = 1});
    // The row was replaced in place, so the list has to disappear from a card that was showing
    // four rows a moment ago.
    EXPECT_FALSE(shown("methods"));
    EXPECT_FALSE(find("methods")->property("activeFocusOnTab").toBool());
}

// ---------------------------------------------------------------- keys and answers

TEST_F(SignInCard, ReturnEscapeAndTheTabRing) {
    // The account name is empty, so the card starts in that field and the first text typed goes
    // there.
    ASSERT_TRUE(open({.account = true, .ask = true, .method = 0, .can_save = true}));
    EXPECT_TRUE(focused("account"));
    type("ann");
    key(Qt::Key_Return);
    EXPECT_TRUE(focused("password")) << "Return in the account field moves on";
    EXPECT_TRUE(answers().empty());
    type("pw");
    tap(find("save"));
    settle();
    // The focus is put back by hand, so the Return below does not depend on where the click on the
    // box left it.
    find("password")->forceActiveFocus();
    key(Qt::Key_Return);
    ASSERT_EQ(answers().size(), 1u);
    // The method, both texts and the checked box arrive together in one signal; the earlier Return
    // in the account field sent nothing.
    EXPECT_EQ(answers()[0], (QVariantList{0, "ann", "pw", true}));

    // Tab from the primary button wraps to the method list, Shift+Tab back.
    find("primary")->forceActiveFocus(Qt::TabFocusReason);
    settle();
    // Two methods are offered here, so the list is a tab stop and comes first in the ring after
    // the primary button.
    key(Qt::Key_Tab);
    EXPECT_TRUE(find("methods")->hasActiveFocus());
    key(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_TRUE(find("primary")->hasActiveFocus());
    key(Qt::Key_Return);
    // The recorder is still the one from open, so this count includes the answer sent from the
    // password field.
    EXPECT_EQ(answers().size(), 2u) << "Return on the focused primary button";

    // Escape in the middle of typing cancels.
    find("account")->forceActiveFocus();
    type("an");
    key(Qt::Key_Escape);
    EXPECT_EQ(cancels(), 1u);
    tap(find("cancel"));
    EXPECT_EQ(cancels(), 2u);
}

TEST_F(SignInCard, HiddenFieldsStillSendWhatWasTyped) {
    // Without an account name the focus starts in the account field, which takes the typed text.
    // Choosing method 1 then hides that field and moves the focus to the password.
    ASSERT_TRUE(open({.account = true, .password = true, .method = 0}));
    type("ann");
    tap(find("method1"));
    settle();
    EXPECT_FALSE(shown("account"));
    key(Qt::Key_Return);
    ASSERT_EQ(answers().size(), 1u);
    // The hidden account field still contributes "ann" although method 1 does not ask for it, and
    // the untouched password goes out as an empty text. Whoever receives the answer has to go by
    // the method, its first value.
    EXPECT_EQ(answers()[0], (QVariantList{1, "ann", "", false}))
        << "empty texts are sent as they are";

    // One method and the primary button: Tab wraps to the password field.
    ASSERT_TRUE(open({.password = true, .method = 1}));
    // With one method there is no list to stop at, so the ring goes from the primary button
    // straight to the only field.
    find("primary")->forceActiveFocus(Qt::TabFocusReason);
    settle();
    key(Qt::Key_Tab);
    EXPECT_TRUE(focused("password"));
}

TEST_F(SignInCard, AnotherTabsRowStartsAFreshCard) {
    // Return only moves from the account to the password field here, so no answer is sent for tab
    // 4. That matters for the count at the end.
    ASSERT_TRUE(open({.account = true, .password = true, .method = 0, .can_save = true, .id = 4}));
    type("ann");
    key(Qt::Key_Return);
    type("half-typed");
    tap(find("save"));
    tap(find("method1"));
    settle();
    ASSERT_EQ(method(), 1);

    // The same tab's row changing keeps what was typed.
    show({.account = true,
          .password = true,
          .method = 0,
          .can_save = true,
          .error = "wrong password",
          .id = 4});
    // The id is still 4, so the rejection changes the message but not the input: the text stays,
    // and so does the clicked method 1 although the row says 0.
    EXPECT_EQ(text_of("password"), "half-typed");
    EXPECT_EQ(method(), 1);

    // Another tab: nothing typed for the first host is shown or sent.
    show({.account = true,
          .password = true,
          .method = 0,
          .can_save = true,
          .account_name = "bob",
          .id = 5});
    // The new id alone makes the card drop its state. The password is emptied, the box unchecked,
    // and the account filled from the new row; because that name is known, the focus goes to the
    // password.
    EXPECT_EQ(text_of("password"), "");
    EXPECT_EQ(text_of("account"), "bob");
    EXPECT_FALSE(find("save")->property("checked").toBool());
    EXPECT_EQ(method(), 0) << "the method follows the new row";
    EXPECT_TRUE(focused("password"));
    find("password")->forceActiveFocus();
    key(Qt::Key_Return);
    // The recorder has been running since tab 4, so a count of one also proves that nothing was
    // sent for that tab.
    ASSERT_EQ(answers().size(), 1u);
    // The host of tab 5 gets neither "ann" nor "half-typed", even though both were typed into this
    // very card.
    EXPECT_EQ(answers()[0], (QVariantList{0, "bob", "", false}));
}

// ---------------------------------------------------------------- accessibility

TEST_F(SignInCard, ButtonsArePressableAndThePasswordIsNeverReported) {
    ASSERT_TRUE(open({.account = true, .password = true, .method = 0, .can_save = true}));
    find("password")->forceActiveFocus();
    type("secret");
    const auto tree = accessible_tree(&view());
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Cancel"));
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Sign In"));
    EXPECT_TRUE(has_node(tree, QAccessible::CheckBox, "Save in keyring"));
    EXPECT_TRUE(has_node(tree, QAccessible::StaticText, "Sign in to studio.local"));
    EXPECT_FALSE(has_node(tree, QAccessible::StaticText, "Cancel")) << "not as a bare text";
    // The typed password must not turn up in the value or the name of a node. The whole tree is
    // searched, not just the password field, because a label or a parent could repeat the text.
    for (const auto& node : tree) {
        EXPECT_EQ(node.value.find("secret"), std::string::npos) << node.name;
        EXPECT_EQ(node.name.find("secret"), std::string::npos) << node.name;
    }
    // The press action clicks the button.
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(&view());
    // A depth-first search that returns the first Cancel button, or null if there is none. It is a
    // std::function captured by reference because the lambda has to call itself, which an auto
    // variable could not do in its own initializer.
    std::function<QAccessibleInterface*(QAccessibleInterface*)> button =
        [&](QAccessibleInterface* node) -> QAccessibleInterface* {
        if (node == nullptr) return nullptr;
        if (node->role() == QAccessible::Button && node->text(QAccessible::Name) == "Cancel") {
            return node;
        }
        for (int i = 0; i < node->childCount(); ++i) {
            if (auto* found = button(node->child(i))) return found;
        }
        return nullptr;
    };
    QAccessibleInterface* cancel = button(top);
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(cancel->actionInterface(), nullptr);
    // Goes through the accessibility interface, as a screen reader would, without a mouse or key
    // event; the button has to send the same cancel signal as for a click.
    cancel->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(cancels(), 1u);
}

// ---------------------------------------------------------------- pictures

TEST_F(SignInCard, PicturesInBothSchemesAndLanguages) {
    for (auto language : {i18n::Language::English, i18n::Language::Russian}) {
        for (bool dark : {false, true}) {
            const std::string name = std::string("prompt-sign-in-") +
                                     (language == i18n::Language::English ? "en-" : "ru-") +
                                     (dark ? "dark" : "light");
            SCOPED_TRACE(name);
            // The language and the scheme are set before the scene is loaded, so the card is built
            // with them from the start.
            use_language(language);
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            ASSERT_TRUE(open({.account = true,
                              .password = true,
                              .ask = true,
                              .method = 0,
                              .can_save = true,
                              .account_name = "ann"}));
            find("password")->forceActiveFocus();
            // The picture then shows a password field with content and the focus in it.
            type("pw");
            const QString path = save_screenshot(QString::fromStdString(name));
            EXPECT_TRUE(QFileInfo::exists(path));
            // Each pass saves two pictures, the plain card and the one after a rejection, for
            // example prompt-sign-in-ru-dark and prompt-sign-in-ru-dark-rejected. That makes eight
            // in all.
            ASSERT_TRUE(open({.password = true, .method = 1, .error = "wrong password"}));
            save_screenshot(QString::fromStdString(name + "-rejected"));
        }
    }
}

// ---------------------------------------------------------------- certificate

constexpr char kCertificateScene[] = R"(
import QtQuick
import Vellicast.Ui
Item {
    id: scene
    property var row: null
    CertificatePrompt { objectName: "prompt"; anchors.fill: parent; tab: scene.row }
}
)";

// This text and the next are compared exactly, so the card has to show the groups and the spaces
// as they were given.
const char kKnown[] =
    "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F 1011 1213 1415 1617 1819 1A1B 1C1D 1E1F";
const char kPresented[] =
    "F0F1 F2F3 F4F5 F6F7 F8F9 FAFB FCFD FEFF F0F1 F2F3 F4F5 F6F7 F8F9 FAFB FCFD FEFF";

// The counterpart of SignInCard for the certificate question. Its recorder sees two signals,
// answer with a boolean and cancel, and each open function starts a new one, so counts never carry
// over from one opened card to the next.
class CertificateCard : public QmlFixture {
  protected:
    // An empty known text stands for a host without a remembered certificate. Only the title, the
    // explanation and the remembered line depend on it; the presented fingerprint is the same for
    // each call.
    bool open(QSize size, const QString& host = "build-server", const QString& known = kKnown) {
        if (!load_text(kCertificateScene, size)) return false;
        root()->setProperty("row", QVariantMap{{"id", 3},
                                               {"prompt", 4},
                                               {"certificate_host", host},
                                               {"known_fingerprint", known},
                                               {"new_fingerprint", kPresented}});
        settle();
        recorder_ = std::make_unique<SignalRecorder>(find("prompt"));
        return true;
    }
    // The question whether to go on over standard RDP security.
    bool open_unprotected(QSize size = QSize(600, 500)) {
        if (!load_text(kCertificateScene, size)) return false;
        // The row has the flag and no fingerprint entries at all, so the card has to cope with
        // both being undefined and not merely empty.
        root()->setProperty("row", QVariantMap{{"id", 3},
                                               {"prompt", 4},
                                               {"certificate_host", "build-server"},
                                               {"unprotected_connection", true}});
        settle();
        recorder_ = std::make_unique<SignalRecorder>(find("prompt"));
        return true;
    }
    // The remembered line as its slot holds it now (a line the slot let go
    // of may linger until deleted later).
    QObject* remembered_line() const {
        // Null when the slot holds no line. Tests for absence go through this instead of looking
        // the line up by name.
        return find("remembered_slot")->property("item").value<QObject*>();
    }
    std::unique_ptr<SignalRecorder> recorder_;
};

TEST_F(CertificateCard, TextsGeometryAndAnswers) {
    struct Case {
        int width;
        double card;
    };
    // The card is 40 narrower than the area but at most 440. The width 480 sits exactly on the
    // limit, 600 is capped, and 300 gives 260. The title leaves another 36 inside, so it is 224
    // wide on the narrowest card.
    for (const Case c : {Case{600, 440}, Case{480, 440}, Case{300, 260}}) {
        SCOPED_TRACE(c.width);
        ASSERT_TRUE(open(QSize(c.width, 500)));
        auto* card = find("card");
        EXPECT_EQ(card->width(), c.card);
        EXPECT_EQ(find("title")->width(), c.card - 36);
        EXPECT_NEAR(card->x() + card->width() / 2, c.width / 2.0, 0.5);
        EXPECT_NEAR(card->y() + card->height() / 2, 250.0, 0.5);
    }
    EXPECT_EQ(find("title")->property("text").toString().toStdString(),
              "build-server presents a different certificate");
    // A long host name wraps the question instead of cutting it off.
    ASSERT_TRUE(open(QSize(600, 500), "a-long-name-for-a-build-server.office.example.org"));
    // Not being truncated is not enough, since a short title would pass too; more than one line
    // shows that the long name really did wrap.
    EXPECT_FALSE(find("title")->property("truncated").toBool());
    EXPECT_GT(find("title")->property("lineCount").toInt(), 1);
    // Opened again because the card above still has the long host name and all the following
    // checks expect the usual one.
    ASSERT_TRUE(open(QSize(600, 500)));
    EXPECT_EQ(find("remembered")->property("text").toString().toStdString(),
              std::string("Remembered  ") + kKnown);
    EXPECT_EQ(find("presented")->property("text").toString().toStdString(),
              std::string("Presented   ") + kPresented);
    EXPECT_EQ(color_of(find("remembered"), "color"), globals().theme.text_secondary());
    EXPECT_EQ(color_of(find("presented"), "color"), globals().theme.text());

    // Presses away from the buttons do nothing. The card starts on Cancel:
    // Return there, or Escape, never trusts the certificate.
    (void)grab();
    click(&view(), find("explanation"));
    click(&view(), find("prompt"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(recorder_->callback_names().empty());
    EXPECT_TRUE(find("cancel")->hasActiveFocus());
    QTest::keyClick(&view(), Qt::Key_Return);
    QTest::keyClick(&view(), Qt::Key_Escape);
    settle();
    // One cancel from Return on the focused button and one from Escape.
    EXPECT_EQ(recorder_->calls_of("cancel").size(), 2u);
    EXPECT_TRUE(recorder_->calls_of("answer").empty());
    // Continue is one Tab away from Cancel, so agreeing by keyboard takes a deliberate step first.
    QTest::keyClick(&view(), Qt::Key_Tab);
    settle();
    EXPECT_TRUE(find("continue")->hasActiveFocus());
    QTest::keyClick(&view(), Qt::Key_Return);
    click(&view(), find("continue"));
    click(&view(), find("cancel"));
    // Both answers are true, one from Return on Continue and one from the click. Refusing never
    // sends an answer of false; it is the separate cancel signal, which the last click brings to
    // three.
    EXPECT_EQ(recorder_->calls_of("answer"), (std::vector<QVariantList>{{true}, {true}}));
    EXPECT_EQ(recorder_->calls_of("cancel").size(), 3u);
    const auto tree = accessible_tree(&view());
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Continue"));
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Cancel"));
}

TEST_F(CertificateCard, FingerprintsStartWhereTheLabelsRunsOfSpacesEnd) {
    // The English labels are both 12 characters wide, so the fingerprints
    // line up; the Russian ones are 12 and 13 wide as written.
    const std::pair<i18n::Language, int> cases[] = {{i18n::Language::English, 0},
                                                    {i18n::Language::Russian, 1}};
    // The number is how far the presented fingerprint starts beyond column 12. It is 1 for Russian
    // because that label is one character longer; the remembered label ends at 12 in both
    // languages.
    for (auto [language, offset] : cases) {
        use_language(language);
        ASSERT_TRUE(open(QSize(600, 500)));
        const QString remembered = find("remembered")->property("text").toString();
        const QString presented = find("presented")->property("text").toString();
        EXPECT_EQ(remembered.indexOf(QString::fromLatin1(kKnown)), 12);
        EXPECT_EQ(presented.indexOf(QString::fromLatin1(kPresented)), 12 + offset)
            << remembered.toStdString() << " / " << presented.toStdString();
    }
}

TEST_F(CertificateCard, FirstCertificateOfAHostIsNotCalledAChange) {
    struct Case {
        i18n::Language language;
        const char* title;
        const char* explanation_start;
        const char* presented;
    };
    for (const Case c :
         {Case{i18n::Language::English, "build-server presents a certificate not seen before",
               "No certificate is remembered for this host,", "Presented "},
          Case{i18n::Language::Russian, "build-server предъявляет незнакомый сертификат",
               "Для этого хоста не запомнен сертификат", "Предъявлен "}}) {
        use_language(c.language);
        ASSERT_TRUE(open(QSize(600, 500), "build-server", QString()));
        EXPECT_EQ(find("title")->property("text").toString().toStdString(), c.title);
        const std::string explanation =
            find("explanation")->property("text").toString().toStdString();
        // rfind with position 0 can match only at the very start, so this is a starts-with test.
        // The rest of the sentence is left free to change.
        EXPECT_EQ(explanation.rfind(c.explanation_start, 0), 0u) << explanation;
        // No line for a fingerprint that does not exist.
        EXPECT_FALSE(find("remembered_slot")->isVisible());
        // The slot has to be empty as well as hidden, so no line with a label and no fingerprint
        // exists behind it.
        EXPECT_EQ(remembered_line(), nullptr);
        const QString presented = find("presented")->property("text").toString();
        EXPECT_TRUE(presented.startsWith(QString::fromUtf8(c.presented)) &&
                    presented.endsWith(QString::fromLatin1(kPresented)))
            << presented.toStdString();
        EXPECT_EQ(color_of(find("presented"), "color"), globals().theme.text());
    }

    // The card's content ends at its buttons: no gap where the line would be.
    (void)grab();
    // The card from the last pass of the loop is still open, with Russian texts and no remembered
    // certificate.
    auto* card = find("card");
    auto* buttons = find("buttons");
    // The bottom edge of the buttons is mapped into the card's own coordinates, so it can be
    // compared with the card's height. What remains is the bottom margin of 18.
    const double buttons_bottom = buttons->mapToItem(card, QPointF(0, buttons->height())).y();
    EXPECT_NEAR(card->height() - buttons_bottom, 18.0, 0.5);
    EXPECT_LT(
        find("presented")->mapToItem(card, QPointF()).y() -
            find("explanation")->mapToItem(card, QPointF(0, find("explanation")->height())).y(),
        11.0);

    click(&view(), find("continue"));
    click(&view(), find("cancel"));
    // This recorder dates from the last open in the loop, so it holds only the two clicks just
    // made.
    EXPECT_EQ(recorder_->calls_of("answer"), (std::vector<QVariantList>{{true}}));
    EXPECT_EQ(recorder_->calls_of("cancel").size(), 1u);

    // The same card over a later tab whose host changed its certificate.
    root()->setProperty("row", QVariantMap{{"id", 4},
                                           {"prompt", 4},
                                           {"certificate_host", "build-server"},
                                           {"known_fingerprint", kKnown},
                                           {"new_fingerprint", kPresented}});
    settle();
    // Only the row was replaced, without loading the scene again, so the slot has to create its
    // line now that there is a fingerprint to show.
    ASSERT_NE(remembered_line(), nullptr);
    // The language is still Russian from the loop above. The label is 8 letters and 4 spaces,
    // which again puts the fingerprint at column 12.
    EXPECT_EQ(remembered_line()->property("text").toString().toStdString(),
              std::string("Запомнен    ") + kKnown);
    EXPECT_EQ(find("title")->property("text").toString().toStdString(),
              "build-server предъявляет другой сертификат");
}

// A host that wants standard RDP security is asked about on the same card:
// the sentence says that nothing is protected, and there is no fingerprint.
TEST_F(CertificateCard, StandardSecurityIsAskedAboutWithoutFingerprints) {
    struct Case {
        i18n::Language language;
        const char* title;
        const char* explanation_start;
    };
    for (const Case c :
         {Case{i18n::Language::English, "build-server uses standard RDP security only",
               "Nothing on this connection is protected:"},
          Case{i18n::Language::Russian, "build-server: только стандартная защита RDP",
               "Ничто в этом соединении не защищено:"}}) {
        use_language(c.language);
        ASSERT_TRUE(open_unprotected());
        EXPECT_EQ(find("title")->property("text").toString().toStdString(), c.title);
        const std::string explanation =
            find("explanation")->property("text").toString().toStdString();
        EXPECT_EQ(explanation.rfind(c.explanation_start, 0), 0u) << explanation;
        EXPECT_EQ(remembered_line(), nullptr);
        // Unlike for a first certificate, where the presented line stays, here both fingerprint
        // lines are gone.
        EXPECT_FALSE(find("presented")->isVisible());
        click(&view(), find("continue"));
        click(&view(), find("cancel"));
        // Agreeing and refusing use the same two signals as the certificate question, so the
        // receiver cannot tell from the answer alone which question was asked.
        EXPECT_EQ(recorder_->calls_of("answer"), (std::vector<QVariantList>{{true}}));
        EXPECT_EQ(recorder_->calls_of("cancel").size(), 1u);
    }
    // The card ends at its buttons.
    auto* card = find("card");
    auto* buttons = find("buttons");
    // With both fingerprint lines gone the margin under the buttons is still 18, so the hidden
    // lines take no room.
    EXPECT_NEAR(card->height() - buttons->mapToItem(card, QPointF(0, buttons->height())).y(), 18.0,
                0.5);
}

TEST_F(CertificateCard, PicturesInBothSchemesAndLanguages) {
    for (auto language : {i18n::Language::English, i18n::Language::Russian}) {
        for (bool dark : {false, true}) {
            const std::string name = std::string("prompt-certificate-") +
                                     (language == i18n::Language::English ? "en-" : "ru-") +
                                     (dark ? "dark" : "light");
            use_language(language);
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            // Each pass saves three pictures: a changed certificate, a first one and the
            // unprotected connection. The scene is loaded anew for each, so none shows leftovers
            // of the one before, and the four combinations make twelve pictures.
            ASSERT_TRUE(open(QSize(600, 420)));
            EXPECT_TRUE(QFileInfo::exists(save_screenshot(QString::fromStdString(name))));
            ASSERT_TRUE(open(QSize(600, 420), "build-server", QString()));
            EXPECT_TRUE(
                QFileInfo::exists(save_screenshot(QString::fromStdString(name + "-first-use"))));
            ASSERT_TRUE(open_unprotected(QSize(600, 420)));
            EXPECT_TRUE(
                QFileInfo::exists(save_screenshot(QString::fromStdString(name + "-unprotected"))));
        }
    }
}

}  // namespace
