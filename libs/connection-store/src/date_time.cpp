/*
 * Holds a date and time as seconds since 1970 on the local clock, a nanosecond part and an offset
 * in minutes, and converts it to and from RFC 3339 text. The UTC instant is local_seconds_ less
 * the offset, so the calendar accessors need no offset arithmetic. parse_rfc3339 relies on
 * from_parts for most range checks, while from_system splits a clock reading and hands it to
 * from_unix. A nanosecond part of one second or more marks a leap second, which the accessors, the
 * parser and the formatter must all treat alike.
 */
#include "connection_store/date_time.hpp"

#include <fmt/format.h>

namespace connection_store {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's
// algorithms), valid far beyond the years any caller uses.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counting years from March puts the leap day last, so January and February belong to the year
    // before. 1970-01-01 becomes year 1969, which is era 4 and year 369 of it, then day 306 of
    // that year and day 135080 of the era, and comes out as day 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing, which keeps the year of the era within 0 to 399.
    // The last term matters on day 146096: 145999 / 365 is 399, while 146000 / 365 would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    // m must be 1 to 12 because it indexes the table; from_parts tests the month before it calls
    // this.
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    // Moves a negative, inexact quotient down by one. -1 over 86400 gives -1, so the second before
    // 1970 falls on day -1 at 23:59:59 and not on day 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::optional<DateTime> DateTime::from_parts(std::int64_t year, unsigned month, unsigned day,
                                             unsigned hour, unsigned minute, unsigned second,
                                             std::uint32_t nanosecond, int offset_minutes) {
    if (year < -1'000'000 || year > 1'000'000) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59 || nanosecond >= kNanosPerSecond)
        return std::nullopt;
    if (offset_minutes <= -24 * 60 || offset_minutes >= 24 * 60) return std::nullopt;
    DateTime t;
    t.local_seconds_ =
        days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600LL + minute * 60LL + second;
    t.nanosecond_ = nanosecond;
    t.offset_minutes_ = offset_minutes;
    return t;
}

DateTime DateTime::from_unix(std::int64_t seconds, std::uint32_t nanosecond, int offset_minutes) {
    DateTime t;
    // Carries whole seconds out of the nanosecond part, so a value made here never looks like a
    // leap second: 10 s with 1'500'000'000 ns is stored as 11 s and 500'000'000 ns.
    seconds += nanosecond / kNanosPerSecond;
    t.nanosecond_ = nanosecond % kNanosPerSecond;
    t.offset_minutes_ = offset_minutes;
    t.local_seconds_ = seconds + offset_minutes * 60LL;
    return t;
}

DateTime DateTime::from_system(std::chrono::system_clock::time_point tp, int offset_minutes) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
    const std::int64_t count = ns.count();
    // Rounding down keeps the remainder from going negative: -1 ns becomes second -1 with
    // 999'999'999 ns.
    const std::int64_t secs = floor_div(count, kNanosPerSecond);
    const auto nanos = static_cast<std::uint32_t>(count - secs * kNanosPerSecond);
    return from_unix(secs, nanos, offset_minutes);
}

DateTime DateTime::now_utc() {
    return from_system(std::chrono::system_clock::now());
}

std::int64_t DateTime::year() const noexcept {
    return civil_from_days(floor_div(local_seconds_, kSecondsPerDay)).year;
}
unsigned DateTime::month() const noexcept {
    return civil_from_days(floor_div(local_seconds_, kSecondsPerDay)).month;
}
unsigned DateTime::day() const noexcept {
    return civil_from_days(floor_div(local_seconds_, kSecondsPerDay)).day;
}
unsigned DateTime::hour() const noexcept {
    const std::int64_t sod =
        local_seconds_ - floor_div(local_seconds_, kSecondsPerDay) * kSecondsPerDay;
    return static_cast<unsigned>(sod / 3600);
}
unsigned DateTime::minute() const noexcept {
    const std::int64_t sod =
        local_seconds_ - floor_div(local_seconds_, kSecondsPerDay) * kSecondsPerDay;
    return static_cast<unsigned>(sod / 60 % 60);
}
unsigned DateTime::second() const noexcept {
    const std::int64_t sod =
        local_seconds_ - floor_div(local_seconds_, kSecondsPerDay) * kSecondsPerDay;
    // A leap second is stored as second 59 with at least 1'000'000'000 ns; the added one shows it
    // as 60.
    return static_cast<unsigned>(sod % 60) + (nanosecond_ >= kNanosPerSecond ? 1 : 0);
}

DateTime DateTime::with_zero_subsecond() const noexcept {
    DateTime t = *this;
    // This also drops the leap second mark, so a time that read 23:59:60 reads 23:59:59
    // afterwards.
    t.nanosecond_ = 0;
    return t;
}

runtime::Result<DateTime, std::string> parse_rfc3339(std::string_view s) {
    using runtime::Err;
    std::size_t pos = 0;
    // Reads exactly n digits. pos and out change only on success, because fail() picks its message
    // from where pos stopped.
    auto digits = [&](std::size_t n, unsigned& out) -> bool {
        if (pos + n > s.size()) return false;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        out = v;
        pos += n;
        return true;
    };
    auto literal = [&](std::string_view options) -> bool {
        if (pos < s.size() && options.find(s[pos]) != std::string_view::npos) {
            ++pos;
            return true;
        }
        return false;
    };
    auto fail = [&]() -> runtime::Result<DateTime, std::string> {
        if (pos >= s.size()) return Err{std::string("premature end of input")};
        return Err{std::string("input contains invalid characters")};
    };

    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year) || !literal("-") || !digits(2, month) || !literal("-") ||
        !digits(2, day) || !literal("Tt") || !digits(2, hour) || !literal(":") ||
        !digits(2, minute) || !literal(":") || !digits(2, second)) {
        return fail();
    }
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        std::uint32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits beyond the ninth are below a nanosecond and dropped.
            if (count < 9) {
                nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
                scale /= 10;
            }
            ++count;
            ++pos;
        }
        if (count == 0) return fail();
    }
    int offset = 0;
    if (literal("Zz")) {
        offset = 0;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const bool negative = s[pos] == '-';
        ++pos;
        unsigned oh = 0, om = 0;
        if (!digits(2, oh) || !literal(":") || !digits(2, om)) return fail();
        if (oh > 23 || om > 59) return Err{std::string("input is out of range")};
        // +05:30 gives 330 and -05:30 gives -330. The test above limits this to 1439 either way,
        // inside the range from_parts accepts.
        offset = static_cast<int>(oh * 60 + om) * (negative ? -1 : 1);
    } else {
        return fail();
    }
    if (pos != s.size()) return Err{std::string("trailing input")};

    // A leap second (:60) is kept as the second before it with a sub-second
    // part of one second or more, so that it orders and prints correctly.
    const bool leap = second == 60;
    auto t = DateTime::from_parts(year, month, day, hour, minute, leap ? 59 : second, 0, offset);
    if (!t) return Err{std::string("input is out of range")};
    // Set after from_parts, which refuses a nanosecond part of one second or more. 23:59:60.5 is
    // held as 23:59:59 with 1'500'000'000 ns.
    t->nanosecond_ = nanos + (leap ? kNanosPerSecond : 0);
    return *t;
}

runtime::Result<std::string, std::string> format_rfc3339(const DateTime& t) {
    const std::int64_t year = t.year();
    if (year < 0 || year > 9999) {
        return runtime::Err{fmt::format("year {} cannot be written in RFC 3339", year)};
    }
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, t.month(), t.day(),
                                  t.hour(), t.minute(), t.second());
    // second() already counts the leap second, so just the remainder belongs in the fraction:
    // 1'500'000'000 prints as :60 and .5.
    const std::uint32_t frac = t.nanosecond() % kNanosPerSecond;
    if (frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    const int off = t.offset_minutes();
    if (off == 0) {
        out += 'Z';
    } else {
        // The sign is split off first, since / and % would both give negative parts: -90 becomes
        // 90 and prints as -01:30.
        const int a = off < 0 ? -off : off;
        out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 60, a % 60);
    }
    return out;
}

}  // namespace connection_store
