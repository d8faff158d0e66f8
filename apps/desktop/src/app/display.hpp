// Whether the window has a display to go on, asked before the UI toolkit
// starts: without one the toolkit ends the process with its own advice about
// platform plugins, where the user needs to hear that there is no X display.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellicast::display {

// What the choice of the toolkit's platform depends on (nullptr: unset).
struct DisplayEnvironment {
    // QT_QPA_PLATFORM: the user's own choice of platform.
    const char* platform = nullptr;
    const char* display = nullptr;          // DISPLAY
    const char* wayland_display = nullptr;  // WAYLAND_DISPLAY
    const char* session_type = nullptr;     // XDG_SESSION_TYPE
    // The process's own values.
    static DisplayEnvironment current();
};

// What the toolkit can reach besides the environment.
struct DisplayProbe {
    // Whether an X display of that name can be opened.
    std::function<bool(const std::string& name)> opens_x_display;
    // Whether the toolkit has a Wayland platform plugin.
    bool wayland_plugin = false;
};

// The start-up failure when the window would have no display, nothing when
// the toolkit may choose: a platform named by the user (QT_QPA_PLATFORM or
// a -platform argument), a Wayland session the toolkit has a plugin for, or
// an X display that opens (DISPLAY, or a -display argument).
std::optional<std::string> missing_display(const DisplayEnvironment& env,
                                           const std::vector<std::string>& args,
                                           const DisplayProbe& probe);

// The probe of this process: an X connection is tried and closed at once;
// the toolkit's plugin folders are looked through for a Wayland platform.
DisplayProbe system_probe();

}  // namespace vellicast::display
