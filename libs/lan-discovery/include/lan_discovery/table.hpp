#pragma once
// The LAN probe's machines: every address that answered, by address, with
// what the answers said and whether the machine is listed. With port checks
// on, a machine is listed only while its last check found port 3389 open;
// with them off, every machine that answers is listed. A machine that stops
// answering is dropped at the start of the fourth round after its last answer.
// Pure book-keeping: the worker feeds it answers, rounds and check results
// and sends the events it returns.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bonjour_discovery/records.hpp"

namespace lan_discovery {

using bonjour_discovery::BackendEvent;
using bonjour_discovery::IpAddress;
using bonjour_discovery::ResolvedService;

inline constexpr std::uint16_t kRdpPort = 3389;
inline constexpr std::size_t kMaxMachines = 256;
// Rounds without an answer after which a machine is dropped.
inline constexpr std::uint32_t kExpiryRounds = 3;
// A machine that keeps answering is checked again after this many rounds.
inline constexpr std::uint32_t kRecheckRounds = 2;

enum class RdpPortState : std::uint8_t { Unknown = 0, Open = 1, Closed = 2 };

struct Machine {
    std::optional<std::string> name;
    std::optional<std::string> workgroup;
    std::uint32_t last_seen_round = 0;
    std::uint32_t last_check_round = 0;  // 0: never checked
    bool published = false;              // a Resolved was sent and not withdrawn
    RdpPortState rdp_port = RdpPortState::Unknown;
};

// "<address>._rdp._lan".
std::string machine_identity(const IpAddress& address);

// The published record of a machine: named after the machine (or its
// address), one address, port 3389, the workgroup as TXT "workgroup".
ResolvedService machine_record(const IpAddress& address, const Machine& machine);

class Table {
  public:
    bool checking() const noexcept { return checking_; }
    const std::map<IpAddress, Machine>& machines() const noexcept { return machines_; }
    const Machine* find(const IpAddress& address) const;

    // An answer from `address` in `round`: records it (unless the table is
    // full and the address new) and returns the record to send when the
    // machine is listable.
    std::optional<BackendEvent> observe(const IpAddress& address, std::optional<std::string> name,
                                        std::optional<std::string> workgroup, std::uint32_t round);

    // With checks on: whether `address` is due for a port check in `round`
    // (never checked, or last checked more than two rounds ago); marks it
    // checked when it is.
    bool take_check(const IpAddress& address, std::uint32_t round);

    // A check result; withdraws or publishes while checks are on.
    std::optional<BackendEvent> check_result(const IpAddress& address, bool open);

    // Drops machines silent for more than three rounds; Removed for each
    // one that was listed.
    std::vector<BackendEvent> expire(std::uint32_t round);

    // Turns checks on: every machine is due for a check (listed ones stay
    // listed until a check says closed). Returns the addresses to check.
    std::vector<IpAddress> start_checking(std::uint32_t round);

    // Turns checks off: every machine not yet listed is listed now.
    std::vector<BackendEvent> stop_checking();

  private:
    std::map<IpAddress, Machine> machines_;
    bool checking_ = false;
};

}  // namespace lan_discovery
