/*
 * Decides before Qt starts whether its window could appear, and words the failure if not.
 * missing_display works purely on the environment, arguments and probe it is given, in the order
 * explicit platform, Wayland, X; DisplayEnvironment::current and system_probe supply the real
 * values. The plugin search runs while the probe is built, but the X connection is tried only if
 * the decision gets that far.
 */
#include "app/display.hpp"

#include <QLibraryInfo>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace vellicast::display {

namespace {

bool has_text(const char* value) {
    return value != nullptr && *value != '\0';
}

// The value after `name` among the arguments (the program's name left out),
// as the toolkit reads it: a platform also with two dashes, the X display
// with one.
std::optional<std::string> argument(const std::vector<std::string>& args, std::string_view name,
                                    bool two_dashes) {
    // Stops one short of the end, so a last argument without a value never matches. Writing it as
    // i + 1 also keeps an empty list from wrapping around.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        std::string_view arg = args[i];
        // "--platform" loses one dash and then equals the "-platform" asked for.
        if (two_dashes && arg.starts_with("--")) arg.remove_prefix(1);
        if (arg == name) return args[i + 1];
    }
    return std::nullopt;
}

// The folders the toolkit loads platform plugins from.
std::vector<std::filesystem::path> platform_folders() {
    std::vector<std::filesystem::path> folders;
    if (const char* own = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"); has_text(own))
        folders.emplace_back(own);
    if (const char* paths = std::getenv("QT_PLUGIN_PATH"); has_text(paths)) {
        std::string_view rest = paths;
        // "/a::/b" gives "/a/platforms" and "/b/platforms"; the empty piece is skipped, since it
        // would turn into the relative folder "platforms".
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view one = rest.substr(0, colon);
            if (!one.empty()) folders.push_back(std::filesystem::path(one) / "platforms");
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
    }
    folders.push_back(
        std::filesystem::path(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString()) /
        "platforms");
    // With an error code the call does not throw on a failed read but returns an empty path, which
    // is then left out.
    std::error_code ignored;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ignored);
    if (!exe.empty()) folders.push_back(exe.parent_path() / "platforms");
    return folders;
}

bool has_wayland_plugin() {
    for (const auto& folder : platform_folders()) {
        std::error_code error;
        // A folder that is missing or cannot be read sets error, which ends this loop and lets the
        // search go on with the next folder.
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().filename().string().starts_with("libqwayland")) return true;
        }
    }
    return false;
}

bool opens_x_display(const std::string& name) {
    // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
    // disconnect is due in both cases.
    xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return opened;
}

}  // namespace

// The pointers lead into the process's own environment, so a later change to these variables can
// leave them dangling.
DisplayEnvironment DisplayEnvironment::current() {
    return {std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
            std::getenv("XDG_SESSION_TYPE")};
}

std::optional<std::string> missing_display(const DisplayEnvironment& env,
                                           const std::vector<std::string>& args,
                                           const DisplayProbe& probe) {
    // An empty QT_QPA_PLATFORM counts as unset. A named platform ends the check at once, even if
    // it would fail later.
    if (has_text(env.platform) || argument(args, "-platform", true)) return std::nullopt;
    // The toolkit tries Wayland first in a Wayland session, X after it.
    const bool wayland_session =
        has_text(env.wayland_display) ||
        (env.session_type != nullptr && std::string_view(env.session_type) == "wayland");
    if (wayland_session && probe.wayland_plugin) return std::nullopt;
    // Kept for both X failures below, so that a Wayland user also learns why Wayland was passed
    // over.
    const std::string_view unusable_wayland =
        wayland_session ? ", and Qt has no Wayland platform plugin for the Wayland session" : "";

    std::string named;
    std::string from;
    // The argument outranks the variable: with "-display :1" and DISPLAY=:0 only ":1" is tried,
    // and the message names "-display :1".
    if (auto given = argument(args, "-display", false)) {
        named = std::move(*given);
        from = "-display " + named;
    } else if (has_text(env.display)) {
        named = env.display;
        from = "DISPLAY=" + named;
    } else {
        return fmt::format("no X display to show the window on: DISPLAY is not set{}",
                           unusable_wayland);
    }
    // A probe without a function counts as a display that does not open.
    if (probe.opens_x_display && probe.opens_x_display(named)) return std::nullopt;
    return fmt::format("no X display to show the window on: {} cannot be opened{}", from,
                       unusable_wayland);
}

DisplayProbe system_probe() {
    DisplayProbe probe;
    probe.opens_x_display = opens_x_display;
    probe.wayland_plugin = has_wayland_plugin();
    return probe;
}

}  // namespace vellicast::display
