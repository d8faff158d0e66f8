/*
 * Returns whatever object the AppOwned slot holds at the time of the call; the five commands here
 * have empty bodies and do nothing.
 */
#include "vellicast_ui/window_commands.hpp"

namespace vellicast_ui {

WindowCommands::WindowCommands(QObject* parent) : QObject(parent) {}

WindowCommands* WindowCommands::installed() {
    return detail::AppOwned<WindowCommands>::slot().data();
}

void WindowCommands::select_tab(int) {}
void WindowCommands::close_tab(int) {}
void WindowCommands::drag_window() {}
void WindowCommands::caption_action(int) {}
void WindowCommands::toggle_full_screen() {}

}  // namespace vellicast_ui
