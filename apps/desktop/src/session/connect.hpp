// Everything a session tab is opened with, how each kind of target fills
// it, and the VNC engine's configuration built from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection_store/profile.hpp"
#include "rdp_engine/config.hpp"
#include "runtime/result.hpp"
#include "runtime/secret.hpp"
#include "session_core/session.hpp"
#include "vnc_engine/config.hpp"

namespace vellicast::session {

using connection_store::Protocol;

// A certificate's SHA-256 fingerprint.
using Fingerprint = std::array<std::uint8_t, 32>;

// How a session ended up, as its watcher reports it to the tab's observer.
struct SessionOutcome {
    enum class Kind : std::uint8_t { Connected, Failed, Closed };
    Kind kind = Kind::Connected;
    // Failed only: the message of the last error.
    std::string text;

    static SessionOutcome connected() { return {Kind::Connected, {}}; }
    static SessionOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    static SessionOutcome closed() { return {Kind::Closed, {}}; }
    bool operator==(const SessionOutcome&) const = default;
};

using OutcomeObserver = std::shared_ptr<const std::function<void(const SessionOutcome&)>>;
// Saves a sign-in the host accepted: the account (may be empty) and the password.
using CredentialKeeper =
    std::shared_ptr<const std::function<void(const std::string&, const runtime::SecretBuffer&)>>;
// Remembers the certificate a host presented on a successful connection.
using CertificateKeeper = std::shared_ptr<const std::function<void(const Fingerprint&)>>;
// Remembers that the user let a host be reached over standard RDP security,
// once a connection over it stood.
using StandardSecurityKeeper = std::shared_ptr<const std::function<void()>>;

// The session area in physical pixels, when it has been measured.
struct WindowArea {
    bool known = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const WindowArea&) const = default;
};

struct Resolution {
    enum Kind : std::uint8_t { Autofit = 0, Window = 1, Fixed = 2 };
    Kind kind = Autofit;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Resolution&) const = default;
};

// The stored Apple session choice: 0 share the console asking first, 1
// without asking, 2 a virtual display, kAskForChoice: ask the user.
inline constexpr std::uint8_t kAskForChoice = 255;

struct ConnectParameters {
    std::string address;
    Protocol protocol = Protocol::Vnc;
    std::optional<std::string> name;
    std::optional<connection_store::ProfileId> profile_id;
    std::optional<runtime::SecretBuffer> account;
    std::optional<runtime::SecretBuffer> password;
    std::vector<std::int32_t> encodings;
    bool view_only = false;
    bool shared = true;
    bool accept_no_security = true;
    bool clipboard = true;
    bool automatic_reconnect = true;
    bool high_performance = false;
    std::uint8_t session_choice = kAskForChoice;
    vnc_engine::SessionQuality quality = vnc_engine::SessionQuality::Adaptive;
    Resolution apple_resolution;
    Resolution resolution;
    std::optional<std::uint16_t> scale;
    std::uint8_t color_depth = 0;
    connection_store::RdpExperience experience;
    std::uint8_t sound = 0;
    std::optional<connection_store::RdpProgram> program;
    std::optional<Fingerprint> remembered_fingerprint;
    // The saved host holds a fingerprint that cannot be read: nothing is
    // remembered, so the host's certificate is confirmed by the user again
    // (the engine asks about every certificate it has no fingerprint for).
    bool fingerprint_unreadable = false;
    // The user agreed before to reach this host over standard RDP security.
    bool standard_security_accepted = false;
    // Typed into the sidebar (the developer overrides apply only then).
    bool typed_address = false;
    WindowArea window_area;
    std::uint16_t window_scale = 100;
    OutcomeObserver outcome_observer;
    CredentialKeeper credential_keeper;
    CertificateKeeper certificate_keeper;
    StandardSecurityKeeper standard_security_keeper;
};

// The parameters of a saved host, with the password read from the
// credential store (keepers and observer are the caller's).
ConnectParameters profile_parameters(const connection_store::ConnectionProfile& profile,
                                     std::optional<runtime::SecretBuffer> password);
// The parameters of an endpoint that is not saved.
ConnectParameters endpoint_parameters(std::string endpoint, std::string name, Protocol protocol);

// Looks up one environment variable; null when it is unset.
using EnvironmentReader = std::function<const char*(const char* name)>;
EnvironmentReader process_environment();

// The developer overrides for typed addresses: RFB_VNC_PASSWORD, then
// RFB_APPLE_USERNAME with RFB_APPLE_PASSWORD (both or neither), then
// RFB_HIGH_PERFORMANCE. The failure text names the variable at fault.
runtime::Result<void, std::string> with_environment(ConnectParameters& parameters,
                                                    const EnvironmentReader& environment);

// The developer switches of the engines and the platform, read through the
// environment reader when a session opens (the README lists them). Each is
// set by its variable's presence, whatever its value, unless it says
// otherwise.
struct DeveloperSwitches {
    // RFB_MEDIA_H264: High Performance offers and decodes H.264 only.
    bool media_h264 = false;
    // RFB_MEDIA_VIDEO_F4, RFB_MEDIA_RES_F3 (decimal numbers),
    // RFB_MEDIA_KEYFRAME_COMPOUND, RFB_MEDIA_NO_LTR, RFB_MEDIA_STATS,
    // RFB_MEDIA_AU_TRACE (a count), RFB_MEDIA_INIT_DUMP (a path prefix).
    vnc_engine::MediaSwitches media;
    // RFB_NO_AUDIO: no sound, for either protocol.
    bool no_audio = false;
    // RFB_NO_GFX: RDP sessions offer no Graphics Pipeline.
    bool no_gfx = false;
    // RFB_NO_AVC: the RDP compositor offers no AVC.
    bool no_avc = false;
};
DeveloperSwitches developer_switches(const EnvironmentReader& environment);
// A switch's decimal number: blanks around it and one leading "+" are
// allowed; anything else (a sign, a word, a value past 64 bits) is none.
std::optional<std::uint64_t> decimal_switch(const char* text);

// 64 lower-case hexadecimal digits, as a saved host stores it.
std::string fingerprint_hex(const Fingerprint& fingerprint);
// The stored text back: exactly 64 hexadecimal digits, else none.
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

// The RFB numbers of a saved host's encoding preference, in its order.
std::vector<std::int32_t> encoding_numbers(
    const std::vector<connection_store::EncodingPreference>& preference);

inline constexpr std::size_t kMaxAddressBytes = 1024;
inline constexpr const char* kAddressRule =
    "the address must be a non-empty host:port of at most 1024 bytes";

// A second tab to an address is allowed while every tab to it is connected
// (High Performance starting or running included), closed or failed.
bool allows_second_tab(session_core::session::SessionState state);

// The session's size follows the window: an RDP session or a High
// Performance VNC session whose resolution is autofit.
bool follows_window(const ConnectParameters& parameters);

// The VNC engine's configuration; `address` is already trimmed. High
// Performance, audio and H.264 are switched on by the caller once it has a
// decoder factory.
runtime::Result<vnc_engine::SessionConfig, std::string> vnc_config(
    const ConnectParameters& parameters, const std::string& address,
    std::vector<boost::asio::ip::tcp::endpoint> hints);

// The RDP engine's configuration; `address` is already trimmed. Sound and
// the Graphics Pipeline are attached by the caller.
runtime::Result<rdp_engine::SessionConfig, std::string> rdp_config(
    const ConnectParameters& parameters, const std::string& address,
    std::vector<boost::asio::ip::tcp::endpoint> hints);

}  // namespace vellicast::session
