/*
 * Tests the clock helpers: the day count from 30 December 1899, the fixed test clock,
 * pattern-based formatting of a local time, parsing of date-time text typed by a user, and the
 * ordering of time stamps.
 */
#include <gtest/gtest.h>

#include "core/VtClock.h"

namespace vt {
namespace {

TEST(Clock, DayNumbersCountFrom30December1899) {
    // Day 0 is 30 December 1899, so 1 January 1900 is 2 days later.
    EXPECT_EQ(DayNumberFromDate(1899, 12, 30), 0);
    EXPECT_EQ(DayNumberFromDate(1900, 1, 1), 2);
    EXPECT_EQ(DayNumberFromDate(2024, 1, 1), 45292);
    EXPECT_EQ(DayNumberFromDate(2024, 3, 1) - DayNumberFromDate(2024, 2, 28), 2);  // leap year
}

TEST(Clock, FixedTimeForTests) {
    SetVtNowForTesting(1700000000123);
    EXPECT_EQ(VtNowUnixMs(), 1700000000123);
    SetVtNowForTesting(std::nullopt);
    // After the reset the real clock is read, which is later than the fixed value.
    EXPECT_GT(VtNowUnixMs(), 1700000000123);
}

TEST(Clock, FormatsDatePatterns) {
    // 07:08:09.042 on 5 January 2024 gives every field a value that needs padding.
    const os::TLocalTime t{2024, 1, 5, 7, 8, 9, 42};
    struct Case {
        const char* Pattern;
        const char* Text;
    };
    // Tokens are case-insensitive: yyyy, yy, mm, m, dd, d, hh, h, nn, ss and zzz (three-digit
    // milliseconds). Quoted text is copied literally, and an empty pattern gives empty text.
    const Case cases[] = {
        {"yyyymmdd", "20240105"},
        {"yyyy-mm-dd", "2024-01-05"},
        {"yymmdd", "240105"},
        {"d.m.yyyy", "5.1.2024"},
        {"hhnnss", "070809"},
        {"hh:mm", "07:08"},
        // "mm" after the hour is the minutes, with only literal text between;
        // another token in between makes it the month again.
        {"h.m", "7.8"},
        {"hh' h 'mm", "07 h 08"},
        {"hh dd mm", "07 05 01"},
        {"mm hh", "01 07"},
        {"yyyymmdd_hh", "20240105_07"},
        {"\"day\"dd", "day05"},
        {"zzz", "042"},
        {"YYYYMMDD", "20240105"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatLocalTime(c.Pattern, t), c.Text) << c.Pattern;
}

}  // namespace
TEST(Clock, ReadsTimesTypedByAUser) {
    struct TCase {
        const char* Text;
        int Year, Month, Day, Hour, Minute, Second, Ms;
    };
    // Accepted: a date alone, or with hh:mm, hh:mm:ss and a fraction, separated by a space or T.
    // The fraction may use a comma and is cut to milliseconds, so .1 is 100 ms and ,123456789 is
    // 123 ms.
    const TCase cases[] = {
        {"2024-03-05", 2024, 3, 5, 0, 0, 0, 0},
        {"2024-03-05 14:07", 2024, 3, 5, 14, 7, 0, 0},
        {"2024-03-05 14:07:09", 2024, 3, 5, 14, 7, 9, 0},
        {"2024-03-05 14:07:09.1", 2024, 3, 5, 14, 7, 9, 100},
        {"2024-03-05T14:07:09.123", 2024, 3, 5, 14, 7, 9, 123},
        {"2024-03-05T14:07:09,123456789", 2024, 3, 5, 14, 7, 9, 123},
        {"2024-02-29 23:59:59.999", 2024, 2, 29, 23, 59, 59, 999},
        {"0001-01-01", 1, 1, 1, 0, 0, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::optional<TTimeStamp> ts = ParseTimeText(c.Text);
        ASSERT_TRUE(ts.has_value());
        const TTimeStamp want = TimeStampFromLocalTime({c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second, c.Ms});
        EXPECT_EQ(ts->Date, want.Date);
        EXPECT_EQ(ts->Time, want.Time);
    }
    // Rejected: missing or single-digit parts, an out-of-range month, day, hour or minute,
    // trailing text or space, a dangling separator, a ten-digit fraction, malformed or
    // out-of-range offsets, and non-ASCII digits.
    for (const char* bad : {"", "2024", "2024-03", "2024-3-05", "2024-03-5", "24-03-05", "2024-00-10", "2024-13-01",
                            "2023-02-29", "2024-04-31", "2024-03-05 ", "2024-03-05 7:00", "2024-03-05 14", "2024-03-05 14:60",
                            "2024-03-05 24:00", "2024-03-05 14:07:", "2024-03-05 14:07:09.", "2024-03-05 14:07:09.x",
                            "2024-03-05 14:07:09.1234567890", "2024-03-05T14:07+5", "2024-03-05T14:07+24:00",
                            "2024-03-05T14:07+05:60", "2024-03-05T14:07Zx", "2024-03-05Z", "2024-03-05x", "２０２４-03-05"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseTimeText(bad).has_value());
    }
}

TEST(Clock, OrdersTimeStampsByDateThenTime) {
    // The date decides first: the last millisecond of day 10 is before midnight of day 11, and
    // equal stamps are not before each other.
    EXPECT_TRUE(TimeStampBefore({86399999, 10}, {0, 11}));
    EXPECT_FALSE(TimeStampBefore({0, 11}, {86399999, 10}));
    EXPECT_TRUE(TimeStampBefore({5, 10}, {6, 10}));
    EXPECT_FALSE(TimeStampBefore({6, 10}, {6, 10}));
}

}  // namespace vt
