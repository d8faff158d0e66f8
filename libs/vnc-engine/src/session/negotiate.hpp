#pragma once
// The handshake of one VNC connection attempt: protocol versions, the choice
// of a security type, the sign-in and the security result, then the session
// initialisation that hands a NegotiatedSession to the running phase.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rfb_protocol/error.hpp"
#include "rfb_protocol/types.hpp"
#include "runtime/random.hpp"
#include "session/prompt.hpp"
#include "text.hpp"
#include "vnc_engine/auth.hpp"
#include "vnc_engine/config.hpp"

namespace vnc_engine::session::negotiate {

using boost::asio::ip::tcp;
using rfb_protocol::RfbVersion;
using session_core::session::ConnectionSecurity;
using session_core::session::CredentialKind;
using session_core::session::Credentials;

// ---- the result ----

// What the sign-in stage hands to the session initialisation.
struct SecuredConnection {
    RfbVersion server_version;
    RfbVersion version;
    ConnectionSecurity security = ConnectionSecurity::None;
    // After Apple Diffie-Hellman and the ask modes: the wrapping cipher.
    std::optional<auth::AppleInputCipher> auth_cipher;
};

// The result of the whole handshake, as the running phase uses it.
struct NegotiatedSession {
    ConnectionSecurity security = ConnectionSecurity::None;
    RfbVersion server_version;
    RfbVersion version;
    std::optional<auth::AppleInputCipher> auth_cipher;
    // Input events are sent encrypted under this cipher.
    std::optional<auth::AppleInputCipher> input_cipher;
    std::string server_name;
    std::optional<rfb_protocol::types::AppleServerInitCapabilities> apple;
    rfb_protocol::types::WirePixelFormat pixel_format;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// ---- pure rules ----

// A ProtocolError met during the handshake: kind Decode, its text, no hint.
SessionError decode_error(const rfb_protocol::ProtocolError& error);

// 3.3 to 3.6 give 3.3, 3.7 gives 3.7, 3.8 and above give 3.8; anything else
// is an unsupported version.
runtime::Result<RfbVersion, SessionError> negotiated_version(RfbVersion server);
// The banner the client answers with: 3.889 is echoed, otherwise the
// negotiated version.
std::array<std::uint8_t, 12> client_banner(RfbVersion server, RfbVersion negotiated);

// The security an RFB 3.3 server selected (type 0 is handled by the caller).
runtime::Result<ConnectionSecurity, SessionError> security_33(std::uint32_t type,
                                                              const SessionConfig& config);

struct OfferedMethod {
    CredentialKind kind;
    ConnectionSecurity security;
    bool operator==(const OfferedMethod&) const = default;
};

// At most one entry per kind, in the order AppleAccount, VncPassword,
// AskPermission, NoSecurity.
std::vector<OfferedMethod> offered_methods(std::span<const std::uint8_t> types,
                                           const SessionConfig& config);

// The choice rules that need no prompt: an index into `methods`, or
// `std::monostate` when the user must be asked. Takes (clears) the
// remembered kind when the third rule is reached.
std::variant<std::monostate, std::size_t> choose_without_prompt(
    std::span<const OfferedMethod> methods, const SessionConfig& config,
    std::optional<CredentialKind>& remembered);

// The byte that selects a security type on the wire.
std::uint8_t wire_type(ConnectionSecurity security) noexcept;

// Whether a security result follows the sign-in.
bool reads_security_result(ConnectionSecurity security, RfbVersion negotiated) noexcept;
// Whether a failed result carries a reason text.
bool result_has_reason(RfbVersion negotiated, RfbVersion server) noexcept;
// The error of a failed security result.
SessionError security_result_error(std::uint32_t result, std::optional<std::string> reason,
                                   ConnectionSecurity security);
// The error of a connection refused before the security choice.
SessionError server_reason_error(std::string reason);

using vnc_engine::is_valid_utf8;

// ---- session initialisation rules ----

// The host speaks the Apple extensions: banner 3.889 or an Apple sign-in.
bool is_apple_host(RfbVersion server, ConnectionSecurity security) noexcept;
// The encodings of SetEncodings, pseudo-encodings last.
std::vector<std::int32_t> advertised_encodings(const SessionConfig& config, bool apple);
// The server message types the client handles (viewer info).
std::vector<std::uint8_t> handled_server_messages(const SessionConfig& config);
// The cipher input is encrypted with, if any (never after Apple SRP: the
// record layer protects input then).
std::optional<auth::AppleInputCipher> enabled_input_cipher(
    ConnectionSecurity security,
    const std::optional<rfb_protocol::types::AppleServerInitCapabilities>& apple,
    const std::optional<auth::AppleInputCipher>& auth_cipher);
// The client name of the session-select message, from a host name.
std::string session_select_client_name(std::span<const std::uint8_t> host_name);
// ... from this machine's host name.
std::string session_select_client_name();
// The session-choice request for a session-info record.
SessionChoiceRequest choice_request(const rfb_protocol::types::AppleSessionInfo& info,
                                    bool refused_before);

// ---- the steps on the stream ----

[[nodiscard]] boost::asio::awaitable<runtime::Result<std::uint32_t, SessionError>> read_u32_async(
    tcp::socket& stream, const runtime::CancelToken& cancel);
[[nodiscard]] boost::asio::awaitable<runtime::Result<std::string, SessionError>> read_reason(
    tcp::socket& stream, std::uint64_t limit, const runtime::CancelToken& cancel);

struct NegotiateOptions {
    runtime::RandomSource* random = nullptr;  // null: the operating system's
    // Set to the security chosen by this attempt, also when a later step fails.
    std::optional<ConnectionSecurity>* attempted = nullptr;
    // Runs the SRP key derivation on its blocking pool; null: inline.
    runtime::Runtime* runtime = nullptr;
};

// Banners, security choice, sign-in and security result.
[[nodiscard]] boost::asio::awaitable<runtime::Result<SecuredConnection, SessionError>>
negotiate_security(tcp::socket& stream, SessionConfig& config, const runtime::CancelToken& cancel,
                   Prompt& prompt, NegotiateOptions options = {});

// ClientInit, ServerInit, the session selection and the client's first
// messages, turning the secured connection into the negotiated session.
[[nodiscard]] boost::asio::awaitable<runtime::Result<NegotiatedSession, SessionError>>
initialize_session(tcp::socket& stream, SessionConfig& config, const runtime::CancelToken& cancel,
                   Prompt& prompt, SecuredConnection secured);

// The whole handshake: negotiate_security, then initialize_session.
[[nodiscard]] boost::asio::awaitable<runtime::Result<NegotiatedSession, SessionError>> negotiate(
    tcp::socket& stream, SessionConfig& config, const runtime::CancelToken& cancel, Prompt& prompt,
    NegotiateOptions options = {});

}  // namespace vnc_engine::session::negotiate
