// The sidebar rows built from the host list: sections, order, filters, the
// search, which discovered host a saved host claims, tab marks, and the
// relative times of recent rows.

#include "hosts/host_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_builders.hpp"

namespace vellicast::hosts {
namespace {

using connection_store::DateTime;
using connection_store::Protocol;
using vellicast::testing::found_host;
using vellicast::testing::profile_id;
using vellicast::testing::recent_session;
using vellicast::testing::saved_host;

// Fixed host lists go into a HostList, and the rows it returns are compared by key, order and
// content. Profiles, discovery deltas and recent sessions are set first; rows() then combines them
// with a search text, a filter index, the current time and the tab marks. Row keys tell the kinds
// apart: "b:" for saved, "d:" for discovered, "r:" for recent and "h:" for headers. The relative
// times and display names that rows rely on are also tested directly. This constant serves as the
// current time in most tests, so ages do not depend on the clock.
const DateTime kNow = DateTime::from_unix(1'700'000'000);

// Keeps the row order, so one comparison checks which rows are present and how they are sorted.
std::vector<std::string> keys(const std::vector<RowView>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.key);
    return out;
}

std::string b(unsigned n) {
    return "b:" + profile_id(n).text();
}

// Takes the hosts by value so that each can be moved into its delta; the order given is the order
// in which they are applied.
std::vector<DiscoveryDelta> added(std::vector<DiscoveredHost> hosts) {
    std::vector<DiscoveryDelta> deltas;
    for (auto& host : hosts) deltas.push_back({DiscoveryDelta::Added{std::move(host)}});
    return deltas;
}

// The reference points into the given vector, so that vector must outlive it. A missing key
// throws, which fails the test instead of reading a row that is not there.
const RowView& row_of(const std::vector<RowView>& rows, const std::string& key) {
    for (const auto& row : rows) {
        if (row.key == key) return row;
    }
    throw std::logic_error("no row " + key);
}

// The limits fit rounding in steps, each unit from the already rounded smaller one. 127770 s is
// 2129.5 minutes, rounded to 2130; that is 35.5 hours, rounded to 36, which shows as 2 days.
// Rounding straight from seconds would give 35 hours. Likewise 5138970 s reaches 60 days and turns
// into a date.
TEST(RelativeTime, Buckets) {
    const struct {
        std::int64_t seconds;
        std::uint8_t kind;
        std::uint32_t count;
    } cases[] = {
        {0, RelativeTime::JustNow, 0},    {44, RelativeTime::JustNow, 0},
        {-1, RelativeTime::JustNow, 0},   {-100000, RelativeTime::JustNow, 0},
        {45, RelativeTime::Minutes, 1},   {89, RelativeTime::Minutes, 1},
        {90, RelativeTime::Minutes, 2},   {3569, RelativeTime::Minutes, 59},
        {3570, RelativeTime::Hours, 1},   {127769, RelativeTime::Hours, 35},
        {127770, RelativeTime::Days, 2},  {5138969, RelativeTime::Days, 59},
        {5138970, RelativeTime::Date, 0},
    };
    for (const auto& c : cases) {
        // The seconds are an age, so the negative cases are times in the future, and these count
        // as just now.
        const auto t = relative_time(DateTime::from_unix(kNow.unix_seconds() - c.seconds), kNow);
        EXPECT_EQ(t.kind, c.kind) << c.seconds;
        EXPECT_EQ(t.count, c.count) << c.seconds;
        // Only the date bucket carries text; the others are told by kind and count.
        EXPECT_EQ(t.text.empty(), c.kind != RelativeTime::Date) << c.seconds;
    }
    EXPECT_EQ(relative_time(std::nullopt, kNow), (RelativeTime{"", 0, RelativeTime::Never}));
}

TEST(RelativeTime, WholeSecondsRoundedDownAcrossOffsets) {
    // 44.5 s is 44 whole seconds.
    const DateTime then = DateTime::from_unix(1'000, 500'000'000);
    EXPECT_EQ(relative_time(then, DateTime::from_unix(1'045)).kind, RelativeTime::JustNow);
    // Both times end in half a second, so the age is exactly 45 s and reaches the minutes bucket.
    EXPECT_EQ(relative_time(then, DateTime::from_unix(1'045, 500'000'000)).kind,
              RelativeTime::Minutes);
    // The same instant seen at another offset is the same age.
    const DateTime east = DateTime::from_unix(kNow.unix_seconds() - 90, 0, 600);
    // 90 s rounds up to 2 minutes. Were the offset counted as elapsed time, the age would be wrong
    // by hours.
    EXPECT_EQ(relative_time(east, kNow).count, 2u);
}

TEST(RelativeTime, DateOfTheTimeInItsOwnOffset) {
    // Both dates below lie more than 59 days before this one, so they fall into the date bucket.
    const DateTime later = *DateTime::from_parts(2025, 1, 1, 0, 0, 0, 0);
    const auto march = DateTime::from_parts(2024, 3, 5, 9, 30, 0, 0);
    ASSERT_TRUE(march);
    EXPECT_EQ(relative_time(*march, later).text, "2024-03-05");
    // 23:30 UTC on the 5th is already the 6th one hour east.
    const auto late = DateTime::from_parts(2024, 3, 6, 0, 30, 0, 0, 60);
    ASSERT_TRUE(late);
    EXPECT_EQ(relative_time(*late, later).text, "2024-03-06");
}

// Headers belong to sections that have rows, so an empty list does not even yield a header. The
// index 200 shows that large filter values are accepted.
TEST(HostRows, EmptyListHasNoRowsInAnyFilter) {
    HostList list;
    for (std::uint8_t filter : {0, 1, 2, 3, 200}) {
        EXPECT_TRUE(list.rows("", filter, kNow, {}).empty()) << int{filter};
    }
}

// Three saved hosts, four discovered hosts and two recent sessions.
class HostRowsTest : public ::testing::Test {
  protected:
    // The hosts overlap on purpose: two discovered hosts are claimed by saved ones, one shares
    // only address and port with Zeta, and one stands alone. The recent "Old" carries Beta's
    // profile id but another endpoint, which the tab mark test relies on.
    void SetUp() override {
        auto zeta = saved_host(1, "Zeta", "10.0.0.5", 5900);
        zeta.view_only = true;
        zeta.vnc.shared = false;
        zeta.vnc.apple.session = connection_store::AppleSessionPreference::VirtualDisplay;
        auto alpha = saved_host(2, "alpha", "mac.local", 5900);
        auto beta = saved_host(3, "Beta", "10.0.0.9", 3389, Protocol::Rdp);
        beta.vnc.apple.session = connection_store::AppleSessionPreference::ShareConsoleAsking;
        list.set_profiles({zeta, alpha, beta});
        list.apply_deltas(added({
            // Claims alpha by its host name (case and final dot aside).
            found_host("a-mac", "Studio", "MAC.local.", 5900, {"10.0.0.7"}),
            // Claims Beta through its address.
            found_host("b-pc", "Office PC", "", 3389, {"10.0.0.9"}, true),
            // Same host and port as Zeta but found by the LAN probe: RDP.
            found_host("c-pc", "", "", 5900, {"10.0.0.5"}, true),
            found_host("d-printer", "Printer", "", 5900, {"192.168.1.20"}),
        }));
        auto failed = recent_session("Failed one", "10.0.0.99", 5900);
        // A failed session must not become a row, and the recent rows after it are numbered as if
        // it were absent.
        failed.outcome = connection_store::RecentOutcome::failed("refused");
        list.set_recents({recent_session("Lab", "192.168.1.30", 5901, std::nullopt, Protocol::Vnc,
                                         DateTime::from_unix(kNow.unix_seconds() - 120)),
                          failed,
                          recent_session("Old", "fe80::1%2", 3389, profile_id(3), Protocol::Rdp,
                                         *DateTime::from_parts(2023, 1, 2, 3, 4, 5, 0))});
    }
    // GoogleTest builds a new fixture object for each test, so changes to the list do not carry
    // over.
    HostList list;
};

// Saved rows sort as alpha, Beta, Zeta whatever their case. The claimed hosts a-mac and b-pc have
// no rows of their own; they only make their saved hosts online.
TEST_F(HostRowsTest, AllShowsSavedThenNearbyThenRecent) {
    const auto rows = list.rows("", filter_index(HostFilter::All), kNow, {});
    EXPECT_EQ(keys(rows), (std::vector<std::string>{b(2), b(3), b(1), "h:nearby", "d:c-pc",
                                                    "d:d-printer", "h:recent", "r:0", "r:1"}));

    // Fields not set here are compared at their defaults, so Zeta must not be marked online by
    // c-pc, whose protocol differs. The virtual display choice shows as mode 1, and shared being
    // false shows as exclusive.
    RowView zeta;
    zeta.key = b(1);
    zeta.name = "Zeta";
    zeta.detail = "10.0.0.5:5900, vnc";
    zeta.endpoint = "10.0.0.5:5900";
    zeta.mode = 1;
    zeta.view_only = true;
    zeta.exclusive = true;
    EXPECT_EQ(row_of(rows, b(1)), zeta);

    const RowView& beta = row_of(rows, b(3));
    EXPECT_TRUE(beta.online);
    EXPECT_EQ(beta.tone, Tone::Seen);
    EXPECT_EQ(beta.mode, 2u);
    EXPECT_EQ(beta.detail, "10.0.0.9:3389, rdp");
    EXPECT_TRUE(row_of(rows, b(2)).online);

    // A host the LAN probe found keeps its own row beside a VNC host at the
    // same address and port.
    const RowView& pc = row_of(rows, "d:c-pc");
    // With neither a name nor a host name, the endpoint stands in as the name.
    EXPECT_EQ(pc.name, "10.0.0.5:5900");
    EXPECT_EQ(pc.detail, "10.0.0.5:5900, rdp");
    EXPECT_TRUE(pc.online);
    EXPECT_EQ(pc.tone, Tone::Seen);

    RowView nearby;
    // A header row holds nothing but its key and section.
    nearby.key = "h:nearby";
    nearby.section = RowSection::NearbyHeader;
    EXPECT_EQ(row_of(rows, "h:nearby"), nearby);
    EXPECT_EQ(row_of(rows, "h:recent").section, RowSection::RecentHeader);

    // The failed session is gone, so the second recent row is position 1.
    const RowView& old = row_of(rows, "r:1");
    EXPECT_EQ(old.name, "Old");
    EXPECT_EQ(old.endpoint, "[fe80::1%2]:3389");
    // This session is more than 59 days older than kNow, so it shows a date, while the one 120 s
    // old shows 2 minutes.
    EXPECT_EQ(old.ago, (RelativeTime{"2023-01-02", 0, RelativeTime::Date}));
    EXPECT_EQ(row_of(rows, "r:0").ago, (RelativeTime{"", 2, RelativeTime::Minutes}));
    EXPECT_FALSE(old.online);
    for (const auto& row : rows) {
        if (!row.key.starts_with("r:")) {
            EXPECT_EQ(row.ago, RelativeTime{}) << row.key;
        }
    }
}

TEST_F(HostRowsTest, FiltersPickTheirSections) {
    EXPECT_EQ(keys(list.rows("", filter_index(HostFilter::Saved), kNow, {})),
              (std::vector<std::string>{b(2), b(3), b(1), "h:recent", "r:0", "r:1"}));
    // With only discovered hosts above the recent ones, the nearby header is left out; the recent
    // header stays.
    EXPECT_EQ(keys(list.rows("", filter_index(HostFilter::Nearby), kNow, {})),
              (std::vector<std::string>{"d:c-pc", "d:d-printer", "h:recent", "r:0", "r:1"}));
    // Online: the online saved hosts and the discovered ones in one list by
    // name, without a header; larger indexes behave the same.
    const std::vector<std::string> online{"d:c-pc",   b(2),  b(3), "d:d-printer",
                                          "h:recent", "r:0", "r:1"};
    EXPECT_EQ(keys(list.rows("", filter_index(HostFilter::Online), kNow, {})), online);
    EXPECT_EQ(keys(list.rows("", 9, kNow, {})), online);
}

TEST_F(HostRowsTest, SearchMatchesNameOrEndpointAndKeepsClaims) {
    // The text is found in the endpoints of Printer and Lab, not in their names. A header appears
    // only when its section still has a row.
    EXPECT_EQ(keys(list.rows("192.168", filter_index(HostFilter::All), kNow, {})),
              (std::vector<std::string>{"h:nearby", "d:d-printer", "h:recent", "r:0"}));
    // Trimmed and lower-cased.
    EXPECT_EQ(keys(list.rows("  ZET ", filter_index(HostFilter::All), kNow, {})),
              (std::vector<std::string>{b(1)}));
    // alpha is found through its endpoint, mac.local:5900.
    EXPECT_EQ(keys(list.rows("mac", filter_index(HostFilter::All), kNow, {})),
              (std::vector<std::string>{b(2)}));
    // The Studio host stays claimed by the saved host the search hides.
    EXPECT_TRUE(list.rows("studio", filter_index(HostFilter::All), kNow, {}).empty());
    EXPECT_TRUE(list.rows("nothing", filter_index(HostFilter::All), kNow, {}).empty());
}

// Search folds É to é, unlike same_host, which folds only ASCII letters. No-break and ideographic
// spaces around the query are trimmed too.
TEST(HostRows, SearchLowerCasesBeyondAscii) {
    HostList list;
    list.set_profiles({saved_host(1, "Mac mini", "a", 5900), saved_host(2, "ÉCOLE", "b", 5900)});
    EXPECT_EQ(keys(list.rows("MAC", filter_index(HostFilter::All), kNow, {})),
              (std::vector<std::string>{b(1)}));
    EXPECT_EQ(keys(list.rows("école", filter_index(HostFilter::All), kNow, {})),
              (std::vector<std::string>{b(2)}));
    EXPECT_EQ(keys(list.rows("\u00a0École\u3000", filter_index(HostFilter::All), kNow, {})),
              (std::vector<std::string>{b(2)}));
}

// Arrival order does not decide the claim: z-second is added first, yet a-first is taken, being
// earlier by both identity and name. The other match keeps its nearby row.
TEST(HostRows, OnlyTheFirstMatchingDiscoveredHostIsClaimed) {
    HostList list;
    list.set_profiles({saved_host(1, "Mac", "10.0.0.5", 5900)});
    list.apply_deltas(added({found_host("z-second", "Second", "", 5900, {"10.0.0.5"}),
                             found_host("a-first", "First", "", 5900, {"10.0.0.5"})}));
    EXPECT_EQ(keys(list.rows("", filter_index(HostFilter::All), kNow, {})),
              (std::vector<std::string>{b(1), "h:nearby", "d:z-second"}));
}

TEST(HostRows, DiscoveredSortedByNameBytesThenIdentity) {
    HostList list;
    list.apply_deltas(added(
        {found_host("4", "beta", "b.local", 5900), found_host("3", "Beta", "c.local", 5900),
         found_host("2", "", "", 5900, {"10.0.0.1"}), found_host("1", "Beta", "d.local", 5900)}));
    EXPECT_EQ(keys(list.rows("", filter_index(HostFilter::Nearby), kNow, {})),
              (std::vector<std::string>{"d:2", "d:1", "d:3", "d:4"}));
}

// "ma" comes before "mac"; the three hosts named mac then sort by endpoint, a before b, without
// regard to the case of their names.
TEST(HostRows, SavedSortedByLowerCasedNameThenEndpoint) {
    HostList list;
    list.set_profiles({saved_host(1, "mac", "b", 5900), saved_host(2, "Mac", "a", 5900),
                       saved_host(3, "ma", "z", 5900), saved_host(4, "Mac", "a", 5900)});
    // Equal names and endpoints keep the list order.
    EXPECT_EQ(keys(list.rows("", filter_index(HostFilter::Saved), kNow, {})),
              (std::vector<std::string>{b(3), b(2), b(4), b(1)}));
}

// The saved host claims "a" and is online through it. "b" then ties with it on name and endpoint,
// and the saved row must come first.
TEST(HostRows, OnlineFilterKeepsASavedHostBeforeAnEqualDiscoveredOne) {
    HostList list;
    list.set_profiles({saved_host(1, "Mac", "10.0.0.5", 5900)});
    list.apply_deltas(added({found_host("a", "Mac", "", 5900, {"10.0.0.5"}),
                             found_host("b", "Mac", "", 5900, {"10.0.0.5"})}));
    // "b" shows the same name and endpoint as the saved host.
    EXPECT_EQ(keys(list.rows("", filter_index(HostFilter::Online), kNow, {})),
              (std::vector<std::string>{b(1), "d:b"}));
}

TEST_F(HostRowsTest, TabMarksColourTheirRows) {
    const std::vector<TabMark> marks{
        {std::nullopt, "192.168.1.20:5900", SessionMark::Connecting},
        // The saved host's tab counts for the recent entry of that host even
        // though the tab's endpoint differs.
        {profile_id(3).text(), "elsewhere:1", SessionMark::Connected},
        {std::nullopt, "10.0.0.5:5900", SessionMark::Reconnecting},
        {std::nullopt, "192.168.1.30:5901", SessionMark::Failed},
        // A later tab to the same endpoint does not count.
        {std::nullopt, "10.0.0.5:5900", SessionMark::Connected},
    };
    const auto rows = list.rows("", filter_index(HostFilter::All), kNow, marks);
    EXPECT_EQ(row_of(rows, "d:d-printer").tone, Tone::Connecting);
    // This match goes by profile id, since no tab names Beta's own endpoint.
    EXPECT_EQ(row_of(rows, b(3)).tone, Tone::Connected);
    EXPECT_EQ(row_of(rows, "r:1").tone, Tone::Connected);
    // The first tab to this endpoint is reconnecting, which shows as trouble like a failed one;
    // the later connected tab must not hide that.
    EXPECT_EQ(row_of(rows, b(1)).tone, Tone::Trouble);
    EXPECT_EQ(row_of(rows, "r:0").tone, Tone::Trouble);
    // A discovered row takes the mark of a tab to its endpoint.
    EXPECT_EQ(row_of(rows, "d:c-pc").tone, Tone::Trouble);
    // Without a tab, a saved host that was discovered keeps the Seen tone.
    EXPECT_EQ(row_of(rows, b(2)).tone, Tone::Seen);
    for (const auto& row : rows) EXPECT_FALSE(row.accent);
}

TEST(HostListChanges, ProfilesRecentsAndDeltas) {
    HostList list;
    list.set_profiles({saved_host(1, "One", "a", 1), saved_host(2, "Two", "b", 2)});
    // A known id replaces the entry in place, while a new id is appended, so the list still has
    // three entries in their old order.
    list.upsert_profile(saved_host(1, "One again", "a", 1));
    list.upsert_profile(saved_host(3, "Three", "c", 3));
    ASSERT_EQ(list.bookmarks().size(), 3u);
    EXPECT_EQ(list.bookmarks()[0].name, "One again");
    EXPECT_EQ(list.bookmarks()[2].name, "Three");
    list.remove_profile(profile_id(1));
    EXPECT_EQ(list.bookmarks().front().name, "Two");

    auto host = found_host("x", "X", "x.local", 5900);
    list.apply_deltas(added({host}));
    // The delta applied above holds its own copy, so the rename reaches the list only through the
    // update below.
    host.name = "X renamed";
    const std::vector<DiscoveryDelta> batch{{DiscoveryDelta::Updated{host}},
                                            {DiscoveryDelta::Removed{"unknown"}}};
    // Removing an unknown identity changes nothing, and the update before it in the same batch
    // still takes effect.
    list.apply_deltas(batch);
    ASSERT_EQ(list.discovered().size(), 1u);
    EXPECT_EQ(list.discovered().at("x").name, "X renamed");
    const std::vector<DiscoveryDelta> gone{{DiscoveryDelta::Removed{"x"}}};
    list.apply_deltas(gone);
    EXPECT_TRUE(list.discovered().empty());
}

// A given name wins over the host name. A host name loses its trailing dots, so "..." leaves an
// empty name when there is no address to fall back on.
TEST(DisplayName, NameElseEndpointElseHostName) {
    EXPECT_EQ(display_name(found_host("i", "Mac", "mac.local.", 5900)), "Mac");
    EXPECT_EQ(display_name(found_host("i", "", "mac.local..", 5900)), "mac.local");
    EXPECT_EQ(display_name(found_host("i", "", "", 5901, {"fe80::1%3"})), "[fe80::1%3]:5901");
    EXPECT_EQ(display_name(found_host("i", "", "...", 5900)), "");
}

}  // namespace
}  // namespace vellicast::hosts
