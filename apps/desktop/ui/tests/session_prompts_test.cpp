// The join-choice, failure and save cards: what each row shape shows, what
// their answers carry, a fresh choice for another tab, geometry, keys,
// accessibility and pictures in both schemes and languages.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTest>

#include "support/qml_fixture.hpp"
#include "support/widget_input.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// The card made once there is a row, as the session area makes it.
QByteArray scene_of(const char* component) {
    // The component name is pasted in as QML source, so it must name a type that the two imports
    // provide. The Loader stays inactive while row is null, which means the card is created with
    // its tab already filled in. As tab is a binding, a later row reaches the same card instead of
    // making a new one.
    return QByteArray(R"(
import QtQuick
import Vellicast.Ui
Item {
    id: scene
    property var row: null
    Loader {
        anchors.fill: parent
        active: scene.row !== null
        sourceComponent: )") +
           component + R"( { objectName: "prompt"; tab: scene.row }
    }
}
)";
}

// Gives the language part of a picture's file name; whatever is not English counts as Russian
// here.
std::string language_name(i18n::Language language) {
    return language == i18n::Language::English ? "en" : "ru";
}

// Shared driver for the three cards. A test calls open() to build a fresh scene with its first
// row, may call show() to change that row under the living card, then acts through tap() or key()
// and reads the signals from recorder_.
class CardFixture : public QmlFixture {
  protected:
    // The order matters: the card does not exist until show() has set a row, so the recorder can
    // be attached only afterwards. Signals sent while the card is being created are therefore not
    // recorded. The row is not checked here; false means the scene itself failed to load.
    bool open(const char* component, const QVariantMap& row, QSize size) {
        if (!load_text(scene_of(component), size)) return false;
        show(row);
        recorder_ = std::make_unique<SignalRecorder>(prompt());
        return true;
    }
    // Replaces the whole row, so a key left out of the new map is gone for the card too. The card
    // and recorder_ live on, which lets a test follow one card through several states.
    void show(const QVariantMap& row) {
        root()->setProperty("row", row);
        settle();
        (void)grab();  // the positioners place their items when a frame is made
    }
    QQuickItem* prompt() { return find("prompt"); }
    // A missing item, a hidden one and one collapsed to zero height all count as not shown, so a
    // test need not know which way the card leaves something out.
    bool shown(const char* name) {
        auto* item = find(name);
        return item != nullptr && item->isVisible() && item->height() > 0;
    }
    // The item must exist. For parts a card may leave out, check find() against nullptr first.
    std::string text_of(const char* name) {
        return find(name)->property("text").toString().toStdString();
    }
    // The frame is made first so that the click lands on the item's current place. The click is
    // sent whether or not the item is enabled, and tests rely on this to prove that a disabled
    // button gives no answer.
    void tap(const char* name) {
        (void)grab();
        click(&view(), find(name));
        settle();
    }
    // Presses away from the buttons: none of them may answer.
    void poke_around() {
        (void)grab();
        click(&view(), find("title"));
        QTest::mouseClick(&view(), Qt::LeftButton, {}, QPoint(3, 3));
        settle();
    }
    // The key goes to the window, so whichever item has the keyboard receives it. Focus has to be
    // right before the call.
    void key(int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(&view(), Qt::Key(k), m);
        settle();
    }
    // Asks for active focus, the item that really receives keys, and treats a missing item as not
    // focused.
    bool focused(const char* name) {
        auto* item = find(name);
        return item != nullptr && item->hasActiveFocus();
    }
    // The right edges of the buttons from left to right, and which is primary.
    std::vector<std::string> button_order(const std::vector<const char*>& names) {
        // Sorting the pairs compares the scene x of each button's left edge first and the name
        // only on a tie. Missing and hidden buttons are skipped, so the result tells which buttons
        // are visible as well as their order.
        std::vector<std::pair<double, std::string>> placed;
        for (const char* name : names) {
            auto* b = find(name);
            if (b == nullptr || !b->isVisible()) continue;
            placed.emplace_back(b->mapToScene(QPointF(0, 0)).x(), name);
        }
        std::sort(placed.begin(), placed.end());
        std::vector<std::string> out;
        for (auto& p : placed) out.push_back(p.second);
        return out;
    }
    // A 360 px card in a 400 px area must start at x = 20. The vertical check compares centres
    // because the height depends on the texts, and it also holds for a card taller than its area,
    // whose y is then negative.
    void expect_centred(QSize area, double width) {
        auto* card = find("card");
        EXPECT_EQ(card->width(), width);
        EXPECT_NEAR(card->x(), (area.width() - width) / 2, 0.5);
        EXPECT_NEAR(card->y() + card->height() / 2, area.height() / 2.0, 0.5);
    }
    // Opens a new card for each row in each language and scheme, so two rows make eight pictures.
    // The suffix keeps the rows apart, as in prompt-join-choice-declined-en-dark; two rows with
    // the same suffix would write to the same name. A failed open ends the whole run of pictures.
    void pictures(const std::string& screen, const char* component,
                  const std::vector<std::pair<std::string, QVariantMap>>& rows, QSize size) {
        for (auto language : {i18n::Language::English, i18n::Language::Russian}) {
            for (bool dark : {false, true}) {
                use_language(language);
                globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
                for (const auto& [suffix, row] : rows) {
                    const std::string name = "prompt-" + screen + suffix + "-" +
                                             language_name(language) + (dark ? "-dark" : "-light");
                    SCOPED_TRACE(name);
                    ASSERT_TRUE(open(component, row, size));
                    EXPECT_TRUE(QFileInfo::exists(save_screenshot(QString::fromStdString(name))));
                }
            }
        }
    }

    // Bound to the card of the latest open(), which replaces it, so counts start again from
    // nothing there. Across show() they keep adding up unless a test calls clear().
    std::unique_ptr<SignalRecorder> recorder_;
};

// ---------------------------------------------------------------- join choice

struct Offers {
    // The defaults describe a host that offers nothing, so a test names just the fields it cares
    // about. Designated initializers must follow the order of declaration, so moving a field here
    // breaks the tests that use it.
    bool virtual_display = false;
    bool asking = false;
    bool taking = false;
    bool occupied = false;
    bool declined = false;
    // Empty means that no console user was reported. A name made of blanks is not empty and is
    // shown as reported.
    QString user = QString();
    // Tells the card which tab the row belongs to: a clicked choice survives a new row with the
    // same id and is dropped when the id changes.
    int id = 1;
    QString host = "studio.local";
};

QVariantMap join_choice_row(const Offers& o) {
    // Translates the short field names into the keys the card reads from its tab. The three
    // offers_ keys decide which ways to join are listed; console_occupied changes the wording of
    // the second one.
    return QVariantMap{{"id", o.id},
                       {"prompt", 2},
                       {"choice_host", o.host},
                       {"console_user", o.user},
                       {"choice_declined", o.declined},
                       {"console_occupied", o.occupied},
                       {"offers_virtual_display", o.virtual_display},
                       {"offers_share_asking", o.asking},
                       {"offers_share_taking", o.taking}};
}

// Object names of the three choices. rows() and checked() report in this order whatever the places
// on screen, and the tests pick a choice by its index here.
const char* const kRows[] = {"option_virtual_display", "option_share_console_asking",
                             "option_share_console_without_asking"};

class JoinChoiceCard : public CardFixture {
  protected:
    // Hides the base open() for tests of this card. The base pictures() still calls the base
    // version, which is why it takes the component name and a finished row.
    bool open(const Offers& o, QSize size = QSize(600, 480)) {
        return CardFixture::open("JoinChoicePrompt", join_choice_row(o), size);
    }
    // The card's own id for the choice, such as virtual_display, not the object name
    // option_virtual_display. It is also the argument that Join sends.
    std::string selected() { return prompt()->property("selected").toString().toStdString(); }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (const char* r : kRows) {
            if (shown(r)) out.emplace_back(r);
        }
        return out;
    }
    // Reads the mark from each visible row instead of from the card, so a test can see that what
    // is drawn agrees with selected(). More than one entry would mean that two ways look chosen at
    // once.
    std::vector<std::string> checked() {
        std::vector<std::string> out;
        for (const char* r : kRows) {
            if (shown(r) && find(r)->property("selected").toBool()) out.emplace_back(r);
        }
        return out;
    }
    // One entry per answer signal since open(), each holding that signal's arguments, so comparing
    // the whole list also catches a second answer.
    std::vector<QVariantList> answers() { return recorder_->calls_of("answer"); }
};

TEST_F(JoinChoiceCard, RowsSelectionAndAnswerForEachOffer) {
    struct Case {
        const char* name;
        Offers offers;
        std::vector<std::string> rows;
        const char* selected;  // also what Join answers; empty: Join is disabled
    };
    // The expected selection is the first way on offer in the order virtual display, asking,
    // taking. With asking and taking offered it is share_console_asking; with a virtual display
    // and taking it is virtual_display.
    const std::vector<Case> cases = {
        {"all three",
         {.virtual_display = true, .asking = true, .taking = true},
         {kRows[0], kRows[1], kRows[2]},
         "virtual_display"},
        {"sharing either way",
         {.asking = true, .taking = true},
         {kRows[1], kRows[2]},
         "share_console_asking"},
        {"taking only", {.taking = true}, {kRows[2]}, "share_console_without_asking"},
        {"a virtual display or taking",
         {.virtual_display = true, .taking = true},
         {kRows[0], kRows[2]},
         "virtual_display"},
        {"nothing offered", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open(c.offers));
        EXPECT_EQ(rows(), c.rows);
        EXPECT_EQ(selected(), c.selected);
        const bool offered = std::string(c.selected) != "";
        EXPECT_EQ(checked().size(), offered ? 1u : 0u);
        EXPECT_EQ(find("join")->isEnabled(), offered);
        // Title, notice, k rows of 28 and the buttons, 10 px apart.
        const double k = static_cast<double>(c.rows.size());
        // The 84 is 18 px of padding above and below, 28 for the buttons and two gaps of 10. Each
        // row adds 28 and one more gap, so three rows add 114 and make 198 plus the two text
        // heights.
        EXPECT_NEAR(find("card")->height(),
                    84 + find("title")->height() + find("notice")->height() + 38 * k, 0.5);
        // Tapped even when Join is disabled, since the case with nothing offered has to show that
        // the click sends no answer.
        tap("join");
        if (offered) {
            EXPECT_EQ(answers(), (std::vector<QVariantList>{{QString(c.selected)}}));
        } else {
            EXPECT_TRUE(answers().empty()) << "never a way the host did not offer";
        }
        // Join leaves the card in place, so the same card can be cancelled afterwards. With no way
        // on offer this is the one button that still works.
        tap("cancel");
        EXPECT_EQ(recorder_->calls_of("cancel").size(), 1u);
    }
}

TEST_F(JoinChoiceCard, NoticeAndTheSecondRowsLabel) {
    struct Case {
        QString user;
        bool declined;
        const char* notice;
    };
    // The two kinds of empty differ: "" gives the sentence about no console user, while two blanks
    // are quoted as a name. A declined choice adds its sentence after either form.
    const std::vector<Case> cases = {
        {"", false, "The server did not report a console user."},
        {"", true,
         "The server did not report a console user. The previous choice was declined; "
         "choose again."},
        {"Ann", false,
         "The Mac reports “Ann” signed in at the console. That is a server claim, "
         "not a verified identity."},
        {"  ", true,
         "The Mac reports “  ” signed in at the console. That is a server claim, not "
         "a verified identity. The previous choice was declined; choose again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notice);
        ASSERT_TRUE(open({.asking = true, .declined = c.declined, .user = c.user}));
        EXPECT_EQ(text_of("notice"), c.notice);
        EXPECT_EQ(text_of("title"), "Join studio.local");
    }
    ASSERT_TRUE(open({.virtual_display = true, .asking = true}));
    EXPECT_EQ(find(kRows[1])->property("text").toString().toStdString(),
              "Share the console, asking first");
    // The click is needed because virtual_display is preselected when it is offered. The row that
    // follows keeps the same id, so the clicked choice must still be there once the label has
    // changed.
    tap(kRows[1]);
    show(join_choice_row({.virtual_display = true, .asking = true, .occupied = true}));
    EXPECT_EQ(find(kRows[1])->property("text").toString().toStdString(),
              "Ask to share the console — they are asked to accept");
    EXPECT_EQ(selected(), "share_console_asking") << "the label changes, the id does not";

    // Set before the card is opened, so its texts are made in Russian from the start. The name is
    // then quoted with « » instead of “ ”.
    use_language(i18n::Language::Russian);
    ASSERT_TRUE(open({.asking = true, .taking = true, .declined = true, .user = "Анна"}));
    EXPECT_EQ(text_of("title"), "Подключение к studio.local");
    EXPECT_EQ(text_of("notice"),
              "Mac сообщает, что за консолью вошёл «Анна». Это заявление "
              "сервера, а не проверенная личность. Прошлый выбор отклонён; "
              "выберите снова.");
    EXPECT_EQ(find(kRows[2])->property("text").toString().toStdString(),
              "Подключиться к консоли — прервёт того, кто за ней работает");
}

TEST_F(JoinChoiceCard, AClickedChoiceBelongsToItsTab) {
    ASSERT_TRUE(open({.asking = true, .taking = true, .id = 7}));
    // Moves away from the preselected share_console_asking, so the checks that follow can tell a
    // remembered click from the default.
    tap(kRows[2]);
    EXPECT_EQ(selected(), "share_console_without_asking");
    EXPECT_EQ(checked(), (std::vector<std::string>{kRows[2]}));

    // The same tab's row changing keeps the click, offers coming and going.
    show(join_choice_row({.virtual_display = true, .asking = true, .taking = true, .id = 7}));
    EXPECT_EQ(selected(), "share_console_without_asking");
    EXPECT_EQ(checked(), (std::vector<std::string>{kRows[2]}));
    // The host stops offering it: nothing is checked and Join waits.
    show(join_choice_row({.virtual_display = true, .asking = true, .id = 7}));
    // An unclicked card would select virtual_display for this row. After a click the card does not
    // move to another way by itself, so nobody joins in a way they did not pick.
    EXPECT_TRUE(checked().empty());
    EXPECT_FALSE(find("join")->isEnabled());
    tap("join");
    EXPECT_TRUE(answers().empty());

    // Another tab: the choice made for the first host is gone.
    show(join_choice_row({.asking = true, .taking = true, .id = 8, .host = "other.local"}));
    // The new host also offers joining without asking, so the old choice would have been valid
    // here. It is the changed id that drops it, and the first way on offer is selected again.
    EXPECT_EQ(selected(), "share_console_asking");
    EXPECT_TRUE(find("join")->isEnabled());
    tap("join");
    // The recorder has been the same since open(), so a single entry also confirms that the
    // earlier tap on the disabled Join sent nothing.
    EXPECT_EQ(answers(), (std::vector<QVariantList>{{QString("share_console_asking")}}));
    // Unclicked, the selection follows the row.
    show(join_choice_row({.virtual_display = true, .asking = true, .taking = true, .id = 8}));
    EXPECT_EQ(selected(), "virtual_display");
}

TEST_F(JoinChoiceCard, GeometryKeysAndAccessibility) {
    struct Case {
        QSize area;
        double width;
    };
    // A 400 px area leaves 360 for the card, 20 px free on each side, while wider areas stop at
    // 440. The area 90 px high is lower than the card, which must stay centred and stick out above
    // and below.
    for (const Case c :
         {Case{QSize(400, 300), 360}, Case{QSize(1280, 800), 440}, Case{QSize(600, 90), 440}}) {
        SCOPED_TRACE(c.area.width());
        ASSERT_TRUE(open({.virtual_display = true, .asking = true, .taking = true}, c.area));
        expect_centred(c.area, c.width);
        // The title fills the card between paddings of 18 px on each side: 324 px in the narrow
        // card and 404 in the wide one.
        EXPECT_EQ(find("title")->width(), c.width - 36);
    }
    // Far too long for the title's width, so it must be cut on one line and not wrapped, which
    // would make the card grow.
    const QString long_host(300, QChar('h'));
    ASSERT_TRUE(open({.asking = true, .host = long_host}));
    EXPECT_EQ(find("title")->property("lineCount").toInt(), 1);
    EXPECT_TRUE(find("title")->property("truncated").toBool());

    ASSERT_TRUE(open({.virtual_display = true, .taking = true}));
    // One press hits the title and the other the area outside the card, which starts 80 px from
    // the left in a 600 px area. Neither may answer or change the selection.
    poke_around();
    EXPECT_TRUE(recorder_->callback_names().empty());
    EXPECT_EQ(selected(), "virtual_display");
    // The arrows go round the offered ways and the keyboard goes with the
    // selection; Tab leaves the list for the buttons.
    ASSERT_TRUE(focused(kRows[0]));
    // Asking is not offered in this row, so Down goes from the first choice straight to the third.
    // The next Down wraps to the top, and Up wraps back to the bottom.
    key(Qt::Key_Down);
    EXPECT_EQ(selected(), "share_console_without_asking");
    EXPECT_TRUE(focused(kRows[2]));
    key(Qt::Key_Down);
    EXPECT_EQ(selected(), "virtual_display");
    key(Qt::Key_Up);
    EXPECT_EQ(selected(), "share_console_without_asking");
    key(Qt::Key_Tab);
    EXPECT_TRUE(focused("cancel"));
    key(Qt::Key_Tab);
    EXPECT_TRUE(focused("join"));
    // The choices count as one stop for Tab. Going back twice from Join passes Cancel and lands on
    // the selected third row, not on the first one.
    key(Qt::Key_Tab, Qt::ShiftModifier);
    key(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_TRUE(focused(kRows[2]));
    // Moving the selection with the arrows is not an answer; nothing may be sent until a button is
    // used.
    EXPECT_TRUE(recorder_->callback_names().empty());
    // Return on a focused button answers.
    find("join")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    EXPECT_EQ(answers(), (std::vector<QVariantList>{{QString("share_console_without_asking")}}));
    const auto tree = accessible_tree(&view());
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Join"));
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Cancel"));
    EXPECT_TRUE(has_node(tree, QAccessible::RadioButton,
                         "New virtual display — their screen stays untouched"));
    EXPECT_TRUE(has_node(tree, QAccessible::StaticText, "Join studio.local"));
}

TEST_F(JoinChoiceCard, PicturesInBothSchemesAndLanguages) {
    // The first row shows the card at its fullest, with every way offered and the longer label for
    // an occupied console. The second shows a single way together with the declined notice.
    pictures("join-choice", "JoinChoicePrompt",
             {{"", join_choice_row({.virtual_display = true,
                                    .asking = true,
                                    .taking = true,
                                    .occupied = true,
                                    .user = "ann"})},
              {"-declined", join_choice_row({.taking = true, .declined = true})}},
             QSize(600, 420));
}

// ---------------------------------------------------------------- failure

struct Failed {
    // The defaults make the smallest card, a title with its buttons. A code other than 0 adds the
    // sentence, and a detail that is not empty adds the raw text.
    int kind = 2;
    int code = 0;
    // Passed to the sentence together with the code, for texts that name a value.
    QString argument = QString();
    QString detail = QString();
    // Set once reconnecting is no longer possible from this card; Reconnect is then disabled.
    bool final = false;
};

QVariantMap failure_row(const Failed& f) {
    // The id is fixed, so a later row from here counts as the same tab and updates the card in
    // place.
    return QVariantMap{{"id", 3},
                       {"prompt", 3},
                       {"failure_kind", f.kind},
                       {"failure_code", f.code},
                       {"failure_argument", f.argument},
                       {"failure_detail", f.detail},
                       {"failure_final", f.final}};
}

class FailureCard : public CardFixture {
  protected:
    bool open(const Failed& f, QSize size = QSize(600, 480)) {
        return CardFixture::open("FailurePrompt", failure_row(f), size);
    }
};

TEST_F(FailureCard, WhatEachFailureShows) {
    struct Case {
        const char* name;
        Failed failure;
        bool sentence;
        bool detail;
    };
    // The last case shows that the sentence depends on the code and not on the text found for it:
    // code 200 still makes the item, even though its text is empty.
    const std::vector<Case> cases = {
        {"a title alone", {.kind = 2}, false, false},
        {"a sentence", {.kind = 6, .code = 17, .argument = "0x0000c000"}, true, false},
        {"a raw detail", {.kind = 4, .detail = "unexpected message type 9"}, false, true},
        {"both", {.kind = 3, .code = 2, .detail = "reset by peer"}, true, true},
        {"an unknown code keeps an empty sentence", {.kind = 0, .code = 200}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open(c.failure));
        const auto& texts = globals().texts;
        EXPECT_EQ(text_of("title"), texts.failure_title(c.failure.kind).toStdString());
        // Parts that are not needed must be absent from the scene, not merely hidden, so the check
        // is for nullptr.
        EXPECT_EQ(find("sentence") != nullptr, c.sentence);
        EXPECT_EQ(find("detail") != nullptr, c.detail);
        // Padding, title, gap, buttons and padding: 74 px plus the title's height. Each optional
        // part then adds its slot and one gap of 10, so a gap left behind by an absent part would
        // show up as 10 px too much.
        double expected = 18 + find("title")->height() + 10 + 28 + 18;
        if (c.sentence) {
            EXPECT_EQ(text_of("sentence"),
                      texts.failure_text(c.failure.code, c.failure.argument).toStdString());
            expected += 10 + find("sentence_slot")->height();
        }
        if (c.detail) {
            EXPECT_EQ(text_of("detail"), c.failure.detail.toStdString());
            // The detail is raw text and not a translated sentence, so it is set apart by the
            // theme's fixed-width font, a small size and the muted colour.
            EXPECT_EQ(find("detail")->property("font").value<QFont>().family(),
                      globals().theme.mono_font());
            EXPECT_EQ(find("detail")->property("font").value<QFont>().pixelSize(), 11);
            EXPECT_EQ(color_of(find("detail"), "color"), globals().theme.text_muted());
            expected += 10 + find("detail_slot")->height();
        }
        EXPECT_NEAR(find("card")->height(), expected, 0.5);
        EXPECT_EQ(button_order({"close", "reconnect"}),
                  (std::vector<std::string>{"close", "reconnect"}));
    }
    // Kinds without a title of their own, below and above the known ones, share one general title,
    // so the card never appears without a heading.
    ASSERT_TRUE(open({.kind = 0}));
    EXPECT_EQ(text_of("title"), "The session failed");
    ASSERT_TRUE(open({.kind = 250}));
    EXPECT_EQ(text_of("title"), "The session failed");
}

TEST_F(FailureCard, ReconnectIsDisabledOnceAskedFor) {
    ASSERT_TRUE(open({.kind = 3, .code = 2}));
    poke_around();
    EXPECT_TRUE(recorder_->callback_names().empty());
    tap("reconnect");
    EXPECT_EQ(recorder_->calls_of("reconnect").size(), 1u);
    // Same id, same card and same recorder: the button has to react to the changed row, and the
    // count of one reconnect carries on below.
    show(failure_row({.kind = 3, .code = 2, .final = true}));
    EXPECT_FALSE(find("reconnect")->isEnabled());
    EXPECT_EQ(color_of(find("reconnect"), "caption_color"), globals().theme.text_muted());
    tap("reconnect");
    // The keyboard that was on Reconnect moves on to Close.
    EXPECT_TRUE(find("close")->hasActiveFocus());
    // A disabled item cannot take active focus even when asked directly, so the keyboard cannot
    // get back to Reconnect.
    find("reconnect")->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_FALSE(find("reconnect")->hasActiveFocus());
    // Still one, counting the tap on the disabled button.
    EXPECT_EQ(recorder_->calls_of("reconnect").size(), 1u);
    tap("close");
    EXPECT_EQ(recorder_->calls_of("dismiss").size(), 1u);
    const auto tree = accessible_tree(&view());
    // The card's Close says what it closes: the window has a Close too.
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Close Tab"));
    EXPECT_FALSE(has_node(tree, QAccessible::Button, "Close"));
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Reconnect"));
}

TEST_F(FailureCard, GeometryFollowsTheAreaAndTheTexts) {
    struct Case {
        QSize area;
        double width;
    };
    // A thousand characters, enough to wrap over several lines at either width, so the centring is
    // checked on a card whose height comes from its text.
    const QString long_detail = QString("word ").repeated(200);
    for (const Case c :
         {Case{QSize(400, 300), 360}, Case{QSize(1000, 700), 440}, Case{QSize(500, 100), 440}}) {
        SCOPED_TRACE(c.area.width());
        ASSERT_TRUE(open({.kind = 3, .code = 2, .detail = long_detail}, c.area));
        expect_centred(c.area, c.width);
        EXPECT_GT(find("detail")->property("lineCount").toInt(), 3);
    }
}

TEST_F(FailureCard, PicturesInBothSchemesAndLanguages) {
    // The first row has both the sentence and the detail; the second is a bare title with
    // Reconnect disabled.
    pictures("failure", "FailurePrompt",
             {{"", failure_row({.kind = 6,
                                .code = 17,
                                .argument = "0x0000c000",
                                .detail = "the host closed the connection"})},
              {"-final", failure_row({.kind = 2, .final = true})}},
             QSize(600, 420));
}

// ---------------------------------------------------------------- save

QVariantMap save_row(int count, const QString& name, const QString& folder, int error = 0,
                     const QString& title = "studio.local") {
    // The name matters for the title when the count is 1. An empty folder leaves out the save_to
    // button, and an error of 0 leaves out the error line. The title key is the tab's title, which
    // ends up in the sentence and not in the card's own heading.
    return QVariantMap{{"id", 5},
                       {"prompt", 5},
                       {"title", title},
                       {"drag_item_count", count},
                       {"drag_item_name", name},
                       {"save_folder", folder},
                       {"save_error", error}};
}

class SaveCard : public CardFixture {
  protected:
    bool open(const QVariantMap& row, QSize size = QSize(600, 480)) {
        return CardFixture::open("SavePrompt", row, size);
    }
    // Names the visible buttons from left to right, so one comparison covers both which are
    // offered and their order.
    std::vector<std::string> buttons() {
        return button_order({"cancel", "choose_folder", "save_to"});
    }
};

TEST_F(SaveCard, TitlesInBothLanguages) {
    struct Case {
        int count;
        const char* english;
        const char* russian;
    };
    // Just a count of 1 shows the name; 0 is worded like the larger counts. The Russian text puts
    // the number after a colon, so 2 and 21 need no different word forms. The last count is the
    // largest 32-bit signed int and must be printed in full, without separators.
    const std::vector<Case> cases = {
        {1, "Save “report.pdf”", "Сохранить «report.pdf»"},
        {0, "Save 0 items", "Сохранить объекты: 0"},
        {2, "Save 2 items", "Сохранить объекты: 2"},
        {21, "Save 21 items", "Сохранить объекты: 21"},
        {2147483647, "Save 2147483647 items", "Сохранить объекты: 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        use_language(i18n::Language::English);
        ASSERT_TRUE(open(save_row(c.count, c.count == 1 ? "report.pdf" : "", "")));
        EXPECT_EQ(text_of("title"), c.english);
        EXPECT_EQ(text_of("sentence"), "Dragged out of studio.local. Choose where to save.");
        use_language(i18n::Language::Russian);
        ASSERT_TRUE(open(save_row(c.count, c.count == 1 ? "report.pdf" : "", "")));
        EXPECT_EQ(text_of("title"), c.russian);
        EXPECT_EQ(text_of("sentence"), "Перетащено с studio.local. Выберите, куда сохранить.");
    }
}

TEST_F(SaveCard, ButtonsFollowTheOfferedFolder) {
    ASSERT_TRUE(open(save_row(2, "", "")));
    EXPECT_EQ(buttons(), (std::vector<std::string>{"cancel", "choose_folder"}));
    EXPECT_TRUE(find("choose_folder")->property("primary").toBool());
    EXPECT_EQ(find("save_to"), nullptr);
    tap("choose_folder");
    // The argument tells the two ways of saving apart: true asks for a folder to be chosen, false
    // takes the folder already named.
    EXPECT_EQ(recorder_->calls_of("save"), (std::vector<QVariantList>{{true}}));

    // The same card gains a folder. The new button becomes the primary one and choose_folder gives
    // that up, so there is one primary button in either state.
    show(save_row(2, "", "Downloads"));
    EXPECT_EQ(buttons(), (std::vector<std::string>{"cancel", "choose_folder", "save_to"}));
    EXPECT_FALSE(find("choose_folder")->property("primary").toBool());
    EXPECT_TRUE(find("save_to")->property("primary").toBool());
    EXPECT_EQ(text_of("save_to"), "Save to “Downloads”");
    // Flush right, 8 px apart.
    const double right = find("card")->mapToScene(QPointF(find("card")->width() - 18, 0)).x();
    // Scene coordinates make the buttons and the card comparable whatever items they are nested
    // in.
    auto left_of = [](QQuickItem* item) { return item->mapToScene(QPointF(0, 0)).x(); };
    EXPECT_NEAR(left_of(find("save_to")) + find("save_to")->width(), right, 0.5);
    EXPECT_NEAR(left_of(find("choose_folder")) + find("choose_folder")->width() + 8,
                left_of(find("save_to")), 0.5);
    EXPECT_NEAR(left_of(find("cancel")) + find("cancel")->width() + 8,
                left_of(find("choose_folder")), 0.5);

    // Drops the save recorded before the folder appeared, so the list below holds exactly the two
    // taps that follow, in their order.
    recorder_->clear();
    tap("save_to");
    tap("choose_folder");
    tap("cancel");
    poke_around();
    EXPECT_EQ(recorder_->calls_of("save"), (std::vector<QVariantList>{{false}, {true}}));
    EXPECT_EQ(recorder_->calls_of("cancel").size(), 1u);
    // A folder of blanks is still a folder.
    show(save_row(2, "", "  "));
    EXPECT_NE(find("save_to"), nullptr);
    const auto tree = accessible_tree(&view());
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Save to “  ”"));
    EXPECT_TRUE(has_node(tree, QAccessible::Button, "Choose folder…"));
    EXPECT_TRUE(has_node(tree, QAccessible::StaticText, "Save 2 items"));
}

TEST_F(SaveCard, AnErrorLineAndTheGeometry) {
    ASSERT_TRUE(open(save_row(1, "a.txt", "Downloads")));
    EXPECT_EQ(find("error"), nullptr);
    // Taken before the error appears. The next row differs in the error alone, so any growth must
    // come from the error line and its gap of 10.
    const double plain = find("card")->height();
    show(save_row(1, "a.txt", "Downloads", 1));
    ASSERT_NE(find("error"), nullptr);
    EXPECT_EQ(text_of("error"), "The session did not take the request. Try again.");
    EXPECT_NEAR(find("card")->height(), plain + 10 + find("error_slot")->height(), 0.5);
    show(save_row(1, "a.txt", "Downloads", 2));
    EXPECT_EQ(text_of("error"), "The chosen folder cannot be used.");

    struct Case {
        QSize area;
        double width;
    };
    // The item name overflows the heading, which is cut, while the tab title of 300 characters
    // goes into the sentence, which wraps instead.
    for (const Case c : {Case{QSize(400, 300), 360}, Case{QSize(1000, 600), 440}}) {
        ASSERT_TRUE(
            open(save_row(1, QString(200, 'n'), "", 0, QString("long ").repeated(60)), c.area));
        expect_centred(c.area, c.width);
        EXPECT_TRUE(find("title")->property("truncated").toBool());
        EXPECT_GT(find("sentence")->property("lineCount").toInt(), 2);
    }
}

TEST_F(SaveCard, ALongFolderNameIsCutInsteadOfPushingTheButtonsOut) {
    use_language(i18n::Language::Russian);
    // Russian captions and a long folder name together need more than the 404 px between the
    // paddings of a 440 px card.
    ASSERT_TRUE(open(save_row(2, "", QString("Загрузки и документы…"))));
    auto left_of = [](QQuickItem* item) { return item->mapToScene(QPointF(0, 0)).x(); };
    auto* card = find("card");
    const double inner_left = left_of(card) + 18;
    const double inner_right = left_of(card) + card->width() - 18;
    // The buttons are flush right, so whatever does not fit would push Cancel out past the left
    // padding. The half pixel allows for rounding.
    EXPECT_GE(left_of(find("cancel")), inner_left - 0.5);
    EXPECT_NEAR(left_of(find("save_to")) + find("save_to")->width(), inner_right, 0.5);
    // Narrower than its text asks for: save_to is the button that gives way, and its caption is
    // cut to match.
    EXPECT_LT(find("save_to")->width(), find("save_to")->implicitWidth());
    EXPECT_TRUE(find("save_to")->findChild<QQuickItem*>("caption")->property("truncated").toBool());
    // Where the label fits, nothing is cut.
    EXPECT_EQ(find("choose_folder")->width(), find("choose_folder")->implicitWidth());
}

TEST_F(SaveCard, PicturesInBothSchemesAndLanguages) {
    // Three states in four combinations make twelve pictures: a named item with a folder, several
    // items without one, and a refused request with its error line.
    pictures("save", "SavePrompt",
             {{"", save_row(1, "report.pdf", "Downloads")},
              {"-items", save_row(3, "", "")},
              {"-refused", save_row(2, "", "Downloads", 1)}},
             QSize(600, 360));
}

// ---------------------------------------------------------------- keyboard

// Each card takes the keyboard as it appears, on its default control: Return
// there gives that control's answer, Escape the card's cancel.
TEST_F(CardFixture, EachCardStartsOnItsDefaultControlAndEscapeCancels) {
    struct Case {
        const char* name;
        const char* component;
        QVariantMap row;
        // Object name of the control that must have the keyboard as soon as the card is up, before
        // any key or click.
        const char* focus;
        const char* on_return;
        QVariantList return_args;
        const char* on_escape;
    };
    // The pairs show how the default moves with the row: from the chosen way to Cancel when
    // nothing is offered, from Reconnect to Close when the failure is final, and from
    // choose_folder to save_to once a folder is named.
    const std::vector<Case> cases = {
        {"join, the chosen way",
         "JoinChoicePrompt",
         join_choice_row({.virtual_display = true, .taking = true}),
         kRows[0],
         "answer",
         {QString("virtual_display")},
         "cancel"},
        {"join, no way offered",
         "JoinChoicePrompt",
         join_choice_row({}),
         "cancel",
         "cancel",
         {},
         "cancel"},
        {"failure",
         "FailurePrompt",
         failure_row({.kind = 3, .code = 2}),
         "reconnect",
         "reconnect",
         {},
         "dismiss"},
        {"failure, final",
         "FailurePrompt",
         failure_row({.kind = 3, .code = 2, .final = true}),
         "close",
         "dismiss",
         {},
         "dismiss"},
        {"save, no folder yet",
         "SavePrompt",
         save_row(2, "", ""),
         "choose_folder",
         "save",
         {true},
         "cancel"},
        {"save to the named folder",
         "SavePrompt",
         save_row(2, "", "Downloads"),
         "save_to",
         "save",
         {false},
         "cancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open(c.component, c.row, QSize(600, 420)));
        EXPECT_TRUE(focused(c.focus));
        key(Qt::Key_Return);
        // Return must send exactly one signal, so a control that answers twice, or answers and
        // cancels, fails here.
        EXPECT_EQ(recorder_->callback_names(), (std::vector<std::string>{c.on_return}));
        // An empty argument list still stands for one call, which differs from no call at all.
        EXPECT_EQ(recorder_->calls_of(c.on_return), (std::vector<QVariantList>{c.return_args}));
        // The card is still up after its answer. Forgetting the Return signals lets Escape be
        // judged alone, which matters where both keys send the same one.
        recorder_->clear();
        key(Qt::Key_Escape);
        auto names = recorder_->callback_names();
        // The recorder may also list escaped next to the card's answer. It is taken out so that
        // the comparison is with the answer alone; if it is absent, nothing changes.
        std::erase(names, "escaped");
        EXPECT_EQ(names, (std::vector<std::string>{c.on_escape}));
    }
}

}  // namespace
