#pragma once
// A saved host: where to connect, with which protocol and account, and the
// options a session to it starts with. Plain values; copies share nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection_store/credential.hpp"
#include "connection_store/date_time.hpp"
#include "runtime/random.hpp"
#include "runtime/result.hpp"

namespace connection_store {

// Identifier of a saved host: canonical lower-case UUID text (36 characters).
// Generated identifiers are UUID version 7; any canonical text is accepted.
class ProfileId {
  public:
    // The nil identifier (all zeros), the value of a record not yet filled in.
    ProfileId() : text_("00000000-0000-0000-0000-000000000000") {}
    // A version-7 identifier from the OS random source and the system clock.
    static ProfileId generate();
    // The same from the given sources. A failing random source ends the
    // process: no identifier can be made without one.
    static ProfileId generate(runtime::RandomSource& random,
                              std::chrono::system_clock::time_point now);
    // The identifier when `text` is canonical (lower case only), else none.
    static std::optional<ProfileId> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    auto operator<=>(const ProfileId&) const = default;

  private:
    explicit ProfileId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// True for 36 bytes with '-' at 8, 13, 18, 23 and 0-9a-f elsewhere.
bool is_canonical_id(std::string_view text) noexcept;

enum class Protocol : std::uint8_t { Vnc, Rdp };
enum class ScaleMode : std::uint8_t { Fit, Actual };
enum class EncodingPreference : std::uint8_t {
    AppleMultiVariant,
    Tight,
    Zrle,
    Zlib,
    Hextile,
    CopyRect,
    Raw,
};
enum class PixelPreference : std::uint8_t { Auto, TrueColor32, TrueColor16 };
enum class AppleSessionPreference : std::uint8_t {
    Ask,
    ShareConsoleAsking,
    ShareConsoleWithoutAsking,
    VirtualDisplay,
};

// Autofit, Window, or Fixed with a size in pixels (zero unless Fixed).
struct AppleResolution {
    enum Kind : std::uint8_t { Autofit, Window, Fixed };
    Kind kind = Autofit;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    static AppleResolution fixed(std::uint16_t w, std::uint16_t h) { return {Fixed, w, h}; }
    bool operator==(const AppleResolution&) const = default;
};

struct RdpResolution {
    enum Kind : std::uint8_t { Autofit, Window, Fixed };
    Kind kind = Autofit;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    static RdpResolution fixed(std::uint16_t w, std::uint16_t h) { return {Fixed, w, h}; }
    bool operator==(const RdpResolution&) const = default;
};

struct RdpScale {
    enum Kind : std::uint8_t { Auto, Percent };
    Kind kind = Auto;
    std::uint16_t percent = 0;  // zero unless Percent
    static RdpScale percent_of(std::uint16_t p) { return {Percent, p}; }
    bool operator==(const RdpScale&) const = default;
};

enum class RdpColorDepth : std::uint8_t { Bits32, Bits24, Bits16, Bits15 };
enum class RdpSound : std::uint8_t { Local, Off };

struct ViewerOptions {
    ScaleMode scale_mode = ScaleMode::Fit;
    bool linear_filtering = true;
    bool operator==(const ViewerOptions&) const = default;
};

struct AppleProfileOptions {
    AppleSessionPreference session = AppleSessionPreference::Ask;
    bool high_performance = false;
    AppleResolution resolution;
    bool operator==(const AppleProfileOptions&) const = default;
};

struct VncProfileOptions {
    bool shared = true;
    std::vector<EncodingPreference> preferred_encodings;
    PixelPreference preferred_pixel_format = PixelPreference::Auto;
    AppleProfileOptions apple;
    bool operator==(const VncProfileOptions&) const = default;
};

struct RdpExperience {
    bool wallpaper = true;
    bool font_smoothing = true;
    bool visual_styles = true;
    bool desktop_composition = false;
    bool window_drag = false;
    bool animations = false;
    bool operator==(const RdpExperience&) const = default;
};

struct RdpProgram {
    std::string command;
    std::string directory;  // empty when none is given
    bool operator==(const RdpProgram&) const = default;
};

struct RdpProfileOptions {
    RdpResolution resolution;
    RdpScale scale;
    RdpColorDepth color_depth = RdpColorDepth::Bits32;
    RdpExperience experience;
    RdpSound sound = RdpSound::Local;
    std::optional<RdpProgram> program;
    bool operator==(const RdpProfileOptions&) const = default;
};

struct ProfileError {
    enum class Kind : std::uint8_t {
        MissingSchemaVersion,
        NewerSchema,
        InvalidName,
        InvalidHost,
        ZeroPort,
        InvalidUsername,
        InvalidFingerprint,
        TooManyEncodings,
        RepeatedEncoding,
        InvalidFixedResolution,
        InvalidScale,
        InvalidProgram,
        UpdatedBeforeCreated,
    };
    Kind kind = Kind::MissingSchemaVersion;
    std::uint32_t schema = 0;  // only for NewerSchema

    std::string to_string() const;
    bool operator==(const ProfileError&) const = default;
};

inline constexpr std::uint32_t kProfileSchemaVersion = 2;

struct ConnectionProfile {
    std::uint32_t schema_version = kProfileSchemaVersion;
    ProfileId id;
    std::string name;
    std::string host;  // an IPv6 address without brackets
    std::uint16_t port = 0;
    Protocol protocol = Protocol::Vnc;
    std::optional<std::string> username;
    std::optional<CredentialRef> credential_ref;
    std::optional<std::string> certificate_fingerprint;  // 64 hex digits
    // The user agreed to reach this RDP host over standard RDP security,
    // which protects nothing on the connection. Written only when set.
    bool standard_security_accepted = false;
    bool view_only = false;
    bool clipboard = true;
    bool automatic_reconnect = true;
    ViewerOptions viewer;
    VncProfileOptions vnc;
    RdpProfileOptions rdp;
    DateTime created_at;
    DateTime updated_at;
    std::optional<DateTime> last_connected_at;

    // A new profile with every default, a fresh identifier and both times set
    // to `now` without its sub-second part. Applies no validation.
    static ConnectionProfile create(std::string name, std::string host, std::uint16_t port,
                                    const DateTime& now);
    static ConnectionProfile create(std::string name, std::string host, std::uint16_t port,
                                    const DateTime& now, ProfileId id);

    // "host:port", or "[host]:port" for a host with a colon not already in brackets.
    std::string endpoint() const;
    // The rules in their order; the first one broken.
    runtime::Result<void, ProfileError> validate() const;

    bool operator==(const ConnectionProfile&) const = default;
};

// Text forms as the documents write them.
std::string_view to_string(Protocol p) noexcept;

}  // namespace connection_store
