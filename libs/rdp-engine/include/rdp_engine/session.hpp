#pragma once
// An RDP session: its commands, the details it publishes in its snapshot,
// and `spawn_session_on`, which starts one session task on a runtime and
// hands back the application's handle and surface at once. Nothing touches
// the network before the call returns.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rdp_engine/config.hpp"
#include "rdp_engine/stats.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "runtime/result.hpp"
#include "session_core/error.hpp"
#include "session_core/session.hpp"
#include "session_core/transport.hpp"

namespace runtime {
class Runtime;
}

namespace rdp_engine::link {
class LinkFactory;
}

namespace rdp_engine::session {

using session_core::error::SessionError;

// ---------------------------------------------------------------- commands

namespace rdp_command {
// The answer to the certificate prompt, and to the question whether to go
// on over standard RDP security.
struct AnswerTrust {
    bool accept = false;
    bool operator==(const AnswerTrust&) const = default;
};
// The session area settled on a new size.
struct DesktopSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const DesktopSize&) const = default;
};
struct SetKeyboard {
    KeyboardMode mode = KeyboardMode::Remote;
    bool operator==(const SetKeyboard&) const = default;
};
}  // namespace rdp_command

// The engine's own commands, in their tag order.
using RdpCommand =
    std::variant<rdp_command::AnswerTrust, rdp_command::DesktopSize, rdp_command::SetKeyboard>;

// ---------------------------------------------------------------- details

struct PcmFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    bool operator==(const PcmFormat&) const = default;
};

struct Size32 {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size32&) const = default;
};
struct Size16 {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Size16&) const = default;
};

using Fingerprint = std::array<std::uint8_t, 32>;

// Shown while the session waits for the user's trust decision. Without a
// remembered fingerprint the host is new to this client: the first use of
// its certificate asks the user as a changed one does.
struct CertificatePrompt {
    std::optional<Fingerprint> remembered;
    Fingerprint presented{};
    bool operator==(const CertificatePrompt&) const = default;
};

// The negotiated protocol byte.
inline constexpr std::uint8_t kProtocolCredSsp = 0;
inline constexpr std::uint8_t kProtocolTls = 1;
inline constexpr std::uint8_t kProtocolRdp = 2;
inline constexpr std::uint8_t kProtocolUnknown = 255;

struct RdpDetails {
    std::vector<stats::CodecTally> codec_tallies;
    std::optional<Size32> gfx_output;
    std::optional<PcmFormat> audio_format;
    std::optional<Size16> desktop_size;
    std::optional<Fingerprint> presented_fingerprint;
    std::optional<CertificatePrompt> certificate_prompt;
    // Set while the session waits for the user to say whether to go on over
    // standard RDP security, which the host wants and which protects nothing
    // on the connection (answered as the certificate prompt is).
    bool unprotected_prompt = false;
    // The host sent surface commands, which this client does not advertise
    // and does not draw, and nothing this connection drew besides: the
    // picture stays black.
    bool surface_commands_only = false;
    bool display_control_ready = false;
    std::uint8_t protocol = kProtocolUnknown;
    bool operator==(const RdpDetails&) const = default;
};

using RdpSnapshot = session_core::session::SessionSnapshot<RdpDetails>;
using RdpSessionCommand = session_core::session::SessionCommand<RdpCommand>;
using RdpHandle = session_core::session::SessionHandle<RdpDetails, RdpCommand>;
using session_core::session::SessionSurface;

// ---------------------------------------------------------------- spawning

// What the session takes from its surroundings besides the configuration;
// every part has a production default. Tests replace the clock, the
// randomness of the reconnect spread, the transport and the link to the
// protocol library.
struct SessionEnvironment {
    // Null: the steady clock and real timers.
    std::shared_ptr<runtime::TaskClock> clock;
    // Null: the operating system's source.
    std::shared_ptr<runtime::RandomSource> random;
    session_core::transport::TransportOptions transport;
    // Null: the protocol library.
    std::shared_ptr<link::LinkFactory> links;
    // The newest Graphics Pipeline version advertised; none: every version
    // the pipeline offers. Some hosts answer the newest with a codec the
    // client did not offer, which tests avoid this way.
    std::optional<std::uint32_t> graphics_version_limit;
};

struct SpawnedSession {
    RdpHandle handle;
    SessionSurface surface;
};

// Creates the framebuffer (1 by 1, from the configured allocator or the
// heap), its mailbox, the input connection, the command channel and the
// watches, then starts the session task, detached, on its own strand of the
// runtime. Fails only when the framebuffer cannot be created; then nothing
// is started.
runtime::Result<SpawnedSession, SessionError> spawn_session_on(SessionConfig config,
                                                               runtime::Runtime& runtime,
                                                               SessionEnvironment environment = {});

}  // namespace rdp_engine::session
