// The LAN probe's table of machines and its publication rules.

#include "lan_discovery/table.hpp"

namespace lan_discovery {

// Keeps what is known about each machine by address and decides when it is published or withdrawn.
// Answers, check results, expiry and the check switch change the entries and return the events to
// send; the published flag makes sure that a removal is reported only for a machine that is out
// there. While checking is on, a machine is newly published once its port is found open. The
// identity is built from the address alone, so it stays the same when a name becomes known later.
std::string machine_identity(const IpAddress& address) {
    return address.to_string() + "._rdp._lan";
}

ResolvedService machine_record(const IpAddress& address, const Machine& machine) {
    ResolvedService record;
    record.identity = machine_identity(address);
    // Until a name is known the address serves as one.
    record.name = machine.name ? *machine.name : address.to_string();
    record.addresses.push_back({std::nullopt, address});
    if (machine.workgroup) record.txt.emplace("workgroup", *machine.workgroup);
    record.port = kRdpPort;
    record.source = bonjour_discovery::DiscoverySource::LanProbe;
    return record;
}

// Points into the table, so the result must not be used after an expire that drops the machine.
const Machine* Table::find(const IpAddress& address) const {
    auto it = machines_.find(address);
    return it == machines_.end() ? nullptr : &it->second;
}

std::optional<BackendEvent> Table::observe(const IpAddress& address,
                                           std::optional<std::string> name,
                                           std::optional<std::string> workgroup,
                                           std::uint32_t round) {
    auto it = machines_.find(address);
    if (it == machines_.end()) {
        // A full table turns away new machines, while known ones are still updated.
        if (machines_.size() >= kMaxMachines) return std::nullopt;
        it = machines_.emplace(address, Machine{}).first;
    }
    Machine& machine = it->second;
    machine.last_seen_round = round;
    // An answer without a name, as from WS-Discovery, keeps the name learned earlier.
    if (name) machine.name = std::move(name);
    if (workgroup) machine.workgroup = std::move(workgroup);
    if (checking_ && machine.rdp_port != RdpPortState::Open) return std::nullopt;
    machine.published = true;
    return BackendEvent::resolved(machine_record(address, machine));
}

bool Table::take_check(const IpAddress& address, std::uint32_t round) {
    auto it = machines_.find(address);
    if (!checking_ || it == machines_.end()) return false;
    Machine& machine = it->second;
    // Stops at 0, since an unsigned 3 - 5 would wrap to a huge number and look like a long time.
    const std::uint32_t since =
        round > machine.last_check_round ? round - machine.last_check_round : 0;
    if (machine.last_check_round != 0 && since <= kRecheckRounds) return false;
    // Returning true marks the check as taken, so the caller must start it; a second answer in the
    // same round gets false.
    machine.last_check_round = round;
    return true;
}

// The port's state is stored even when checking is off, but events come only while it is on. A
// result for a machine that has expired meanwhile is dropped.
std::optional<BackendEvent> Table::check_result(const IpAddress& address, bool open) {
    auto it = machines_.find(address);
    if (it == machines_.end()) return std::nullopt;
    Machine& machine = it->second;
    if (!open) {
        machine.rdp_port = RdpPortState::Closed;
        if (checking_ && machine.published) {
            machine.published = false;
            return BackendEvent::removed(machine_identity(address));
        }
        return std::nullopt;
    }
    machine.rdp_port = RdpPortState::Open;
    if (checking_ && !machine.published) {
        machine.published = true;
        return BackendEvent::resolved(machine_record(address, machine));
    }
    return std::nullopt;
}

std::vector<BackendEvent> Table::expire(std::uint32_t round) {
    std::vector<BackendEvent> events;
    for (auto it = machines_.begin(); it != machines_.end();) {
        const std::uint32_t silent =
            round > it->second.last_seen_round ? round - it->second.last_seen_round : 0;
        // A machine last seen in round r stays through round r + kExpiryRounds and goes in the one
        // after.
        if (silent > kExpiryRounds) {
            if (it->second.published)
                events.push_back(BackendEvent::removed(machine_identity(it->first)));
            it = machines_.erase(it);
        } else {
            ++it;
        }
    }
    return events;
}

std::vector<IpAddress> Table::start_checking(std::uint32_t round) {
    checking_ = true;
    std::vector<IpAddress> addresses;
    for (auto& [address, machine] : machines_) {
        // Counts as a check taken, so an answer later in this round doesn't start a second one.
        // The published flag stays: a listed machine remains listed until its check finds the port
        // closed.
        machine.last_check_round = round;
        machine.rdp_port = RdpPortState::Unknown;
        addresses.push_back(address);
    }
    return addresses;
}

std::vector<BackendEvent> Table::stop_checking() {
    checking_ = false;
    std::vector<BackendEvent> events;
    for (auto& [address, machine] : machines_) {
        // Machines already published need no second event.
        if (machine.published) continue;
        machine.published = true;
        events.push_back(BackendEvent::resolved(machine_record(address, machine)));
    }
    return events;
}

}  // namespace lan_discovery
