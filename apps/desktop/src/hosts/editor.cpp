// The host editor's view of a profile, its edits and the checks of what was
// typed.

#include "hosts/editor.hpp"

#include <array>
#include <cstdlib>

namespace vellicast::hosts {

namespace {

using connection_store::AppleResolution;
using connection_store::AppleSessionPreference;
using connection_store::ConnectionProfile;
using connection_store::RdpColorDepth;
using connection_store::RdpResolution;
using connection_store::RdpScale;
using connection_store::RdpSound;

// The position in this list is the number the editor works with: session_index turns a stored
// preference into it and Change::apply turns it back. Reordering the entries changes what an index
// chosen in the editor means.
constexpr std::array<AppleSessionPreference, 4> kSessions = {
    AppleSessionPreference::Ask, AppleSessionPreference::VirtualDisplay,
    AppleSessionPreference::ShareConsoleAsking, AppleSessionPreference::ShareConsoleWithoutAsking};
// The editor's scale index is one higher than the position here, because 0 stands for Auto: 100 is
// index 1 and 300 is index 7. Keep the list ascending, since scale_index relies on it to settle
// ties on the smaller percentage.
constexpr std::array<std::uint16_t, 7> kPercents = {100, 125, 150, 175, 200, 250, 300};
// Change::apply looks up the chosen index here, while EditorView::of sends the stored enum's own
// number. The order must therefore follow the numbering of RdpColorDepth, or the editor would show
// another depth than the one chosen.
constexpr std::array<RdpColorDepth, 4> kDepths = {RdpColorDepth::Bits32, RdpColorDepth::Bits24,
                                                  RdpColorDepth::Bits16, RdpColorDepth::Bits15};
// The editor shows the stored protocol and resolution kinds as they are: the
// codes the QML compares with are the same numbers.
namespace codes = vellicast_ui::codes;
// Compares enumerators of two unrelated enum types by number. Being constexpr, it can serve in the
// static_asserts below.
template <typename Stored, typename Code>
constexpr bool same_code(Stored stored, Code code) {
    return static_cast<int>(stored) == static_cast<int>(code);
}
// EditorView::of casts the stored protocol straight to a number, so renumbering either enum has to
// stop the build here.
static_assert(same_code(connection_store::Protocol::Vnc, codes::Protocol::Vnc) &&
              same_code(connection_store::Protocol::Rdp, codes::Protocol::Rdp));
// The kinds are used as numbers in both directions: EditorView::of copies them out, and
// Change::apply casts 0 and 1 back to a stored kind and takes 2 as Fixed.
static_assert(same_code(AppleResolution::Autofit, codes::ResolutionKind::Autofit) &&
              same_code(AppleResolution::Window, codes::ResolutionKind::Window) &&
              same_code(AppleResolution::Fixed, codes::ResolutionKind::Fixed));
static_assert(same_code(RdpResolution::Autofit, codes::ResolutionKind::Autofit) &&
              same_code(RdpResolution::Window, codes::ResolutionKind::Window) &&
              same_code(RdpResolution::Fixed, codes::ResolutionKind::Fixed));

// Both limits are inclusive and hold for width and height alike: 200 and 8192 are accepted, 199
// and 8193 are not.
constexpr std::uint16_t kMinSide = 200;
constexpr std::uint16_t kMaxSide = 8192;

// The reverse of the kSessions lookup in Change::apply. A preference that is not in the list shows
// as index 0, which is Ask.
std::uint32_t session_index(AppleSessionPreference session) {
    for (std::uint32_t i = 0; i < kSessions.size(); ++i) {
        if (kSessions[i] == session) return i;
    }
    return 0;
}

// The nearest listed percentage; a tie goes to the smaller one.
std::uint32_t scale_index(const RdpScale& scale) {
    // Auto has no percentage to compare, so it is answered first with the index reserved for it.
    if (scale.kind == RdpScale::Auto) return 0;
    std::uint32_t best = 0;
    for (std::uint32_t i = 1; i < kPercents.size(); ++i) {
        // The strict comparison keeps the earlier entry on a tie. For 225, both 200 and 250 are 25
        // away; best stays at position 4, and the function returns 5, the index of 200.
        if (std::abs(int{scale.percent} - int{kPercents[i]}) <
            std::abs(int{scale.percent} - int{kPercents[best]})) {
            best = i;
        }
    }
    // Shifts the position past the Auto entry; Change::apply subtracts the same 1.
    return best + 1;
}

// A size means something just for a fixed resolution. For the other kinds the field is left empty,
// so the zeros that Change::apply stores there do not show up as "0".
std::string size_text(bool fixed, std::uint16_t side) {
    return fixed ? std::to_string(side) : std::string();
}

// Gives nothing both for text that is no number and for a number outside the limits, so callers
// can answer either case with the same size rule.
std::optional<std::uint16_t> read_side(std::string_view text) {
    auto value = parse_u16(trim_view(text));
    if (!value || *value < kMinSide || *value > kMaxSide) return std::nullopt;
    return value;
}

}  // namespace

// Builds a snapshot for display; later edits to the profile need a new view. The time is passed
// in, so both relative times are measured from the same moment.
EditorView EditorView::of(const ConnectionProfile& profile, const connection_store::DateTime& now) {
    const auto& apple = profile.vnc.apple;
    const auto& rdp = profile.rdp;
    const bool apple_fixed = apple.resolution.kind == AppleResolution::Fixed;
    const bool rdp_fixed = rdp.resolution.kind == RdpResolution::Fixed;
    EditorView view;
    view.name = profile.name;
    view.host = profile.host;
    view.port = std::to_string(profile.port);
    // A missing account shows as empty text, and TypedHost::apply turns empty text back into a
    // missing account, so an untouched field survives the round trip.
    view.account = profile.username.value_or(std::string());
    view.protocol = static_cast<std::uint8_t>(profile.protocol);
    // The view learns just whether a credential reference exists, not what it refers to.
    view.password_saved = profile.credential_ref.has_value();
    view.apple_session = session_index(apple.session);
    view.apple_resolution = apple.resolution.kind;
    view.apple_width = size_text(apple_fixed, apple.resolution.width);
    view.apple_height = size_text(apple_fixed, apple.resolution.height);
    view.high_performance = apple.high_performance;
    view.shared = profile.vnc.shared;
    view.view_only = profile.view_only;
    view.clipboard = profile.clipboard;
    view.reconnect = profile.automatic_reconnect;
    view.rdp_resolution = rdp.resolution.kind;
    view.rdp_width = size_text(rdp_fixed, rdp.resolution.width);
    view.rdp_height = size_text(rdp_fixed, rdp.resolution.height);
    view.scale = scale_index(rdp.scale);
    view.rdp_wallpaper = rdp.experience.wallpaper;
    view.rdp_font_smoothing = rdp.experience.font_smoothing;
    view.rdp_visual_styles = rdp.experience.visual_styles;
    view.rdp_composition = rdp.experience.desktop_composition;
    view.rdp_window_drag = rdp.experience.window_drag;
    view.rdp_animations = rdp.experience.animations;
    // The enum's number goes out as it is, here and for the sound. Change::apply reads these
    // indexes back through kDepths and as 0 for Local and 1 for Off, so the enums' numbering has
    // to fit.
    view.colors = static_cast<std::uint32_t>(rdp.color_depth);
    view.sound = static_cast<std::uint32_t>(rdp.sound);
    if (rdp.program) {
        view.program = rdp.program->command;
        view.folder = rdp.program->directory;
    }
    if (profile.certificate_fingerprint) {
        view.certificate = certificate_text(*profile.certificate_fingerprint);
    }
    view.last_connected = relative_time(profile.last_connected_at, now);
    view.saved = relative_time(profile.created_at, now);
    return view;
}

// Translates the key of a switch into a change with an on or off value. Keys must match exactly,
// including case, and an unknown key gives nullopt. Kinds that take an index, and
// ForgetCertificate, are not in the table and cannot be made this way. A new switch needs a row
// here and a case in apply.
std::optional<Change> Change::for_switch(std::string_view key, bool on) {
    static constexpr struct {
        std::string_view key;
        Kind kind;
    } kSwitches[] = {
        {"high-performance", HighPerformance},
        {"shared", Shared},
        {"view-only", ViewOnly},
        {"clipboard", Clipboard},
        {"reconnect", Reconnect},
        {"wallpaper", Wallpaper},
        {"font-smoothing", FontSmoothing},
        {"visual-styles", VisualStyles},
        {"composition", Composition},
        {"window-drag", WindowDrag},
        {"animations", Animations},
    };
    for (const auto& s : kSwitches) {
        if (s.key == key) return on_off(s.kind, on);
    }
    return std::nullopt;
}

// Changes one setting of the profile in memory. Indexes are checked before anything is written, so
// a false return leaves the profile as it was.
bool Change::apply(ConnectionProfile& profile) const {
    auto& apple = profile.vnc.apple;
    auto& rdp = profile.rdp;
    const bool on = value != 0;
    switch (kind) {
        case AppleSession:
            if (value >= kSessions.size()) return false;
            apple.session = kSessions[value];
            return true;
        case HighPerformance:
            apple.high_performance = on;
            return true;
        case AppleResolution:
            if (value > 2) return false;
            if (value == 2) {
                // Choosing Fixed again keeps the size already there; just a switch from another
                // kind starts at 2560 by 1600.
                if (apple.resolution.kind != connection_store::AppleResolution::Fixed) {
                    apple.resolution = connection_store::AppleResolution::fixed(2560, 1600);
                }
            } else {
                // The size is cleared together with the kind. Going from Fixed to Window and back
                // therefore gives the starting size, not the earlier one.
                apple.resolution = {static_cast<connection_store::AppleResolution::Kind>(value), 0,
                                    0};
            }
            return true;
        case Shared:
            profile.vnc.shared = on;
            return true;
        case ViewOnly:
            profile.view_only = on;
            return true;
        case Clipboard:
            profile.clipboard = on;
            return true;
        case Reconnect:
            profile.automatic_reconnect = on;
            return true;
        case RdpResolution:
            if (value > 2) return false;
            if (value == 2) {
                // Works as for the Apple resolution, with 1280 by 800 as the starting size.
                if (rdp.resolution.kind != connection_store::RdpResolution::Fixed) {
                    rdp.resolution = connection_store::RdpResolution::fixed(1280, 800);
                }
            } else {
                rdp.resolution = {static_cast<connection_store::RdpResolution::Kind>(value), 0, 0};
            }
            return true;
        case Scale:
            // The bound itself is allowed, because 0 is taken by Auto and the percentages sit at 1
            // to 7. Index 5 reads kPercents[4], which is 200.
            if (value > kPercents.size()) return false;
            rdp.scale = value == 0 ? RdpScale{} : RdpScale::percent_of(kPercents[value - 1]);
            return true;
        case Colors:
            // There is no extra entry in front here, so the index must be below the list's size.
            if (value >= kDepths.size()) return false;
            rdp.color_depth = kDepths[value];
            return true;
        case Wallpaper:
            rdp.experience.wallpaper = on;
            return true;
        case FontSmoothing:
            rdp.experience.font_smoothing = on;
            return true;
        case VisualStyles:
            rdp.experience.visual_styles = on;
            return true;
        case Composition:
            rdp.experience.desktop_composition = on;
            return true;
        case WindowDrag:
            rdp.experience.window_drag = on;
            return true;
        case Animations:
            rdp.experience.animations = on;
            return true;
        case Sound:
            if (value > 1) return false;
            rdp.sound = value == 0 ? RdpSound::Local : RdpSound::Off;
            return true;
        case ForgetCertificate:
            profile.certificate_fingerprint.reset();
            return true;
    }
    return false;
}

// Checks the typed text and writes it into the profile; returns the broken rule as text, or
// nullopt on success. The port is checked before any write, so its refusal changes nothing. The
// sizes are checked later: when kSizeRule comes back, the name, host, port, protocol and account
// have already been written.
std::optional<std::string> TypedHost::apply(ConnectionProfile& profile) const {
    const auto number = parse_u16(trim_view(port));
    if (!number || *number == 0) return std::string(kPortRule);
    profile.name = trimmed(name);
    profile.host = trimmed(host);
    profile.port = *number;
    profile.protocol = protocol;
    std::string user = trimmed(account);
    if (user.empty()) {
        profile.username.reset();
    } else {
        profile.username = std::move(user);
    }
    // Just the settings of the chosen protocol are taken from here on. What was typed for the
    // other one is neither checked nor stored.
    if (protocol == Protocol::Vnc) {
        // The size fields are shown only with high performance on. Hidden,
        // they are not checked: a size typed there before is still taken,
        // anything else leaves the profile's size as it is.
        auto& resolution = profile.vnc.apple.resolution;
        if (resolution.kind == connection_store::AppleResolution::Fixed) {
            const auto width = read_side(apple_width);
            // The height is read only after a valid width, and both are needed, so a new width is
            // not combined with an old height.
            const auto height = width ? read_side(apple_height) : std::nullopt;
            if (width && height) {
                resolution = connection_store::AppleResolution::fixed(*width, *height);
            } else if (profile.vnc.apple.high_performance) {
                return std::string(kSizeRule);
            }
        }
        return std::nullopt;
    }
    auto& resolution = profile.rdp.resolution;
    // The kind comes from the profile, where Change::apply puts it; the typed sizes are ignored
    // unless it is Fixed.
    if (resolution.kind == connection_store::RdpResolution::Fixed) {
        const auto width = read_side(rdp_width);
        const auto height = width ? read_side(rdp_height) : std::nullopt;
        if (!width || !height) return std::string(kSizeRule);
        resolution = connection_store::RdpResolution::fixed(*width, *height);
    }
    const std::string command = trimmed(program);
    // A blank command means no program at all, so a folder typed without a command is dropped with
    // it.
    if (command.empty()) {
        profile.rdp.program.reset();
    } else {
        profile.rdp.program = connection_store::RdpProgram{command, trimmed(folder)};
    }
    return std::nullopt;
}

// Copies the fields that the editor can edit into the stored profile and leaves the rest of it
// alone, such as the credential reference, the certificate fingerprint and the creation and last
// connection times. This keeps values in the stored profile from being overwritten by an older
// copy. A new editable field outside vnc.apple and rdp has to be added here, or its edit is lost.
void take_editor_fields(const ConnectionProfile& edited, ConnectionProfile& stored) {
    stored.name = edited.name;
    stored.host = edited.host;
    stored.port = edited.port;
    stored.protocol = edited.protocol;
    stored.username = edited.username;
    stored.view_only = edited.view_only;
    stored.clipboard = edited.clipboard;
    stored.automatic_reconnect = edited.automatic_reconnect;
    stored.vnc.shared = edited.vnc.shared;
    stored.vnc.apple = edited.vnc.apple;
    stored.rdp = edited.rdp;
}

// Groups the fingerprint in fours and raises it to capitals for reading: "ab12cd34" becomes "AB12
// CD34". An empty fingerprint gives empty text.
std::string certificate_text(std::string_view fingerprint) {
    std::string text;
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        // The space goes in front of each group but the first, so the text neither starts nor ends
        // with an added one.
        if (i > 0 && i % 4 == 0) text += ' ';
        const char c = fingerprint[i];
        // Only a to z are changed, by plain arithmetic that does not depend on the locale; digits
        // and other characters pass through.
        text += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text;
}

}  // namespace vellicast::hosts
