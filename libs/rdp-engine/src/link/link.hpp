#pragma once
// The one boundary to the RDP protocol library. A link runs one connection
// attempt on its own thread: the connection sequence over a socket the
// session already connected, then the active phase. It reports what happens
// as `LinkEvent`s in a queue that the session task drains, and takes the
// session's answers (trust, cancellation) through thread-safe calls. In the
// active phase the session hands it the outbox, whose records the link's
// thread sends (`outbound::OutboundWriter`); closing the outbox ends the
// phase: the link releases what is held, disconnects and stops. The session
// never sees the library's types; tests replace the link with a fake.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/secret.hpp"
#include "session_core/error.hpp"
#include "session_core/session.hpp"

namespace rdp_engine {
struct CompositorHolder;
}
namespace rdp_engine::outbound {
class Outbox;
}
namespace rdp_engine::graphics {
class ClassicOutput;
}
namespace rdp_engine::egfx {
class FrameAcknowledgements;
struct Tallies;
}  // namespace rdp_engine::egfx
namespace rdp_engine::audio {
class SoundPlayer;
}

namespace rdp_engine::link {

using Fingerprint = std::array<std::uint8_t, 32>;

// Protocol bits of the X.224 negotiation.
inline constexpr std::uint32_t kProtocolSsl = 0x01;
inline constexpr std::uint32_t kProtocolHybrid = 0x02;
inline constexpr std::uint32_t kProtocolHybridEx = 0x08;

// The auto-reconnect cookie a host handed out in an earlier connection.
struct ReconnectCookie {
    std::uint32_t logon_id = 0;
    std::array<std::uint8_t, 16> random{};
    bool operator==(const ReconnectCookie&) const = default;
};

// Everything the connector is told for one attempt (see `connector_config`).
struct ConnectorSettings {
    // 0 asks for standard RDP security alone, which the session does only
    // once the user agreed to a connection without protection.
    std::uint32_t requested_protocols = kProtocolSsl | kProtocolHybrid | kProtocolHybridEx;
    // Empty user and password when no account is held.
    std::string user;
    std::optional<std::string> domain;
    runtime::SecretBuffer password;
    bool has_account = false;
    // The configured host name: the TLS server name and the sign-in target.
    std::string server_name;
    std::string client_name;
    // Hosts take a build of 419 or lower for a client that cannot follow a
    // change of the desktop's size, and then never change it: xrdp then
    // clips a larger desktop to the size asked for. This is the build the
    // protocol library announces for itself.
    std::uint32_t client_build = 2600;
    std::uint32_t rdp_version = 0x00080004;
    std::uint16_t desktop_width = 0;
    std::uint16_t desktop_height = 0;
    // Percent, 0 for none; the device scale is 100 when it lies in 100..500.
    std::uint32_t desktop_scale = 0;
    std::uint32_t device_scale = 0;
    std::uint32_t color_depth = 32;
    // DRAW_ALLOW_DYNAMIC_COLOR_FIDELITY | DRAW_ALLOW_COLOR_SUBSAMPLING | DRAW_ALLOW_SKIP_ALPHA.
    std::uint8_t drawing_flags = 0x0E;
    std::uint32_t keyboard_layout = 0x0409;
    std::uint32_t keyboard_type = 4;
    std::uint32_t keyboard_subtype = 0;
    std::uint32_t function_keys = 12;
    std::uint32_t connection_type = 6;
    std::uint32_t os_major_type = 3;
    bool graphics_pipeline = false;
    // With the Graphics Pipeline: where it records its messages when a
    // folder is named, and the newest version it advertises.
    std::optional<std::string> graphics_dump_folder;
    std::optional<std::uint32_t> graphics_version_limit;
    bool audio_playback = false;
    bool audio_capture = false;
    bool autologon = false;
    bool remote_app = false;
    bool compression = false;
    bool clipboard = false;
    std::string alternate_shell;
    std::string working_dir;
    std::uint32_t performance_flags = 0;
    std::string client_address;
    std::optional<ReconnectCookie> cookie;
};

// How a connection attempt or an active phase failed, in the library's terms.
struct LinkFailure {
    // The library's connect error class code (ERRCONNECT_*), 0 for none.
    std::uint32_t connect_error = 0;
    // The host's Set Error Info code, 0 for none.
    std::uint32_t error_info = 0;
    // The library's own description of the failure.
    std::string description;
    // The failureCode of the host's refusal of every offered security.
    std::optional<std::uint32_t> negotiation_failure;
    // The connection failed before the host's certificate: in the
    // negotiation of the security.
    bool during_negotiation = false;
    // The sign-in was under way when the connection broke.
    bool during_sign_in = false;
    // The host chose standard RDP security where it was not asked for: the
    // link stopped right after the negotiation, before sending anything else.
    bool plain_security = false;
    // The session cancelled the link.
    bool cancelled = false;
    bool operator==(const LinkFailure&) const = default;
};

namespace event {
// The connection sequence reached a state the session publishes.
struct Stage {
    session_core::session::SessionState state;
};
// The host's certificate after the TLS handshake: answer with `answer_trust`.
struct Certificate {
    Fingerprint fingerprint{};
    std::uint32_t selected_protocol = 0;
};
// The sequence is done.
struct Connected {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t selected_protocol = 0;
    // The host's input capability flags.
    std::uint16_t input_flags = 0;
};
// The attempt or the active phase ended with a failure.
struct Failed {
    LinkFailure failure;
};
// The host ended the session: its Set Error Info code (0 for a plain
// disconnect), or the local side closed it.
struct Disconnected {
    std::uint32_t error_info = 0;
    bool local = false;
    // The library's description of the code.
    std::string description;
};
// The host's display-control channel told its capabilities: monitor
// layouts can be sent from now on.
struct DisplayControl {};
// The host changed the desktop (after a reactivation): its size and its
// input capability flags.
struct Resized {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t input_flags = 0;
};
// Sending the outbox's records failed, or the outbox reported an error
// (input backpressure, a malformed clipboard frame).
struct WriterFailed {
    session_core::error::SessionError error;
};
// A channel the link runs failed in a way that ends the session (a
// Graphics Pipeline message that does not decode or that the compositor
// refused).
struct ChannelFailed {
    session_core::error::SessionError error;
};
// The host handed out an auto-reconnect cookie for the next connection.
struct Cookie {
    ReconnectCookie cookie;
};
// One whole PDU the host sent on the clipboard channel.
struct ClipboardPdu {
    std::vector<std::uint8_t> pdu;
};
// The link's thread is done; nothing follows.
struct Stopped {};
}  // namespace event

using LinkEvent =
    std::variant<event::Stage, event::Certificate, event::Connected, event::Failed,
                 event::Disconnected, event::DisplayControl, event::Resized, event::WriterFailed,
                 event::ChannelFailed, event::Cookie, event::ClipboardPdu, event::Stopped>;

// The queue from a link's thread to the session task.
class LinkEvents {
  public:
    void push(LinkEvent event) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(event));
        }
        wake_.notify_one();
    }
    std::optional<LinkEvent> pop() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        LinkEvent e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }
    runtime::Notify& wake() { return wake_; }

  private:
    std::mutex mutex_;
    std::deque<LinkEvent> queue_;
    runtime::Notify wake_;
};

struct Traffic {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// What the session lends the connection besides its settings, for the
// channels the link runs on its own threads.
struct LinkHooks {
    // Present with a compositor: the Graphics Pipeline ends its frames and
    // sends their acknowledgements through it (a backed-up compositor holds
    // them back, see egfx/frames.hpp).
    std::shared_ptr<egfx::FrameAcknowledgements> frames;
    // Present with an audio output: the sound channel plays through it.
    std::shared_ptr<audio::SoundPlayer> sound;
    // Present with the Graphics Pipeline: where it draws.
    std::shared_ptr<CompositorHolder> compositor;
    // The session's classic output, and the wake for what the Graphics
    // Pipeline drew (called on the library's threads).
    std::shared_ptr<graphics::ClassicOutput> classic;
    std::function<void()> graphics_wake;
};

class RdpLink {
  public:
    virtual ~RdpLink() = default;
    // Starts the attempt over the connected socket `fd`, which the link owns
    // from now on. Returns at once; events follow in the queue.
    virtual void start(int fd, ConnectorSettings settings, LinkHooks hooks) = 0;
    // After `Connected`: the outbox whose records the link's thread sends.
    // The link installs the outbox's wake before it returns.
    virtual void attach(std::shared_ptr<outbound::Outbox> outbox) = 0;
    // The answer to a `Certificate` event.
    virtual void answer_trust(bool accept) = 0;
    // Ends the attempt or the phase soon (the socket is shut down, so a
    // blocked read returns); `Stopped` follows.
    virtual void cancel() = 0;
    // Bytes received and sent on the socket so far.
    virtual Traffic traffic() = 0;
    // What the Graphics Pipeline drew since the last call (zeroed).
    virtual egfx::Tallies take_graphics_tallies();
};

class LinkFactory {
  public:
    virtual ~LinkFactory() = default;
    virtual std::unique_ptr<RdpLink> create(std::shared_ptr<LinkEvents> events) = 0;
};

// The kernel's byte counters of a TCP socket.
bool tcp_counters(int fd, std::uint64_t& received, std::uint64_t& sent);
inline Traffic socket_traffic(int fd) {
    Traffic t;
    tcp_counters(fd, t.received, t.sent);
    return t;
}

// The protocol library's links.
std::shared_ptr<LinkFactory> library_links();

}  // namespace rdp_engine::link
