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

bool IsPathAllowedBySettings(const TVtDispatcherSettings& settings, const std::string& path) {
    if (!settings.RestrictFolders()) return true;
    if (path.empty()) return false;
    const fs::path target = Resolve(WithSlashSeparators(path));
    if (target.empty()) return false;
    const TVtFolderVariablesPtr lines = settings.FolderVariables();
    for (const std::string& line : *lines) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 >= line.size()) continue;
        const fs::path folder = Resolve(WithSlashSeparators(line.substr(eq + 1)));
        if (!folder.empty() && IsInside(target, folder)) return true;
    }
    return false;
}

}  // namespace vt
