/*
 * Gathers what is known about a target into one set of connection parameters and turns that set
 * into the configuration of the VNC or the RDP engine. A saved profile or a bare endpoint gives
 * the starting values, and environment variables can then replace the credentials and switch High
 * Performance on. The configuration builders only read the parameters, so the overrides have to be
 * applied before them. Bad input comes back as an error text or an empty optional instead of an
 * exception thrown here.
 */
#include "session/connect.hpp"

#include <QByteArrayView>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "rfb_protocol/decoder.hpp"

namespace vellicast::session {

namespace {

using connection_store::AppleResolution;
using connection_store::EncodingPreference;
using connection_store::RdpResolution;

// The cast carries the number over unchanged, so the stored kinds must keep the numbering of
// Resolution::Kind: 0 autofit, 1 window, 2 fixed. Renumbering either enum alone would silently
// change what saved hosts mean.
Resolution resolution_of(AppleResolution r) {
    return {static_cast<Resolution::Kind>(r.kind), r.width, r.height};
}
Resolution resolution_of(RdpResolution r) {
    return {static_cast<Resolution::Kind>(r.kind), r.width, r.height};
}

runtime::SecretBuffer secret_of(std::string_view text) {
    return runtime::SecretBuffer::from_text(text);
}

// Unset: none; set: its bytes in a wiped buffer, when they are UTF-8.
runtime::Result<std::optional<runtime::SecretBuffer>, std::string> read_variable(
    const EnvironmentReader& environment, const char* name) {
    // A variable that is set but empty still counts as set and yields an empty buffer, not an
    // absent one.
    const char* value = environment(name);
    if (value == nullptr) return std::optional<runtime::SecretBuffer>();
    const std::size_t length = std::strlen(value);
    if (!QByteArrayView(value, static_cast<qsizetype>(length)).isValidUtf8()) {
        return runtime::Err{fmt::format("{} is not valid Unicode", name)};
    }
    return std::optional<runtime::SecretBuffer>(secret_of(std::string_view(value, length)));
}

}  // namespace

// Copies a saved host into parameters and leaves what a profile does not hold, such as the window
// area and the keepers, at its defaults. The session choice is shifted down by one: a stored 1
// becomes 0, and a stored 0 wraps round in eight bits to 255, which is kAskForChoice.
ConnectParameters profile_parameters(const connection_store::ConnectionProfile& profile,
                                     std::optional<runtime::SecretBuffer> password) {
    ConnectParameters p;
    p.address = profile.endpoint();
    p.protocol = profile.protocol;
    // Text that does not parse leaves the fingerprint empty and raises the flag, which tells this
    // case apart from a host that never had a fingerprint.
    if (profile.certificate_fingerprint) {
        p.remembered_fingerprint = parse_fingerprint(*profile.certificate_fingerprint);
        p.fingerprint_unreadable = !p.remembered_fingerprint;
    }
    p.standard_security_accepted = profile.standard_security_accepted;
    // An RDP saved host does not start view only; the toolbar switch is there.
    p.view_only = profile.protocol == Protocol::Vnc && profile.view_only;
    p.shared = profile.vnc.shared;
    if (profile.username) p.account = secret_of(*profile.username);
    p.password = std::move(password);
    // "ask" is stored as 0 and the three choices as 1 to 3.
    p.session_choice =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(profile.vnc.apple.session) - 1);
    p.encodings = encoding_numbers(profile.vnc.preferred_encodings);
    p.profile_id = profile.id;
    p.high_performance = profile.vnc.apple.high_performance;
    p.apple_resolution = resolution_of(profile.vnc.apple.resolution);
    p.name = profile.name;
    p.clipboard = profile.clipboard;
    p.automatic_reconnect = profile.automatic_reconnect;
    p.resolution = resolution_of(profile.rdp.resolution);
    // Any other kind of scale leaves the optional empty, and rdp_config then derives the scale
    // from the window.
    if (profile.rdp.scale.kind == connection_store::RdpScale::Percent) {
        p.scale = profile.rdp.scale.percent;
    }
    p.color_depth = static_cast<std::uint8_t>(profile.rdp.color_depth);
    p.experience = profile.rdp.experience;
    p.sound = static_cast<std::uint8_t>(profile.rdp.sound);
    p.program = profile.rdp.program;
    return p;
}

ConnectParameters endpoint_parameters(std::string endpoint, std::string name, Protocol protocol) {
    ConnectParameters p;
    p.address = std::move(endpoint);
    p.protocol = protocol;
    p.name = std::move(name);
    return p;
}

EnvironmentReader process_environment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

// Variables are read and applied in turn, so an error in a later one returns with the earlier
// changes already made to the parameters. Variables that are unset leave the existing values
// alone.
runtime::Result<void, std::string> with_environment(ConnectParameters& parameters,
                                                    const EnvironmentReader& environment) {
    auto vnc_password = read_variable(environment, "RFB_VNC_PASSWORD");
    if (!vnc_password) return runtime::Err{std::move(vnc_password).error()};
    if (*vnc_password) parameters.password = std::move(**vnc_password);

    auto user = read_variable(environment, "RFB_APPLE_USERNAME");
    if (!user) return runtime::Err{std::move(user).error()};
    auto apple_password = read_variable(environment, "RFB_APPLE_PASSWORD");
    if (!apple_password) return runtime::Err{std::move(apple_password).error()};
    // Exactly one of the two being set is an error, since a name without its password, or the
    // reverse, could be mixed with credentials from elsewhere.
    if (user->has_value() != apple_password->has_value()) {
        return runtime::Err{
            std::string("RFB_APPLE_USERNAME and RFB_APPLE_PASSWORD must be set together")};
    }
    // This runs after the VNC password was stored and replaces it, so the Apple pair wins when all
    // three variables are set.
    if (*user) {
        parameters.account = std::move(**user);
        parameters.password = std::move(**apple_password);
    }

    auto high_performance = read_variable(environment, "RFB_HIGH_PERFORMANCE");
    if (!high_performance) return runtime::Err{std::move(high_performance).error()};
    // Only presence counts: a value of 0 switches High Performance on as well.
    if (*high_performance) parameters.high_performance = true;
    return {};
}

// Strips blanks, then at most one plus sign, and needs every remaining character to be a digit. "
// +42 " gives 42, while "++5", "-5" and "4 2" give none.
std::optional<std::uint64_t> decimal_switch(const char* raw) {
    if (raw == nullptr) return std::nullopt;
    std::string_view text(raw);
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The range error catches values past 64 bits, such as 18446744073709551616; the end check
    // catches trailing text, as in "12x", where from_chars alone would report success with 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

DeveloperSwitches developer_switches(const EnvironmentReader& environment) {
    auto present = [&](const char* name) { return environment(name) != nullptr; };
    DeveloperSwitches s;
    s.media_h264 = present("RFB_MEDIA_H264");
    s.media.video_field4 = decimal_switch(environment("RFB_MEDIA_VIDEO_F4"));
    s.media.resolution_field3 = decimal_switch(environment("RFB_MEDIA_RES_F3"));
    s.media.keyframe_compound = present("RFB_MEDIA_KEYFRAME_COMPOUND");
    // This switch is inverted: the acknowledgements are on unless the variable is present.
    s.media.ltr_acks = !present("RFB_MEDIA_NO_LTR");
    s.media.stats_log = present("RFB_MEDIA_STATS");
    // The trace count takes no blanks; anything but digits is no trace.
    if (const char* trace = environment("RFB_MEDIA_AU_TRACE")) {
        std::string_view text(trace);
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        // Nine digits at most keep the count at or below 999999999, so it fits in 32 bits. A
        // longer number is ignored like any other text that does not qualify, and the count keeps
        // its default.
        const bool digits =
            !text.empty() && text.size() <= 9 &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) s.media.au_trace = decimal_switch(trace).value_or(0);
    }
    if (const char* prefix = environment("RFB_MEDIA_INIT_DUMP")) s.media.init_dump_prefix = prefix;
    s.no_audio = present("RFB_NO_AUDIO");
    s.no_gfx = present("RFB_NO_GFX");
    s.no_avc = present("RFB_NO_AVC");
    return s;
}

std::string fingerprint_hex(const Fingerprint& fingerprint) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t byte : fingerprint) {
        // The high half of the byte comes first, so 0xA7 is written as "a7", the order
        // parse_fingerprint reads back.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

std::optional<Fingerprint> parse_fingerprint(std::string_view text) {
    // The exact length keeps every pair below inside the text: the last byte, index 31, reads
    // characters 62 and 63.
    if (text.size() != 64) return std::nullopt;
    Fingerprint out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char* pair = text.data() + 2 * i;
        std::uint8_t byte = 0;
        const auto [end, error] = std::from_chars(pair, pair + 2, byte, 16);
        // A pair such as "4g" parses as 4 but ends after one character, so the end check is what
        // refuses it. Upper-case digits are accepted too, although fingerprint_hex writes lower
        // case.
        if (error != std::errc() || end != pair + 2) return std::nullopt;
        out[i] = byte;
    }
    return out;
}

std::vector<std::int32_t> encoding_numbers(const std::vector<EncodingPreference>& preference) {
    namespace encoding = rfb_protocol::decoder::encoding;
    std::vector<std::int32_t> numbers;
    numbers.reserve(preference.size());
    // Numbers are appended in the order of the preference and duplicates are kept. The switch has
    // no default, so a new preference needs its own case here or it adds nothing to the list.
    for (EncodingPreference e : preference) {
        switch (e) {
            case EncodingPreference::AppleMultiVariant:
                numbers.push_back(encoding::kMultiVariant);
                break;
            case EncodingPreference::Tight:
                numbers.push_back(encoding::kTight);
                break;
            case EncodingPreference::Zrle:
                numbers.push_back(encoding::kZrle);
                break;
            case EncodingPreference::Zlib:
                numbers.push_back(encoding::kZlib);
                break;
            case EncodingPreference::Hextile:
                numbers.push_back(encoding::kHextile);
                break;
            case EncodingPreference::CopyRect:
                numbers.push_back(encoding::kCopyRect);
                break;
            case EncodingPreference::Raw:
                numbers.push_back(encoding::kRaw);
                break;
        }
    }
    return numbers;
}

bool allows_second_tab(session_core::session::SessionState state) {
    return session_core::session::is_connected(state) || session_core::session::is_final(state);
}

bool follows_window(const ConnectParameters& parameters) {
    // The two protocols keep their resolution in different fields: RDP reads the general one, VNC
    // the Apple one, which counts only together with High Performance.
    if (parameters.protocol == Protocol::Rdp) {
        return parameters.resolution.kind == Resolution::Autofit;
    }
    return parameters.high_performance && parameters.apple_resolution.kind == Resolution::Autofit;
}

runtime::Result<vnc_engine::SessionConfig, std::string> vnc_config(
    const ConnectParameters& parameters, const std::string& address,
    std::vector<boost::asio::ip::tcp::endpoint> hints) {
    // The limit is in bytes, not characters: 1024 pass and 1025 are refused.
    if (address.empty() || address.size() > kMaxAddressBytes) {
        return runtime::Err{std::string(kAddressRule)};
    }
    auto config = vnc_engine::SessionConfig::new_for(address);
    config.fallback_addresses = std::move(hints);
    config.encodings = parameters.encodings;
    // A fixed size wins over the measured window. Autofit and Window are treated alike here, and
    // without a measured area the desired size stays as new_for left it.
    if (parameters.apple_resolution.kind == Resolution::Fixed) {
        config.desired_size =
            vnc_engine::DesiredSize{parameters.apple_resolution.width,
                                    parameters.apple_resolution.height, parameters.window_scale};
    } else if (parameters.window_area.known) {
        config.desired_size = vnc_engine::DesiredSize{
            parameters.window_area.width, parameters.window_area.height, parameters.window_scale};
    }
    // The secrets are cloned because the parameters are const and keep their own. A password alone
    // serves VNC sign-in; with an account, the same password is also given to the Apple sign-in.
    // An account without a password is not passed on.
    if (parameters.password) {
        config.password = parameters.password->clone();
        if (parameters.account) {
            config.apple_username = parameters.account->clone();
            config.apple_password = parameters.password->clone();
        }
    }
    config.shared = parameters.shared;
    config.allow_no_security = parameters.accept_no_security;
    config.view_only = parameters.view_only;
    // Sign-in methods that need credentials are offered even without stored
    // ones, so the user is asked.
    config.prompt_for_credentials = true;
    config.prefer_apple_dh = false;
    config.automatic_reconnect = parameters.automatic_reconnect;
    config.lazy_clipboard = true;
    config.clipboard = parameters.clipboard;
    config.drag_and_drop = true;
    config.file_transfer = true;
    config.quality = parameters.quality;
    config.command_role = 0;
    config.option_role = 1;
    config.control_role = 2;

    auto& limits = config.protocol_limits;
    // The byte limit is tighter than the two side limits together: 16384 by 16384 pixels at four
    // bytes each would take 1 GiB, twice the 512 MiB allowed here.
    limits.max_framebuffer_bytes = 512ull * 1024 * 1024;
    limits.max_width = 16384;
    limits.max_height = 16384;
    // This is 16 MiB, and the compressed limit below is 64 MiB.
    limits.max_clipboard_bytes = 0x1000000;
    limits.max_compressed_bytes = 0x4000000;
    limits.max_displays = 64;
    limits.max_cursor_dimension = 1024;
    limits.max_media_info_bytes = 65536;
    limits.max_rectangles = 4096;
    limits.max_name_length = 65536;
    limits.max_reason_length = 65536;
    limits.max_srp_message = 65536;
    // The values are matched by position, so reordering the members of MediaLimits would shift
    // them without an error wherever the types still fit.
    config.media_limits = vnc_engine::MediaLimits{9216, 0x400000, 256, 512, 32, 65536, 0x100000};
    return config;
}

runtime::Result<rdp_engine::SessionConfig, std::string> rdp_config(
    const ConnectParameters& parameters, const std::string& address,
    std::vector<boost::asio::ip::tcp::endpoint> hints) {
    if (address.empty() || address.size() > kMaxAddressBytes) {
        return runtime::Err{std::string(kAddressRule)};
    }
    auto config = rdp_engine::SessionConfig::new_for(address);
    config.addresses = std::move(hints);
    config.view_only = parameters.view_only;
    config.automatic_reconnect = parameters.automatic_reconnect;
    config.ask_for_account = true;
    config.remembered_fingerprint = parameters.remembered_fingerprint;
    config.standard_security_accepted = parameters.standard_security_accepted;
    config.clipboard = parameters.clipboard;
    // The size comes from the first source that applies: the fixed resolution, then the measured
    // window, then 1280 by 800 when nothing has been measured yet.
    if (parameters.resolution.kind == Resolution::Fixed) {
        config.desktop_width = parameters.resolution.width;
        config.desktop_height = parameters.resolution.height;
    } else if (parameters.window_area.known) {
        // The window's size is passed through the engine's adjustment first, so the desktop may
        // differ from the measured area. The casts below keep 16 bits and therefore rely on
        // adjusted sides of at most 65535.
        const auto [w, h] = rdp_engine::adjust_monitor_size(parameters.window_area.width,
                                                            parameters.window_area.height);
        config.desktop_width = static_cast<std::uint16_t>(w);
        config.desktop_height = static_cast<std::uint16_t>(h);
    } else {
        config.desktop_width = 1280;
        config.desktop_height = 800;
    }
    // An explicit scale is used as it is, while the window's scale is held between 100 and 500, so
    // a window at 90 asks for 100.
    config.desktop_scale = parameters.scale
                               ? *parameters.scale
                               : std::clamp<std::uint16_t>(parameters.window_scale, 100, 500);
    // The stored number is an index into this table: 0 gives 32 bits and 3 gives 15. Larger
    // numbers are held at 3, so they also give 15 and never read past the end.
    static constexpr std::uint32_t kDepths[] = {32, 24, 16, 15};
    config.color_depth = kDepths[std::min<std::size_t>(parameters.color_depth, 3)];
    config.wallpaper = parameters.experience.wallpaper;
    config.font_smoothing = parameters.experience.font_smoothing;
    config.visual_styles = parameters.experience.visual_styles;
    config.desktop_composition = parameters.experience.desktop_composition;
    config.window_drag = parameters.experience.window_drag;
    config.menu_animations = parameters.experience.animations;
    if (parameters.program) {
        config.program =
            rdp_engine::Program{parameters.program->command, parameters.program->directory};
    }
    // Both parts are needed. With only one of them the configuration carries no account, and
    // ask_for_account, set above, stays on.
    if (parameters.account && parameters.password) {
        config =
            std::move(config).with_account(parameters.account->view(), parameters.password->view());
    }
    return config;
}

}  // namespace vellicast::session
