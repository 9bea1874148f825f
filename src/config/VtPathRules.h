#pragma once
// Which log-file paths the dispatcher may write: the host's IsPathAllowed.
//
// Without RestrictFolders every path is allowed. With it, a path is allowed
// only when, made absolute and with "." and "..", and the symbolic links of
// the parts that exist, resolved, it lies inside one of the folders named by
// the folder variables (each resolved the same way). A log file that is a
// symbolic link counts where the link points.

#include <string>
#include <string_view>

namespace vt {

class TVtDispatcherSettings;

// The path with every backslash turned into "/". Applications written for
// Windows separate folders with backslashes in File paths and folder
// variables; here a backslash is a folder separator too, never part of a name.
std::string WithSlashSeparators(std::string_view path);

bool IsPathAllowedBySettings(const TVtDispatcherSettings& settings, const std::string& path);

}  // namespace vt
