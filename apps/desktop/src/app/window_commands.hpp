// The window's commands carried out by the installed App: its tabs select
// and close, and the window system's glue of its window (the facade's)
// moves, minimises, maximises, closes and goes full screen. With no App
// installed they do nothing. The program installs one as the UI's
// WindowCommands before the window is made.
#pragma once

#include "vellicast_ui/window_commands.hpp"

namespace vellicast::app {

class WindowCommands : public vellicast_ui::WindowCommands {
  public:
    using vellicast_ui::WindowCommands::WindowCommands;

    void select_tab(int tab) override;
    void close_tab(int tab) override;
    void drag_window() override;
    void caption_action(int action) override;
    void toggle_full_screen() override;
};

}  // namespace vellicast::app
