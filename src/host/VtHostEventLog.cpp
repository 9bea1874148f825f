/*
 * Writes the host's start, its stop and the dispatcher log's errors through one TVtEventLog, one
 * writer at a time, and turns a failing write into a single standard-error line.
 */
#include "host/VtHostEventLog.h"

#include <cstdio>
#include <exception>
#include <string>

#include "core/VtLogTexts.h"

namespace vt {

void TVtHostEventLog::Started(std::string_view version, uint32_t pid) {
    Write(VtFormat(texts::HostStarted, std::string(version), static_cast<int>(pid)), etInfo, VtEventHostStarted,
          VtEventCategoryService);
}

void TVtHostEventLog::Stopped() { Write(texts::HostStopped, etInfo, VtEventHostStopped, VtEventCategoryService); }

void TVtHostEventLog::Entry(TLogMessageType type, std::string_view text) {
    // Warnings and information entries are dropped here.
    if (type == lmError) Write(text, etError, VtEventDispatcherError, VtEventCategoryDispatcher);
}

void TVtHostEventLog::Write(std::string_view text, TVtEventLogEntryType type, uint32_t id, uint16_t category) {
    std::lock_guard lock(FLock);
    try {
        FLog.WriteEntry(text, type, id, category);
    } catch (const std::exception& e) {
        // Called from inside the dispatcher log, which cannot take an entry
        // about itself here: standard error, once.
        if (!FFailureShown) std::fprintf(stderr, "vtdispatcher: event log: %s\n", e.what());
        // Set under the lock, so every later failure stays silent, whichever thread it comes from.
        FFailureShown = true;
    }
}

}  // namespace vt
