#pragma once
// Local time of the machine.

#include <cstdint>

namespace vt::os {

struct TLocalTime {
    int Year, Month, Day;  // Month 1-12, Day 1-31
    int Hour, Minute, Second, Millisecond;
};

// Breaks a time (milliseconds since 1970-01-01 UTC) into local calendar parts.
TLocalTime ToLocalTime(int64_t unixMs);

}  // namespace vt::os
