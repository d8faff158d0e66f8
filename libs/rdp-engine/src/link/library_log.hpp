#pragma once
// The protocol library's log routed into ours: only warnings and errors
// pass (its lower levels dump sign-in tokens), and the security
// negotiation's own lines, which say what the host chose and refused, are
// read for the link whose thread logs them.

#include <cstdint>
#include <optional>

namespace rdp_engine::link {

// What the library tells of the security negotiation only in its log,
// collected by each link's thread for its own connection.
struct NegotiationWatch {
    // The failureCode of the host's RDP_NEG_FAILURE.
    std::optional<std::uint32_t> failure;
    // The host answered with standard RDP security (selectedProtocol 0, or
    // no negotiation data at all).
    bool host_chose_standard = false;
    // The negotiation ended with a security both sides take.
    bool negotiated = false;
    // The negotiations the library started on this link.
    int attempts = 0;
    // The host name the library connects with: the placeholder for the
    // socket the session connected.
    char* placeholder = nullptr;
    // The placeholder was spoilt: the library's failure to connect again is
    // this link's doing, not news for the log.
    bool spoilt = false;
};

// Routes the library's log, once per process.
void route_library_log();
// The negotiation the library's lines logged on this thread tell of (none:
// they are only logged).
void watch_negotiation_here(NegotiationWatch* watch);

}  // namespace rdp_engine::link
