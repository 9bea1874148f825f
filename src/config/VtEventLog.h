#pragma once
// The system event log: TVtEventLog writes entries under an event source name.
// On Linux the entries go to the system log (syslog, journald): the source
// name becomes the entry's identifier, the entry type its priority
// (information, warning, error), and the event ID and category are written at
// the start of the text, "Event <id>, category <category>: <message>".
//
// The object opens the log on its first WriteEntry, not when it is created,
// and keeps it open until it is destroyed. Where the entries go is an
// IVtEventLogSink; the system one is the default, tests supply their own.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/VtErrors.h"

namespace vt {

enum TVtEventLogEntryType : uint8_t { etInfo, etWarning, etError };

class EVtEventLogException : public EVtError {
public:
    using EVtError::EVtError;
};

inline constexpr const char* EventLogNoSourceName = "Event log source name not specified";
inline constexpr const char* EventLogCannotRegister = "Could not register event source";

// Where the entries of an event log go.
class IVtEventLogSink {
public:
    virtual ~IVtEventLogSink() = default;
    // Opens the log for a source; a handle that is not 0, or 0 when the source
    // cannot be opened.
    virtual uintptr_t Open(const std::string& sourceName) = 0;
    virtual void Write(uintptr_t handle, TVtEventLogEntryType type, const std::string& text) = 0;
    virtual void Close(uintptr_t handle) = 0;
};

// The system log. Its identifier is process-wide: one source per process.
IVtEventLogSink& SystemEventLogSink();

class TVtEventLog {
public:
    explicit TVtEventLog(std::string sourceName, IVtEventLogSink& sink = SystemEventLogSink());
    ~TVtEventLog();
    TVtEventLog(const TVtEventLog&) = delete;
    TVtEventLog& operator=(const TVtEventLog&) = delete;

    const std::string& SourceName() const { return FSourceName; }
    // 0 while the log is not open.
    uintptr_t Handle() const { return FHandle; }

    // Writes one entry, opening the log first when needed. Throws
    // EVtEventLogException when the source name is empty or the log cannot be
    // opened; the object then stays closed and a later call tries again.
    void WriteEntry(std::string_view msg, TVtEventLogEntryType entryType, uint32_t eventID, uint16_t category);

    // The text written for an entry.
    static std::string EntryText(std::string_view msg, uint32_t eventID, uint16_t category);

private:
    void EnsureOpen();

    std::string FSourceName;
    uintptr_t FHandle = 0;
    IVtEventLogSink& FSink;
};

}  // namespace vt
