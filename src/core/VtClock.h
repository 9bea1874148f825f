#pragma once
// The dispatcher's clock. Everything that depends on "now" (file names with a
// date, the age of saved bindings, time stamps) asks here, so that tests can
// set the time instead of waiting for days to pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"
#include "platform/VtOsTime.h"

namespace vt {

// Milliseconds since 1970-01-01 UTC: the real time, or the time set for tests.
int64_t VtNowUnixMs();
// Sets (or, with nullopt, clears) a fixed time for tests.
void SetVtNowForTesting(std::optional<int64_t> unixMs);

// The local date and time now.
os::TLocalTime VtLocalNow();

// Whole days since 30 December 1899 of a local calendar date
// (1 January 2024 is 45292).
int32_t DayNumberFromDate(int year, int month, int day);
// Today's day number, local time.
int32_t VtToday();

// Formats a local time with date-pattern tokens: yyyy, yy, mm, m, dd, d, hh,
// h, nn, n, ss, s, zzz; text in double or single quotes is copied; every other
// character is copied as it stands. "mm" and "m" are the month, except right
// after an "hh" or "h" token with only other characters (no token) between
// them, as in "hh:mm": there they are the minutes. "nn" and "n" are always
// the minutes.
std::string FormatLocalTime(std::string_view pattern, const os::TLocalTime& t);

// Days from 1 January 0001 to 30 December 1899: a TTimeStamp's Date is the
// day number of the calendar date counted from 1899-12-30 plus this.
inline constexpr int32_t VtTimeStampDateDelta = 693594;
inline constexpr int32_t VtMsPerDay = 86400000;

// The local calendar time as a TTimeStamp (Time: milliseconds since local
// midnight; Date: days since 1 January 0001, plus one).
TTimeStamp TimeStampFromLocalTime(const os::TLocalTime& t);
// Now, local time (follows the clock's test time when one is set).
TTimeStamp VtTimeStampNow();
// The calendar parts of a time stamp; false when it holds no valid date and
// time (Date below 1 or past 31 December 9999, Time outside one day).
bool LocalTimeFromTimeStamp(TTimeStamp ts, os::TLocalTime& t);
// "yyyy-mm-dd hh:nn:ss.zzz"; "" when the time stamp holds no valid time.
std::string FormatTimeStamp(TTimeStamp ts);
// ISO 8601 with the offset that local time has at that moment here:
// "2024-03-05T14:07:09.123+01:00"; "" when the time stamp holds no valid
// time. A time stamp holds local time without its offset, so the offset is
// the one of this machine's time zone (TZ) at that local time.
std::string FormatIsoTimeStamp(TTimeStamp ts);

// Reads a time a user typed, as local time: "YYYY-MM-DD", optionally
// followed by " HH:MM", ":SS" and ".fff" (up to 9 digits, milliseconds
// kept); "T" may stand for the blank (ISO 8601), and after a time "Z" or an
// offset "+HH:MM", "-HH:MM", "+HHMM" or "+HH" makes it a time of that zone,
// turned into local time here. nullopt for anything else or a date or time
// that does not exist (2023-02-29, 24:00).
std::optional<TTimeStamp> ParseTimeText(std::string_view text);

// Orders time stamps by date, then time.
inline bool TimeStampBefore(TTimeStamp a, TTimeStamp b) {
    return a.Date != b.Date ? a.Date < b.Date : a.Time < b.Time;
}

}  // namespace vt
