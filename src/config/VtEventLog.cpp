/*
 * Writes event log entries through a sink chosen at construction, the system log by default.
 * TVtEventLog opens the sink on its first WriteEntry, keeps the handle it returned, and closes it
 * in its destructor only when that handle is not 0. TSystemEventLogSink maps etWarning and etError
 * onto the matching syslog levels and everything else onto Info.
 */
#include "config/VtEventLog.h"

#include <utility>

#include "platform/VtOsSyslog.h"

namespace vt {
namespace {

class TSystemEventLogSink : public IVtEventLogSink {
public:
    uintptr_t Open(const std::string& sourceName) override {
        os::SyslogOpen(sourceName);
        // There is no handle to the system log; any value but 0 marks it open.
        return 1;
    }
    void Write(uintptr_t, TVtEventLogEntryType type, const std::string& text) override {
        os::TSyslogLevel level = os::TSyslogLevel::Info;
        if (type == etWarning) level = os::TSyslogLevel::Warning;
        if (type == etError) level = os::TSyslogLevel::Error;
        os::SyslogWrite(level, text);
    }
    void Close(uintptr_t) override { os::SyslogClose(); }
};

}  // namespace

IVtEventLogSink& SystemEventLogSink() {
    static TSystemEventLogSink sink;
    return sink;
}

TVtEventLog::TVtEventLog(std::string sourceName, IVtEventLogSink& sink)
    : FSourceName(std::move(sourceName)), FSink(sink) {}

TVtEventLog::~TVtEventLog() {
    if (FHandle != 0) FSink.Close(FHandle);
}

void TVtEventLog::EnsureOpen() {
    if (FHandle != 0) return;
    // Checked before Open so an empty name never reaches the sink; FHandle stays 0, so the next
    // WriteEntry checks again.
    if (FSourceName.empty()) throw EVtEventLogException(EventLogNoSourceName);
    // No source needs registering here: the system log takes any identifier.
    FHandle = FSink.Open(FSourceName);
    if (FHandle == 0) throw EVtEventLogException(EventLogCannotRegister);
}

std::string TVtEventLog::EntryText(std::string_view msg, uint32_t eventID, uint16_t category) {
    // For msg "disk full", event 7 and category 2 the text is "Event 7, category 2: disk full".
    std::string text = "Event " + std::to_string(eventID) + ", category " + std::to_string(category) + ": ";
    text.append(msg);
    return text;
}

void TVtEventLog::WriteEntry(std::string_view msg, TVtEventLogEntryType entryType, uint32_t eventID,
                             uint16_t category) {
    EnsureOpen();
    FSink.Write(FHandle, entryType, EntryText(msg, eventID, category));
}

}  // namespace vt
