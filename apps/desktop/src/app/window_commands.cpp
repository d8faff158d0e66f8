/*
 * Passes each window command to the application reached through with_app: tab commands go to its
 * tabs, the others to the window facade if there is one.
 */
#include "app/window_commands.hpp"

#include <cstddef>
#include <optional>

#include "app/app.hpp"
#include "app/ui_thread.hpp"
#include "vellicast_ui/app_window.hpp"

namespace vellicast::app {

// A negative index becomes nullopt, meaning no tab, so -1 never turns into a huge std::size_t.
void WindowCommands::select_tab(int tab) {
    with_app([&](App& app) {
        app.tabs().select_tab(tab < 0 ? std::nullopt
                                      : std::optional<std::size_t>(static_cast<std::size_t>(tab)));
    });
}

void WindowCommands::close_tab(int tab) {
    // Checked before the cast, which would wrap a negative index round.
    if (tab < 0) return;
    with_app([&](App& app) { app.tabs().close_tab(static_cast<std::size_t>(tab)); });
}

void WindowCommands::drag_window() {
    with_app([](App& app) {
        if (vellicast_ui::AppWindowFacade* window = app.facade()) window->drag_window();
    });
}

void WindowCommands::caption_action(int action) {
    with_app([&](App& app) {
        if (vellicast_ui::AppWindowFacade* window = app.facade()) window->caption_action(action);
    });
}

void WindowCommands::toggle_full_screen() {
    with_app([](App& app) {
        if (vellicast_ui::AppWindowFacade* window = app.facade()) window->toggle_full_screen();
    });
}

}  // namespace vellicast::app
