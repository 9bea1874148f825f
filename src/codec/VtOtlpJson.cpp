/*
 * Builds an OTLP/HTTP JSON logs export request. OtlpLogsRequestJson groups records by application
 * and computer name, then writes one resourceLogs per group, calling AppendRecord for each record.
 * AppendRecord converts the message's local time stamp to Unix nanoseconds through
 * UnixNanoFromTimeStamp, which uses DaysFromCivil and the OS UTC offset. Records hold message
 * pointers that must stay valid for the whole call.
 */
#include "codec/VtOtlpJson.h"

#include <string_view>
#include <utility>
#include <vector>

#include "codec/VtMessageJson.h"
#include "core/VtClock.h"
#include "platform/VtOsTime.h"

namespace vt {

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // January and February count as months of the previous year, so a leap day falls last; years
    // are then split into 400-year eras of 146097 days.
    y -= m <= 2 ? 1 : 0;
    // This floors for years before 0: y = -1 gives era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // This is the day of the year counted from March: March 1 gives (0+2)/5 = 0, and January 1
    // gives (1530+2)/5 = 306.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y becomes 1969, era 4, yoe 369 and doe 135080, and 4*146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Pass first=true for the opening element of an attributes array so no comma precedes it.
void AppendStringAttribute(std::string& out, std::string_view key, const std::string& value, bool first = false) {
    if (!first) out += ',';
    out += "{\"key\":";
    AppendJsonString(out, key);
    out += ",\"value\":{\"stringValue\":";
    AppendJsonString(out, value);
    out += "}}";
}

// This always writes a leading comma, so it never opens an array; the value goes as a quoted
// decimal string.
void AppendIntAttribute(std::string& out, std::string_view key, int64_t value) {
    out += ",{\"key\":";
    AppendJsonString(out, key);
    out += ",\"value\":{\"intValue\":\"";
    out += std::to_string(value);
    out += "\"}}";
}

void AppendRecord(std::string& out, const TVtOtlpRecord& r) {
    const TVantrelMessage& m = *r.Msg;
    out += '{';
    // timeUnixNano is left out when the stamp holds no valid time, so its trailing comma is
    // written only inside this branch.
    if (const std::optional<int64_t> t = UnixNanoFromTimeStamp(m.TimeStamp())) {
        out += "\"timeUnixNano\":\"";
        out += std::to_string(*t);
        out += "\",";
    }
    out += "\"observedTimeUnixNano\":\"";
    out += std::to_string(r.ObservedUnixNano);
    out += "\",\"body\":{\"stringValue\":";
    AppendJsonString(out, m.MsgText());
    out += "},\"attributes\":[";
    AppendStringAttribute(out, "vantrel.dispatch_id", m.DispatchID(), true);
    AppendStringAttribute(out, "vantrel.category", m.Category());
    AppendStringAttribute(out, "vantrel.details", m.Details());
    AppendIntAttribute(out, "vantrel.msg_type", m.MsgType());
    AppendStringAttribute(out, "thread.name", m.ThreadName());
    AppendIntAttribute(out, "process.pid", m.ProcessID());
    out += "]}";
}

}  // namespace

std::optional<int64_t> UnixNanoFromTimeStamp(TTimeStamp ts) {
    os::TLocalTime t{};
    if (!LocalTimeFromTimeStamp(ts, t)) return std::nullopt;
    const int64_t days = DaysFromCivil(t.Year, t.Month, t.Day);
    const int64_t localSeconds = days * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
    // Local seconds minus the offset the OS reports for that local moment give UTC seconds.
    const int64_t utcSeconds = localSeconds - os::UtcOffsetSecondsAt(t);
    // Milliseconds times 1000000 give nanoseconds; the stamp carries nothing finer.
    return utcSeconds * 1000000000 + static_cast<int64_t>(t.Millisecond) * 1000000;
}

std::string OtlpLogsRequestJson(std::span<const TVtOtlpRecord> records) {
    // The (application, computer) pairs in the order they first appear, and
    // the records of each.
    std::vector<std::pair<const TVantrelMessage*, std::vector<const TVtOtlpRecord*>>> groups;
    for (const TVtOtlpRecord& r : records) {
        // A linear search of the groups for each record, so the cost grows with records times
        // distinct pairs.
        auto it = groups.begin();
        for (; it != groups.end(); ++it)
            if (it->first->AppName() == r.Msg->AppName() && it->first->ComputerName() == r.Msg->ComputerName()) break;
        if (it == groups.end()) {
            groups.emplace_back(r.Msg, std::vector<const TVtOtlpRecord*>{});
            it = groups.end() - 1;
        }
        // This stores pointers into records, which the span leaves unchanged for the duration of
        // the call.
        it->second.push_back(&r);
    }
    std::string out = "{\"resourceLogs\":[";
    bool firstGroup = true;
    for (const auto& [first, group] : groups) {
        if (!firstGroup) out += ',';
        firstGroup = false;
        out += "{\"resource\":{\"attributes\":[";
        // Resource attributes come from the group's first message; every record in the group
        // shares these two names.
        AppendStringAttribute(out, "service.name", first->AppName(), true);
        AppendStringAttribute(out, "host.name", first->ComputerName());
        out += "]},\"scopeLogs\":[{\"scope\":{\"name\":";
        AppendJsonString(out, VtOtlpScopeName);
        out += "},\"logRecords\":[";
        for (size_t i = 0; i < group.size(); ++i) {
            if (i > 0) out += ',';
            AppendRecord(out, *group[i]);
        }
        out += "]}]}";
    }
    out += "]}";
    return out;
}

}  // namespace vt
