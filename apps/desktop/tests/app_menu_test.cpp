// The application menu on the real main window: its titles in both
// languages, the items' enabled states as the window's state changes, what
// each item does, the keyboard grab while the menu is open, the App leaving
// when the application quits, and pictures of the open menu.

#include "logging/log.hpp"

#include "app/app.hpp"
#include "app/menu.hpp"

#include <QDir>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <string>

#include "app/tabs.hpp"
#include "app/ui_thread.hpp"
#include "support/window_app.hpp"
#include "vellicast_ui/menu_bar.hpp"
#include "vellicast_ui/theme.hpp"

namespace vellicast::app {
namespace {

using session_core::session::SessionState;
using vellicast_ui::i18n::Language;

// Reads and drives the menu through the MenuBar object's data and calls, so most tests need no
// clicks. Items are looked up by English title, which means item, shortcut, enabled_when_opened
// and pick work only while the window is in English.
class AppMenuTest : public vellicast::testing::WindowAppFixture {
  protected:
    // Fetched through app_ on each call instead of being kept, so no reference is held across a
    // later make().
    vellicast_ui::MenuBar& bar() { return *app_->menu().menu_bar(); }

    // The menu titles and, for each, its entries' titles ("-" a separator).
    std::vector<std::pair<QString, QStringList>> shown() {
        std::vector<std::pair<QString, QStringList>> out;
        for (const QVariant& m : bar().menus()) {
            const QVariantMap menu = m.toMap();
            QStringList entries;
            for (const QVariant& e : menu.value("entries").toList()) {
                const QVariantMap entry = e.toMap();
                // A negative item number marks a separator, whatever its title holds.
                entries.append(entry.value("item").toInt() < 0 ? QStringLiteral("-")
                                                               : entry.value("title").toString());
            }
            out.emplace_back(menu.value("title").toString(), entries);
        }
        return out;
    }
    // The number of the item with this English title.
    int item(const char* english) {
        for (const QVariant& m : bar().menus()) {
            for (const QVariant& e : m.toMap().value("entries").toList()) {
                const QVariantMap entry = e.toMap();
                if (entry.value("title").toString() == QString::fromUtf8(english)) {
                    return entry.value("item").toInt();
                }
            }
        }
        // A missing title fails the test but does not stop it; the caller goes on with -1.
        ADD_FAILURE() << "no item " << english;
        return -1;
    }
    // Unlike item, a title that is not found raises no failure: it gives the same empty string as
    // an item without a shortcut.
    QString shortcut(const char* english) {
        for (const QVariant& m : bar().menus()) {
            for (const QVariant& e : m.toMap().value("entries").toList()) {
                const QVariantMap entry = e.toMap();
                if (entry.value("title").toString() == QString::fromUtf8(english)) {
                    return entry.value("shortcut").toString();
                }
            }
        }
        return {};
    }
    // The menu opens (its items are validated then) and closes again.
    bool enabled_when_opened(const char* english) {
        bar().set_tracking(true);
        const bool on = bar().is_enabled(item(english));
        bar().set_tracking(false);
        return on;
    }
    // Opening and closing first validates the items against the present state, and the item is
    // then triggered with the menu already closed, so the action does not run while the menu holds
    // the keyboard.
    void pick(const char* english) {
        bar().set_tracking(true);
        bar().set_tracking(false);
        bar().trigger(item(english));
    }
    // The count is the total the window must reach, not a number to add, so the helper expects to
    // start with no tabs. Each connection gets a different host. The ASSERT leaves only this
    // helper; a calling test carries on after a timeout.
    void open_tabs(int count) {
        for (int i = 0; i < count; ++i) {
            app_->sessions().connect_ad_hoc("10.0.2." + std::to_string(i + 1) + ":5900",
                                            std::nullopt, session::Protocol::Vnc);
        }
        ASSERT_TRUE(
            until([&] { return app_->tabs().tab_count() == static_cast<std::size_t>(count); }));
    }
};

TEST_F(AppMenuTest, TheMenusInBothLanguages) {
    using L = QStringList;
    const std::vector<std::pair<QString, QStringList>> english{
        {"Vellicast", L{"About Vellicast", "Check for Updates…", "-", "Settings…", "-",
                        "Hide Vellicast", "-", "Quit Vellicast"}},
        {"File", L{"New Host", "Edit Host", "-", "Close Tab", "Close Window"}},
        {"Edit", L{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All", "-", "Find Host…"}},
        {"View", L{"Toggle Sidebar", "-", "Previous Tab", "Next Tab", "-", "Enter Full Screen"}},
        {"Window", L{"Minimize", "Zoom"}},
    };
    // One comparison covers the titles, their order and the places of the separators.
    EXPECT_EQ(shown(), english);
    struct Key {
        const char* item;
        const char* text;
    };
    // An empty text means the item has no shortcut. The lookup would return the same for a
    // misspelt title, so the comparison above is what shows that these items exist.
    for (const Key k : {Key{"Settings…", "Ctrl+,"}, Key{"Quit Vellicast", "Ctrl+Q"},
                        Key{"Close Window", "Ctrl+Shift+W"}, Key{"Redo", "Ctrl+Shift+Z"},
                        Key{"Toggle Sidebar", "Ctrl+Shift+S"}, Key{"Next Tab", "Ctrl+Shift+]"},
                        Key{"Enter Full Screen", "Ctrl+Shift+F"}, Key{"Zoom", ""},
                        Key{"Check for Updates…", ""}}) {
        EXPECT_EQ(shortcut(k.item), QString::fromUtf8(k.text)) << k.item;
    }

    // From here entries are compared by position, as the lookup helpers need English titles.
    make(Language::Russian);
    const auto russian = shown();
    // The loops index both lists with the same numbers, so differing sizes have to end the test
    // here and at the check of each menu's entries.
    ASSERT_EQ(russian.size(), english.size());
    EXPECT_EQ(russian[0].first, "Vellicast") << "the product name stays";
    for (std::size_t m = 0; m < russian.size(); ++m) {
        if (m > 0) {
            EXPECT_NE(russian[m].first, english[m].first);
        }
        ASSERT_EQ(russian[m].second.size(), english[m].second.size());
        for (int i = 0; i < russian[m].second.size(); ++i) {
            const QString& ru = russian[m].second[i];
            EXPECT_FALSE(ru.isEmpty());
            // Separators read "-" in both languages and are left out of the check that the titles
            // differ.
            if (ru != "-") {
                EXPECT_NE(ru, english[m].second[i]) << ru.toStdString();
            }
        }
    }
}

// Runs one table of expectations through four tab states, then changes the selected host, the
// focus and full screen one at a time, checking the items that depend on each.
TEST_F(AppMenuTest, ItemsAreEnabledAsTheWindowsStateAllows) {
    struct Row {
        const char* item;
        bool none, first, middle, last;
    };
    // Tabs: none; three with the first, the middle and the last active.
    // Edit Host needs a selected host, the Edit items a focused text field.
    const Row rows[] = {
        {"Close Tab", false, true, true, true},         {"Previous Tab", false, false, true, true},
        {"Next Tab", false, true, true, false},         {"About Vellicast", true, true, true, true},
        {"Check for Updates…", true, true, true, true}, {"Settings…", true, true, true, true},
        {"New Host", true, true, true, true},           {"Find Host…", true, true, true, true},
        {"Toggle Sidebar", true, true, true, true},     {"Close Window", true, true, true, true},
        {"Minimize", true, true, true, true},
    };
    for (const Row& r : rows) EXPECT_EQ(enabled_when_opened(r.item), r.none) << r.item;
    open_tabs(3);
    // Pairs a tab index with its column in Row: tab 0 uses first, tab 1 middle and tab 2 last. The
    // none column was already checked before the tabs were opened.
    for (const auto& [index, column] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 3}}) {
        app_->tabs().select_tab(static_cast<std::size_t>(index));
        for (const Row& r : rows) {
            const bool want = column == 1 ? r.first : column == 2 ? r.middle : r.last;
            EXPECT_EQ(enabled_when_opened(r.item), want) << r.item << " with tab " << index;
        }
    }

    // The open tabs make no difference to this item: it stays disabled until a host key is
    // selected.
    EXPECT_FALSE(enabled_when_opened("Edit Host"));
    hosts_->write_selected_key(QStringLiteral("b:office"));
    EXPECT_TRUE(enabled_when_opened("Edit Host"));

    // The search field, which has the keyboard from the start, leaves it.
    const char* edit_items[] = {"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"};
    for (const char* e : edit_items) EXPECT_TRUE(enabled_when_opened(e)) << e;
    ASSERT_NE(window()->activeFocusItem(), nullptr);
    // Dropping the focus of the item that has it, then running the event loop, lets the focus
    // change reach the edit menu before the items are checked again.
    window()->activeFocusItem()->setFocus(false);
    QCoreApplication::processEvents();
    for (const char* e : edit_items) EXPECT_FALSE(enabled_when_opened(e)) << e;
    // A bare QObject is enough here: the focus is reported to the edit menu directly, without a
    // real text field.
    QObject field;
    window_->edit_menu().field_focus_changed(&field, true);
    for (const char* e : edit_items) EXPECT_TRUE(enabled_when_opened(e)) << e;

    // In full screen the window neither minimises nor zooms.
    facade().state().set_full_screen(true);
    EXPECT_FALSE(enabled_when_opened("Minimize"));
    EXPECT_FALSE(enabled_when_opened("Zoom"));
    // The item stays enabled in full screen because the same item also leaves it.
    EXPECT_TRUE(enabled_when_opened("Enter Full Screen"));
}

// Picks items one after another and checks the effect of each on the tabs, the focused field, the
// host actions, the sidebar and the window commands. The steps build on each other: the tab left
// selected by one pick is the starting point of the next.
TEST_F(AppMenuTest, TheItemsAct) {
    open_tabs(3);
    app_->tabs().select_tab(0);
    pick("Previous Tab");
    EXPECT_EQ(app_->tabs().selected(), std::optional<std::size_t>(0)) << "no wrap-around";
    // Two picks go from tab 0 to tab 2, the last of three; the third pick below must leave the
    // selection there.
    pick("Next Tab");
    pick("Next Tab");
    EXPECT_EQ(app_->tabs().selected(), std::optional<std::size_t>(2));
    pick("Next Tab");
    EXPECT_EQ(app_->tabs().selected(), std::optional<std::size_t>(2)) << "no wrap-around";
    pick("Previous Tab");
    EXPECT_EQ(app_->tabs().selected(), std::optional<std::size_t>(1));
    // Taken before the tab closes, so that the session can still be asked afterwards whether it
    // was cancelled. Tab 1 is selected at this point, and it belongs to session 1.
    auto middle = sessions_.session(1);
    pick("Close Tab");
    EXPECT_EQ(app_->tabs().tab_count(), 2u);
    EXPECT_TRUE(middle->cancelled());

    // The Edit items drive the focused field: the action, then the serial
    // raised by exactly one.
    QObject field;
    window_->edit_menu().field_focus_changed(&field, true);
    // Read as a baseline, so the checks depend on the step each pick makes and not on how many
    // came before.
    const int serial = window_->edit_menu().serial();
    pick("Copy");
    EXPECT_EQ(window_->edit_menu().action(), vellicast_ui::codes::EditAction::Copy);
    EXPECT_EQ(window_->edit_menu().serial(), serial + 1);
    pick("Select All");
    EXPECT_EQ(window_->edit_menu().action(), vellicast_ui::codes::EditAction::SelectAll);
    EXPECT_EQ(window_->edit_menu().serial(), serial + 2);

    // The spies have to exist before the picks they count.
    vellicast_ui::testing::CallSpy new_host(window_->host_actions(), "new_host");
    vellicast_ui::testing::CallSpy settings(window_->host_actions(), "open_settings");
    vellicast_ui::testing::CallSpy edit(window_->host_actions(), "edit");
    pick("New Host");
    pick("Settings…");
    // Edit Host acts on the selected host, so the key is written first and must come back as the
    // call's first argument.
    hosts_->write_selected_key(QStringLiteral("b:office"));
    pick("Edit Host");
    EXPECT_EQ(new_host.count(), 1);
    EXPECT_EQ(settings.count(), 1);
    ASSERT_EQ(edit.count(), 1);
    EXPECT_EQ(edit.at(0).at(0).toString(), "b:office");

    // The toggle is checked against the state found here, whichever it is. If the sidebar began
    // visible, the toggle has hidden it and Find Host must bring it back.
    const bool sidebar = facade().state().sidebar_visible();
    pick("Toggle Sidebar");
    EXPECT_EQ(facade().state().sidebar_visible(), !sidebar);
    pick("Find Host…");
    EXPECT_TRUE(facade().state().sidebar_visible());

    vellicast::testing::RecordedWindowCommands& commands = window_->window_commands();
    // Drops whatever was recorded earlier, so the counts below belong to the next five picks
    // alone.
    commands.clear();
    pick("Minimize");
    pick("Hide Vellicast");
    pick("Zoom");
    pick("Close Window");
    pick("Enter Full Screen");
    const auto captions = commands.calls_of("caption_action");
    // Four of the five picks arrive as caption actions, in the order picked: Minimize and Hide
    // Vellicast both send 1, Zoom sends 2 and Close Window 3. Enter Full Screen has a command of
    // its own.
    ASSERT_EQ(captions.size(), 4u);
    EXPECT_EQ(captions.at(0).at(0).toInt(), 1);
    EXPECT_EQ(captions.at(1).at(0).toInt(), 1);
    EXPECT_EQ(captions.at(2).at(0).toInt(), 2);
    EXPECT_EQ(captions.at(3).at(0).toInt(), 3);
    EXPECT_EQ(commands.calls_of("toggle_full_screen").size(), 1u);
}

// The item always brings up the card but starts a check only in the phases Idle, UpToDate and
// Failed. checks_ counts the checks started, and the one made at start already accounts for 1.
TEST_F(AppMenuTest, CheckForUpdatesShowsTheCardAndChecksOnlyWhenIdle) {
    using vellicast_ui::codes::UpdatePhase;
    ASSERT_EQ(checks_, 1) << "the check at start";
    ASSERT_EQ(app_->updates()->phase(), UpdatePhase::Checking);
    pick("Check for Updates…");
    EXPECT_EQ(checks_, 1) << "a check is under way";
    EXPECT_TRUE(app_->updates()->card_shown());
    for (UpdatePhase phase :
         {UpdatePhase::Available, UpdatePhase::Downloading, UpdatePhase::Installing}) {
        app_->updates()->set_phase(phase);
        // The card is hidden before each pick; otherwise one left over from the previous round
        // would satisfy the check.
        app_->updates()->set_card(false);
        pick("Check for Updates…");
        EXPECT_EQ(checks_, 1) << static_cast<int>(phase);
        EXPECT_TRUE(app_->updates()->card_shown());
    }
    int expected = 1;
    for (UpdatePhase phase : {UpdatePhase::Idle, UpdatePhase::UpToDate, UpdatePhase::Failed}) {
        // The phase is set by hand in each round, whatever the previous pick left behind. The
        // expected count rises with each one: 2, 3, then 4.
        app_->updates()->set_phase(phase);
        app_->updates()->set_card(false);
        pick("Check for Updates…");
        EXPECT_EQ(checks_, ++expected) << static_cast<int>(phase);
        EXPECT_TRUE(app_->updates()->card_shown());
    }
}

// Builds a connected session with a visible picture and a grabbed keyboard, then opens and closes
// the menu twice: once with the window still focused, once with the focus lost in between.
TEST_F(AppMenuTest, TheOpenMenuTakesTheKeyboardAndThePointerFromTheSession) {
    open_tabs(1);
    sessions_.last()->publish([](auto& s) { s.state = SessionState::Connected; });
    // The published state reaches the tab's snapshot some time later, so the test waits for it.
    // The tab is looked up again on each try, and the snapshot is tested for presence before it is
    // read.
    ASSERT_TRUE(until([&] {
        const Tab* tab = app_->tabs().tab_at(0);
        return tab->snapshot && tab->snapshot->state() == SessionState::Connected;
    }));
    PictureState picture = app_->tabs().tab_at(0)->picture;
    picture.shown = true;
    picture.width = 1280;
    picture.height = 800;
    app_->tabs().set_picture_state(0, picture);
    // The geometry is optional and is dereferenced right below; without it there is no picture to
    // point at.
    ASSERT_TRUE(app_->router().geometry);
    const auto& g = *app_->router().geometry;
    // The centre of the viewport in window coordinates: the viewport's offset counts from the
    // geometry's own origin, so both are added.
    const double x = g.x + g.viewport.x + g.viewport.width / 2;
    const double y = g.y + g.viewport.y + g.viewport.height / 2;
    (void)app_->window_event(input::FocusChanged{true});
    (void)app_->window_event(input::PointerMoved{x, y});
    // Must hold before the menu opens, or the later check that the grab is gone would prove
    // nothing.
    ASSERT_TRUE(app_->router().keyboard_grabbed());

    // A button held on the UI before the menu opened.
    app_->router().ui_buttons = 1;
    bar().set_tracking(true);
    EXPECT_TRUE(app_->router().menu_open);
    EXPECT_FALSE(app_->router().keyboard_grabbed());
    EXPECT_EQ(app_->router().ui_buttons, 0);
    EXPECT_TRUE(app_->router().covers[input::Cover::Popup].has_value())
        << "the open menu lies over the window";
    EXPECT_FALSE(app_->router().over_picture);
    // Pointer motion over the menu stays with the UI.
    EXPECT_FALSE(app_->window_event(input::PointerMoved{x + 1, y}));

    // Closed with the pointer over the picture of a focused window.
    bar().set_tracking(false);
    EXPECT_FALSE(app_->router().covers[input::Cover::Popup].has_value());
    // No pointer event comes between closing the menu and this check, so the router has to work
    // out by itself that the pointer is over the picture. The motion sent afterwards returns true,
    // where the one sent over the open menu returned false.
    EXPECT_TRUE(app_->router().over_picture);
    EXPECT_TRUE(app_->router().keyboard_grabbed());
    EXPECT_TRUE(app_->window_event(input::PointerMoved{x, y}));

    // Closed with the window unfocused: the keyboard stays free.
    bar().set_tracking(true);
    (void)app_->window_event(input::FocusChanged{false});
    // The grab held before the menu opened must not simply be restored: the focus was lost while
    // it was open.
    bar().set_tracking(false);
    EXPECT_FALSE(app_->router().keyboard_grabbed());
}

// Covers the order of quitting: the sessions are cancelled and the App is uninstalled while the
// test still holds its own reference, and only dropping that reference destroys the App.
TEST_F(AppMenuTest, WhenTheApplicationQuitsEverySessionEndsAndTheMenuDoesNothing) {
    open_tabs(2);
    application_terminating();
    EXPECT_TRUE(sessions_.session(0)->cancelled());
    EXPECT_TRUE(sessions_.session(1)->cancelled());
    EXPECT_EQ(installed(), nullptr);
    // The menu object outlives nothing: the App holding it is gone with the
    // last reference.
    std::weak_ptr<App> gone = app_;
    app_.reset();
    // Fails if anything besides app_ still held the App.
    EXPECT_TRUE(gone.expired());
    application_terminating();  // a second time: nothing to do
}

TEST_F(AppMenuTest, TheMenuOpensFromTheTitleBar) {
    auto* button = qobject_cast<QQuickItem*>(find("app_menu_button"));
    // The cast gives null both when nothing is found and when the object is not a visual item, so
    // this one check covers both.
    ASSERT_NE(button, nullptr);
    // The button's centre is in its own coordinates, while the click is sent to the window and
    // needs scene coordinates.
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    ASSERT_TRUE(until([&] { return button->property("open").toBool(); }));
    // The button's open property, the menu bar's tracking and the router's flag have to change
    // together, on opening and again after Escape.
    EXPECT_TRUE(bar().tracking());
    EXPECT_TRUE(app_->router().menu_open);
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(until([&] { return !button->property("open").toBool(); }));
    EXPECT_FALSE(bar().tracking());
    EXPECT_FALSE(app_->router().menu_open);
}

// The View menu's full screen item through the window system and back: the
// window's state reaches the App as its chrome, and the title bar follows
// (screenshots/full-screen.png).
TEST_F(AppMenuTest, FullScreenFromTheMenuAndBackReachesTheChrome) {
    open_tabs(1);
    // The window system's glue, as the program attaches it.
    facade().attach_window_system();
    pick("Enter Full Screen");
    // Two waits, because the window changes first and the App's state follows from it; the enabled
    // states checked next depend on the latter.
    ASSERT_TRUE(until([&] { return window()->visibility() == QWindow::FullScreen; }));
    ASSERT_TRUE(until([&] { return facade().state().full_screen(); }));
    EXPECT_FALSE(enabled_when_opened("Minimize"));
    EXPECT_TRUE(enabled_when_opened("Enter Full Screen"));
    // The caption group loses its maximise button in full screen.
    ASSERT_TRUE(until([&] { return find("caption_maximize") == nullptr; }));
    EXPECT_NE(find("caption_full_screen"), nullptr);
    const QImage image = window()->grabWindow();
    const QString dir = QStringLiteral(VELLICAST_APP_SCREENSHOT_DIR);
    // Creates missing parent directories too and succeeds when the directory is already there, so
    // repeated runs work.
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(dir + QStringLiteral("/full-screen.png")));

    // The same item under the same title leads back out of full screen.
    pick("Enter Full Screen");
    ASSERT_TRUE(until([&] { return window()->visibility() != QWindow::FullScreen; }));
    ASSERT_TRUE(until([&] { return !facade().state().full_screen(); }));
    EXPECT_TRUE(enabled_when_opened("Minimize"));
    EXPECT_NE(find("caption_maximize"), nullptr);
}

// Pictures for a person to look at: screenshots/menu-<language>-<scheme>.png
// with the View menu open (it has a disabled item with no tab open, and
// shortcuts with two modifiers).
TEST_F(AppMenuTest, PicturesOfTheOpenMenu) {
    for (Language language : {Language::English, Language::Russian}) {
        for (bool dark : {false, true}) {
            // A fresh window for each of the four pictures: the menu left open by the previous
            // round is gone, and open_tabs again starts from no tabs, as it requires.
            make(language);
            window_->theme().set_color_scheme(dark ? vellicast_ui::ColorScheme::Dark
                                                   : vellicast_ui::ColorScheme::Light);
            open_tabs(2);
            // With the first of two tabs active, Previous Tab is disabled and Next Tab enabled, so
            // the picture shows both looks.
            app_->tabs().select_tab(0);
            auto* button = qobject_cast<QQuickItem*>(find("app_menu_button"));
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier,
                              button->mapToScene(QPointF(17, 17)).toPoint());
            ASSERT_TRUE(until([&] { return button->property("open").toBool(); }));
            QObject* menu = find("app_menu");
            ASSERT_NE(menu, nullptr);
            QQuickItem* view_title = nullptr;
            // The menu's itemAt is called by name through the meta-object. Index 3 is View,
            // counting from 0 after Vellicast, File and Edit. If the call fails the pointer stays
            // null, which the next check catches.
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, view_title),
                                      Q_ARG(int, 3));
            ASSERT_NE(view_title, nullptr);
            QTest::mouseClick(
                window(), Qt::LeftButton, Qt::NoModifier,
                view_title->mapToScene(QPointF(view_title->width() / 2, view_title->height() / 2))
                    .toPoint());
            QObject* view_menu = find("app_menu_3");
            ASSERT_NE(view_menu, nullptr);
            ASSERT_TRUE(until([&] { return view_menu->property("visible").toBool(); }));
            // Keeps the event loop running a little longer after the menu reports itself visible,
            // before the window is grabbed.
            QTest::qWait(50);
            const QImage image = window()->grabWindow();
            ASSERT_FALSE(image.isNull());
            const QString dir = QStringLiteral(VELLICAST_APP_SCREENSHOT_DIR);
            QDir().mkpath(dir);
            const QString path =
                QStringLiteral("%1/menu-%2-%3.png")
                    .arg(dir, language == Language::English ? "en" : "ru", dark ? "dark" : "light");
            // A picture that cannot be saved is reported with its path and the remaining ones are
            // still made, whereas a failed ASSERT above ends the whole test.
            EXPECT_TRUE(image.save(path)) << path.toStdString();
        }
    }
}

}  // namespace
}  // namespace vellicast::app
