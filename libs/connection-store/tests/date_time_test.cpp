/*
 * Checks reading and writing RFC 3339 date-times and comparing the resulting DateTime values. Text
 * is parsed and written back, malformed text is refused, and values built from Unix seconds probe
 * the limits of the writer. Ordering goes by instant, while the offset is kept for writing.
 */
#include <gtest/gtest.h>

#include "connection_store/date_time.hpp"

namespace connection_store {
namespace {

struct RoundTrip {
    const char* input;
    const char* written;  // nullptr: same as input
};

TEST(Rfc3339, ReadsAndWritesBack) {
    // Entries with a second text show what is normalised: letter case, trailing zeros in the
    // fraction, digits past the ninth, which are cut, and a zero offset of either sign, which
    // becomes Z. Other offsets and the leap second :60 stay as read.
    const RoundTrip cases[] = {
        {"2024-05-01T09:30:00Z", nullptr},
        {"2024-05-01t09:30:00z", "2024-05-01T09:30:00Z"},
        {"1996-12-19T16:39:57-08:00", nullptr},
        {"1996-12-19T16:39:57.5-08:00", nullptr},
        {"2024-05-01T09:30:00.120000Z", "2024-05-01T09:30:00.12Z"},
        {"2024-05-01T09:30:00.123456789Z", nullptr},
        {"2024-05-01T09:30:00.1234567891Z", "2024-05-01T09:30:00.123456789Z"},
        {"2024-05-01T09:30:00+00:00", "2024-05-01T09:30:00Z"},
        {"2024-05-01T09:30:00-00:00", "2024-05-01T09:30:00Z"},
        {"0000-01-01T00:00:00Z", nullptr},
        {"9999-12-31T23:59:59+23:59", nullptr},
        {"2024-02-29T00:00:00Z", nullptr},
        {"1990-12-31T23:59:60Z", nullptr},
        {"1990-12-31T23:59:60.25Z", nullptr},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.input);
        ASSERT_TRUE(t) << c.input << ": " << t.error();
        auto w = format_rfc3339(*t);
        ASSERT_TRUE(w) << c.input;
        EXPECT_EQ(*w, c.written ? c.written : c.input);
    }
}

TEST(Rfc3339, RefusesWhatIsNotADateTime) {
    // Nearly every entry is one step from valid: 2023 has no 29 February, April has 30 days,
    // second 61 lies past the leap second, and +0100 lacks its colon. The last two guard against
    // ignoring extra characters at either end.
    const char* cases[] = {
        "",
        "2024-05-01",
        "2024-05-01T09:30Z",
        "2024-05-01 09:30:00Z",
        "2024-05-01T09:30:00",
        "2024-5-01T09:30:00Z",
        "2024-05-01T09:30:00.Z",
        "2024-13-01T09:30:00Z",
        "2023-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-05-01T24:00:00Z",
        "2024-05-01T09:60:00Z",
        "2024-05-01T09:30:61Z",
        "2024-05-01T09:30:00+24:00",
        "2024-05-01T09:30:00+01:60",
        "2024-05-01T09:30:00+0100",
        "2024-05-01T09:30:00Z ",
        "+2024-05-01T09:30:00Z",
    };
    for (const char* c : cases) EXPECT_FALSE(parse_rfc3339(c)) << c;
}

TEST(Rfc3339, ComparesInstantsAcrossOffsets) {
    auto a = *parse_rfc3339("2024-05-01T10:00:00+02:00");
    auto b = *parse_rfc3339("2024-05-01T08:30:00Z");
    auto c = *parse_rfc3339("2024-05-01T08:00:00Z");
    // 10:00 at +02:00 is 08:00 UTC, so it comes before 08:30Z although its clock time is later.
    EXPECT_LT(a, b);
    EXPECT_EQ(a, c);
    // Equality looks at the instant only; identical also tells the offsets apart.
    EXPECT_FALSE(a.identical(c));
    EXPECT_EQ(a.unix_seconds(), c.unix_seconds());
    // A leap second sorts after :59 and before the next minute.
    EXPECT_LT(*parse_rfc3339("1990-12-31T23:59:59.9Z"), *parse_rfc3339("1990-12-31T23:59:60Z"));
    // If :60 were folded into the next minute, its .9 would sort after .5 and this would fail.
    EXPECT_LT(*parse_rfc3339("1990-12-31T23:59:60.9Z"), *parse_rfc3339("1991-01-01T00:00:00.5Z"));
}

TEST(Rfc3339, WritesOnlyYearsZeroTo9999) {
    EXPECT_FALSE(format_rfc3339(DateTime::from_unix(253402300800)));  // 10000-01-01
    EXPECT_FALSE(format_rfc3339(DateTime::from_unix(-62167219201)));  // -0001-12-31
    // The fraction counts forward from the second: -1 s plus 0.5 s is half a second before 1970.
    EXPECT_EQ(*format_rfc3339(DateTime::from_unix(-1, 500'000'000)), "1969-12-31T23:59:59.5Z");
    // The third argument is an offset in minutes: the instant stays 0, and the clock shows 90
    // minutes earlier, on the previous day.
    EXPECT_EQ(*format_rfc3339(DateTime::from_unix(0, 0, -90)), "1969-12-31T22:30:00-01:30");
}

TEST(Rfc3339, ZeroSubsecondKeepsDateSecondsAndOffset) {
    auto t = *parse_rfc3339("2024-05-01T12:00:00.750+05:30");
    EXPECT_EQ(*format_rfc3339(t.with_zero_subsecond()), "2024-05-01T12:00:00+05:30");
}

}  // namespace
}  // namespace connection_store
