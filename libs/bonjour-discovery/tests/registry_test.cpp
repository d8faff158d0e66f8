// The registry's deltas and its limits.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bonjour_discovery/registry.hpp"

namespace bonjour_discovery {
namespace {

using namespace std::chrono_literals;
using Instant = DiscoveryRegistry::Instant;

// Each test passes the time to apply() itself, so nothing here sleeps or reads a clock. The offset
// of 1000 s keeps t0 apart from a default Instant, so a time stamp that was never set would fail
// the comparisons.
const Instant t0 = Instant{} + 1000s;

ScopedIpAddress v4(int last) {
    return {std::nullopt, IpAddress::v4({198, 51, 100, static_cast<std::uint8_t>(last)})};
}

// Two calls with the same identity give equal reports, which the test of an unchanged report
// depends on. Tests change single fields of the returned copy to provoke one particular effect.
ResolvedService service(std::string identity = "Studio._rfb._tcp.local.") {
    ResolvedService s;
    s.identity = std::move(identity);
    s.name = "Studio";
    s.host_name = "studio.local.";
    s.addresses = {v4(7)};
    s.txt = {{"model", "X"}};
    s.port = 5900;
    return s;
}

BackendEvent resolved(ResolvedService s) {
    return BackendEvent::resolved(std::move(s));
}
BackendEvent removed(std::string identity) {
    return BackendEvent::removed(std::move(identity));
}

// The change of the given kind (a copy: the delta is a temporary).
template <class V>
V as(const std::optional<DiscoveryDelta>& delta) {
    // The fatal ASSERT macros need a function that returns void, so a mismatch is recorded as a
    // plain failure and a default V is returned. The caller carries on with empty values instead
    // of reading a missing delta.
    EXPECT_TRUE(delta.has_value());
    if (!delta || !std::holds_alternative<V>(delta->value)) {
        ADD_FAILURE() << "another kind of change";
        return V{};
    }
    return std::get<V>(delta->value);
}

TEST(Registry, AddUpdateRemoveAndReAdd) {
    DiscoveryRegistry registry;

    const auto added = as<DiscoveryDelta::Added>(registry.apply(resolved(service()), t0));
    EXPECT_EQ(added.host.identity, "Studio._rfb._tcp.local.");
    EXPECT_EQ(added.host.first_seen, t0);
    EXPECT_EQ(added.host.last_seen, t0);

    // The same report again: nothing, but last_seen moves.
    EXPECT_FALSE(registry.apply(resolved(service()), t0 + 5s));
    // No delta came back, so the new last_seen can only be seen in the registry's own map.
    EXPECT_EQ(registry.hosts().at("Studio._rfb._tcp.local.").last_seen, t0 + 5s);

    // A changed name is an update that keeps first_seen.
    auto renamed = service();
    renamed.name = "Studio 2";
    const auto updated = as<DiscoveryDelta::Updated>(registry.apply(resolved(renamed), t0 + 9s));
    EXPECT_EQ(updated.host.name, "Studio 2");
    EXPECT_EQ(updated.host.first_seen, t0);
    EXPECT_EQ(updated.host.last_seen, t0 + 9s);

    // The time given here lies before the last update at t0 + 9s, and the record is still expected
    // to go.
    const auto gone =
        as<DiscoveryDelta::Removed>(registry.apply(removed("Studio._rfb._tcp.local."), t0));
    EXPECT_EQ(gone.identity, "Studio._rfb._tcp.local.");
    EXPECT_TRUE(registry.hosts().empty());
    EXPECT_FALSE(registry.apply(removed("Studio._rfb._tcp.local."), t0));

    // Coming back is a new record.
    const auto again = as<DiscoveryDelta::Added>(registry.apply(resolved(service()), t0 + 20s));
    EXPECT_EQ(again.host.first_seen, t0 + 20s);
}

TEST(Registry, RemovedCarriesTheSanitisedIdentityTheRecordWasAddedUnder) {
    DiscoveryRegistry registry;
    // The literal is split because "d" is a hex digit: "\x01dio" in one piece would be read as the
    // escape \x1d followed by "io". Joined, the identity is " Stu", a control and "dio ", which
    // cleans to "Studio".
    const auto added = as<DiscoveryDelta::Added>(registry.apply(resolved(service(" Stu\x01"
                                                                                 "dio ")),
                                                                t0));
    EXPECT_EQ(added.host.identity, "Studio");
    // This raw text differs from the one reported above. Both clean to "Studio", so the record is
    // found by its cleaned identity and not by the reported bytes.
    const auto gone = as<DiscoveryDelta::Removed>(registry.apply(removed("Studio\x02"), t0));
    EXPECT_EQ(gone.identity, "Studio");
}

TEST(Registry, ReportsThatProduceNothing) {
    DiscoveryRegistry registry;
    // Blanks, controls and a tab leave an empty identity once cleaned, and a report without an
    // identity adds no record.
    EXPECT_FALSE(registry.apply(resolved(service(" \x01\x02 \t")), t0));
    auto no_port = service();
    no_port.port = 0;
    EXPECT_FALSE(registry.apply(resolved(no_port), t0));
    EXPECT_FALSE(registry.apply(removed("never.seen"), t0));
    EXPECT_TRUE(registry.hosts().empty());
}

TEST(Registry, HoldsAtMost256RecordsButKeepsUpdatingThem) {
    DiscoveryRegistry registry;
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(registry.apply(resolved(service("h" + std::to_string(i))), t0));
    // The 257th identity is turned away; no held record is pushed out to make room for it.
    EXPECT_FALSE(registry.apply(resolved(service("one-too-many")), t0));

    // The limit concerns new identities only: h7 is already held, so its new port goes through
    // even though the registry is full.
    auto changed = service("h7");
    changed.port = 5901;
    as<DiscoveryDelta::Updated>(registry.apply(resolved(changed), t0));

    ASSERT_TRUE(registry.apply(removed("h0"), t0));
    // Removing h0 leaves 255 records, so the identity refused before now fits and brings the count
    // back to 256.
    as<DiscoveryDelta::Added>(registry.apply(resolved(service("one-too-many")), t0));
    EXPECT_EQ(registry.hosts().size(), 256u);
}

TEST(Registry, NewAddressesComeFirstAndHeldOnesStayUpToSixteen) {
    DiscoveryRegistry registry;
    auto many = service();
    many.addresses.clear();
    // Twenty addresses are reported in order; the first sixteen are kept and v4(17) to v4(20) are
    // dropped.
    for (int i = 1; i <= 20; ++i) many.addresses.push_back(v4(i));
    const auto added = as<DiscoveryDelta::Added>(registry.apply(resolved(many), t0));
    ASSERT_EQ(added.host.addresses.size(), 16u);
    EXPECT_EQ(added.host.addresses.front(), v4(1));
    EXPECT_EQ(added.host.addresses.back(), v4(16));

    auto fresh = service();
    fresh.addresses = {v4(101), v4(102), v4(103)};
    // Three new addresses go in front of the sixteen held ones, which makes 19. The cut to sixteen
    // takes the tail, so v4(14) to v4(16) are lost and v4(13) ends up at index 15.
    const auto updated = as<DiscoveryDelta::Updated>(registry.apply(resolved(fresh), t0));
    ASSERT_EQ(updated.host.addresses.size(), 16u);
    EXPECT_EQ(updated.host.addresses[0], v4(101));
    EXPECT_EQ(updated.host.addresses[2], v4(103));
    EXPECT_EQ(updated.host.addresses[3], v4(1));
    EXPECT_EQ(updated.host.addresses[15], v4(13));

    // A held address reported again moves to the front: the order changed,
    // so it is an update.
    auto reordered = service();
    reordered.addresses = {v4(5)};
    // A report with a single address does not shrink the list: the record still holds sixteen
    // afterwards.
    const auto moved = as<DiscoveryDelta::Updated>(registry.apply(resolved(reordered), t0));
    EXPECT_EQ(moved.host.addresses.front(), v4(5));
    EXPECT_EQ(moved.host.addresses.size(), 16u);

    // An address reported with and without a zone counts as two addresses.
    auto scoped = service("s");
    scoped.addresses = {{4u, *IpAddress::parse("fe80::1")},
                        {std::nullopt, *IpAddress::parse("fe80::1")}};
    EXPECT_EQ(as<DiscoveryDelta::Added>(registry.apply(resolved(scoped), t0)).host.addresses.size(),
              2u);
}

TEST(Registry, TxtIsCutInKeyOrderThenCleaned) {
    DiscoveryRegistry registry;
    auto s = service();
    s.txt.clear();
    // 40 entries; the first 32 in key order include eight whose keys are
    // only controls, so 24 remain.
    for (int i = 0; i < 8; ++i) s.txt.emplace(std::string(1, static_cast<char>(1 + i)), "ctl");
    // The zero in front makes text order equal to number order: "k02" sorts before "k10", whereas
    // "k2" would sort after it. The control keys made above have the byte values 1 to 8 and sort
    // before every "k" key.
    for (int i = 0; i < 32; ++i)
        s.txt.emplace("k" + std::string(i < 10 ? "0" : "") + std::to_string(i), "v");
    const auto added = as<DiscoveryDelta::Added>(registry.apply(resolved(s), t0));
    // The cut to 32 takes the eight control keys and k00 to k23; cleaning then empties the eight,
    // and 32 - 8 = 24. Cleaning first would have let all 32 "k" keys through.
    EXPECT_EQ(added.host.txt.size(), 24u);
    EXPECT_EQ(added.host.txt.begin()->first, "k00");
    EXPECT_EQ(added.host.txt.rbegin()->first, "k23");

    // Keys that become equal: the one whose reported key sorts later wins;
    // values are cut to 255 characters.
    auto collide = service("c");
    // Both keys clean to "a". The byte 2 sorts after the byte 1, so the 300 characters replace
    // "first" and are then expected as 255.
    collide.txt = {{"a\x01", "first"}, {"a\x02", std::string(300, 'v')}};
    const auto c = as<DiscoveryDelta::Added>(registry.apply(resolved(collide), t0));
    ASSERT_EQ(c.host.txt.size(), 1u);
    EXPECT_EQ(c.host.txt.at("a"), std::string(255, 'v'));

    auto long_key = service("l");
    // Keys have a smaller limit than values: 70 characters are cut to 64.
    long_key.txt = {{std::string(70, 'k'), "v"}};
    EXPECT_EQ(
        as<DiscoveryDelta::Added>(registry.apply(resolved(long_key), t0)).host.txt.begin()->first,
        std::string(64, 'k'));
}

TEST(Registry, EveryTextIsSanitisedToItsLimit) {
    DiscoveryRegistry registry;
    auto s = service(std::string(200, 'i'));
    // The 120 letters and 8 blanks fill the 128 characters exactly, so the cut falls right before
    // the "m" run and trimming then removes the blanks. Trimming first would leave them at the end
    // of the result.
    s.name = std::string(120, 'n') + std::string(8, ' ') + std::string(72, 'm');
    // The escape byte is dropped without counting towards the limit. The four characters "[31m"
    // are printable and stay, which leaves 255 - 4 = 251 places for the "h" run.
    s.host_name = "\x1b[31m" + std::string(300, 'h');
    const auto host = as<DiscoveryDelta::Added>(registry.apply(resolved(s), t0)).host;
    EXPECT_EQ(host.identity, std::string(128, 'i'));
    EXPECT_EQ(host.name, std::string(120, 'n'));
    EXPECT_EQ(host.host_name, "[31m" + std::string(251, 'h'));
}

TEST(Registry, EndpointFollowsTheAddressesItLearns) {
    DiscoveryRegistry registry;
    auto s = service();
    // With a host name under .local the endpoint would use that name, and the addresses would not
    // show in it.
    s.host_name.clear();
    s.addresses = {{std::nullopt, *IpAddress::parse("fe80::1")}};
    EXPECT_EQ(as<DiscoveryDelta::Added>(registry.apply(resolved(s), t0)).host.endpoint(),
              "[fe80::1]:5900");
    s.addresses = {v4(9)};
    // The endpoint moves to the IPv4 address, which is preferred over a link-local one that has no
    // scope.
    EXPECT_EQ(as<DiscoveryDelta::Updated>(registry.apply(resolved(s), t0)).host.endpoint(),
              "198.51.100.9:5900");
}

}  // namespace
}  // namespace bonjour_discovery
