#include "config/VtPathRules.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/VtDispatcherSettings.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Absolute, with links of the existing part resolved and the rest normalised;
// empty when that fails.
fs::path Resolve(const std::string& p) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(p), ec);
    if (ec) return {};
    // A file that is a link to a file not there yet would be created where
    // the link points: follow such links by hand (a bounded number of them).
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(absolute, ec)); ++hops) {
        const fs::path target = fs::read_symlink(absolute, ec);
        if (ec) return {};
        absolute = target.is_absolute() ? target : absolute.parent_path() / target;
    }
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) return {};
    return resolved.lexically_normal();
}

// Strictly below `folder`, compared component by component.
bool IsInside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing "/" of the folder
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end() && !p->empty();
}

}  // namespace

std::string WithSlashSeparators(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The first folder of the folder variables (resolved) for which `inside`
// holds; empty when none does.
template <class F>
fs::path FindFolder(const TVtDispatcherSettings& settings, F inside) {
    const TVtFolderVariablesPtr lines = settings.FolderVariables();
    for (const std::string& line : *lines) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 >= line.size()) continue;
        const fs::path folder = Resolve(WithSlashSeparators(line.substr(eq + 1)));
        if (!folder.empty() && inside(folder)) return folder;
    }
    return {};
}

bool IsPathAllowedBySettings(const TVtDispatcherSettings& settings, const std::string& path) {
    if (!settings.RestrictFolders()) return true;
    if (path.empty()) return false;
    const fs::path target = Resolve(WithSlashSeparators(path));
    if (target.empty()) return false;
    return !FindFolder(settings, [&](const fs::path& folder) { return IsInside(target, folder); }).empty();
}

std::optional<TVtLogFilePlace> LogFilePlaceBySettings(const TVtDispatcherSettings& settings, const std::string& name) {
    if (!settings.RestrictFolders()) return TVtLogFilePlace{};
    if (name.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(WithSlashSeparators(name)), ec);
    if (ec) return std::nullopt;
    const fs::path leaf = absolute.filename();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
    // The file's folder with its links resolved; the file itself is opened
    // beneath the allowed folder, so a link there (or one made later) is
    // followed only while it stays inside.
    fs::path dir = fs::weakly_canonical(absolute.parent_path(), ec);
    if (ec) return std::nullopt;
    dir = dir.lexically_normal();
    const fs::path folder = FindFolder(settings, [&](const fs::path& f) {
        return IsInside(dir, f) || dir.lexically_relative(f) == ".";
    });
    if (folder.empty()) return std::nullopt;
    const fs::path rest = (dir.lexically_relative(folder) / leaf).lexically_normal();
    if (rest.empty() || *rest.begin() == "..") return std::nullopt;
    return TVtLogFilePlace{folder.string(), rest.string()};
}

}  // namespace vt
