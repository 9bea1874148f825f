#pragma once
// Which log-file paths the dispatcher may write: the host's IsPathAllowed.
//
// Without RestrictFolders every path is allowed. With it, a path is allowed
// only when, made absolute and with "." and "..", and the symbolic links of
// the parts that exist, resolved, it lies inside one of the folders named by
// the folder variables (each resolved the same way). A log file that is a
// symbolic link counts where the link points.

#include <string>

namespace vt {

class TVtDispatcherSettings;

bool IsPathAllowedBySettings(const TVtDispatcherSettings& settings, const std::string& path);

}  // namespace vt
