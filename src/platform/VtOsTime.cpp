/*
 * Converts Unix milliseconds to local calendar parts, and finds the UTC offset at a local time,
 * through localtime_r and mktime.
 */
#include "platform/VtOsTime.h"

#include <time.h>

namespace vt::os {

TLocalTime ToLocalTime(int64_t unixMs) {
    int64_t secs = unixMs / 1000;
    int64_t ms = unixMs % 1000;
    // Division truncates toward zero: -1 ms gives secs 0 and ms -1, shifted here to secs -1 and ms
    // 999.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const time_t t = static_cast<time_t>(secs);
    struct tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

int32_t UtcOffsetSecondsAt(const TLocalTime& t) {
    struct tm tm{};
    tm.tm_year = t.Year - 1900;
    tm.tm_mon = t.Month - 1;
    tm.tm_mday = t.Day;
    tm.tm_hour = t.Hour;
    tm.tm_min = t.Minute;
    tm.tm_sec = t.Second;
    // -1 lets mktime decide whether summer time applies.
    tm.tm_isdst = -1;
    // mktime normalizes `tm` in place and fills in tm_gmtoff for that time.
    if (mktime(&tm) == static_cast<time_t>(-1) && tm.tm_gmtoff == 0) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace vt::os
