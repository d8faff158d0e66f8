// The application menu: its items and the states that enable them.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/linux_menu.hpp"

namespace {

using namespace vellicast::platform::linux_menu;
using A = MenuAction;

// Runs each action against five window states. The states differ so that every condition is seen
// both met and unmet: tab position, selected row, focused field, window present.
TEST(Menu, EnabledStatesFollowTheWindow) {
    const MenuState none{true, 0, false, -1, 0};
    const MenuState first{true, 0, false, 0, 3};
    const MenuState middle{true, 1, true, 1, 3};
    const MenuState last{true, 0, true, 2, 3};
    // Equal to middle except for the first field, so a false result here can only come from the
    // window being absent.
    const MenuState gone{false, 1, true, 1, 3};
    struct Case {
        A action;
        bool none, first, middle, last, gone;
    };
    const Case cases[] = {
        // No tab: nothing to close or switch; no wrap-around at the ends.
        {A::CloseTab, false, true, true, true, false},
        {A::PreviousTab, false, false, true, true, false},
        {A::NextTab, false, true, true, false, false},
        // Edit Host needs a selected row; the Edit items a focused field.
        {A::EditHost, false, false, true, true, false},
        {A::Undo, false, false, true, false, false},
        {A::Redo, false, false, true, false, false},
        {A::Cut, false, false, true, false, false},
        {A::Copy, false, false, true, false, false},
        {A::Paste, false, false, true, false, false},
        {A::SelectAll, false, false, true, false, false},
        // Always there while the window exists.
        {A::About, true, true, true, true, false},
        {A::OpenSettings, true, true, true, true, false},
        {A::NewHost, true, true, true, true, false},
        {A::FindHost, true, true, true, true, false},
        {A::ToggleSidebar, true, true, true, true, false},
        {A::CheckForUpdates, true, true, true, true, false},
    };
    // The trace prints the action's number, since the expectations below don't say which row
    // failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        EXPECT_EQ(enabled(c.action, none), c.none);
        EXPECT_EQ(enabled(c.action, first), c.first);
        EXPECT_EQ(enabled(c.action, middle), c.middle);
        EXPECT_EQ(enabled(c.action, last), c.last);
        EXPECT_EQ(enabled(c.action, gone), c.gone);
    }
    // From tab 1 of 3 the neighbours are 0 and 2. From the last tab there is no next index, in
    // line with NextTab being disabled there.
    EXPECT_EQ(neighbour_tab(A::PreviousTab, middle), 0);
    EXPECT_EQ(neighbour_tab(A::NextTab, middle), 2);
    EXPECT_EQ(neighbour_tab(A::NextTab, last), std::nullopt);
}

// Walks all menus once, collecting codes and shortcuts in sets. A failed insert reveals a
// duplicate at the item that causes it.
TEST(Menu, EveryProgramActionHasOneItemWithAKeyOfItsOwn) {
    std::set<int> actions;
    std::set<std::pair<char, int>> keys;
    std::vector<std::string> titles;
    for (const Menu& menu : menus()) {
        titles.emplace_back(menu.title);
        for (const MenuItem& item : menu.items) {
            // An untitled item must carry no action of either sort, and its key is not looked at.
            if (item.title.empty()) {
                EXPECT_FALSE(item.action || item.window_action);
                continue;
            }
            // Two has_value() results that differ mean exactly one of the two actions is set.
            EXPECT_NE(item.action.has_value(), item.window_action.has_value()) << item.title;
            if (item.action) {
                EXPECT_TRUE(actions.insert(code(*item.action)).second) << item.title;
            }
            // A key of 0 means no shortcut. The modifiers belong to the pair, so one letter may
            // serve twice with different modifiers.
            if (item.key != 0) {
                EXPECT_TRUE(keys.insert({item.key, item.modifiers}).second) << item.title;
            }
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"", "file", "edit", "view", "window"}));
    // Code 7 must have no menu item. A new program action in the menu needs its code added here.
    EXPECT_EQ(actions, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
}

}  // namespace
