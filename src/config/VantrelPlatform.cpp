/*
 * Resolves the install, data and runtime folders from environment variables with fallbacks, and
 * the short computer and user names. The rules live in plain helpers (FolderOfExecutable,
 * InstallPathOfExecutable, ShortComputerName, ChooseClientRuntimeFolder), and the Get functions
 * feed them with operating-system calls. The data folders fall back to the program's folder when
 * they cannot be created, while the runtime folder throws EVtFileError instead.
 */
#include "config/VantrelPlatform.h"

#include "base/VtErrors.h"
#include "base/VtText.h"
#include "platform/VtOs.h"

namespace vt {
namespace {

std::string WithSlash(std::string p) {
    // An empty path stays empty rather than turning into "/", the root.
    if (!p.empty() && p.back() != '/') p.push_back('/');
    return p;
}

// The folder named by an environment variable, created; "" when the variable
// is unset or empty, or the folder cannot be had.
std::string FolderFromEnv(const char* name, bool& set) {
    const auto v = os::GetEnv(name);
    // `set` tells the caller that the variable was given even when its folder failed. The caller
    // then uses the program's folder instead of the default location.
    set = v && !v->empty();
    if (!set) return {};
    const std::string folder = WithSlash(*v);
    return os::CreateDirectories(folder) ? folder : std::string();
}

}  // namespace

std::string FolderOfExecutable(std::string_view exePath) {
    const size_t slash = exePath.rfind('/');
    // A bare program name has no folder part, so the current directory is meant.
    if (slash == std::string_view::npos) return "./";
    return std::string(exePath.substr(0, slash + 1));
}

std::string InstallPathOfExecutable(std::string_view exePath) {
    std::string folder = FolderOfExecutable(exePath);  // ends with "/"
    // For "/prog" the folder is "/", which has no parent named "bin". For "/opt/vt/bin/prog",
    // "/opt/vt/bin/" loses its slash, "bin" follows the last "/", and "/opt/vt/" is returned.
    if (folder.size() < 2) return {};
    folder.pop_back();
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos || folder.substr(slash + 1) != "bin") return {};
    return folder.substr(0, slash + 1);
}

std::string ShortComputerName(std::string_view hostName) {
    // For example "build-07.lan" becomes "build-07" before the 15-unit cut.
    if (const size_t dot = hostName.find('.'); dot != std::string_view::npos) hostName = hostName.substr(0, dot);
    return Utf16Prefix(hostName, 15);
}

std::string GetExecutableFolder() { return FolderOfExecutable(os::ExecutablePath()); }

std::string GetInstallPath() {
    if (const auto v = os::GetEnv("VANTREL_INSTALL_PATH"); v && !v->empty()) return WithSlash(*v);
    return InstallPathOfExecutable(os::ExecutablePath());
}

std::string GetUserDataFolder() {
    bool set = false;
    // A variable whose folder cannot be created leads to the program's folder, not to the XDG
    // location.
    if (std::string f = FolderFromEnv("VANTREL_USER_DATA_DIR", set); set) return f.empty() ? GetExecutableFolder() : f;
    std::string base;
    // XDG_DATA_HOME wins over HOME. With neither set, `base` stays empty and the program's folder
    // is used.
    if (const auto xdg = os::GetEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
        base = WithSlash(*xdg);
    } else if (const auto home = os::GetEnv("HOME"); home && !home->empty()) {
        base = WithSlash(*home) + ".local/share/";
    }
    if (!base.empty()) {
        const std::string folder = base + VtDataSubPath;
        if (os::CreateDirectories(folder)) return folder;
    }
    return GetExecutableFolder();
}

std::string GetCommonDataFolder() {
    bool set = false;
    if (std::string f = FolderFromEnv("VANTREL_COMMON_DATA_DIR", set); set) return f.empty() ? GetExecutableFolder() : f;
    const std::string folder = std::string("/var/lib/") + VtDataSubPath;
    return os::CreateDirectories(folder) ? folder : GetExecutableFolder();
}

std::string GetDispatcherDataFolder() { return GetCommonDataFolder(); }

std::string DispatcherDataFolderName() {
    // Unlike GetCommonDataFolder, nothing is created, so the name is returned even when the folder
    // does not exist.
    if (const auto v = os::GetEnv("VANTREL_COMMON_DATA_DIR"); v && !v->empty()) return WithSlash(*v);
    return std::string("/var/lib/") + VtDataSubPath;
}

std::string GetLiveViewerPath() {
    const std::string install = GetInstallPath();
    return install.empty() ? std::string() : install + VtLiveViewerSubPath;
}

std::string GetLocalComputerName() { return ShortComputerName(os::HostName()); }

std::string GetCurrentUserName() { return Utf16Prefix(os::EffectiveUserName(), 80); }

std::string GetRuntimeFolder() {
    if (const auto v = os::GetEnv("VANTREL_RUNTIME_DIR"); v && !v->empty()) {
        const std::string folder = WithSlash(*v);
        if (!os::CreateDirectories(folder)) throw EVtFileError("Cannot create the runtime folder " + folder);
        return folder;
    }
    if (const auto xdg = os::GetEnv("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) {
        const std::string folder = WithSlash(*xdg) + "vantrel/";
        if (!os::CreateDirectories(folder)) throw EVtFileError("Cannot create the runtime folder " + folder);
        return folder;
    }
    // The fallback carries the effective uid so that each user gets a separate folder.
    // EnsurePrivateFolder gives an empty text when the folder can be used.
    const std::string folder = "/tmp/vantrel-" + std::to_string(os::EffectiveUid());
    // A shared folder such as /tmp lets anyone create this name first.
    if (const std::string why = os::EnsurePrivateFolder(folder); !why.empty())
        throw EVtFileError("The runtime folder " + folder + "/ cannot be used: " + why);
    // The check is made on the path without its slash; the slash is added only to the result.
    return folder + "/";
}

TVtClientFolder ChooseClientRuntimeFolder(bool runtimeDirSet, bool ownUsable, bool ownHasDispatcher,
                                          bool serviceHasDispatcher) {
    // A folder named in the environment is never second-guessed: tests and
    // several instances on one machine rely on it.
    if (runtimeDirSet) return TVtClientFolder::Own;
    // The user's own dispatcher wins over the service only when its socket is present.
    if (ownUsable && ownHasDispatcher) return TVtClientFolder::Own;
    if (serviceHasDispatcher) return TVtClientFolder::Service;
    // With no dispatcher anywhere, Own is chosen, so the caller reports the problem with the
    // user's own folder.
    return TVtClientFolder::Own;
}

std::string GetClientRuntimeFolder(const std::string& serviceFolder) {
    const auto env = os::GetEnv("VANTREL_RUNTIME_DIR");
    const bool set = env && !env->empty();
    // With the variable set, an error from GetRuntimeFolder goes straight to the caller.
    if (set) return GetRuntimeFolder();
    std::string own;
    std::string ownError;
    // An unusable own folder is not fatal yet, because the service folder may still hold a
    // dispatcher; its error text is kept for later.
    try {
        own = GetRuntimeFolder();
    } catch (const EVtError& e) {
        ownError = e.what();
    }
    const bool ownHas = !own.empty() && os::PathExists(own + VtDispatcherSocketName);
    const bool serviceHas = os::PathExists(serviceFolder + VtDispatcherSocketName);
    if (ChooseClientRuntimeFolder(false, !own.empty(), ownHas, serviceHas) == TVtClientFolder::Service)
        return serviceFolder;
    // Reached only when Own was chosen; without an own folder, the error saved above is raised.
    if (own.empty()) throw EVtFileError(ownError);
    return own;
}

}  // namespace vt
