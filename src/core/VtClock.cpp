#include "core/VtClock.h"

#include <atomic>
#include <chrono>

namespace vt {
namespace {
constexpr int64_t kNotSet = INT64_MIN;
std::atomic<int64_t> gFixedNow{kNotSet};

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void Append2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

int64_t VtNowUnixMs() {
    const int64_t fixed = gFixedNow.load(std::memory_order_relaxed);
    if (fixed != kNotSet) return fixed;
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SetVtNowForTesting(std::optional<int64_t> unixMs) {
    gFixedNow.store(unixMs ? *unixMs : kNotSet, std::memory_order_relaxed);
}

os::TLocalTime VtLocalNow() { return os::ToLocalTime(VtNowUnixMs()); }

int32_t DayNumberFromDate(int year, int month, int day) {
    // 1899-12-30 is day 0.
    return static_cast<int32_t>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                                DaysFromCivil(1899, 12, 30));
}

int32_t VtToday() {
    const os::TLocalTime t = VtLocalNow();
    return DayNumberFromDate(t.Year, t.Month, t.Day);
}

std::string FormatLocalTime(std::string_view p, const os::TLocalTime& t) {
    std::string out;
    bool afterHour = false;
    size_t i = 0;
    const auto run = [&](char c) {
        size_t n = 0;
        while (i + n < p.size() && (p[i + n] | 0x20) == c) ++n;
        return n;
    };
    while (i < p.size()) {
        const char c = p[i];
        const char lc = static_cast<char>(c | 0x20);
        if (c == '"' || c == '\'') {
            const size_t end = p.find(c, i + 1);
            const size_t stop = end == std::string_view::npos ? p.size() : end;
            out.append(p.substr(i + 1, stop - i - 1));
            i = stop == p.size() ? stop : stop + 1;
            continue;
        }
        size_t n = 0;
        switch (lc) {
            case 'y':
                n = run('y');
                if (n >= 3) {
                    out += std::to_string(t.Year);
                } else {
                    Append2(out, t.Year % 100);
                }
                break;
            case 'm':
                n = run('m');
                if (afterHour) {  // "hh:mm" means minutes
                    if (n >= 2) Append2(out, t.Minute); else out += std::to_string(t.Minute);
                } else {
                    if (n >= 2) Append2(out, t.Month); else out += std::to_string(t.Month);
                }
                afterHour = false;
                i += n;
                continue;
            case 'd':
                n = run('d');
                if (n >= 2) Append2(out, t.Day); else out += std::to_string(t.Day);
                break;
            case 'h':
                n = run('h');
                if (n >= 2) Append2(out, t.Hour); else out += std::to_string(t.Hour);
                i += n;
                afterHour = true;
                continue;
            case 'n':
                n = run('n');
                if (n >= 2) Append2(out, t.Minute); else out += std::to_string(t.Minute);
                break;
            case 's':
                n = run('s');
                if (n >= 2) Append2(out, t.Second); else out += std::to_string(t.Second);
                break;
            case 'z':
                n = run('z');
                if (n >= 3) {
                    out.push_back(static_cast<char>('0' + t.Millisecond / 100));
                    Append2(out, t.Millisecond % 100);
                } else {
                    out += std::to_string(t.Millisecond);
                }
                break;
            default:
                out.push_back(c);
                ++i;
                continue;
        }
        i += n;
        afterHour = false;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Time stamps

namespace {

// Proleptic Gregorian calendar date of a day count from 1970-01-01.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// 1 January 0001 is day -719162 counted from 1970-01-01; its Date is 1.
constexpr int64_t kDate1970 = 719163;
// Date of 31 December 9999, the last day the text form can carry.
constexpr int32_t kLastDate = 3652059;

void AppendPadded(std::string& out, int value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

}  // namespace

TTimeStamp TimeStampFromLocalTime(const os::TLocalTime& t) {
    TTimeStamp ts;
    ts.Date = DayNumberFromDate(t.Year, t.Month, t.Day) + VtTimeStampDateDelta;
    ts.Time = ((t.Hour * 60 + t.Minute) * 60 + t.Second) * 1000 + t.Millisecond;
    return ts;
}

TTimeStamp VtTimeStampNow() { return TimeStampFromLocalTime(VtLocalNow()); }

bool LocalTimeFromTimeStamp(TTimeStamp ts, os::TLocalTime& t) {
    if (ts.Date < 1 || ts.Date > kLastDate || ts.Time < 0 || ts.Time >= VtMsPerDay) return false;
    CivilFromDays(static_cast<int64_t>(ts.Date) - kDate1970, t.Year, t.Month, t.Day);
    int ms = ts.Time;
    t.Millisecond = ms % 1000;
    ms /= 1000;
    t.Second = ms % 60;
    ms /= 60;
    t.Minute = ms % 60;
    t.Hour = ms / 60;
    return true;
}

std::string FormatTimeStamp(TTimeStamp ts) {
    os::TLocalTime t{};
    if (!LocalTimeFromTimeStamp(ts, t)) return {};
    std::string out;
    out.reserve(23);
    AppendPadded(out, t.Year, 4);
    out.push_back('-');
    AppendPadded(out, t.Month, 2);
    out.push_back('-');
    AppendPadded(out, t.Day, 2);
    out.push_back(' ');
    AppendPadded(out, t.Hour, 2);
    out.push_back(':');
    AppendPadded(out, t.Minute, 2);
    out.push_back(':');
    AppendPadded(out, t.Second, 2);
    out.push_back('.');
    AppendPadded(out, t.Millisecond, 3);
    return out;
}

std::string FormatIsoTimeStamp(TTimeStamp ts) {
    os::TLocalTime t{};
    if (!LocalTimeFromTimeStamp(ts, t)) return {};
    std::string out = FormatTimeStamp(ts);
    out[10] = 'T';
    int32_t offset = os::UtcOffsetSecondsAt(t) / 60;
    out.push_back(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    AppendPadded(out, offset / 60, 2);
    out.push_back(':');
    AppendPadded(out, offset % 60, 2);
    return out;
}

namespace {

// Reads exactly `n` digits at `pos`.
bool ReadDigits(std::string_view s, size_t& pos, size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return true;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<TTimeStamp> ParseTimeText(std::string_view s) {
    os::TLocalTime t{};
    size_t pos = 0;
    if (!ReadDigits(s, pos, 4, t.Year) || pos >= s.size() || s[pos++] != '-' || !ReadDigits(s, pos, 2, t.Month) ||
        pos >= s.size() || s[pos++] != '-' || !ReadDigits(s, pos, 2, t.Day))
        return std::nullopt;
    if (t.Year < 1 || t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month))
        return std::nullopt;
    std::optional<int> offsetMinutes;
    if (pos < s.size()) {
        if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
        ++pos;
        if (!ReadDigits(s, pos, 2, t.Hour) || pos >= s.size() || s[pos++] != ':' || !ReadDigits(s, pos, 2, t.Minute))
            return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!ReadDigits(s, pos, 2, t.Second)) return std::nullopt;
            if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                ++pos;
                size_t digits = 0;
                int ms = 0;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    if (digits < 3) ms = ms * 10 + (s[pos] - '0');
                    ++digits;
                    ++pos;
                }
                if (digits == 0 || digits > 9) return std::nullopt;
                for (size_t i = digits; i < 3; ++i) ms *= 10;
                t.Millisecond = ms;
            }
        }
        if (t.Hour > 23 || t.Minute > 59 || t.Second > 59) return std::nullopt;
        if (pos < s.size()) {
            if (s[pos] == 'Z') {
                ++pos;
                offsetMinutes = 0;
            } else if (s[pos] == '+' || s[pos] == '-') {
                const int sign = s[pos++] == '-' ? -1 : 1;
                int hh = 0;
                int mm = 0;
                if (!ReadDigits(s, pos, 2, hh)) return std::nullopt;
                if (pos < s.size() && s[pos] == ':') ++pos;
                if (pos < s.size() && !ReadDigits(s, pos, 2, mm)) return std::nullopt;
                if (hh > 23 || mm > 59) return std::nullopt;
                offsetMinutes = sign * (hh * 60 + mm);
            }
        }
    }
    if (pos != s.size()) return std::nullopt;
    TTimeStamp ts = TimeStampFromLocalTime(t);
    if (offsetMinutes) {
        // A moment of another zone: through UTC into this machine's local time.
        const int64_t unixMs = static_cast<int64_t>(ts.Date - kDate1970) * VtMsPerDay + ts.Time -
                               static_cast<int64_t>(*offsetMinutes) * 60000;
        ts = TimeStampFromLocalTime(os::ToLocalTime(unixMs));
    }
    return ts;
}

}  // namespace vt
