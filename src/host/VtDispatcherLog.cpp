#include "host/VtDispatcherLog.h"

#include <cerrno>
#include <cstring>

#include "base/VtErrors.h"
#include "core/VtClock.h"

namespace vt {

TVtDispatcherLog::~TVtDispatcherLog() {
    if (FFile != nullptr) std::fclose(FFile);
}

void TVtDispatcherLog::OpenFile(const std::string& path) {
    // "e": close-on-exec, so that no program the dispatcher starts holds it.
    std::FILE* f = std::fopen(path.c_str(), "abe");
    if (f == nullptr) throw EVtFileError("Cannot open the log file " + path + ": " + std::strerror(errno));
    std::lock_guard lock(FLock);
    if (FFile != nullptr) std::fclose(FFile);
    FFile = f;
}

void TVtDispatcherLog::SetListener(std::function<void(TLogMessageType, std::string_view)> listener) {
    std::lock_guard lock(FLock);
    FListener = std::move(listener);
}

std::string TVtDispatcherLog::FormatLine(int64_t unixMs, TLogMessageType type, std::string_view text) {
    std::string line = FormatLocalTime("yyyy-mm-dd hh:nn:ss.zzz", os::ToLocalTime(unixMs));
    line.push_back('\t');
    line.append(static_cast<size_t>(type) < LogMessageTypeNames.size() ? LogMessageTypeNames[type] : "?");
    line.push_back('\t');
    line.reserve(line.size() + text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
        if (c == '\n' || c == '\r') {
            line.append("\\n");
        } else {
            line.push_back(c);
        }
    }
    return line;
}

void TVtDispatcherLog::Write(TLogMessageType type, std::string_view text) {
    std::string line = FormatLine(VtNowUnixMs(), type, text);
    line.push_back('\n');
    std::lock_guard lock(FLock);
    if (FToStderr) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    if (FFile != nullptr) {
        std::fwrite(line.data(), 1, line.size(), FFile);
        std::fflush(FFile);
    }
    if (FListener) FListener(type, text);
}

}  // namespace vt
