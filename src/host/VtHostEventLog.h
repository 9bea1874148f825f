#pragma once
// What the dispatcher host writes to the system event log, under the source
// name "VantrelDispatcher": its start, its stop, and every error of the
// dispatcher log. The dispatcher log calls Entry from every thread; one lock
// keeps the event log to one writer at a time.

#include <cstdint>
#include <mutex>
#include <string_view>

#include "config/VtEventLog.h"
#include "core/VtDispatcherGlobal.h"

namespace vt {

inline constexpr const char* VtEventSourceName = "VantrelDispatcher";

// Event IDs and categories of the host's entries.
inline constexpr uint32_t VtEventHostStarted = 1000;
inline constexpr uint32_t VtEventHostStopped = 1001;
inline constexpr uint32_t VtEventDispatcherError = 1002;
inline constexpr uint16_t VtEventCategoryService = 1;
inline constexpr uint16_t VtEventCategoryDispatcher = 2;

class TVtHostEventLog {
public:
    explicit TVtHostEventLog(IVtEventLogSink& sink = SystemEventLogSink()) : FLog(VtEventSourceName, sink) {}

    void Started(std::string_view version, uint32_t pid);
    void Stopped();
    // One dispatcher-log entry: errors are written, every other type is not.
    void Entry(TLogMessageType type, std::string_view text);

private:
    void Write(std::string_view text, TVtEventLogEntryType type, uint32_t id, uint16_t category);

    std::mutex FLock;
    TVtEventLog FLog;
    bool FFailureShown = false;
};

}  // namespace vt
