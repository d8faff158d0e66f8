#include "session/view.hpp"

#include <fmt/format.h>

namespace vellicast::session {

using session_core::session::ConnectionSecurity;
using session_core::session::CredentialKind;
using session_core::session::SessionState;

std::string fingerprint_text(const Fingerprint& fingerprint) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(79);
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        if (i > 0 && i % 2 == 0) text.push_back(' ');
        text.push_back(kDigits[fingerprint[i] >> 4]);
        text.push_back(kDigits[fingerprint[i] & 0x0F]);
    }
    return text;
}

std::uint32_t method_of(CredentialKind kind) {
    switch (kind) {
        case CredentialKind::AppleAccount:
        case CredentialKind::WindowsAccount: return 0;
        case CredentialKind::VncPassword: return 1;
        case CredentialKind::AskPermission: return 2;
        case CredentialKind::NoSecurity: return 3;
    }
    return 0;
}

std::uint8_t security_code(SessionState state, std::optional<ConnectionSecurity> security,
                           bool input_encrypted, bool transport_encrypted) {
    if (transport_encrypted || state == SessionState::Failed || !security) return 0;
    switch (*security) {
        case ConnectionSecurity::None: return 1;
        case ConnectionSecurity::ClassicVncAuthentication: return 2;
        case ConnectionSecurity::AppleDiffieHellman:
        case ConnectionSecurity::AppleAskObserve:
        case ConnectionSecurity::AppleAskControl: return input_encrypted ? 5 : 3;
        case ConnectionSecurity::AppleSrp: return 4;
        case ConnectionSecurity::RdpHybrid:
        case ConnectionSecurity::RdpTls: return 0;
        case ConnectionSecurity::RdpPlain: return 1;
    }
    return 0;
}

std::vector<DisplayChoice> display_choices(const rfb_protocol::decoder::DisplayLayout& layout) {
    std::vector<DisplayChoice> out;
    out.reserve(layout.displays.size());
    for (std::size_t i = 0; i < layout.displays.size(); ++i) {
        const auto& d = layout.displays[i];
        out.push_back({d.is_main ? fmt::format("{} (main)", i + 1) : fmt::format("{}", i + 1), d.id});
    }
    return out;
}

}  // namespace vellicast::session
