// The main window from the keyboard: Tab and Shift+Tab visit every control
// in the order a person reads the window (the sidebar, the title bar, the
// session's toolbar), each shows a focus ring while it has the keyboard,
// Return and Space work them, a modal card keeps Tab on its own controls,
// and what assistive technology is told of the window's buttons.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QSignalSpy>

#include <string>
#include <vector>

#include "support/widget_input.hpp"
#include "vellicast_ui/codes.hpp"
#include "window_fixture.hpp"

using namespace vellicast_ui;
using namespace vellicast_ui::testing;

namespace {

// Climbs the visual parents from item, and item counts as holding itself. A null item gives false,
// so a lost keyboard focus is never taken to be inside a card.
bool holds(const QQuickItem* outer, const QQuickItem* item) {
    for (const QQuickItem* p = item; p != nullptr; p = p->parentItem()) {
        if (p == outer) return true;
    }
    return false;
}

// Each test starts from an English window with two hosts, the first selected, and two tabs, the
// first live and current. The helpers send keys to the window and name whatever then has the
// focus.
class WindowFocus : public WindowFixture {
  protected:
    void SetUp() override {
        // The base makes the globals and the window, so it has to run before any line below that
        // touches them.
        WindowFixture::SetUp();
        // settle() only runs a few rounds of events and waits for no clock, so an animation still
        // under way could leave a property such as the toolbar's expanded unsettled when it is
        // checked.
        globals().theme.set_reduced_motion(true);
        rows_.set_rows({host_row("b:office", "Office Mac", "office.example.org"),
                        host_row("b:studio", "Studio", "studio.example.org")});
        globals().hosts.write_rows(&rows_);
        globals().hosts.write_selected_key(QStringLiteral("b:office"));
        facade().state().set_windows_client(true);
        tabs_.set_rows({live_tab("office.example.org"), tab("studio.example.org")});
        facade().state().set_current_tab(0);
        settle();
        (void)window()->grabWindow();  // lays out the rows
    }

    QQuickItem* focused() { return window()->activeFocusItem(); }

    // The key goes to the window and not to an item, so it takes the same road to the focused item
    // as a real one. Settling after it lets the focus and the bindings catch up before the next
    // check.
    void key(int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(window(), Qt::Key(k), m);
        settle();
    }

    // The name of the first listed control that holds the focused item.
    std::string focused_name(const std::vector<std::string>& names) {
        // An exact match wins over any holder. With the focus on tab_0_close this returns that
        // name, although tab_0 stands earlier in the list and holds the cell.
        QQuickItem* f = focused();
        for (const std::string& n : names) {
            QQuickItem* item = find(QString::fromStdString(n));
            if (item != nullptr && item == f) return n;
        }
        // Else the innermost listed control that holds it.
        std::string best;
        QQuickItem* best_item = nullptr;
        for (const std::string& n : names) {
            QQuickItem* item = find(QString::fromStdString(n));
            // With no focus at all f is null, holds() is false for every name, and the result
            // falls through to "(none)".
            if (item == nullptr || !holds(item, f)) continue;
            // All items that hold f lie on one chain of parents, so any two of them are nested.
            // Taking the one inside the best so far ends at the innermost, whatever the order of
            // the names.
            if (best_item == nullptr || holds(best_item, item)) {
                best = n;
                best_item = item;
            }
        }
        if (best_item != nullptr) return best;
        // An unlisted stop comes back as its objectName in parentheses, so a stray control shows
        // up in the compared list instead of being passed over.
        return f == nullptr ? "(none)" : "(" + f->objectName().toStdString() + ")";
    }

    // The controls Tab reaches from the search field, until it comes back.
    std::vector<std::string> walk(const std::vector<std::string>& names, bool forward) {
        std::vector<std::string> seen;
        // The four spare presses let extra stops show in the result, and the limit ends a walk
        // that never gets back to the search field. For the 25 names of kOrder that is at most 29
        // presses.
        for (std::size_t i = 0; i < names.size() + 4; ++i) {
            // A step back is sent as Tab with Shift held, which Qt Quick treats like Key_Backtab.
            if (forward)
                key(Qt::Key_Tab);
            else
                key(Qt::Key_Tab, Qt::ShiftModifier);
            const std::string n = focused_name(names);
            seen.push_back(n);
            // The name is stored before the break, so a full round ends with sidebar_search, just
            // as kOrder does.
            if (n == "sidebar_search") break;
        }
        return seen;
    }

    // Belongs to the fixture and not to the globals, so it outlives them: TearDown destroys the
    // globals first, and a test that calls make() can write the same rows into the new ones.
    HostRowModel rows_;
};

// The window in the order a person reads it, from the search field round to
// it again.
const std::vector<std::string> kOrder = {"sidebar_new_host",
                                         "sidebar_settings",
                                         "chip_0",
                                         "chip_1",
                                         "chip_2",
                                         "chip_3",
                                         "host_list",
                                         "sidebar_toggle",
                                         "app_menu_button",
                                         "tab_0",
                                         "tab_0_close",
                                         "tab_1",
                                         "tab_1_close",
                                         "caption_full_screen",
                                         "caption_minimize",
                                         "caption_maximize",
                                         "caption_close",
                                         "toolbar_handle",
                                         "pin",
                                         "quality",
                                         "curtain",
                                         "control",
                                         "view",
                                         "stats",
                                         "sidebar_search"};

TEST_F(WindowFocus, TabAndShiftTabVisitTheControlsInReadingOrder) {
    // The close cells are named by the tab that holds them.
    for (int i = 0; i < 2; ++i) {
        // Both cells carry the objectName tab_close_cell, so a search by that name alone can't
        // tell them apart. Each is reached through its own tab and renamed to match its entry in
        // kOrder.
        QQuickItem* cell =
            find(QStringLiteral("tab_%1").arg(i))->findChild<QQuickItem*>("tab_close_cell");
        ASSERT_NE(cell, nullptr);
        cell->setObjectName(QStringLiteral("tab_%1_close").arg(i));
    }
    std::vector<std::string> names = kOrder;
    find("sidebar_search")->forceActiveFocus();
    settle();
    ASSERT_EQ(focused_name(names), "sidebar_search");

    EXPECT_EQ(walk(names, true), kOrder);
    // kOrder ends with the search field, where the walk starts. The way back therefore skips that
    // entry, runs from stats to sidebar_new_host, and has the search field added as its last stop.
    std::vector<std::string> back(kOrder.rbegin() + 1, kOrder.rend());
    back.push_back("sidebar_search");
    // Starts where the forward walk ended, on the search field, so the focus isn't set again.
    EXPECT_EQ(walk(names, false), back);
}

TEST_F(WindowFocus, TheToolbarOpensForTheKeyboardAndTheRingFollowsTheFocus) {
    QQuickItem* toolbar = find("toolbar");
    ASSERT_NE(toolbar, nullptr);
    EXPECT_FALSE(toolbar->property("expanded").toBool());
    // caption_close is the stop just before the handle, so the next Tab enters the toolbar by the
    // keyboard and not by a forced focus.
    find("caption_close")->forceActiveFocus(Qt::TabFocusReason);
    settle();
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), find("toolbar_handle"));
    EXPECT_TRUE(toolbar->property("expanded").toBool());
    EXPECT_TRUE(find("toolbar_handle")->findChild<QQuickItem*>("focus_ring")->isVisible());
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), find("pin"));
    // The focus has moved from one control of the bar to another, so the bar has to stay open
    // while the ring passes from the handle to the pin.
    EXPECT_TRUE(toolbar->property("expanded").toBool());
    EXPECT_FALSE(find("toolbar_handle")->findChild<QQuickItem*>("focus_ring")->isVisible());
    EXPECT_TRUE(find("pin")->findChild<QQuickItem*>("focus_ring")->isVisible());
    // Space asks for the pin; the keyboard leaving lets the bar collapse.
    key(Qt::Key_Space);
    EXPECT_TRUE(toolbar->property("pinned").toBool());
    // The pin is taken off again before the focus leaves, so the last check sees what the
    // keyboard's leaving does without a pin in play.
    key(Qt::Key_Space);
    EXPECT_FALSE(toolbar->property("pinned").toBool());
    find("sidebar_search")->forceActiveFocus();
    settle();
    EXPECT_FALSE(toolbar->property("expanded").toBool());
}

TEST_F(WindowFocus, ReturnAndSpaceWorkTheReachedControls) {
    QSignalSpy sidebar(&facade(), &AppWindowFacade::sidebar_changed);
    RecordingWindowCommands& commands = globals().window_commands;
    // Drops whatever was recorded while the window was set up, so the counts below cover this
    // test's keys alone.
    commands.clear();
    CallSpy filter(globals().host_actions, "set_filter");
    CallSpy activate(globals().host_actions, "activate");
    CallSpy move(globals().host_actions, "move");

    find("chip_2")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    ASSERT_EQ(filter.count(), 1);
    EXPECT_EQ(filter.at(0).at(0).toInt(), 2);

    find("host_list")->forceActiveFocus(Qt::TabFocusReason);
    EXPECT_TRUE(find("host_list_focus_ring")->isVisible());
    key(Qt::Key_Down);
    ASSERT_EQ(move.count(), 1);
    EXPECT_EQ(move.at(0).at(0).toInt(), 1);
    // Down only reported a move by 1. Nothing here answers it by writing a new selected key, so
    // Return still activates b:office and not b:studio.
    key(Qt::Key_Return);
    ASSERT_EQ(activate.count(), 1);
    EXPECT_EQ(activate.at(0).at(0).toString(), "b:office");

    find("tab_1")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    const auto select = commands.calls_of("select_tab");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_EQ(select.at(0).at(0).toInt(), 1);
    // The tab and its close cell are separate stops: the same index 1 arrives as select_tab from
    // the one and as close_tab from the other.
    find("tab_1")->findChild<QQuickItem*>("tab_close_cell")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    const auto close = commands.calls_of("close_tab");
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close.at(0).at(0).toInt(), 1);

    find("sidebar_toggle")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    ASSERT_EQ(sidebar.count(), 1);
    // The first argument tells whether the sidebar is shown. It was shown at the start, so one
    // press reports false.
    EXPECT_FALSE(sidebar.at(0).at(0).toBool());
}

TEST_F(WindowFocus, AnOpenSheetTakesTheKeyboardAndKeepsTabOnItsControls) {
    CallSpy open(globals().host_actions, "open_settings");
    find("sidebar_settings")->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Space);
    ASSERT_EQ(open.count(), 1);
    globals().hosts.write_settings_open(true);  // as the application answers
    settle();
    QQuickItem* card = find("sheet_card_frame");
    ASSERT_NE(card, nullptr);
    // The sheet opens on Done; round the card twice each way: no stop lies
    // outside it.
    ASSERT_EQ(focused(), find("settings_done"));
    std::vector<QQuickItem*> stops = {focused()};
    for (int i = 0; i < 30; ++i) {
        key(Qt::Key_Tab);
        // A null focus fails here too, so losing the keyboard counts as leaving the card.
        ASSERT_TRUE(holds(card, focused())) << "stop " << i << " outside the card";
        // The first stop is already in the list, so coming back to it ends the round without
        // storing it twice.
        if (focused() == stops.front()) break;
        stops.push_back(focused());
    }
    ASSERT_GE(stops.size(), 5u);  // Done, four switches, the folder button
    // The forward round ended on stops[0], so the first Shift+Tab must land on the last stop. With
    // six stops the indexes checked are 5, 4, 3, 2, 1, 0, which ends on the first again.
    for (std::size_t i = stops.size(); i-- > 0;) {
        key(Qt::Key_Tab, Qt::ShiftModifier);
        EXPECT_EQ(focused(), stops[i]);
    }
}

// The host editor in either form: Tab and Shift+Tab go round its controls
// (the drop-downs among them) and never reach the window beneath, however
// often they come round.
TEST_F(WindowFocus, TheHostEditorKeepsTabOnItsControlsInBothForms) {
    for (const int protocol : {0, 1}) {
        SCOPED_TRACE(protocol == 0 ? "VNC" : "RDP");
        open_new_host_editor(protocol);
        (void)window()->grabWindow();
        settle();
        // The sheet holds the keyboard as it opens, its card the stops.
        QQuickItem* sheet = find("sheet");
        QQuickItem* card = find("sheet_card_frame");
        ASSERT_NE(card, nullptr);
        // Only the sheet is asked to hold the focus at this point. The card is checked from the
        // first Tab on.
        ASSERT_TRUE(holds(sheet, focused())) << focused_name(kOrder);
        for (const bool forward : {true, false}) {
            std::vector<QQuickItem*> stops;
            int rounds = 0;
            // Two full rounds of n stops take 2n + 1 presses, since the first press only reaches
            // the first stop: 37 for 18 stops. The limit of 120 ends a walk that never closes its
            // round, and the check on rounds then fails.
            for (int i = 0; i < 120 && rounds < 2; ++i) {
                key(Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
                ASSERT_TRUE(holds(card, focused()))
                    << "stop " << i << " outside the card: " << focused_name(kOrder);
                // Tested before the push below, so the first press isn't counted as a round. For
                // stops A, B, C the presses give A, B, C, A (round 1), B, C, A (round 2), and only
                // the first three are stored.
                if (!stops.empty() && focused() == stops.front()) ++rounds;
                if (rounds == 0) stops.push_back(focused());
            }
            EXPECT_EQ(rounds, 2);
            EXPECT_GE(stops.size(), protocol == 0 ? 9u : 18u);
        }
        // Without rows the editor closes, so the second form opens afresh and not over the first.
        editor_.replace_rows({});
        settle();
    }
}

TEST_F(WindowFocus, EscapeClosesTheAboutPanel) {
    // Taken as a plain QObject, because find() casts to QQuickItem and would give null for a panel
    // that isn't an item. The test needs only its open method and its visible property.
    QObject* about = find_in(window()->contentItem(), QStringLiteral("about_panel"));
    ASSERT_NE(about, nullptr);
    // The method is called by name and the result is not looked at; the check of visible below
    // fails if the call did nothing.
    QMetaObject::invokeMethod(about, "open");
    settle();
    ASSERT_TRUE(about->property("visible").toBool());
    EXPECT_EQ(focused(), find("about_close"));
    key(Qt::Key_Tab);  // its only control keeps the focus
    EXPECT_EQ(focused(), find("about_close"));
    key(Qt::Key_Escape);
    EXPECT_FALSE(about->property("visible").toBool());
}

TEST_F(WindowFocus, AssistiveTechnologySeesNamedButtonsWithActions) {
    const auto tree = accessible_tree(window());
    for (const char* name :
         {"New Host", "Settings", "Toggle Sidebar", "Main Menu", "Close Tab", "All", "Online",
          "Pin", "Statistics", "Control", "Minimize", "Close"}) {
        EXPECT_TRUE(has_node(tree, QAccessible::Button, name)) << name;
    }
    EXPECT_TRUE(has_node(tree, QAccessible::PageTab, "office.example.org"));
    EXPECT_TRUE(has_node(tree, QAccessible::ComboBox, "Quality"));
    // No glyph is left as an unnamed image or a bare character.
    EXPECT_FALSE(has_node(tree, QAccessible::Graphic, ""));
    EXPECT_FALSE(has_node(tree, QAccessible::StaticText, "×"));

    // The press action works the control.
    QSignalSpy sidebar(&facade(), &AppWindowFacade::sidebar_changed);
    // Qt owns the interface it returns, so the test must not delete it.
    QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(find("sidebar_toggle"));
    ASSERT_NE(toggle, nullptr);
    ASSERT_NE(toggle->actionInterface(), nullptr);
    EXPECT_TRUE(toggle->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
    toggle->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(sidebar.count(), 1);
}

TEST_F(WindowFocus, RussianNamesComeFromTheTable) {
    // Replaces the window and the globals of SetUp, so the host rows have to be written again. The
    // tab model belongs to the fixture, and make() attaches it to the new window.
    make(i18n::Language::Russian);
    globals().hosts.write_rows(&rows_);
    open_tabs(1);
    const auto tree = accessible_tree(window());
    for (const char* name : {"Новый хост", "Настройки", "Закрыть вкладку"}) {
        EXPECT_TRUE(has_node(tree, QAccessible::Button, name)) << name;
    }
}

// Pictures of the focus ring for a person to look at:
// screenshots/focus-<control>-<language>-<scheme>.png.
TEST_F(WindowFocus, ScreenshotsOfTheFocusRing) {
    const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    for (const auto language : {i18n::Language::English, i18n::Language::Russian}) {
        // English uses the window SetUp prepared. For Russian a new window is made and the
        // preparation repeated, except for the tabs: tabs_ keeps its two rows across make().
        if (language == i18n::Language::Russian) {
            make(language);
            globals().theme.set_reduced_motion(true);
            globals().hosts.write_rows(&rows_);
            globals().hosts.write_selected_key(QStringLiteral("b:office"));
            facade().state().set_windows_client(true);
            facade().state().set_current_tab(0);
            settle();
        }
        for (const bool dark : {false, true}) {
            globals().theme.set_color_scheme(dark ? ColorScheme::Dark : ColorScheme::Light);
            for (const char* control : {"sidebar_settings", "chip_1", "tab_1", "pin"}) {
                QQuickItem* item = find(QString::fromLatin1(control));
                ASSERT_NE(item, nullptr) << control;
                // The reason tells the control that the focus came from the Tab key, as it would
                // for a person using the keyboard.
                item->forceActiveFocus(Qt::TabFocusReason);
                settle();
                (void)window()->grabWindow();  // the bar opens at a frame
                settle();
                const QImage image = window()->grabWindow();
                // Underscores in the control's name become hyphens: sidebar_settings in English
                // and dark gives focus-sidebar-settings-en-dark.png.
                const QString name = QStringLiteral("%1/focus-%2-%3-%4.png")
                                         .arg(dir, QString::fromLatin1(control).replace('_', '-'),
                                              language == i18n::Language::English ? "en" : "ru",
                                              dark ? "dark" : "light");
                ASSERT_TRUE(image.save(name)) << name.toStdString();
            }
        }
    }
}

// Where the keyboard is as each card and sheet appears, for a person to
// look at: the certificate and failure cards over the session, and the host
// editor in both forms.
TEST_F(WindowFocus, ScreenshotsOfTheKeyboardOnCardsAndSheets) {
    const QString dir = QStringLiteral(VELLICAST_UI_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    // The first grab makes the window draw a frame, the second settle() handles what that frame
    // set off, and only the second grab is kept. The ASSERT leaves just this lambda, so after a
    // failed save the test goes on to the next picture.
    const auto save = [&](const char* state) {
        settle();
        (void)window()->grabWindow();
        settle();
        const QImage image = window()->grabWindow();
        const QString name = QStringLiteral("%1/keyboard-%2.png").arg(dir, state);
        ASSERT_TRUE(image.save(name)) << name.toStdString();
    };
    TabData card = live_tab("office.example.org");
    card.prompt = static_cast<int>(codes::PromptCode::Certificate);
    card.certificate_host = QStringLiteral("office.example.org");
    card.new_fingerprint = QStringLiteral("AB:CD:EF:01:23:45:67:89");
    tabs_.set_rows({card, tab("studio.example.org")});
    save("certificate");
    EXPECT_EQ(focused()->objectName(), "cancel");
    // The same row is used again with its certificate fields still filled in; the changed prompt
    // is what brings up the failure card.
    card.prompt = static_cast<int>(codes::PromptCode::Failure);
    card.failure_kind = 3;
    card.failure_code = 2;
    tabs_.set_rows({card, tab("studio.example.org")});
    save("failure");
    EXPECT_EQ(focused()->objectName(), "reconnect");
    // Rows without a prompt take the failure card away before the editor's pictures are made.
    tabs_.set_rows({live_tab("office.example.org"), tab("studio.example.org")});
    for (const int protocol : {0, 1}) {
        open_new_host_editor(protocol);
        find("protocol")->forceActiveFocus(Qt::TabFocusReason);
        save(protocol == 0 ? "editor-vnc" : "editor-rdp");
        editor_.replace_rows({});
        settle();
    }
}

}  // namespace
