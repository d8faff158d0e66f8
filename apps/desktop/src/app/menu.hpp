// The application menu of the title bar and the observers of the window and
// the application (full screen, the menu opening and closing, the
// application about to quit), as one part of the App.
#pragma once

#include <QMetaObject>
#include <QPointer>

#include <memory>
#include <vector>

#include "platform/linux_menu.hpp"

namespace vellicast_ui {
class EditMenu;
class MenuBar;
class MenuText;
}  // namespace vellicast_ui

namespace vellicast::app {

class App;

class Menu {
  public:
    // The menu titles (none: English) and the Edit menu's global (none: the
    // Edit items stay disabled).
    Menu(App& app, vellicast_ui::MenuText* menu_text, vellicast_ui::EditMenu* edit_menu);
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
    // Menu tracking, full screen, the application about to quit.
    void observe_application();
    platform::linux_menu::MenuState menu_state() const;
    vellicast_ui::MenuBar* menu_bar() { return menu_bar_.get(); }
    // The items of the menu table in the order of their numbers.
    static std::vector<const platform::linux_menu::MenuItem*> menu_items();

  private:
    App& app_;
    QPointer<vellicast_ui::MenuText> menu_text_;
    QPointer<vellicast_ui::EditMenu> edit_menu_;
    std::unique_ptr<vellicast_ui::MenuBar> menu_bar_;
    std::vector<QMetaObject::Connection> observers_;
};

}  // namespace vellicast::app
