// The application menu of the title bar and the observers of the window
// (full screen, the menu opening and closing).
#pragma once

#include <QMetaObject>
#include <QPointer>

#include <memory>
#include <vector>

#include "app/pointer.hpp"
#include "app/tabs.hpp"
#include "app/updates.hpp"
#include "app/window_area.hpp"
#include "app/window_geometry.hpp"
#include "input/router.hpp"
#include "platform/linux_menu.hpp"

namespace vellicast_ui {
class AppWindowFacade;
class EditMenu;
class Hosts;
class MenuBar;
class MenuText;
}  // namespace vellicast_ui

namespace vellicast::app {

class Menu {
  public:
    // What the menu's items act on. The window's typed door (none: every
    // item is disabled); the menu titles (none: English); the Edit menu's
    // global (none: the Edit items stay disabled); the Hosts global (none:
    // no host items). The host and window items ask the installed
    // HostActions and WindowCommands, as the sidebar and the title bar do.
    struct Uses {
        vellicast_ui::AppWindowFacade* window = nullptr;
        vellicast_ui::MenuText* menu_text = nullptr;
        vellicast_ui::EditMenu* edit_menu = nullptr;
        vellicast_ui::Hosts* hosts = nullptr;
    };
    // Closes and switches tabs, asks the update side for a check; an open
    // menu covers the window for the router, the pointer follows it.
    Menu(Uses uses, const WindowGeometry& geometry, Tabs& tabs, updates::Updates& updates,
         input::Router& router, WindowArea& area, RemotePointer& pointer);
    // Lets go of the observers.
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // Fills the menu bar from the menu table in the UI's language.
    void install_menu();
    // Recomputes which items are enabled.
    void validate_menu();
    // An item the user picked, by its number.
    void menu_item(int number);
    void act(platform::linux_menu::MenuAction action);
    void window_action(platform::linux_menu::WindowAction action);
    // The menu opened (begin) or closed.
    void menu_tracking(bool begin);
    // The window entered or left full screen.
    void chrome_changed();
    // Menu tracking and full screen.
    void observe_window();
    platform::linux_menu::MenuState menu_state() const;
    vellicast_ui::MenuBar* menu_bar() { return menu_bar_.get(); }
    // The items of the menu table in the order of their numbers.
    static std::vector<const platform::linux_menu::MenuItem*> menu_items();

  private:
    QPointer<vellicast_ui::AppWindowFacade> facade_;
    QPointer<vellicast_ui::MenuText> menu_text_;
    QPointer<vellicast_ui::EditMenu> edit_menu_;
    QPointer<vellicast_ui::Hosts> hosts_;
    const WindowGeometry& window_;
    Tabs& tabs_;
    updates::Updates& updates_;
    input::Router& router_;
    WindowArea& area_;
    RemotePointer& pointer_;
    std::unique_ptr<vellicast_ui::MenuBar> menu_bar_;
    std::vector<QMetaObject::Connection> observers_;
};

}  // namespace vellicast::app
