#pragma once
// Installation and data folders, and the computer and user names. Every
// folder ends with "/". Environment variables let tests, containers and
// several instances on one machine keep away from a user's real folders:
//
//   GetInstallPath       VANTREL_INSTALL_PATH; else the parent of the running
//                        program's folder when that folder is named "bin"; else "".
//   GetUserDataFolder    VANTREL_USER_DATA_DIR; else
//                        ${XDG_DATA_HOME:-$HOME/.local/share}/Daltrix/Vantrel/5.0/;
//                        created on every call; the program's folder when it
//                        cannot be had.
//   GetCommonDataFolder  VANTREL_COMMON_DATA_DIR; else /var/lib/Daltrix/Vantrel/5.0/;
//                        created on every call; the program's folder when it
//                        does not exist and cannot be created.

#include <string>
#include <string_view>

namespace vt {

inline constexpr const char* VtDataSubPath = "Daltrix/Vantrel/5.0/";
inline constexpr const char* VtLiveViewerSubPath = "bin/vtliveviewer";

std::string GetInstallPath();
std::string GetUserDataFolder();
std::string GetCommonDataFolder();
std::string GetDispatcherDataFolder();  // the same as GetCommonDataFolder
// The folder GetDispatcherDataFolder names, without creating it (for looking
// only): VANTREL_COMMON_DATA_DIR, else /var/lib/Daltrix/Vantrel/5.0/.
std::string DispatcherDataFolderName();
// Install path + "bin/vtliveviewer"; "" without an install path.
std::string GetLiveViewerPath();
// Host name up to its first ".", at most 15 characters; "" on failure.
std::string GetLocalComputerName();
// Name of the effective user, at most 80 characters; "" on failure.
std::string GetCurrentUserName();
// Folder of the running program, ending with "/".
std::string GetExecutableFolder();

// The folder of the dispatcher's local sockets, ending with "/":
// VANTREL_RUNTIME_DIR; else $XDG_RUNTIME_DIR/vantrel/; else /tmp/vantrel-<uid>/,
// created with mode 0700 and refused (EVtFileError with the reason) when it
// exists but is not a folder owned by this user with mode 0700. The first two
// are created when missing.
std::string GetRuntimeFolder();
inline constexpr const char* VtDispatcherSocketName = "VtDispatcher.sock";
inline constexpr const char* VtLiveViewerSocketName = "VtLiveViewer.sock";

// The runtime folder of the system service (VantrelDispatcher.service).
inline constexpr const char* VtServiceRuntimeFolder = "/run/vantrel/";

// The runtime folder in which the tools and the client library find the
// dispatcher they talk to, and in which vtliveviewer listens for it:
// GetRuntimeFolder when VANTREL_RUNTIME_DIR is set or a dispatcher's socket
// lies there (the user's own dispatcher); else the service's folder when its
// socket lies there; else GetRuntimeFolder (its error when it has none).
// `serviceFolder` (ending with "/") is VtServiceRuntimeFolder except in tests.
std::string GetClientRuntimeFolder(const std::string& serviceFolder = VtServiceRuntimeFolder);

// The choice above without the system calls behind it.
enum class TVtClientFolder { Own, Service };
TVtClientFolder ChooseClientRuntimeFolder(bool runtimeDirSet, bool ownUsable, bool ownHasDispatcher,
                                          bool serviceHasDispatcher);

// The rules above without the system calls behind them.
// The folder of a program path, ending with "/"; "./" when it has none.
std::string FolderOfExecutable(std::string_view exePath);
// The parent of the program's folder when that folder is named "bin"
// (ending with "/"); "" otherwise.
std::string InstallPathOfExecutable(std::string_view exePath);
// The host name up to its first ".", at most 15 characters (UTF-16 units).
std::string ShortComputerName(std::string_view hostName);

}  // namespace vt
