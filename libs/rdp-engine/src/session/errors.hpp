#pragma once
// How the connection's failures reach the user: `connector_error` maps the
// protocol library's failures to one SessionError each, and
// `host_disconnect` sorts the host's disconnect reasons.

#include <cstdint>
#include <optional>
#include <string>

#include "link/link.hpp"
#include "session_core/error.hpp"

namespace rdp_engine::session {

using session_core::error::SessionError;

// The library's connect error codes this engine tells apart.
namespace connect_error {
inline constexpr std::uint32_t kConnectFailed = 0x06;
inline constexpr std::uint32_t kTlsFailed = 0x08;
inline constexpr std::uint32_t kAuthenticationFailed = 0x09;
inline constexpr std::uint32_t kInsufficientPrivileges = 0x0A;
inline constexpr std::uint32_t kCancelled = 0x0B;
inline constexpr std::uint32_t kSecurityNegotiation = 0x0C;
inline constexpr std::uint32_t kTransportFailed = 0x0D;
inline constexpr std::uint32_t kPasswordExpired = 0x0E;
inline constexpr std::uint32_t kPasswordCertainlyExpired = 0x0F;
inline constexpr std::uint32_t kClientRevoked = 0x10;
inline constexpr std::uint32_t kKdcUnreachable = 0x11;
inline constexpr std::uint32_t kAccountDisabled = 0x12;
inline constexpr std::uint32_t kPasswordMustChange = 0x13;
inline constexpr std::uint32_t kLogonFailure = 0x14;
inline constexpr std::uint32_t kWrongPassword = 0x15;
inline constexpr std::uint32_t kAccessDenied = 0x16;
inline constexpr std::uint32_t kAccountRestriction = 0x17;
inline constexpr std::uint32_t kAccountLockedOut = 0x18;
inline constexpr std::uint32_t kAccountExpired = 0x19;
inline constexpr std::uint32_t kLogonTypeNotGranted = 0x1A;
inline constexpr std::uint32_t kNoCredentials = 0x1B;
}  // namespace connect_error

// `reconnecting`: the session reached Connected before, with this host and
// account, so a connection that breaks on the way in is a lost connection
// rather than a refusal.
SessionError connector_error(const link::LinkFailure& failure, bool reconnecting = false);

// The host's RDP_NEG_FAILURE, by its failureCode.
SessionError negotiation_failed(std::uint32_t failure_code);

// The refusal of a certificate: changed (a fingerprint was remembered) or
// presented for the first time.
SessionError certificate_refused(bool changed);
// Standard RDP security, which the host wanted, was not agreed to.
SessionError standard_security_refused();

// The host's reason for ending the session, as failure hint 47 sorts it.
struct HostReason {
    std::string text;
    std::uint32_t code = 0;
    std::uint8_t sub_kind = 0;
    bool operator==(const HostReason&) const = default;
};

// None for codes that end the session without a reason (a plain
// disconnect, or the user disconnected or logged off).
std::optional<HostReason> host_disconnect(std::uint32_t error_info, std::string text);

// The error that ends a session the host ended with a reason.
SessionError ended_by_host(const HostReason& reason);

}  // namespace rdp_engine::session
