// The application's list of hosts: saved hosts, connected recent sessions
// and hosts found on the local network, the sidebar rows built from it and
// the targets its row keys stand for. UI thread only; no I/O.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bonjour_discovery/records.hpp"
#include "connection_store/date_time.hpp"
#include "connection_store/profile.hpp"
#include "connection_store/recent.hpp"
#include "hosts/target.hpp"
#include "vellicast_ui/codes.hpp"

namespace vellicast::hosts {

using bonjour_discovery::DiscoveredHost;
using bonjour_discovery::DiscoveryDelta;

// A relative time as the UI words it: kind 0 nothing, 1 never, 2 just now,
// 3 minutes, 4 hours, 5 days (with the count), 6 the date in `text`.
struct RelativeTime {
    enum Kind : std::uint8_t {
        None = 0,
        Never = 1,
        JustNow = 2,
        Minutes = 3,
        Hours = 4,
        Days = 5,
        Date = 6
    };
    std::string text;
    std::uint32_t count = 0;
    std::uint8_t kind = None;
    bool operator==(const RelativeTime&) const = default;
};

// The filter chips, by index; any index above Online behaves as Online.
using vellicast_ui::codes::HostFilter;
constexpr std::uint8_t filter_index(HostFilter filter) {
    return static_cast<std::uint8_t>(filter);
}

// Sections of the rows: host rows and the two headers.
using vellicast_ui::codes::RowSection;

// Status colours of a row: Offline, Seen, or the state of the host's tab
// (Connecting, Trouble, Connected).
using vellicast_ui::codes::Tone;

inline constexpr std::string_view kNearbyKey = "h:nearby";
inline constexpr std::string_view kRecentKey = "h:recent";

// One sidebar row.
struct RowView {
    std::string key;
    std::string name;
    std::string detail;  // endpoint, ", ", "vnc" or "rdp"
    std::string endpoint;
    RelativeTime ago;
    std::uint32_t mode = 0;  // the Apple session choice's code
    bool view_only = false;
    bool exclusive = false;
    bool accent = false;
    bool online = false;
    RowSection section = RowSection::Host;
    Tone tone = Tone::Offline;
    bool operator==(const RowView&) const = default;
};

// The mark of one open tab: its saved host's id (none for an unsaved
// endpoint), the endpoint text it connects to, and its state.
struct TabMark {
    std::optional<std::string> profile_id;
    std::string endpoint;
    SessionMark mark = SessionMark::Connecting;
};

class HostList {
  public:
    const std::vector<connection_store::ConnectionProfile>& bookmarks() const { return bookmarks_; }
    const std::vector<connection_store::RecentSession>& recents() const { return recents_; }
    const std::map<std::string, DiscoveredHost>& discovered() const { return discovered_; }

    void set_profiles(std::vector<connection_store::ConnectionProfile> profiles);
    // Replaces the saved host with the same id in place, else appends it.
    void upsert_profile(connection_store::ConnectionProfile profile);
    void remove_profile(const connection_store::ProfileId& id);
    // Keeps only the connected entries, in their order.
    void set_recents(std::vector<connection_store::RecentSession> sessions);
    // Added and updated hosts are stored by identity, removed ones dropped.
    void apply_deltas(std::span<const DiscoveryDelta> deltas);
    void clear_discovered() { discovered_.clear(); }

    // The sidebar rows for the search text as typed, the filter chip, the
    // current time and the marks of the open tabs (in tab order).
    std::vector<RowView> rows(std::string_view query, std::uint8_t filter,
                              const connection_store::DateTime& now,
                              std::span<const TabMark> marks) const;

    // The saved host a "b:" key names.
    const connection_store::ConnectionProfile* profile_for_key(std::string_view key) const;
    // What a row key connects to; none for headers and unknown keys.
    std::optional<Target> target_for_key(std::string_view key) const;
    // The recent entry an "r:" key names.
    const connection_store::RecentSession* recent_for_key(std::string_view key) const;
    // The discovered host a "d:" key names.
    const DiscoveredHost* discovered_for_key(std::string_view key) const;

    // The first saved host with this port whose host is the same host as the
    // given one or as a name or address under which discovery saw it; the
    // protocol is not compared.
    const connection_store::ConnectionProfile* bookmark_for_host(std::string_view host,
                                                                 std::uint16_t port) const;
    // The socket addresses under which discovery saw the endpoint's host
    // name, for a session to try besides its own resolution; none unless
    // that name is a multicast DNS (".local") name.
    std::vector<boost::asio::ip::tcp::endpoint> address_hints(std::string_view endpoint) const;

  private:
    std::vector<connection_store::ConnectionProfile> bookmarks_;
    std::vector<connection_store::RecentSession> recents_;
    std::map<std::string, DiscoveredHost> discovered_;
};

// The relative time from `time` to `now`; kind Never without a time.
RelativeTime relative_time(const std::optional<connection_store::DateTime>& time,
                           const connection_store::DateTime& now);

// Full Unicode lower-casing of UTF-8 text.
std::string lower(std::string_view text);
// A search text made ready for matching: trimmed and lower-cased.
std::string prepare_query(std::string_view text);
// The row passes the prepared query: its name or else its endpoint contains it.
bool matches_query(const RowView& row, std::string_view query);
// Rows in name order: lower-cased names, then endpoints, byte by byte.
bool by_name(const RowView& a, const RowView& b);

// The protocol a discovered host is connected with.
Protocol protocol_of(const DiscoveredHost& host);
// The name shown for a discovered host.
std::string display_name(const DiscoveredHost& host);

// The recent-list position of an "r:" key: an optional '+' and decimal
// digits that fit 64 bits.
std::optional<std::uint64_t> recent_index(std::string_view key);

}  // namespace vellicast::hosts
