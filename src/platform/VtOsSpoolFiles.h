#pragma once
// Folder operations of the forwarding destinations' on-disk spool: private
// folders, and making a folder's entries (new, renamed or removed files)
// durable.

#include <string>

namespace vt::os {

// Makes `path` a folder of mode 0700 owned by the effective user: creates it
// so when missing, and narrows the mode of an existing folder of this user.
// A symbolic link, another kind of file or another user's folder is refused.
// Returns "" when that holds, else the reason.
std::string MakePrivateFolder(const std::string& path);

// Flushes the folder's entries to the disk, so that files created, renamed
// or removed in it stay so after a crash of the machine. False with `err`.
bool SyncFolder(const std::string& path, int& err);

}  // namespace vt::os
