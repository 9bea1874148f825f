/*
 * Writes each log line, escaped for a terminal and prefixed with local time and type name, to
 * stderr when FToStderr is set, to the file set by OpenFile, and to an optional listener. All
 * three outputs are written under FLock. OpenFile swaps the file in under the lock, and the
 * destructor closes the last one.
 */
#include "host/VtDispatcherLog.h"

#include <cerrno>
#include <cstring>

#include "base/VtErrors.h"
#include "client/VtMessageLines.h"
#include "core/VtClock.h"

namespace vt {

TVtDispatcherLog::~TVtDispatcherLog() {
    if (FFile != nullptr) std::fclose(FFile);
}

void TVtDispatcherLog::OpenFile(const std::string& path) {
    // "e": close-on-exec, so that no program the dispatcher starts holds it.
    std::FILE* f = std::fopen(path.c_str(), "abe");
    // Throws before taking the lock, so a failed open leaves the file already in use in place.
    if (f == nullptr) throw EVtFileError("Cannot open the log file " + path + ": " + std::strerror(errno));
    std::lock_guard lock(FLock);
    if (FFile != nullptr) std::fclose(FFile);
    FFile = f;
}

void TVtDispatcherLog::SetListener(std::function<void(TLogMessageType, std::string_view)> listener) {
    std::lock_guard lock(FLock);
    FListener = std::move(listener);
}

namespace {

// "YYYY-MM-DD HH:MM:SS.mmm<TAB>type<TAB>"
std::string LinePrefix(int64_t unixMs, TLogMessageType type) {
    std::string line = FormatLocalTime("yyyy-mm-dd hh:nn:ss.zzz", os::ToLocalTime(unixMs));
    line.push_back('\t');
    // A type outside LogMessageTypeNames is written as "?".
    line.append(static_cast<size_t>(type) < LogMessageTypeNames.size() ? LogMessageTypeNames[type] : "?");
    line.push_back('\t');
    return line;
}

}  // namespace

std::string TVtDispatcherLog::LineText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendForTerminal(out, text);
    return out;
}

std::string TVtDispatcherLog::FormatLine(int64_t unixMs, TLogMessageType type, std::string_view text) {
    std::string line = LinePrefix(unixMs, type);
    AppendForTerminal(line, text);
    return line;
}

void TVtDispatcherLog::Write(TLogMessageType type, std::string_view text) {
    // Texts carry what senders sent (dispatch IDs, destination strings):
    // every reader of the log, the system log included, gets them escaped.
    const std::string shown = LineText(text);
    // The line is built before the lock is taken, so the lock covers only the writes.
    std::string line = LinePrefix(VtNowUnixMs(), type);
    line.append(shown);
    line.push_back('\n');
    std::lock_guard lock(FLock);
    if (FToStderr) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        // Each line is flushed at once, so it is not held in the buffer.
        std::fflush(stderr);
    }
    if (FFile != nullptr) {
        std::fwrite(line.data(), 1, line.size(), FFile);
        std::fflush(FFile);
    }
    // The listener gets the escaped text without the prefix, still under the lock, so calls arrive
    // in the same order as the written lines.
    if (FListener) FListener(type, shown);
}

}  // namespace vt
