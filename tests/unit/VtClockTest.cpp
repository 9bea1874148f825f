#include <gtest/gtest.h>

#include "core/VtClock.h"

namespace vt {
namespace {

TEST(Clock, DayNumbersCountFrom30December1899) {
    EXPECT_EQ(DayNumberFromDate(1899, 12, 30), 0);
    EXPECT_EQ(DayNumberFromDate(1900, 1, 1), 2);
    EXPECT_EQ(DayNumberFromDate(2024, 1, 1), 45292);
    EXPECT_EQ(DayNumberFromDate(2024, 3, 1) - DayNumberFromDate(2024, 2, 28), 2);  // leap year
}

TEST(Clock, FixedTimeForTests) {
    SetVtNowForTesting(1700000000123);
    EXPECT_EQ(VtNowUnixMs(), 1700000000123);
    SetVtNowForTesting(std::nullopt);
    EXPECT_GT(VtNowUnixMs(), 1700000000123);
}

TEST(Clock, FormatsDatePatterns) {
    const os::TLocalTime t{2024, 1, 5, 7, 8, 9, 42};
    struct Case {
        const char* Pattern;
        const char* Text;
    };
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
}  // namespace vt
