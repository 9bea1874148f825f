#pragma once
// The dispatcher log: one line per entry,
//   YYYY-MM-DD HH:MM:SS.mmm<TAB><short name><TAB><text>
// written to standard error and, when a log file is given, appended to it.
// A text is written on one line of printable text, whatever a sender put
// into it: a line break (LF, CR LF or CR) becomes the two characters "\n", a
// tab "\t", every other control character "\xHH" (C0 and DEL) or "\u00HH"
// (C1, U+0080 to U+009F, which some terminals obey as 8-bit controls), and
// bytes that are not UTF-8 become U+FFFD; other text, any script, stays as
// it is. The listener (the system log) gets the text in the same form.
// Calls come from every thread; lines never interleave.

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
    // The text as the line holds it (escaped as above).
    static std::string LineText(std::string_view text);

private:
    std::mutex FLock;
    std::FILE* FFile = nullptr;
    bool FToStderr = true;
    std::function<void(TLogMessageType, std::string_view)> FListener;
};

}  // namespace vt
