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

// The offset from UTC, in seconds east, that local time has at the given
// local calendar time (the Millisecond part is ignored). A time that a
// change to or from summer time skips or repeats gets the offset that the
// C library picks for it.
int32_t UtcOffsetSecondsAt(const TLocalTime& t);

}  // namespace vt::os
