// The host editor's model: the values the editor shows for a profile
// (EditorView), one edit of a drop-down or switch (Change), and the typed
// texts moved into the profile on Save (TypedHost). UI thread; pure apart
// from changing the profile handed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection_store/date_time.hpp"
#include "connection_store/profile.hpp"
#include "hosts/host_list.hpp"

namespace vellicast::hosts {

struct EditorView {
    std::string name;
    std::string host;
    std::string port;
    std::string account;
    std::uint8_t protocol = 0;
    bool password_saved = false;
    std::uint32_t apple_session = 0;     // ask, virtual display, share asking, share taking
    std::uint32_t apple_resolution = 0;  // autofit, window, fixed
    std::string apple_width;
    std::string apple_height;
    bool high_performance = false;
    bool shared = false;
    bool view_only = false;
    bool clipboard = false;
    bool reconnect = false;
    std::uint32_t rdp_resolution = 0;
    std::string rdp_width;
    std::string rdp_height;
    std::uint32_t scale = 0;  // auto, then 100, 125, 150, 175, 200, 250, 300 %
    bool rdp_wallpaper = false;
    bool rdp_font_smoothing = false;
    bool rdp_visual_styles = false;
    bool rdp_composition = false;
    bool rdp_window_drag = false;
    bool rdp_animations = false;
    std::uint32_t colors = 0;  // 32, 24, 16, 15 bits
    std::uint32_t sound = 0;   // local, off
    std::string program;
    std::string folder;
    std::string certificate;
    RelativeTime last_connected;
    RelativeTime saved;

    static EditorView of(const connection_store::ConnectionProfile& profile,
                         const connection_store::DateTime& now);
    bool operator==(const EditorView&) const = default;
};

struct Change {
    enum Kind : std::uint8_t {
        AppleSession = 0,
        HighPerformance = 1,
        AppleResolution = 2,
        Shared = 3,
        ViewOnly = 4,
        Clipboard = 5,
        Reconnect = 6,
        RdpResolution = 7,
        Scale = 8,
        Colors = 9,
        Wallpaper = 10,
        FontSmoothing = 11,
        VisualStyles = 12,
        Composition = 13,
        WindowDrag = 14,
        Animations = 15,
        Sound = 16,
        ForgetCertificate = 17,
    };
    Kind kind = AppleSession;
    // The list index, or 1 and 0 for on and off.
    std::uint32_t value = 0;

    static Change index(Kind kind, std::uint32_t index) { return {kind, index}; }
    static Change on_off(Kind kind, bool on) { return {kind, on ? 1u : 0u}; }
    // The change of a switch key ("shared", "view-only", ...); none for a
    // key that names no switch.
    static std::optional<Change> for_switch(std::string_view key, bool on);

    // False, with the profile untouched, for an index outside the kind's list.
    bool apply(connection_store::ConnectionProfile& profile) const;
    bool operator==(const Change&) const = default;
};

struct TypedHost {
    std::string name;
    std::string host;
    std::string port;
    std::string account;
    std::string apple_width;
    std::string apple_height;
    std::string rdp_width;
    std::string rdp_height;
    std::string program;
    std::string folder;
    Protocol protocol = Protocol::Vnc;

    // Moves the texts into the profile; the error text when one is not
    // usable. On a size error the name, host, port, protocol and account
    // have already been moved: apply to a copy.
    std::optional<std::string> apply(connection_store::ConnectionProfile& profile) const;
};

inline constexpr std::string_view kPortRule = "the port must be a number from 1 to 65535";
inline constexpr std::string_view kSizeRule = "the width and height must be 200 to 8192 pixels";

// Copies the fields the editor edits (name, host, port, protocol, account,
// the session switches and the VNC, Apple and RDP options) from `edited`
// into `stored`, leaving what others write (password reference, remembered
// certificate, times, encodings) as `stored` has it.
void take_editor_fields(const connection_store::ConnectionProfile& edited,
                        connection_store::ConnectionProfile& stored);

// A fingerprint as the editor shows it: groups of four, upper case.
std::string certificate_text(std::string_view fingerprint);

}  // namespace vellicast::hosts
