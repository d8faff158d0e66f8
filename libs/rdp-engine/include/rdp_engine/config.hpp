#pragma once
// SessionConfig: everything one RDP session is told before it starts. The
// application builds it and moves it into `spawn_session_on`; from then on
// the session owns it, reads it at every connection attempt and changes a
// few fields when commands ask it to (so that later attempts use them).

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framebuffer/framebuffer.hpp"
#include "runtime/secret.hpp"

namespace rdp_engine {

namespace compositor {
class SurfaceCompositor;
}
namespace audio {
class AudioOutputFactory;
}

// The sign-in account. Never logged.
struct Account {
    std::string user;
    std::optional<std::string> domain;
    // Wiped when the account is dropped or replaced.
    runtime::SecretBuffer password;
};

// A program started instead of the desktop.
struct Program {
    std::string command;
    std::string folder;
    bool operator==(const Program&) const = default;
};

// How keys are sent: Remote sends every key as its scan code, Local sends
// printable characters as the characters the local keyboard made.
enum class KeyboardMode : std::uint8_t { Local = 0, Remote = 1 };

// "Local", "Remote".
const char* debug_name(KeyboardMode mode) noexcept;

// The compositor as the session holds it: shared, one call at a time.
struct CompositorHolder {
    std::mutex mutex;
    std::unique_ptr<compositor::SurfaceCompositor> compositor;
    // Set when a call ended abnormally; every later use then fails.
    bool poisoned = false;
};

struct UserAndDomain {
    std::string user;
    std::optional<std::string> domain;
    bool operator==(const UserAndDomain&) const = default;
};

// "DOMAIN\user" and "user@domain" (split at the last '@'); an empty domain
// is none; anything else is all user name.
UserAndDomain split_account(std::string_view text);

struct SessionConfig {
    // The endpoint text: a name or address, optionally with a port or in
    // brackets.
    std::string host;
    // Known addresses of the host, tried before resolving the name.
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
    std::string client_name = "Vellicast";
    std::optional<Program> program;
    // When set, the Graphics Pipeline records its traffic there.
    std::optional<std::filesystem::path> graphics_dump_folder;
    // Taken out by the session when it starts.
    std::optional<Account> account;
    // None: the heap.
    std::shared_ptr<framebuffer::PixelAllocator> pixel_allocator;
    // Present: the sound channel is attached.
    std::shared_ptr<audio::AudioOutputFactory> audio_output;
    // Present: the Graphics Pipeline channel is opened.
    std::shared_ptr<CompositorHolder> compositor;
    // Percent; none asks for no scaling.
    std::optional<std::uint16_t> desktop_scale;
    std::uint16_t desktop_width = 1280;
    std::uint16_t desktop_height = 800;
    // 32, 24, 16 or 15.
    std::uint32_t color_depth = 32;
    // Windows keyboard layout identifier; US English.
    std::uint32_t keyboard_layout = 0x0409;
    bool wallpaper = true;
    bool font_smoothing = true;
    bool visual_styles = true;
    bool desktop_composition = false;
    bool window_drag = false;
    bool menu_animations = false;
    // Ask for an account before the first attempt when none is held, and
    // again after a refused sign-in.
    bool ask_for_account = false;
    bool view_only = false;
    bool automatic_reconnect = false;
    bool clipboard = true;
    KeyboardMode keyboard_mode = KeyboardMode::Remote;
    // SHA-256 of the host certificate accepted earlier.
    std::optional<std::array<std::uint8_t, 32>> remembered_fingerprint;
    // The user agreed earlier that this host may be reached over standard
    // RDP security, which protects nothing: a host that wants it is not
    // asked about again. Set by the session itself once the user agrees.
    bool standard_security_accepted = false;
    // What the physical Command, Option and Control keys are sent as:
    // 0 Meta, 1 Alt, 2 Control.
    std::array<std::uint8_t, 3> modifier_map{0, 1, 2};

    SessionConfig() = default;
    SessionConfig(SessionConfig&&) noexcept = default;
    SessionConfig& operator=(SessionConfig&&) noexcept = default;
    SessionConfig(const SessionConfig&) = delete;
    SessionConfig& operator=(const SessionConfig&) = delete;

    static SessionConfig new_for(std::string host);

    // Builder steps; each replaces what the field held (an earlier password
    // is wiped).
    SessionConfig with_account(std::string_view account, std::string_view password) &&;
    SessionConfig with_audio(std::shared_ptr<audio::AudioOutputFactory> factory) &&;
    SessionConfig with_compositor(std::unique_ptr<compositor::SurfaceCompositor> compositor) &&;
    SessionConfig with_pixel_allocator(std::shared_ptr<framebuffer::PixelAllocator> allocator) &&;

    // The host part of `host`, the server name for TLS and sign-in.
    std::string host_name() const;
};

// The display-control rule for a wanted desktop size: width made even
// (rounded down), both sides kept within 200..8192.
std::pair<std::uint32_t, std::uint32_t> adjust_monitor_size(std::uint32_t width,
                                                            std::uint32_t height) noexcept;

}  // namespace rdp_engine
