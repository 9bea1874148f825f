#pragma once
// The dispatcher log: one line per entry,
//   YYYY-MM-DD HH:MM:SS.mmm<TAB><short name><TAB><text>
// written to standard error and, when a log file is given, appended to it.
// Line breaks inside a text are written as the two characters "\n". Calls
// come from every thread; lines never interleave.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/VtDispatcherGlobal.h"

namespace vt {

class TVtDispatcherLog {
public:
    TVtDispatcherLog() = default;
    ~TVtDispatcherLog();
    TVtDispatcherLog(const TVtDispatcherLog&) = delete;
    TVtDispatcherLog& operator=(const TVtDispatcherLog&) = delete;

    // Appends to this file from now on; throws EVtFileError when it cannot
    // be opened.
    void OpenFile(const std::string& path);
    // Whether lines also go to standard error (on by default).
    void SetToStderr(bool value) { FToStderr = value; }
    // Called with every entry after it was written (the event log uses it).
    void SetListener(std::function<void(TLogMessageType, std::string_view)> listener);

    void Write(TLogMessageType type, std::string_view text);

    // The line as written, without the final line break.
    static std::string FormatLine(int64_t unixMs, TLogMessageType type, std::string_view text);

private:
    std::mutex FLock;
    std::FILE* FFile = nullptr;
    bool FToStderr = true;
    std::function<void(TLogMessageType, std::string_view)> FListener;
};

}  // namespace vt
