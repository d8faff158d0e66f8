// The application menu that stands in for a global menu bar: its menus and
// items in order, each with its title (a `MenuText` property), its key, its
// action, and the rule that says whether the item is enabled in a given
// state of the window. Items with an action of the program carry a
// `MenuAction` code; the standard window items carry a `WindowAction`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellicast::platform::linux_menu {

// The program's menu actions; 0 to 5 are the Edit menu's `EditAction`s.
enum class MenuAction : std::uint8_t {
    Undo = 0,
    Redo = 1,
    Cut = 2,
    Copy = 3,
    Paste = 4,
    SelectAll = 5,
    CheckForUpdates = 6,
    OpenSettings = 8,
    NewHost = 9,
    EditHost = 10,
    FindHost = 11,
    CloseTab = 12,
    PreviousTab = 13,
    NextTab = 14,
    ToggleSidebar = 15,
    // The About panel (a number of this program's own: the panel is not a
    // command of the App).
    About = 16,
};

// The items a platform with a global menu hands to the window system; the
// window performs them itself here: Hide minimises (X11 has no hidden
// application), Zoom maximises or restores.
enum class WindowAction : std::uint8_t {
    Hide = 0,
    HideOthers = 1,
    ShowAll = 2,
    Quit = 3,
    CloseWindow = 4,
    ToggleFullScreen = 5,
    Minimize = 6,
    Zoom = 7,
    BringAllToFront = 8,
};

// Modifier bits of a key equivalent.
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kCtrl = 2;
inline constexpr std::uint8_t kAlt = 4;

struct MenuItem {
    // The `MenuText` property of the title; empty for a separator.
    std::string_view title;
    // The key (a character), or 0 for none.
    char key = 0;
    // kShift, kCtrl, kAlt on top of the command modifier (Ctrl here).
    std::uint8_t modifiers = 0;
    std::optional<MenuAction> action;
    std::optional<WindowAction> window_action;
};

struct Menu {
    // The `MenuText` property of the menu's title; empty for the
    // application menu, titled with the product name.
    std::string_view title;
    std::span<const MenuItem> items;
};

// The application, File, Edit, View and Window menus.
std::span<const Menu> menus();

// What the enabled rules read.
struct MenuState {
    // The main window exists (and with it the App).
    bool window = false;
    // Text fields that have keyboard focus.
    int focused_fields = 0;
    bool host_selected = false;
    // The active tab, -1 for none, and the number of tabs.
    int current_tab = -1;
    int tab_count = 0;
    // The window is in full screen (Minimize and Zoom do nothing then).
    bool full_screen = false;
};

// Whether an item with this action is enabled.
bool enabled(MenuAction action, const MenuState& state);
bool enabled(WindowAction action, const MenuState& state);
bool enabled(const MenuItem& item, const MenuState& state);

// The key equivalent as the menu shows it ("Ctrl+Shift+W"); empty for none.
std::string shortcut_text(const MenuItem& item);

// The code of an action as the menu passes it on.
constexpr std::uint8_t code(MenuAction action) {
    return static_cast<std::uint8_t>(action);
}

// The tab to select for Previous Tab and Next Tab: none at either end (no
// wrap-around) or without an active tab.
std::optional<int> neighbour_tab(MenuAction action, const MenuState& state);

}  // namespace vellicast::platform::linux_menu
