#pragma once
// Which log-file paths the dispatcher may write: the host's IsPathAllowed.
//
// Without RestrictFolders every path is allowed. With it, a path is allowed
// only when, made absolute and with "." and "..", and the symbolic links of
// the parts that exist, resolved, it lies inside one of the folders named by
// the folder variables (each resolved the same way). A log file that is a
// symbolic link counts where the link points.

#include <optional>
#include <string>
#include <string_view>

#include "core/VtDispatcherGlobal.h"

namespace vt {

class TVtDispatcherSettings;

// The path with every backslash turned into "/". Applications written for
// Windows separate folders with backslashes in File paths and folder
// variables; here a backslash is a folder separator too, never part of a name.
std::string WithSlashSeparators(std::string_view path);

bool IsPathAllowedBySettings(const TVtDispatcherSettings& settings, const std::string& path);

// Where the log file `name` (the name actually opened, renamed or removed:
// with its part number, date and extension) may be reached, for the host's
// LogFilePlace. Without RestrictFolders: anywhere (an empty Root). With it:
// the folder variable's folder (resolved) that holds the file's folder
// (resolved: the links that lead to it are fine), and the file's name below
// that folder, which is opened without following a link out of the folder;
// std::nullopt when no folder holds it, or the name names no file ("",
// ending in "/", "." or "..").
std::optional<TVtLogFilePlace> LogFilePlaceBySettings(const TVtDispatcherSettings& settings, const std::string& name);

}  // namespace vt
