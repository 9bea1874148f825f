#include "host/VtSettingsCheck.h"

#include <algorithm>
#include <mutex>

#include "base/VtErrors.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtIniFile.h"
#include "config/VtPathRules.h"
#include "core/VtDispatcherGlobal.h"
#include "platform/VtOs.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

constexpr std::string_view kManagedSections[] = {"Settings", "Categories", "Ports", "NamedPaths", "Dispatcher"};
constexpr std::string_view kRestrictFolders = "RestrictFolders";

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return out;
}

class TProblems {
public:
    void Add(int line, std::string text) { FList.push_back({line, std::move(text)}); }
    std::vector<TVtSettingsProblem> Take() {
        std::stable_sort(FList.begin(), FList.end(),
                         [](const TVtSettingsProblem& a, const TVtSettingsProblem& b) { return a.Line < b.Line; });
        return std::move(FList);
    }

private:
    std::vector<TVtSettingsProblem> FList;
};

// Integer keys: the value the dispatcher reads must be a number, and within
// its range.
void CheckNumber(const TVtIniFile& ini, std::string_view section, std::string_view key, int32_t lo, int32_t hi,
                 std::string_view rangeText, TProblems& problems) {
    if (!ini.ValueExists(section, key)) return;
    const std::string value = ini.ReadString(section, key, "");
    const int line = ini.KeyLineNumber(section, key);
    int32_t n = 0;
    if (ParseInt32Text(value, n) != TIntTextResult::Ok) {
        problems.Add(line, Quote(key) + " in [" + std::string(section) + "] is not a number: " + Quote(value));
    } else if (n < lo || n > hi) {
        problems.Add(line, Quote(key) + " in [" + std::string(section) + "] is " + std::to_string(n) + ", not " +
                               std::string(rangeText));
    }
}

void CheckBlockedMessages(const TVtIniFile& ini, TProblems& problems) {
    if (!ini.ValueExists("Dispatcher", "BlockedMessages")) return;
    const std::string value = ini.ReadString("Dispatcher", "BlockedMessages", "");
    if (value.find_first_not_of("01") != std::string::npos)
        problems.Add(ini.KeyLineNumber("Dispatcher", "BlockedMessages"),
                     "\"BlockedMessages\" in [Dispatcher] holds characters other than \"0\" and \"1\": " +
                         Quote(value));
}

// Folder variables: "name=folder" lines; a folder may use other variables as
// $(Name), which the log-file destination expands.
struct TFolderVariable {
    std::string Name;
    std::string Value;
    int Line = 0;
};

class TFolderVariableCheck {
public:
    explicit TFolderVariableCheck(std::vector<TFolderVariable> vars) : FVars(std::move(vars)) {}

    void Run(TProblems& problems) {
        for (const TFolderVariable& v : FVars) {
            // Later lines of the same name are never used; the first one counts.
            if (Find(v.Name) != &v) continue;
            std::vector<const TFolderVariable*> chain;
            std::string why;
            std::string folder;
            if (!Expand(v, chain, folder, why)) {
                problems.Add(v.Line, "folder variable " + Quote(v.Name) + " " + why);
            } else if (folder.empty()) {
                problems.Add(v.Line, "folder variable " + Quote(v.Name) + " names no folder");
            } else if (!os::DirectoryExists(WithSlashSeparators(folder))) {
                problems.Add(v.Line, "folder variable " + Quote(v.Name) + " names a missing folder: " + folder);
            }
        }
    }

private:
    const TFolderVariable* Find(std::string_view name) const {
        for (const TFolderVariable& v : FVars)
            if (SameTextCI(v.Name, name)) return &v;
        return nullptr;
    }

    // Expands v's value into `out`; false with the reason in `why`.
    bool Expand(const TFolderVariable& v, std::vector<const TFolderVariable*>& chain, std::string& out,
                std::string& why) {
        if (std::find(chain.begin(), chain.end(), &v) != chain.end()) {
            std::string path;
            for (const TFolderVariable* c : chain) path += "$(" + c->Name + ") -> ";
            path += "$(" + v.Name + ")";
            why = chain.front() == &v ? "leads back to itself: " + path : "cannot be expanded: " + path;
            return false;
        }
        chain.push_back(&v);
        const std::string_view text = v.Value;
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t start = text.find("$(", pos);
            if (start == std::string_view::npos) {
                out.append(text.substr(pos));
                break;
            }
            out.append(text.substr(pos, start - pos));
            const size_t close = text.find(')', start + 2);
            if (close == std::string_view::npos) {
                why = "has a \"$(\" without \")\"" + (chain.size() > 1 ? " in " + Quote(v.Name) : std::string());
                return false;
            }
            const std::string_view name = text.substr(start + 2, close - start - 2);
            const TFolderVariable* ref = Find(name);
            if (ref == nullptr || ref->Value.empty()) {
                why = "uses the unknown folder variable " + Quote(name);
                return false;
            }
            if (!Expand(*ref, chain, out, why)) return false;
            pos = close + 1;
        }
        chain.pop_back();
        return true;
    }

    std::vector<TFolderVariable> FVars;
};

// Stands in for the dispatcher host while aliases are tried: records what the
// dispatcher would log, and answers path questions with the checked file's
// folder variables and RestrictFolders.
class TCheckingHost : public IVtDispatcherHost {
public:
    explicit TCheckingHost(const std::string& fileName) : FSettings(fileName) {}

    void AddLogMessage(TLogMessageType type, std::string_view text) override {
        if (type != lmError && type != lmWarning) return;
        std::lock_guard lock(FLock);
        FLogged.emplace_back(text);
    }
    TVtDispatcherSettings* Settings() override { return &FSettings; }
    bool IsPathAllowed(const std::string& path) override { return IsPathAllowedBySettings(FSettings, path); }
    void PostWindowMessage(uint32_t) override {}

    std::vector<std::string> TakeLogged() {
        std::lock_guard lock(FLock);
        return std::exchange(FLogged, {});
    }

private:
    TVtDispatcherSettings FSettings;
    std::mutex FLock;
    std::vector<std::string> FLogged;
};

class TScopedHost {
public:
    explicit TScopedHost(IVtDispatcherHost* host) : FPrevious(VtHost()) { SetVtHost(host); }
    ~TScopedHost() { SetVtHost(FPrevious); }
    TScopedHost(const TScopedHost&) = delete;
    TScopedHost& operator=(const TScopedHost&) = delete;

private:
    IVtDispatcherHost* FPrevious;
};

void CheckAliases(const std::string& fileName, const TVtIniFile& ini, TProblems& problems) {
    std::vector<std::string> aliases;
    for (const std::string& section : ini.Sections()) {
        bool managed = false;
        for (const std::string_view m : kManagedSections) managed = managed || SameTextCI(section, m);
        if (!managed && ini.ValueExists(section, "DestinationDetails")) aliases.push_back(section);
    }
    if (aliases.empty()) return;

    TCheckingHost host(fileName);
    host.Settings()->Load();
    TScopedHost scoped(&host);
    for (const std::string& alias : aliases) {
        const int line = ini.KeyLineNumber(alias, "DestinationDetails");
        const std::string prefix = "alias " + Quote(alias) + ": ";
        try {
            TVtTransporterList list;
            list.SetDestinationDetails(ini.ReadString(alias, "DestinationDetails", ""));
            std::vector<std::string> logged = host.TakeLogged();
            for (const std::string& text : logged) problems.Add(line, prefix + MaskSecrets(text));
            if (logged.empty() && list.InvalidDestinationDetails())
                problems.Add(line, prefix + "no usable destination");
        } catch (const std::exception& e) {
            host.TakeLogged();
            problems.Add(line, prefix + e.what());
        }
    }
}

}  // namespace

std::string TVtSettingsProblem::ToString() const {
    return Line > 0 ? "line " + std::to_string(Line) + ": " + Text : Text;
}

std::vector<TVtSettingsProblem> CheckSettingsFile(const std::string& fileName) {
    TProblems problems;
    std::string bytes, error;
    switch (os::ReadWholeFile(fileName, bytes, error)) {
        case os::TReadResult::Ok:
            break;
        case os::TReadResult::NotFound:
            problems.Add(0, "The settings file " + fileName + " does not exist");
            return problems.Take();
        case os::TReadResult::Failed:
            problems.Add(0, "The settings file " + fileName + " cannot be read: " + error);
            return problems.Take();
    }
    TVtIniFile ini;
    ini.SetText(bytes);

    CheckNumber(ini, "Settings", "UIMode", 0, 2, "0, 1 or 2", problems);
    CheckNumber(ini, "Ports", "MonitorPorts", INT32_MIN, INT32_MAX, "", problems);
    CheckNumber(ini, "Ports", "TCPPort", 0, 65535, "a port number from 0 to 65535", problems);
    CheckNumber(ini, "Ports", "UDPPort", 0, 65535, "a port number from 0 to 65535", problems);
    CheckNumber(ini, "NamedPaths", kRestrictFolders, INT32_MIN, INT32_MAX, "", problems);
    CheckNumber(ini, "Dispatcher", "Disabled", INT32_MIN, INT32_MAX, "", problems);
    CheckBlockedMessages(ini, problems);

    // The folder variables as the settings read them: every line of the
    // section but RestrictFolders (spelled exactly so).
    std::vector<TFolderVariable> vars;
    const std::vector<std::string> lines = ini.SectionLines("NamedPaths");
    const std::vector<int> lineNos = ini.SectionLineNumbers("NamedPaths");
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t eq = lines[i].find('=');
        const std::string name = lines[i].substr(0, eq);
        if (name == kRestrictFolders) continue;
        if (eq == std::string::npos) {
            problems.Add(lineNos[i], "[NamedPaths] line without \"=\": " + Quote(lines[i]));
            continue;
        }
        vars.push_back({name, lines[i].substr(eq + 1), lineNos[i]});
    }
    TFolderVariableCheck(std::move(vars)).Run(problems);

    CheckAliases(fileName, ini, problems);
    return problems.Take();
}

}  // namespace vt
