/*
 * Copies the session's configuration, the optional account and the values of one attempt into a
 * fresh settings object, folding the experience switches into a single bit mask on the way.
 */
#include "session/connector.hpp"

namespace rdp_engine::session {

// The first four bits turn a feature off, so a switch that is false sets its bit; the last two
// turn a feature on. All six switches false give 0x0F, all six true give 0x180.
std::uint32_t performance_flags(const SessionConfig& c) noexcept {
    std::uint32_t flags = 0;
    if (!c.wallpaper) flags |= 0x01;            // PERF_DISABLE_WALLPAPER
    if (!c.window_drag) flags |= 0x02;          // PERF_DISABLE_FULLWINDOWDRAG
    if (!c.menu_animations) flags |= 0x04;      // PERF_DISABLE_MENUANIMATIONS
    if (!c.visual_styles) flags |= 0x08;        // PERF_DISABLE_THEMING
    if (c.font_smoothing) flags |= 0x80;        // PERF_ENABLE_FONT_SMOOTHING
    if (c.desktop_composition) flags |= 0x100;  // PERF_ENABLE_DESKTOP_COMPOSITION
    return flags;
}

link::ConnectorSettings connector_config(const SessionConfig& config, const Account* account,
                                         std::string client_address,
                                         std::optional<link::ReconnectCookie> cookie) {
    link::ConnectorSettings s;
    if (account) {
        s.user = account->user;
        s.domain = account->domain;
        // The account stays with the caller behind a const pointer, so the settings get a password
        // of their own.
        s.password = account->password.clone();
        s.has_account = true;
    }
    s.autologon = account != nullptr;
    s.server_name = config.host_name();
    s.client_name = config.client_name;
    s.desktop_width = config.desktop_width;
    s.desktop_height = config.desktop_height;
    s.desktop_scale = config.desktop_scale.value_or(0);
    // An unset desktop scale became 0 above and gives 0 here too. A scale of 150 gives 100; 600
    // gives 0, though desktop_scale itself stays 600.
    s.device_scale = (s.desktop_scale >= 100 && s.desktop_scale <= 500) ? 100 : 0;
    s.color_depth = config.color_depth;
    s.keyboard_layout = config.keyboard_layout;
    s.graphics_pipeline = config.compositor != nullptr;
    if (config.graphics_dump_folder) s.graphics_dump_folder = config.graphics_dump_folder->string();
    s.audio_playback = config.audio_output != nullptr;
    s.clipboard = config.clipboard;
    if (config.program) {
        s.alternate_shell = config.program->command;
        s.working_dir = config.program->folder;
    }
    s.performance_flags = performance_flags(config);
    s.client_address = std::move(client_address);
    s.cookie = cookie;
    return s;
}

}  // namespace rdp_engine::session
