// The application menu's table and its enabled rules.

#include "platform/linux_menu.hpp"

#include <array>

namespace vellicast::platform::linux_menu {

namespace {

using A = MenuAction;
using W = WindowAction;

// The command modifier is Ctrl here; a second modifier is Shift (as in the
// window's own keys), the option modifier Alt. Items the window system of
// another platform offers for every program (Services, Hide Others, Show
// All, Bring All to Front) have nothing to act on here and are left out.
constexpr MenuItem kApplication[] = {
    {"about", 0, 0, A::About, {}},
    {"check_for_updates", 0, 0, A::CheckForUpdates, {}},
    {},
    {"settings", ',', 0, A::OpenSettings, {}},
    {},
    {"hide", 'h', 0, {}, W::Hide},
    {},
    {"quit", 'q', 0, {}, W::Quit},
};
// The two close items share the letter w and differ only by Shift: Ctrl+W for the tab,
// Ctrl+Shift+W for the window.
constexpr MenuItem kFile[] = {
    {"new_host", 'n', 0, A::NewHost, {}},
    {"edit_host", 'e', 0, A::EditHost, {}},
    {},
    {"close_tab", 'w', 0, A::CloseTab, {}},
    {"close_window", 'w', kShift, {}, W::CloseWindow},
};
constexpr MenuItem kEdit[] = {
    {"undo", 'z', 0, A::Undo, {}},
    {"redo", 'z', kShift, A::Redo, {}},
    {},
    {"cut", 'x', 0, A::Cut, {}},
    {"copy", 'c', 0, A::Copy, {}},
    {"paste", 'v', 0, A::Paste, {}},
    {"select_all", 'a', 0, A::SelectAll, {}},
    {},
    {"find_host", 'k', 0, A::FindHost, {}},
};
constexpr MenuItem kView[] = {
    {"toggle_sidebar", 's', kShift, A::ToggleSidebar, {}},
    {},
    {"previous_tab", '[', kShift, A::PreviousTab, {}},
    {"next_tab", ']', kShift, A::NextTab, {}},
    {},
    {"full_screen", 'f', kShift, {}, W::ToggleFullScreen},
};
constexpr MenuItem kWindow[] = {
    {"minimize", 'm', 0, {}, W::Minimize},
    {"zoom", 0, 0, {}, W::Zoom},
};

// Each entry is a view onto one of the static tables above, so the span that `menus` returns stays
// valid for the whole run.
constexpr std::array<Menu, 5> kMenus = {{
    {"", kApplication},
    {"file", kFile},
    {"edit", kEdit},
    {"view", kView},
    {"window", kWindow},
}};

}  // namespace

std::span<const Menu> menus() {
    return kMenus;
}

bool enabled(MenuAction action, const MenuState& state) {
    // Without a window nothing is enabled, not even the actions that need no tab, host or text
    // field.
    if (!state.window) return false;
    const bool has_tab = state.current_tab >= 0;
    switch (action) {
        case A::Undo:
        case A::Redo:
        case A::Cut:
        case A::Copy:
        case A::Paste:
        case A::SelectAll:
            return state.focused_fields > 0;
        case A::EditHost:
            return state.host_selected;
        case A::CloseTab:
            return has_tab;
        case A::PreviousTab:
        case A::NextTab:
            // Asks the same function that picks the tab, so an item is enabled exactly when there
            // is a tab to move to.
            return neighbour_tab(action, state).has_value();
        case A::CheckForUpdates:
        case A::OpenSettings:
        case A::NewHost:
        case A::FindHost:
        case A::ToggleSidebar:
        case A::About:
            return true;
    }
    // The switch names each enumerator and has no default, which lets a compiler warn when a new
    // action is not handled. This line is reached only by a value outside the enumeration.
    return true;
}

bool enabled(WindowAction action, const MenuState& state) {
    if (!state.window) return false;
    switch (action) {
        case W::Minimize:
        case W::Zoom:
        case W::Hide:
            // Hide minimises the window here, so it follows the same full-screen rule as Minimize
            // and Zoom.
            return !state.full_screen;
        case W::HideOthers:
        case W::ShowAll:
        case W::BringAllToFront:
            return false;
        case W::Quit:
        case W::CloseWindow:
        case W::ToggleFullScreen:
            return true;
    }
    return true;
}

// An item's `action` is looked at before its `window_action`. A separator has neither and so is
// disabled.
bool enabled(const MenuItem& item, const MenuState& state) {
    if (item.action) return enabled(*item.action, state);
    if (item.window_action) return enabled(*item.window_action, state);
    return false;
}

// Ctrl is written for every key, so the kCtrl bit is not read. Only a to z are raised to capitals:
// 'w' with kShift gives "Ctrl+Shift+W", while ',' stays as it is in "Ctrl+,".
std::string shortcut_text(const MenuItem& item) {
    if (item.key == 0) return {};
    std::string out = "Ctrl+";
    if ((item.modifiers & kAlt) != 0) out += "Alt+";
    if ((item.modifiers & kShift) != 0) out += "Shift+";
    const char key = item.key;
    out += (key >= 'a' && key <= 'z') ? static_cast<char>(key - 'a' + 'A') : key;
    return out;
}

// With three tabs and tab 2 active, Previous Tab gives 1 and Next Tab gives nothing, because 2 + 1
// is not below 3. Any other action gives nothing.
std::optional<int> neighbour_tab(MenuAction action, const MenuState& state) {
    const int index = state.current_tab;
    if (index < 0) return std::nullopt;
    if (action == A::PreviousTab) {
        if (index > 0) return index - 1;
        return std::nullopt;
    }
    if (action == A::NextTab && index + 1 < state.tab_count) return index + 1;
    return std::nullopt;
}

}  // namespace vellicast::platform::linux_menu
