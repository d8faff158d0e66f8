#pragma once
// SessionConfig: everything one VNC session is started with. It is moved
// into the session and never shared; passwords live in buffers that are
// wiped when replaced or dropped.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apple_media/decoder.hpp"
#include "apple_media/error.hpp"
#include "framebuffer/framebuffer.hpp"
#include "rfb_protocol/decoder.hpp"
#include "runtime/secret.hpp"
#include "vnc_engine/transfer.hpp"

namespace vnc_engine {

// The encoding preset.
enum class SessionQuality : std::uint8_t {
    BlackAndWhite = 0,
    Grayscale = 1,
    Adaptive = 2,
    Highest = 3,
};

const char* to_string(SessionQuality quality) noexcept;

// The source of video and audio decoders for High Performance.
using apple_media::MediaLimits;
using apple_media::decoder::MediaDecoderFactory;

// The wanted remote desktop size for High Performance.
struct DesiredSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Backing scale in percent.
    std::uint16_t scale = 100;
    bool operator==(const DesiredSize&) const = default;
};

// Developer switches of High Performance. The application reads them from
// its environment when it opens a session; the engine reads none itself.
struct MediaSwitches {
    // Values placed into the offer: field 4 of the video descriptor and
    // field 3 (the resolution) of every bank record.
    std::optional<std::uint64_t> video_field4;
    std::optional<std::uint64_t> resolution_field3;
    // Keyframes are asked for with a compound RTCP packet (receiver report,
    // FIR) rather than one packet per request.
    bool keyframe_compound = false;
    // Long-term reference acknowledgements are sent.
    bool ltr_acks = true;
    // Extra debug lines: payload types ignored on the video socket, the
    // audio output's underruns when it closes.
    bool stats_log = false;
    // The first this many assembled groups of the process are logged.
    std::uint64_t au_trace = 0;
    // Each media-init payload is written to "<prefix>.<n>"; empty: none.
    std::string init_dump_prefix;
};

struct SessionConfig {
    // "host:port" or "[v6 literal]:port".
    std::string address;
    // Known addresses of the host, tried after the resolved ones.
    std::vector<boost::asio::ip::tcp::endpoint> fallback_addresses;
    // The profile's encoding preference.
    std::vector<std::int32_t> encodings;
    // Absent and empty are different: an empty password is a password.
    std::optional<runtime::SecretBuffer> password;
    std::optional<runtime::SecretBuffer> apple_username;
    std::optional<runtime::SecretBuffer> apple_password;
    std::optional<DesiredSize> desired_size;
    rfb_protocol::decoder::ProtocolLimits protocol_limits{};
    std::shared_ptr<MediaDecoderFactory> media_decoder_factory;
    std::shared_ptr<framebuffer::PixelAllocator> pixel_allocator;
    // What High Performance accepts from the network.
    MediaLimits media_limits{};
    bool shared = false;
    bool allow_no_security = false;
    bool view_only = false;
    bool prompt_for_credentials = false;
    bool prefer_apple_dh = false;
    bool automatic_reconnect = false;
    bool high_performance = false;
    bool lazy_clipboard = false;
    // Clipboard exchange with the host. Off: local contents are never sent
    // and what the host offers is ignored.
    bool clipboard = true;
    bool drag_and_drop = true;
    bool file_transfer = true;
    // The most entries (folders, files, links) one download may make; a host
    // that sends more fails the download, which then leaves nothing.
    std::uint64_t max_download_entries = transfer::kDefaultMaxDownloadEntries;
    bool audio = false;
    // H.264 only, in the offer and in decoding.
    bool h264 = false;
    MediaSwitches media_switches;
    // Which logical modifier each key group sends: 0 Meta, 1 Alt, 2 Control.
    std::uint8_t command_role = 0;
    std::uint8_t option_role = 1;
    std::uint8_t control_role = 2;
    SessionQuality quality = SessionQuality::Adaptive;

    SessionConfig() = default;
    SessionConfig(SessionConfig&&) noexcept = default;
    SessionConfig& operator=(SessionConfig&&) noexcept = default;
    SessionConfig(const SessionConfig&) = delete;
    SessionConfig& operator=(const SessionConfig&) = delete;

    // A configuration for an address with every other field at its default.
    static SessionConfig new_for(std::string address);

    // Builder steps: each takes the configuration and gives it back, so a
    // configuration is built in one expression. An earlier secret is wiped
    // before its memory is released.
    SessionConfig with_password(std::span<const std::uint8_t> password) &&;
    SessionConfig with_password(std::string_view password) &&;
    SessionConfig with_apple_credentials(std::span<const std::uint8_t> account,
                                         std::span<const std::uint8_t> password) &&;
    SessionConfig with_apple_credentials(std::string_view account, std::string_view password) &&;
    SessionConfig with_pixel_allocator(std::shared_ptr<framebuffer::PixelAllocator> allocator) &&;
    // Also turns High Performance on.
    SessionConfig with_media_decoder_factory(std::shared_ptr<MediaDecoderFactory> factory) &&;
};

}  // namespace vnc_engine
