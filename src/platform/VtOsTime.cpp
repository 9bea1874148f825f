#include "platform/VtOsTime.h"

#include <time.h>

namespace vt::os {

TLocalTime ToLocalTime(int64_t unixMs) {
    int64_t secs = unixMs / 1000;
    int64_t ms = unixMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    const time_t t = static_cast<time_t>(secs);
    struct tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

}  // namespace vt::os
