#include "client/VtClientMessage.h"

#include <filesystem>

#include "config/VantrelPlatform.h"
#include "core/VtClock.h"
#include "core/VtText.h"
#include "platform/VtOs.h"
#include "platform/VtOsThreadName.h"

namespace vt {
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

TVtSenderIdentity TVtSenderIdentity::OfThisProcess() {
    TVtSenderIdentity id;
    id.ProcessID = os::CurrentProcessId();
    id.AppName = SanitizeUtf8(std::filesystem::path(os::ExecutablePath()).filename().string());
    id.ComputerName = SanitizeUtf8(GetLocalComputerName());
    return id;
}

std::string CurrentThreadDisplayName() {
    if (os::IsMainThread()) return "Main";
    return SanitizeUtf8(os::CurrentThreadName());
}

TVantrelMessage TVtMessageBuilder::Stamped(int32_t msgType) const {
    TVantrelMessage m;
    m.SetMsgType(msgType);
    m.SetDispatchID(FDispatchID);
    m.SetTimeStamp(VtTimeStampNow());
    m.SetProcessID(FIdentity.ProcessID);
    m.SetThreadName(CurrentThreadDisplayName());
    m.SetAppName(FIdentity.AppName);
    m.SetComputerName(FIdentity.ComputerName);
    return m;
}

TVantrelMessage TVtMessageBuilder::LogEntry(int32_t msgType, std::string_view text, std::string_view details,
                                            std::string_view category) const {
    TVantrelMessage m = Stamped(msgType);
    m.SetMsgText(SanitizeUtf8(text));
    m.SetDetails(SanitizeUtf8(details));
    m.SetCategory(SanitizeUtf8(category));
    return m;
}

TVantrelMessage TVtMessageBuilder::Registration(std::string_view destination) const {
    TVantrelMessage m = Stamped(vmtRegister);
    m.SetMsgText(SanitizeUtf8(destination));
    return m;
}

TVantrelMessage TVtMessageBuilder::Unregistration() const { return Stamped(vmtUnregister); }

}  // namespace vt
