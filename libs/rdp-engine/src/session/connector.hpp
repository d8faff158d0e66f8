#pragma once
// connector_config: the session configuration and the held account turned
// into the connector's settings at the start of every attempt.

#include <optional>
#include <string>

#include "link/link.hpp"
#include "rdp_engine/config.hpp"

namespace rdp_engine::session {

// Extended Info performance flags from the six experience switches.
std::uint32_t performance_flags(const SessionConfig& config) noexcept;

link::ConnectorSettings connector_config(const SessionConfig& config, const Account* account,
                                         std::string client_address,
                                         std::optional<link::ReconnectCookie> cookie);

}  // namespace rdp_engine::session
