#pragma once
// A calendar date and time of day to the nanosecond with a fixed offset from
// UTC, as RFC 3339 writes them. Two date-times compare as instants, whatever
// their offsets; the offset is kept so that a text read and written again
// comes out unchanged.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace connection_store {

class DateTime;
runtime::Result<DateTime, std::string> parse_rfc3339(std::string_view text);

class DateTime {
  public:
    // The Unix epoch in UTC.
    DateTime() = default;

    // A local calendar time at `offset_minutes` east of UTC. Fails on a day
    // that does not exist, an hour above 23, a minute or second above 59, a
    // nanosecond of a second or more, or an offset of a day or more.
    static std::optional<DateTime> from_parts(std::int64_t year, unsigned month, unsigned day,
                                              unsigned hour, unsigned minute, unsigned second,
                                              std::uint32_t nanosecond, int offset_minutes = 0);
    // The instant `seconds` (+ `nanosecond`) after the epoch, seen at the offset.
    static DateTime from_unix(std::int64_t seconds, std::uint32_t nanosecond = 0,
                              int offset_minutes = 0);
    static DateTime from_system(std::chrono::system_clock::time_point t, int offset_minutes = 0);
    static DateTime now_utc();

    // Seconds of the instant since the Unix epoch (a leap second counts as
    // the second before it) and the sub-second part; nanosecond() may reach
    // 1,999,999,999 for a leap second, as in 23:59:60.5.
    std::int64_t unix_seconds() const noexcept { return local_seconds_ - offset_minutes_ * 60LL; }
    std::uint32_t nanosecond() const noexcept { return nanosecond_; }
    int offset_minutes() const noexcept { return offset_minutes_; }

    // Local calendar fields.
    std::int64_t year() const noexcept;
    unsigned month() const noexcept;
    unsigned day() const noexcept;
    unsigned hour() const noexcept;
    unsigned minute() const noexcept;
    unsigned second() const noexcept;  // 60 during a leap second

    // Same date, whole seconds and offset; sub-second part zero.
    DateTime with_zero_subsecond() const noexcept;

    // Compared as instants.
    friend bool operator==(const DateTime& a, const DateTime& b) noexcept {
        return a.unix_seconds() == b.unix_seconds() && a.nanosecond_ == b.nanosecond_;
    }
    friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) noexcept {
        if (auto c = a.unix_seconds() <=> b.unix_seconds(); c != 0) return c;
        return a.nanosecond_ <=> b.nanosecond_;
    }
    // Equal instant and equal offset: the same text when written.
    bool identical(const DateTime& other) const noexcept {
        return *this == other && offset_minutes_ == other.offset_minutes_;
    }

  private:
    friend runtime::Result<DateTime, std::string> parse_rfc3339(std::string_view text);

    std::int64_t local_seconds_ = 0;  // local wall time as seconds since 1970-01-01T00:00
    std::uint32_t nanosecond_ = 0;
    int offset_minutes_ = 0;
};

// Parses an RFC 3339 date-time ("2024-05-01T09:30:00Z",
// "1996-12-19T16:39:57.5-08:00"). The error is a short English text.
runtime::Result<DateTime, std::string> parse_rfc3339(std::string_view text);

// Writes YYYY-MM-DDTHH:MM:SS[.fraction]Z or ...±HH:MM; the fraction only
// when non-zero, without trailing zeros. Fails for a year outside 0 to 9999.
runtime::Result<std::string, std::string> format_rfc3339(const DateTime& t);

}  // namespace connection_store
