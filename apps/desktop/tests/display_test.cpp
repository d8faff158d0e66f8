// Whether the program refuses to start for want of a display, and what it
// says: decided from the environment, the arguments and what the toolkit
// can reach, before the toolkit starts.
#include "app/display.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using vellicast::display::DisplayEnvironment;
using vellicast::display::DisplayProbe;
using vellicast::display::missing_display;

// The second text is appended to the first, or to the one for a display that cannot be opened,
// which is why it begins with a comma.
constexpr const char* kNotSet = "no X display to show the window on: DISPLAY is not set";
constexpr const char* kNoPlugin = ", and Qt has no Wayland platform plugin for the Wayland session";

// One start of the program. The environment is filled by position: the platform choice, DISPLAY,
// the Wayland display and the session type, where a null pointer means unset. An empty expected
// value means that the program may start; otherwise it is the exact message.
struct Case {
    const char* name;
    DisplayEnvironment env;
    std::vector<std::string> args;
    bool wayland_plugin;
    std::optional<std::string> expected;
};

// A platform chosen by the user ends the check, as does a Wayland session when the plugin is
// there. Otherwise an X display must open, and one named with -display replaces DISPLAY even when
// DISPLAY would have opened. A missing plugin alone is no reason to refuse: with :1 open the
// program starts, and the plugin is mentioned only when X fails as well.
TEST(MissingDisplay, RefusesOnlyWhenTheToolkitWouldFindNoDisplay) {
    const std::string closed = "no X display to show the window on: DISPLAY=:7 cannot be opened";
    const std::vector<Case> cases = {
        {"nothing set", {}, {"vellicast"}, false, kNotSet},
        {"empty DISPLAY", {nullptr, ""}, {"vellicast"}, false, kNotSet},
        {"an X display that opens", {nullptr, ":1"}, {"vellicast"}, false, std::nullopt},
        {"an X display that does not open", {nullptr, ":7"}, {"vellicast"}, false, closed},
        // The user's choice of platform is the toolkit's to try.
        {"QT_QPA_PLATFORM", {"offscreen"}, {"vellicast"}, false, std::nullopt},
        {"empty QT_QPA_PLATFORM", {""}, {"vellicast"}, false, kNotSet},
        {"-platform", {}, {"vellicast", "-platform", "offscreen"}, false, std::nullopt},
        {"--platform", {}, {"vellicast", "--platform", "offscreen"}, false, std::nullopt},
        {"-platform without its value", {}, {"vellicast", "-platform"}, false, kNotSet},
        // The X display named on the command line goes before DISPLAY.
        {"-display that opens",
         {nullptr, ":7"},
         {"vellicast", "-display", ":1"},
         false,
         std::nullopt},
        {"-display that does not open",
         {nullptr, ":1"},
         {"vellicast", "-display", ":7"},
         false,
         "no X display to show the window on: -display :7 cannot be opened"},
        // Wayland: the toolkit goes there first when it has the plugin.
        {"Wayland with the plugin",
         {nullptr, nullptr, "wayland-0"},
         {"vellicast"},
         true,
         std::nullopt},
        {"a Wayland session type with the plugin",
         {nullptr, nullptr, nullptr, "wayland"},
         {"vellicast"},
         true,
         std::nullopt},
        {"Wayland with the plugin, X closed",
         {nullptr, ":7", "wayland-0"},
         {"vellicast"},
         true,
         std::nullopt},
        {"Wayland without the plugin",
         {nullptr, nullptr, "wayland-0"},
         {"vellicast"},
         false,
         std::string(kNotSet) + kNoPlugin},
        {"Wayland without the plugin, X closed",
         {nullptr, ":7", "wayland-0"},
         {"vellicast"},
         false,
         closed + kNoPlugin},
        {"Wayland without the plugin, X open",
         {nullptr, ":1", "wayland-0"},
         {"vellicast"},
         false,
         std::nullopt},
        {"an X session with the plugin",
         {nullptr, nullptr, nullptr, "x11"},
         {"vellicast"},
         true,
         kNotSet},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to a failure, as the comparison below is the same line for all
        // of them.
        SCOPED_TRACE(c.name);
        DisplayProbe probe;
        probe.wayland_plugin = c.wayland_plugin;
        // Replaces the attempt to reach an X server, so the result does not depend on the machine
        // running the test: :1 opens, and any other name, such as :7, does not.
        probe.opens_x_display = [](const std::string& name) { return name == ":1"; };
        EXPECT_EQ(missing_display(c.env, c.args, probe), c.expected);
    }
}

}  // namespace
