#pragma once
// The file operations of the File destination, each asking the host where
// the name actually used may be reached (TVtLogFilePlace): anywhere, or only
// beneath one folder and without following a symbolic link out of it. The
// host is asked every time, so a part number, a date, a renamed incomplete
// file or a link made after the registration are all checked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/VtOsLogFile.h"

namespace vt {

enum class TVtLogFileOpen { Ok, NotFound, Failed, NotAllowed };

// Opens the log file `name` as os::TLogFile::OpenExisting does (with
// `create`: as Create does). NotAllowed, reported to the dispatcher log,
// when the host does not allow the name or a link would lead out of the
// allowed folder; otherwise `err` holds the error of Failed.
TVtLogFileOpen OpenLogFile(os::TLogFile& file, const std::string& name, bool create, bool lock, int& err);

// As the os:: functions of the same purpose; a name that is not allowed is
// neither listed, measured, removed nor renamed (EXDEV).
std::vector<std::string> ListLogFileNames(const std::string& dir, std::string_view prefix, std::string_view suffix);
int64_t LogFileSize(const std::string& path);
bool DeleteLogFile(const std::string& path);
bool RenameLogFile(const std::string& from, const std::string& to, int& err);
bool TruncateLogFile(const std::string& path, int64_t size, int& err);

}  // namespace vt
