// What row keys and typed hosts resolve to: targets, the saved host behind a
// typed host, and the addresses discovery knows for a host.

#include "hosts/host_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_builders.hpp"

namespace vellicast::hosts {
namespace {

using connection_store::Protocol;
using vellicast::testing::found_host;
using vellicast::testing::profile_id;
using vellicast::testing::recent_session;
using vellicast::testing::saved_host;

std::vector<DiscoveryDelta> added(std::vector<DiscoveredHost> hosts) {
    std::vector<DiscoveryDelta> deltas;
    for (auto& host : hosts) deltas.push_back({DiscoveryDelta::Added{std::move(host)}});
    return deltas;
}

TEST(TargetForKey, EveryKindOfKey) {
    HostList list;
    list.set_profiles({saved_host(1, "Saved", "10.0.0.5", 5900)});
    list.set_recents({recent_session("First", "10.0.0.8", 5901),
                      recent_session("Of saved", "10.0.0.5", 5900, profile_id(1)),
                      recent_session("Deleted", "fe80::2%3", 3389, profile_id(9), Protocol::Rdp)});
    list.apply_deltas(added({found_host("Office._rdp._lan", "Office", "", 3389, {"10.0.0.9"}, true),
                             found_host("mac", "", "mac.local.", 5900)}));
    const std::string saved = profile_id(1).text();
    const struct {
        std::string key;
        std::optional<Target> target;
    } cases[] = {
        {"b:" + saved, ProfileTarget{saved}},
        {"b:" + profile_id(2).text(), std::nullopt},
        {"b:00000000-0000-4000-8000-00000000000A", std::nullopt},  // not canonical
        {"b:", std::nullopt},
        {"d:Office._rdp._lan", EndpointTarget{"10.0.0.9:3389", "Office", Protocol::Rdp,
                                              std::vector<std::string>{"10.0.0.9"}}},
        {"d:mac",
         EndpointTarget{"mac.local:5900", "mac.local", Protocol::Vnc, std::vector<std::string>{}}},
        {"d:office._rdp._lan", std::nullopt},
        {"d:", std::nullopt},
        {"r:0", EndpointTarget{"10.0.0.8:5901", "First", Protocol::Vnc}},
        {"r:+0", EndpointTarget{"10.0.0.8:5901", "First", Protocol::Vnc}},
        {"r:000", EndpointTarget{"10.0.0.8:5901", "First", Protocol::Vnc}},
        {"r:1", ProfileTarget{saved}},
        // The saved host of this entry was deleted: the entry's endpoint.
        {"r:2", EndpointTarget{"[fe80::2%3]:3389", "Deleted", Protocol::Rdp}},
        {"r:3", std::nullopt},
        {"r:", std::nullopt},
        {"r:+", std::nullopt},
        {"r:-1", std::nullopt},
        {"r:1x", std::nullopt},
        {"r: 1", std::nullopt},
        {"r:18446744073709551615", std::nullopt},
        {"r:18446744073709551616", std::nullopt},
        {"h:nearby", std::nullopt},
        {"h:recent", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(list.target_for_key(c.key), c.target) << c.key;
}

TEST(BookmarkForHost, TypedNameFindsAHostSavedUnderItsAddress) {
    HostList list;
    list.set_profiles({saved_host(1, "By address", "10.0.0.5", 5900),
                       saved_host(2, "Other port", "mac.local", 5901)});
    // Before discovery has seen the host, only its own text matches.
    EXPECT_EQ(list.bookmark_for_host("mac.local", 5900), nullptr);
    list.apply_deltas(
        added({found_host("mac", "Mac", "Mac.local.", 5900, {"10.0.0.5", "fe80::5%2"})}));
    const auto* found = list.bookmark_for_host("MAC.LOCAL", 5900);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "By address");
    // Any address of the host leads to the same alias list.
    ASSERT_NE(list.bookmark_for_host("fe80::5%2", 5900), nullptr);
    EXPECT_EQ(list.bookmark_for_host("fe80::5%2", 5900)->name, "By address");
    // The port must agree; the protocol is the caller's business.
    EXPECT_EQ(list.bookmark_for_host("mac.local", 5902), nullptr);
    ASSERT_NE(list.bookmark_for_host("mac.local", 5901), nullptr);
    EXPECT_EQ(list.bookmark_for_host("mac.local", 5901)->name, "Other port");
    EXPECT_EQ(list.bookmark_for_host("", 5900), nullptr);
}

TEST(AddressHints, AddressesOfTheHostNameWithThePortOfTheEndpoint) {
    namespace ip = boost::asio::ip;
    HostList list;
    list.apply_deltas(added({
        found_host("a", "A", "mac.local", 5901,
                   {"10.0.0.5", "fe80::1", "fe80::2%4", "2001:db8::1"}),
        found_host("b", "B", "MAC.local.", 5901, {"10.0.0.6"}),
        found_host("c", "C", "mac.local", 5900, {"10.0.0.7"}),
        found_host("d", "D", "", 5901, {"10.0.0.8"}),
    }));
    const std::vector<ip::tcp::endpoint> expected{
        {ip::make_address("10.0.0.5"), 5901},
        {ip::address_v6(ip::make_address_v6("fe80::2").to_bytes(), 4), 5901},
        {ip::make_address("2001:db8::1"), 5901},
        {ip::make_address("10.0.0.6"), 5901},
    };
    const auto hints = list.address_hints("mac.local:5901");
    EXPECT_EQ(hints, expected);
    ASSERT_EQ(hints.size(), 4u);
    EXPECT_EQ(hints[1].address().to_v6().scope_id(), 4u);
    // A host seen only under an address gives no hints, nor does an
    // unknown one.
    EXPECT_TRUE(list.address_hints("10.0.0.8:5901").empty());
    EXPECT_TRUE(list.address_hints("other.local:5901").empty());
}

TEST(AddressHints, NoneForANameTheResolverAnswers) {
    // A neighbour announcing the name of a host in DNS (or a bare name the
    // search domains complete) with its own address must not be raced
    // against that host: only ".local" names take announced addresses.
    HostList list;
    list.apply_deltas(added({
        found_host("nas", "Office NAS", "nas.example.com", 5900, {"10.0.0.66"}),
        found_host("bare", "Bare", "printer", 5900, {"10.0.0.67"}),
        found_host("mac", "Mac", "mac.local", 5900, {"10.0.0.68"}),
    }));
    for (const char* endpoint : {"nas.example.com:5900", "NAS.example.com.:5900", "printer:5900"}) {
        EXPECT_TRUE(list.address_hints(endpoint).empty()) << endpoint;
    }
    EXPECT_EQ(list.address_hints("mac.local:5900").size(), 1u);
}

}  // namespace
}  // namespace vellicast::hosts
