// Pure rules of the session initialisation: encodings, handled messages,
// the input cipher and the session-select client name.

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "session/negotiate.hpp"

namespace vnc_engine::session::negotiate {

// Either sign is enough: protocol version 3.889, or a security value from 2 to 5. The range test
// relies on the numeric values of ConnectionSecurity, so inserting or renumbering enumerators
// changes which hosts count as Apple.
bool is_apple_host(RfbVersion server, ConnectionSecurity security) noexcept {
    const auto code = static_cast<unsigned>(security);
    return (server.major == 3 && server.minor == 889) || (code >= 2 && code <= 5);
}

namespace {
// The standard pseudo-encodings of a JPEG quality level (-32 + level) and a
// compression level (-256 + level).
constexpr std::int32_t kJpegQualityLevel8 = -24;
constexpr std::int32_t kCompressionLevel2 = -254;
}  // namespace

// RFB reads the order of this list as the client's preference, so moving an entry can change what
// a server sends. For an Apple host the quality alone picks the leading encodings and
// `config.encodings` is not consulted.
std::vector<std::int32_t> advertised_encodings(const SessionConfig& config, bool apple) {
    std::vector<std::int32_t> list;
    if (apple) {
        switch (config.quality) {
            case SessionQuality::BlackAndWhite:
                list = {1000, 6};
                break;
            case SessionQuality::Grayscale:
                list = {1001, 6};
                break;
            case SessionQuality::Adaptive:
                list = {1011, 1002, 6, 16};
                break;
            case SessionQuality::Highest:
                list = {6, 16, 1011};
                break;
        }
    } else {
        constexpr std::array<std::int32_t, 10> kKnown = {0, 1, 5, 6, 7, 16, 1000, 1001, 1002, 1011};
        auto add = [&](std::int32_t e) {
            if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
        };
        // Configured encodings go first, without duplicates or values outside kKnown, and the next
        // loop fills in the rest of the ten. A configured {16, 99, 16} becomes 16, 1011, 7, 6,
        // 1002, 1001, 1000, 5, 1, 0.
        for (auto e : config.encodings)
            if (std::find(kKnown.begin(), kKnown.end(), e) != kKnown.end()) add(e);
        for (auto e : {1011, 7, 16, 6, 1002, 1001, 1000, 5, 1, 0}) add(e);
        // Tight servers send JPEG only to a client that names a quality
        // level; both levels trade a little server CPU for the link.
        if (config.quality == SessionQuality::Adaptive) list.push_back(kJpegQualityLevel8);
        if (config.quality == SessionQuality::Adaptive || config.quality == SessionQuality::Highest)
            list.push_back(kCompressionLevel2);
    }
    for (std::int32_t e : {1104, -239, 1100, -232, 1102, 1103, 1105, 1101, -223, -224})
        list.push_back(e);
    // The extended clipboard is announced only to exchange clipboards.
    if (config.clipboard) list.push_back(static_cast<std::int32_t>(0xC0A1E5CEu));
    return list;
}

std::vector<std::uint8_t> handled_server_messages(const SessionConfig& config) {
    std::vector<std::uint8_t> types{0, 1, 2, 3, 20, 31};
    if (config.drag_and_drop) types.push_back(32);
    if (config.file_transfer) {
        types.push_back(30);
        types.push_back(34);
    }
    return types;
}

std::optional<auth::AppleInputCipher> enabled_input_cipher(
    ConnectionSecurity security,
    const std::optional<rfb_protocol::types::AppleServerInitCapabilities>& apple,
    const std::optional<auth::AppleInputCipher>& auth_cipher) {
    // This comes before the capability test, so an AppleSrp session gets no input cipher here even
    // when authentication supplied one.
    if (security == ConnectionSecurity::AppleSrp) return std::nullopt;
    // Needs both a cipher from authentication and the top bit of the third capability byte;
    // otherwise the result is empty.
    if (auth_cipher && apple && (apple->capabilities[2] & 0x80) != 0) return *auth_cipher;
    return std::nullopt;
}

std::string session_select_client_name(std::span<const std::uint8_t> host_name) {
    if (!is_valid_utf8(host_name)) return "Vellicast";
    std::string name(host_name.begin(), host_name.end());
    constexpr std::string_view kLocal = ".local";
    // Strips the suffix repeatedly, so "studio.local.local" becomes "studio". A name made of
    // nothing but the suffix ends up empty and takes the fallback below.
    while (name.size() >= kLocal.size() &&
           name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0)
        name.resize(name.size() - kLocal.size());
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name.empty() ? std::string("Vellicast") : name;
}

std::string session_select_client_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The zeroed buffer is offered one byte short, so the length taken below finds a terminator
    // even for a name that fills it.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return "Vellicast";
    const auto* begin = reinterpret_cast<const std::uint8_t*>(buffer);
    return session_select_client_name(std::span(begin, std::char_traits<char>::length(buffer)));
}

// Unpacks the bits of `allowed`. `asking_only` looks at bit 2 alone: 5 gives share_asking,
// virtual_display and asking_only, while 3 gives both kinds of sharing and clears asking_only.
SessionChoiceRequest choice_request(const rfb_protocol::types::AppleSessionInfo& info,
                                    bool refused_before) {
    SessionChoiceRequest r;
    r.console_user = info.console_user;
    r.share_asking = (info.allowed & 1) != 0;
    r.share_without_asking = (info.allowed & 2) != 0;
    r.virtual_display = (info.allowed & 4) != 0;
    r.asking_only = (info.allowed & 2) == 0;
    r.refused_before = refused_before;
    return r;
}

}  // namespace vnc_engine::session::negotiate
