/*
 * Gives session enums printable names, formats credential kinds and clipboard flavors as text,
 * copies credentials and turns two counter readings into a rate. The debug_name overloads index
 * constant tables by enum value, and the text for a list of kinds is built from them. The
 * functions share no mutable state.
 */
#include "session_core/session.hpp"

#include <array>

namespace session_core::session {

namespace {

// The enumerator's number is the table index, so a table must list its names in the enum's numeric
// order, starting at 0. A value past the end gives "Unknown"; a negative one does too, because the
// cast makes it huge.
template <class Enum, std::size_t N>
const char* name_in(const std::array<const char*, N>& names, Enum value) noexcept {
    const auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : "Unknown";
}

constexpr std::array<const char*, 18> kStates{
    "Idle",
    "Resolving",
    "Connecting",
    "NegotiatingProtocol",
    "NegotiatingSecurity",
    "AwaitingCredentials",
    "Authenticating",
    "AwaitingTrustDecision",
    "ReceivingServerInit",
    "SelectingSession",
    "InitializingFramebuffer",
    "Connected",
    "NegotiatingMedia",
    "MediaActive",
    "Reconnecting",
    "Disconnecting",
    "Closed",
    "Failed",
};

constexpr std::array<const char*, 9> kSecurities{
    "None",
    "ClassicVncAuthentication",
    "AppleDiffieHellman",
    "AppleAskObserve",
    "AppleAskControl",
    "AppleSrp",
    "RdpHybrid",
    "RdpTls",
    "RdpPlain",
};

constexpr std::array<const char*, 5> kKinds{
    "AppleAccount", "VncPassword", "WindowsAccount", "AskPermission", "NoSecurity",
};

constexpr std::array<const char*, 9> kCommands{
    "Refresh",     "ClipboardText", "ClipboardContents", "ClipboardOffer", "FetchClipboard",
    "SetViewOnly", "Disconnect",    "Credentials",       "Engine",
};

const char* flag(bool value) noexcept {
    return value ? "true" : "false";
}

}  // namespace

const char* debug_name(SessionState state) noexcept {
    return name_in(kStates, state);
}
const char* debug_name(ConnectionSecurity security) noexcept {
    return name_in(kSecurities, security);
}
const char* debug_name(CredentialKind kind) noexcept {
    return name_in(kKinds, kind);
}
const char* debug_name(SessionCommandKind kind) noexcept {
    return name_in(kCommands, kind);
}

std::string debug_text(std::span<const CredentialKind> kinds) {
    std::string out = "[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_name(kinds[i]);
    }
    out += "]";
    return out;
}

std::string debug_text(const ClipboardFlavors& f) {
    std::string out = "ClipboardFlavors { text: ";
    out += flag(f.text);
    out += ", png: ";
    out += flag(f.png);
    out += ", tiff: ";
    out += flag(f.tiff);
    out += ", rtf: ";
    out += flag(f.rtf);
    out += " }";
    return out;
}

Credentials Credentials::clone() const {
    return std::visit(
        [](const auto& v) -> Credentials {
            using V = std::decay_t<decltype(v)>;
            // Alternatives with a password are rebuilt around a clone() of it; the others are
            // copied as they are.
            if constexpr (std::is_same_v<V, AppleAccount>) {
                return apple_account(v.account, v.password.clone());
            } else if constexpr (std::is_same_v<V, VncPassword>) {
                return vnc_password(v.password.clone());
            } else if constexpr (std::is_same_v<V, WindowsAccount>) {
                return windows_account(v.account, v.password.clone());
            } else {
                return {v};
            }
        },
        value);
}

std::uint64_t per_second_rate(std::uint64_t previous, std::uint64_t current,
                              std::uint64_t elapsed_micros) noexcept {
    // A counter that stood still or went backwards gives 0, so the subtraction below cannot wrap
    // and the division never sees a zero interval.
    if (elapsed_micros == 0 || current <= previous) return 0;
    __extension__ using u128 = unsigned __int128;
    // The product needs 128 bits: a difference above about 1.8e13 times a million no longer fits
    // 64. For example, 1500 units in 500000 microseconds give 3000 per second.
    const u128 rate = u128{current - previous} * 1'000'000u / elapsed_micros;
    constexpr u128 kMax = ~std::uint64_t{0};
    // An interval shorter than a second can push the rate past 64 bits, so it saturates instead of
    // being cut off.
    return rate > kMax ? ~std::uint64_t{0} : static_cast<std::uint64_t>(rate);
}

}  // namespace session_core::session
