// The LAN probe's publication rules: answers, port checks, the check
// switch and expiry.

#include <gtest/gtest.h>

#include "lan_discovery/table.hpp"

namespace lan_discovery {
namespace {

// The value is narrowed to one byte, so keep it within 0 to 255.
IpAddress ip(int last) {
    return IpAddress::v4({198, 51, 100, static_cast<std::uint8_t>(last)});
}

// False both when there is no event and when the event is of another kind, such as a removal.
bool is_resolved(const std::optional<BackendEvent>& e) {
    return e && std::holds_alternative<BackendEvent::Resolved>(e->value);
}
// Call it only after is_resolved holds, or where a Resolved event is certain: an empty optional
// must not be dereferenced. The reference points into the argument, so with a temporary it may be
// used only within the same statement.
const ResolvedService& record(const std::optional<BackendEvent>& e) {
    return std::get<BackendEvent::Resolved>(e->value).service;
}

TEST(LanTable, TheRecordOfAMachine) {
    Machine m;
    // Without a name, the address serves as the display name, and no workgroup means an empty txt
    // map.
    const auto anonymous = machine_record(ip(7), m);
    EXPECT_EQ(anonymous.identity, "198.51.100.7._rdp._lan");
    EXPECT_EQ(anonymous.name, "198.51.100.7");
    EXPECT_TRUE(anonymous.host_name.empty());
    ASSERT_EQ(anonymous.addresses.size(), 1u);
    EXPECT_EQ(anonymous.addresses[0].scope_id, std::nullopt);
    EXPECT_EQ(anonymous.interface_index, std::nullopt);
    EXPECT_TRUE(anonymous.txt.empty());
    EXPECT_EQ(anonymous.port, 3389);
    EXPECT_EQ(anonymous.source, bonjour_discovery::DiscoverySource::LanProbe);

    m.name = "PC1";
    m.workgroup = "WORKGROUP";
    const auto named = machine_record(ip(7), m);
    EXPECT_EQ(named.name, "PC1");
    EXPECT_EQ(named.txt, (bonjour_discovery::TxtMap{{"workgroup", "WORKGROUP"}}));
}

// The last argument of observe and take_check is the round number. With checks off, an answer
// publishes at once and no check is handed out.
TEST(LanTable, WithChecksOffEveryAnswerPublishes) {
    Table table;
    const auto first = table.observe(ip(7), std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(is_resolved(first));
    EXPECT_EQ(record(first).name, "198.51.100.7");
    EXPECT_FALSE(table.take_check(ip(7), 1));

    // The name learnt later is re-sent with the record; a later answer
    // without a name keeps it.
    EXPECT_EQ(record(table.observe(ip(7), "PC1", "WG", 1)).name, "PC1");
    const auto again = table.observe(ip(7), std::nullopt, std::nullopt, 2);
    EXPECT_EQ(record(again).name, "PC1");
    EXPECT_EQ(record(again).txt.at("workgroup"), "WG");

    // Check results are recorded but publish or withdraw nothing.
    EXPECT_FALSE(table.check_result(ip(7), false));
    // The port state is stored even with checks off, while the machine stays published.
    EXPECT_EQ(table.find(ip(7))->rdp_port, RdpPortState::Closed);
    EXPECT_TRUE(table.find(ip(7))->published);
    EXPECT_FALSE(table.check_result(ip(99), true));  // unknown address
}

// Follows one machine through withheld, refused, listed and removed. With checks on, an answer
// alone yields no event until a check has found the port open.
TEST(LanTable, WithChecksOnOnlyAnOpenPortPublishes) {
    Table table;
    // The table is still empty, so there is no machine to check.
    EXPECT_TRUE(table.start_checking(0).empty());
    EXPECT_FALSE(table.observe(ip(7), "PC1", std::nullopt, 1));
    EXPECT_TRUE(table.take_check(ip(7), 1));
    // The first call claimed the check for round 1, so a second one in the same round is refused.
    EXPECT_FALSE(table.take_check(ip(7), 1));

    EXPECT_FALSE(table.check_result(ip(7), false));  // refused: never listed
    EXPECT_FALSE(table.observe(ip(7), "PC1", std::nullopt, 2));

    const auto opened = table.check_result(ip(7), true);
    ASSERT_TRUE(is_resolved(opened));
    EXPECT_EQ(record(opened).name, "PC1");
    EXPECT_FALSE(table.check_result(ip(7), true));  // already listed
    // Once listed, an answer re-sends the record even with checks on, and it does not need a new
    // check result first.
    EXPECT_TRUE(is_resolved(table.observe(ip(7), std::nullopt, std::nullopt, 2)));

    const auto closed = table.check_result(ip(7), false);
    ASSERT_TRUE(closed);
    // The removal names the machine by its address-based identity, not by "PC1". The entry itself
    // stays in the table, so find still returns it, now unpublished.
    EXPECT_EQ(*closed, BackendEvent::removed("198.51.100.7._rdp._lan"));
    EXPECT_FALSE(table.find(ip(7))->published);
}

TEST(LanTable, AMachineThatKeepsAnsweringIsRecheckedEveryThirdRound) {
    Table table;
    table.start_checking(0);
    (void)table.observe(ip(7), std::nullopt, std::nullopt, 1);
    // Braced initialisers run left to right, so the calls happen in round order. The check taken
    // in round 1 makes the next one due in round 4, and that one moves the next to 7; round 5 is
    // too early.
    const bool due[] = {table.take_check(ip(7), 1), table.take_check(ip(7), 2),
                        table.take_check(ip(7), 3), table.take_check(ip(7), 4),
                        table.take_check(ip(7), 5), table.take_check(ip(7), 7)};
    const bool expected[] = {true, false, false, true, false, true};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(due[i], expected[i]) << i;
}

TEST(LanTable, FlippingTheSwitch) {
    Table table;
    (void)table.observe(ip(7), "OPEN", std::nullopt, 1);
    (void)table.observe(ip(8), "SHUT", std::nullopt, 1);

    // On: every machine is checked; listed machines stay until a check says closed.
    const auto to_check = table.start_checking(3);
    EXPECT_EQ(to_check, (std::vector<IpAddress>{ip(7), ip(8)}));
    EXPECT_TRUE(table.find(ip(7))->published);
    // Switching on counts as taking the check of round 3 for each machine returned.
    EXPECT_EQ(table.find(ip(7))->last_check_round, 3u);
    EXPECT_FALSE(table.check_result(ip(7), true));
    EXPECT_EQ(table.check_result(ip(8), false), BackendEvent::removed("198.51.100.8._rdp._lan"));

    // Off: every machine not listed is listed at once, in address order.
    const auto published = table.stop_checking();
    // Only ip(8) was withdrawn, so only it comes back; ip(7) stayed listed and is not sent twice.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(std::get<BackendEvent::Resolved>(published[0].value).service.name, "SHUT");
    EXPECT_TRUE(table.stop_checking().empty());

    // On again: only the one whose port is closed goes.
    table.start_checking(4);
    EXPECT_FALSE(table.check_result(ip(7), true));
    EXPECT_TRUE(table.check_result(ip(8), false));
    EXPECT_TRUE(table.find(ip(7))->published);
}

// Both machines last answer in round 1. They survive expire(4), a gap of three rounds, and go at
// expire(5), a gap of four.
TEST(LanTable, SilentMachinesExpireInTheFourthRound) {
    Table table;
    (void)table.observe(ip(7), std::nullopt, std::nullopt, 1);
    // Must stand between the two observe calls: ip(7) is published before checks begin, ip(8) is
    // withheld after.
    table.start_checking(1);
    (void)table.observe(ip(8), std::nullopt, std::nullopt, 1);  // known, never listed
    EXPECT_TRUE(table.expire(2).empty());
    EXPECT_TRUE(table.expire(4).empty());
    EXPECT_NE(table.find(ip(7)), nullptr);
    const auto gone = table.expire(5);
    // Only the listed machine gets a removal event; the unlisted one is dropped silently, as the
    // empty table below shows.
    EXPECT_EQ(gone, (std::vector<BackendEvent>{BackendEvent::removed("198.51.100.7._rdp._lan")}));
    EXPECT_TRUE(table.machines().empty());
}

TEST(LanTable, AFullTableIgnoresNewAddresses) {
    Table table;
    for (int i = 0; i < 256; ++i) {
        const IpAddress a = IpAddress::v4(
            {10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250)});
        ASSERT_TRUE(table.observe(a, std::nullopt, std::nullopt, 1));
    }
    EXPECT_FALSE(table.observe(ip(7), std::nullopt, std::nullopt, 1));
    EXPECT_EQ(table.find(ip(7)), nullptr);
    // This address was added at i = 3, so a full table still accepts its answer.
    EXPECT_TRUE(table.observe(IpAddress::v4({10, 0, 0, 3}), "KNOWN", std::nullopt, 2));
}

}  // namespace
}  // namespace lan_discovery
