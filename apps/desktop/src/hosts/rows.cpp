// The sidebar rows: recent sessions, saved hosts and discovered hosts under
// a search text and a filter chip, with the marks of the open tabs, and the
// relative times of the recent rows.

#include "hosts/host_list.hpp"

#include <QString>

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace vellicast::hosts {

namespace {

using connection_store::ConnectionProfile;
using connection_store::DateTime;

std::string detail_of(const std::string& endpoint, Protocol protocol) {
    return endpoint + (protocol == Protocol::Rdp ? ", rdp" : ", vnc");
}

Tone tone_of(SessionMark mark) {
    switch (mark) {
        case SessionMark::Connecting:
            return Tone::Connecting;
        case SessionMark::Connected:
            return Tone::Connected;
        case SessionMark::Reconnecting:
        case SessionMark::Failed:
            return Tone::Trouble;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new mark is not handled.
    return Tone::Connecting;
}

// The mark of the first tab of the saved host, else of the first tab to the
// endpoint.
std::optional<SessionMark> mark_for(std::span<const TabMark> marks,
                                    const std::optional<std::string>& profile_id,
                                    const std::string& endpoint) {
    // All tabs are searched by id before any is compared by endpoint, so a later tab of this saved
    // host beats an earlier tab that merely shares its endpoint. The second search ignores the
    // tab's own id.
    if (profile_id) {
        for (const TabMark& m : marks) {
            if (m.profile_id && *m.profile_id == *profile_id) return m.mark;
        }
    }
    for (const TabMark& m : marks) {
        if (m.endpoint == endpoint) return m.mark;
    }
    return std::nullopt;
}

// The numbers follow the same order as EditorView::apple_session: ask, virtual display, share
// asking, share taking.
std::uint32_t session_code(connection_store::AppleSessionPreference session) {
    using connection_store::AppleSessionPreference;
    switch (session) {
        case AppleSessionPreference::Ask:
            return 0;
        case AppleSessionPreference::VirtualDisplay:
            return 1;
        case AppleSessionPreference::ShareConsoleAsking:
            return 2;
        case AppleSessionPreference::ShareConsoleWithoutAsking:
            return 3;
    }
    return 0;
}

bool seen_under(const DiscoveredHost& host, const ConnectionProfile& profile) {
    // The protocol must agree as well as the port, unlike in bookmark_for_host, so a saved RDP
    // host is not marked online by a VNC announcement from the same machine.
    if (protocol_of(host) != profile.protocol || host.port != profile.port) return false;
    if (same_host(profile.host, host.host_name)) return true;
    return std::any_of(host.addresses.begin(), host.addresses.end(), [&](const auto& address) {
        return same_host(profile.host, address.host_for_endpoint());
    });
}

// Header keys start with "h:", which no lookup accepts, so target_for_key gives none for them.
RowView header(std::string_view key, RowSection section) {
    RowView row;
    row.key = std::string(key);
    row.section = section;
    return row;
}

void stable_sort_by_name(std::vector<RowView>& rows) {
    std::stable_sort(rows.begin(), rows.end(), by_name);
}

}  // namespace

std::string lower(std::string_view text) {
    // Goes through QString because lower-casing byte by byte would miss letters outside ASCII.
    // Invalid UTF-8 becomes replacement characters rather than an error.
    const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return q.toLower().toStdString();
}

std::string prepare_query(std::string_view text) {
    return lower(trim_view(text));
}

bool matches_query(const RowView& row, std::string_view query) {
    if (query.empty()) return true;
    // Only the row's texts are lowered here, so the query must already have passed through
    // prepare_query.
    if (lower(row.name).find(query) != std::string::npos) return true;
    return lower(row.endpoint).find(query) != std::string::npos;
}

bool by_name(const RowView& a, const RowView& b) {
    // std::string compares as unsigned bytes.
    if (auto c = lower(a.name).compare(lower(b.name)); c != 0) return c < 0;
    // Endpoints are compared as written, without lower-casing.
    return a.endpoint < b.endpoint;
}

RelativeTime relative_time(const std::optional<DateTime>& time, const DateTime& now) {
    if (!time) return {{}, 0, RelativeTime::Never};
    // Whole seconds, rounded down; nanoseconds may exceed a second during a
    // leap second, so the borrow is a floor division.
    const std::int64_t nanos =
        static_cast<std::int64_t>(now.nanosecond()) - static_cast<std::int64_t>(time->nanosecond());
    std::int64_t s = now.unix_seconds() - time->unix_seconds();
    // Rounds towards minus infinity, where plain division would round towards zero. From 8.9 s to
    // 10.2 s, s starts at 2 and nanos is -700,000,000, which borrows 1 and leaves 1 whole second.
    s += nanos >= 0 ? nanos / 1'000'000'000 : -((-nanos + 999'999'999) / 1'000'000'000);
    // Also catches negative differences, so a time ahead of the clock reads as just now.
    if (s < 45) return {{}, 0, RelativeTime::JustNow};
    const std::int64_t minutes = (s + 30) / 60;
    // Each unit is rounded from the one before, and the limits sit where the rounded count would
    // tip over. 3569 s gives 59 minutes; 3570 s would give 60, so it goes on as 1 hour.
    if (s <= 3569) return {{}, static_cast<std::uint32_t>(minutes), RelativeTime::Minutes};
    const std::int64_t hours = (minutes + 30) / 60;
    // 127769 s still rounds to 35 hours. One second more makes 36 hours, which the next step
    // rounds to 2 days, so a count of 1 day does not occur.
    if (s <= 127769) return {{}, static_cast<std::uint32_t>(hours), RelativeTime::Hours};
    const std::int64_t days = (hours + 12) / 24;
    // The last second that rounds to 59 days; from 60 days on the date is shown.
    if (s <= 5138969) return {{}, static_cast<std::uint32_t>(days), RelativeTime::Days};
    return {fmt::format("{}-{:02}-{:02}", time->year(), time->month(), time->day()), 0,
            RelativeTime::Date};
}

std::vector<RowView> HostList::rows(std::string_view query_text, std::uint8_t filter,
                                    const DateTime& now, std::span<const TabMark> marks) const {
    const std::string query = prepare_query(query_text);

    std::vector<RowView> recent_rows;
    for (std::size_t n = 0; n < recents_.size(); ++n) {
        const auto& entry = recents_[n];
        RowView row;
        // The number is the position in recents_, not among the rows that pass the search, because
        // recent_for_key indexes the full list.
        row.key = fmt::format("r:{}", n);
        row.name = entry.name;
        row.endpoint = endpoint_of(entry.host, entry.port);
        row.detail = detail_of(row.endpoint, entry.protocol);
        row.ago = relative_time(entry.at, now);
        std::optional<std::string> id;
        if (entry.profile_id) id = entry.profile_id->text();
        const auto mark = mark_for(marks, id, row.endpoint);
        row.tone = mark ? tone_of(*mark) : Tone::Offline;
        if (matches_query(row, query)) recent_rows.push_back(std::move(row));
    }

    // Identities of discovered hosts already represented by a saved host; they get no row of their
    // own further down.
    std::set<std::string> claimed;
    std::vector<RowView> bookmark_rows;
    for (const ConnectionProfile& profile : bookmarks_) {
        RowView row;
        row.endpoint = profile.endpoint();
        for (const auto& [identity, host] : discovered_) {
            if (seen_under(host, profile)) {
                row.online = true;
                claimed.insert(identity);
                // A saved host claims just the first match in identity order. Claimed identities
                // are not skipped, so two saved hosts for one machine can both be online.
                break;
            }
        }
        row.key = "b:" + profile.id.text();
        row.name = profile.name;
        row.detail = detail_of(row.endpoint, profile.protocol);
        row.mode = session_code(profile.vnc.apple.session);
        row.view_only = profile.view_only;
        row.exclusive = !profile.vnc.shared;
        const auto mark = mark_for(marks, profile.id.text(), row.endpoint);
        // The state of an open tab outranks discovery; Seen shows only when no tab matches.
        row.tone = mark ? tone_of(*mark) : (row.online ? Tone::Seen : Tone::Offline);
        bookmark_rows.push_back(std::move(row));
    }
    // The claims above stand even for saved hosts the search hides.
    std::erase_if(bookmark_rows, [&](const RowView& row) { return !matches_query(row, query); });
    stable_sort_by_name(bookmark_rows);

    std::vector<const DiscoveredHost*> unclaimed;
    for (const auto& [identity, host] : discovered_) {
        if (!claimed.contains(identity)) unclaimed.push_back(&host);
    }
    // Sorts by the announced name, case-sensitively, not by the displayed one, so hosts without an
    // announced name come first. Identities are unique map keys, which makes the order complete.
    std::stable_sort(unclaimed.begin(), unclaimed.end(), [](const auto* a, const auto* b) {
        return a->name != b->name ? a->name < b->name : a->identity < b->identity;
    });
    std::vector<RowView> discovered_rows;
    for (const DiscoveredHost* host : unclaimed) {
        RowView row;
        row.key = "d:" + host->identity;
        row.endpoint = host->endpoint();
        row.name = display_name(*host);
        row.detail = detail_of(row.endpoint, protocol_of(*host));
        row.online = true;
        const auto mark = mark_for(marks, std::nullopt, row.endpoint);
        row.tone = mark ? tone_of(*mark) : Tone::Seen;
        if (matches_query(row, query)) discovered_rows.push_back(std::move(row));
    }

    std::vector<RowView> rows;
    // Moves the rows out and leaves emptied ones behind, so each part may be appended only once.
    auto append = [&rows](std::vector<RowView>& part) {
        rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                    std::make_move_iterator(part.end()));
    };
    switch (static_cast<HostFilter>(filter)) {
        case HostFilter::All:
            append(bookmark_rows);
            // Tested after the search, so the header does not appear above an empty section.
            if (!discovered_rows.empty()) {
                rows.push_back(header(kNearbyKey, RowSection::NearbyHeader));
                append(discovered_rows);
            }
            break;
        case HostFilter::Saved:
            append(bookmark_rows);
            break;
        case HostFilter::Nearby:
            append(discovered_rows);
            break;
        default:
            std::erase_if(bookmark_rows, [](const RowView& row) { return !row.online; });
            append(bookmark_rows);
            append(discovered_rows);
            // Both parts are already sorted, but here they form one list without a header, so they
            // are sorted again together.
            stable_sort_by_name(rows);
            break;
    }
    // Recent sessions follow under every filter chip, limited only by the search, and keep their
    // stored order.
    if (!recent_rows.empty()) {
        rows.push_back(header(kRecentKey, RowSection::RecentHeader));
        append(recent_rows);
    }
    return rows;
}

}  // namespace vellicast::hosts
