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

}  // namespace vt
