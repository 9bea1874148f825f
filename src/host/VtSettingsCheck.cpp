/*
 * Checks a settings file's content and collects each problem with its line. CheckSettingsIni runs
 * the structure, number, address, security and folder-variable checks into a TProblems, whose Take
 * sorts them by line. CheckSettingsFile reads the file, runs CheckSettingsIni, and adds those
 * problems to a fresh TProblems. It then adds the TLS file and alias checks, so one final Take
 * merges everything into line order. The alias check makes a TCheckingHost the process-wide host
 * through TScopedHost while it builds each alias's transporter list, and turns the errors and
 * warnings logged meanwhile into problems.
 */
#include "host/VtSettingsCheck.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/VtErrors.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtIniFile.h"
#include "config/VtPathRules.h"
#include "config/VtSettingsKeys.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "net/VtAddressList.h"
#include "net/VtBindAddresses.h"
#include "platform/VtOs.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

// Used by the number check, and matched exactly when the folder variables are gathered, where this
// line is left out as a variable.
constexpr std::string_view kRestrictFolders = "RestrictFolders";

// Copies a view into a std::string, the form passed to VtFormat here.
std::string Str(std::string_view s) { return std::string(s); }

class TProblems {
public:
    void Add(int line, std::string text) { FList.push_back({line, std::move(text)}); }
    std::vector<TVtSettingsProblem> Take() {
        std::stable_sort(FList.begin(), FList.end(),
                         [](const TVtSettingsProblem& a, const TVtSettingsProblem& b) { return a.Line < b.Line; });
        // FList is moved out, so each TProblems here is taken once.
        return std::move(FList);
    }

private:
    std::vector<TVtSettingsProblem> FList;
};

// Integer keys: the value the dispatcher reads must be a number, and within
// its range.
void CheckNumber(const TVtIniFile& ini, std::string_view section, std::string_view key, int32_t lo, int32_t hi,
                 std::string_view rangeText, TProblems& problems) {
    // An absent key is no problem.
    if (!ini.ValueExists(section, key)) return;
    const std::string value = ini.ReadString(section, key, "");
    const int line = ini.KeyLineNumber(section, key);
    int32_t n = 0;
    // With TCPPort, "abc" fails to parse and is reported as not a number. "70000" parses but is
    // above 65535, so it is reported with rangeText. Keys checked from INT32_MIN to INT32_MAX can
    // only fail the parse, so their empty range text is never shown.
    if (ParseInt32Text(value, n) != TIntTextResult::Ok) {
        problems.Add(line, VtFormat(texts::SettingNotANumber, Str(key), Str(section), value));
    } else if (n < lo || n > hi) {
        problems.Add(line, VtFormat(texts::SettingOutOfRange, Str(key), Str(section), n, Str(rangeText)));
    }
}

void CheckBindAddress(const TVtIniFile& ini, TProblems& problems) {
    if (!ini.ValueExists("Ports", "BindAddress")) return;
    const int line = ini.KeyLineNumber("Ports", "BindAddress");
    // Each entry ParseBindAddresses rejects is its own problem, all at the key's line.
    for (const std::string& bad : ParseBindAddresses(ini.ReadString("Ports", "BindAddress", "")).Bad)
        problems.Add(line, VtFormat(texts::SettingBadBindAddress, bad));
}

void CheckMonitoringAddress(const TVtIniFile& ini, TProblems& problems) {
    // Reads without ValueExists: an absent or blank value reads as "", which means no monitoring
    // and is no problem. Blanks are trimmed before the endpoint is parsed.
    const std::string value(TrimBlanks(ini.ReadString("Monitoring", "Address", "")));
    if (value.empty() || ParseListenEndpoint(value)) return;
    problems.Add(ini.KeyLineNumber("Monitoring", "Address"), VtFormat(texts::SettingBadMonitoringAddress, value));
}

void CheckBlockedMessages(const TVtIniFile& ini, TProblems& problems) {
    if (!ini.ValueExists("Dispatcher", "BlockedMessages")) return;
    const std::string value = ini.ReadString("Dispatcher", "BlockedMessages", "");
    // An empty value passes. Any other character, blanks included, fails: "0110" passes, "01 1"
    // does not.
    if (value.find_first_not_of("01") != std::string::npos)
        problems.Add(ini.KeyLineNumber("Dispatcher", "BlockedMessages"),
                     VtFormat(texts::SettingBlockedCharacters, value));
}

// Addresses that are not, and destination names that no destination has,
// would quietly trust fewer senders or allow fewer destinations than meant.
void CheckSecurity(const TVtIniFile& ini, TProblems& problems) {
    if (ini.ValueExists("Security", "TrustedAddresses")) {
        std::vector<std::string> bad;
        // Parse collects into `bad` each item it cannot read; each is reported at the key's line.
        TVtAddressList::Parse(ini.ReadString("Security", "TrustedAddresses", ""), &bad);
        const int line = ini.KeyLineNumber("Security", "TrustedAddresses");
        for (const std::string& item : bad) problems.Add(line, VtFormat(texts::SettingNotAnAddress, item));
    }
    if (ini.ValueExists("Security", "RemoteDestinations")) {
        const std::string names = ini.ReadString("Security", "RemoteDestinations", "");
        const int line = ini.KeyLineNumber("Security", "RemoteDestinations");
        // `rest` views `names`, which lives until the end of the block.
        std::string_view rest = names;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view name = TrimBlanks(rest.substr(0, comma));
            // Without a comma the last piece was just taken and the loop ends. A trailing comma
            // likewise leaves `rest` empty, so no empty last piece is visited.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // Empty pieces (as in "a,,b"), "*", "Alias" and any name for which a transporter class
            // is found are accepted. Only other names are reported, e.g. "X, *" reports "X" if no
            // class matches it.
            if (name.empty() || name == "*" || name == "Alias" || TransporterClassFromDestinationName(name) != nullptr) continue;
            problems.Add(line, VtFormat(texts::SettingNotADestination, std::string(name)));
        }
    }
}

// One "key=value" line of a section as read, with its line number.
struct TSectionLine {
    // The raw line, as shown in problems about lines without "=" or without a name.
    std::string Text;
    int Line = 0;
    bool HasSeparator = false;
    // Split at the first "=" and not trimmed: "a=b=c" gives key "a" and value "b=c", and " a=1"
    // gives key " a".
    std::string Key, Value;
};

// Pairs SectionLines with SectionLineNumbers by index, so both must list the same lines in the
// same order.
std::vector<TSectionLine> LinesOf(const TVtIniFile& ini, std::string_view section) {
    const std::vector<std::string> lines = ini.SectionLines(section);
    const std::vector<int> lineNos = ini.SectionLineNumbers(section);
    std::vector<TSectionLine> out;
    out.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        TSectionLine l{lines[i], lineNos[i], false, {}, {}};
        if (const size_t eq = l.Text.find('='); eq != std::string::npos) {
            l.HasSeparator = true;
            l.Key = l.Text.substr(0, eq);
            l.Value = l.Text.substr(eq + 1);
        }
        out.push_back(std::move(l));
    }
    return out;
}

// The shape of every section: unknown sections, lines that are no entry,
// unknown keys and keys given twice. Sections that are neither known nor an
// alias are reported once, without their keys.
void CheckStructure(const TVtIniFile& ini, TProblems& problems) {
    for (const std::string& section : ini.Sections()) {
        const TVtSettingsSection* known = FindSettingsSection(section);
        // A section is an alias only when it is no settings section and has VtAliasKey.
        const bool alias = known == nullptr && ini.ValueExists(section, VtAliasKey);
        if (known == nullptr && !alias) {
            // An unknown section is reported once, at its header line, and none of its lines are
            // checked.
            problems.Add(ini.SectionLineNumber(section), VtFormat(texts::SettingUnknownSection, section));
            continue;
        }
        // A known section is named in messages with the table's spelling, an alias with its own.
        const std::string name = known != nullptr ? Str(known->Name) : section;
        const bool categories = known != nullptr && known->Name == "Categories";
        // Folded key -> line of its first occurrence.
        std::unordered_map<std::string, int> seen;
        for (const TSectionLine& l : LinesOf(ini, section)) {
            // A broken line may be a destination string with a password in
            // it: shown masked, as the dispatcher logs destination strings.
            if (!l.HasSeparator) {
                problems.Add(l.Line, VtFormat(texts::SettingLineWithoutEquals, name, MaskSecrets(l.Text)));
                continue;
            }
            if (l.Key.empty()) {
                problems.Add(l.Line, VtFormat(texts::SettingLineWithoutName, name, MaskSecrets(l.Text)));
                continue;
            }
            // Keys are folded first, so "Port" and "port" count as one. try_emplace keeps the
            // first line, which the later occurrence's message names. A repeated unknown key is
            // reported only as repeated.
            const auto [first, isNew] = seen.try_emplace(FoldTextCI(l.Key), l.Line);
            if (!isNew) {
                problems.Add(l.Line, VtFormat(texts::SettingKeyAgain, l.Key, name, first->second));
                continue;
            }
            // In an alias only VtAliasKey is listed. A known section with AnyKey takes any name,
            // so its keys are never unknown.
            const bool listed = alias ? SameTextCI(l.Key, VtAliasKey) : IsListedSettingsKey(name, l.Key);
            if (!listed && !(known != nullptr && known->AnyKey)) {
                problems.Add(l.Line, VtFormat(texts::SettingUnknownKey, l.Key, name));
            } else if (categories && l.Value != "0" && l.Value != "1") {
                problems.Add(l.Line, VtFormat(texts::SettingCategoryValue, l.Key, l.Value));
            }
        }
    }
}

// Folder variables: "name=folder" lines; a folder may use other variables as
// $(Name), which the log-file destination expands.
struct TFolderVariable {
    std::string Name;
    std::string Value;
    int Line = 0;
};

// Holds the variables in file order. Find returns the first match by name regardless of letter
// case, so every check and every $(Name) reference uses a name's first line.
class TFolderVariableCheck {
public:
    explicit TFolderVariableCheck(std::vector<TFolderVariable> vars) : FVars(std::move(vars)) {}

    void Run(TProblems& problems) {
        for (const TFolderVariable& v : FVars) {
            // Later lines of the same name are never used; the first one counts.
            if (Find(v.Name) != &v) continue;
            // A fresh chain per variable: the variables being expanded, outermost first.
            std::vector<const TFolderVariable*> chain;
            std::string why;
            std::string folder;
            if (!Expand(v, chain, folder, why)) {
                problems.Add(v.Line, VtFormat(texts::SettingFolderVariable, v.Name, why));
            } else if (folder.empty()) {
                problems.Add(v.Line, VtFormat(texts::SettingFolderVariable, v.Name, texts::FolderVariableNoFolder));
            } else if (!os::DirectoryExists(WithSlashSeparators(folder))) {
                problems.Add(v.Line, VtFormat(texts::SettingFolderVariable, v.Name,
                                              VtFormat(texts::FolderVariableMissingFolder, folder)));
            }
        }
    }

private:
    // A linear scan; on repeated names the first in file order wins.
    const TFolderVariable* Find(std::string_view name) const {
        for (const TFolderVariable& v : FVars)
            if (SameTextCI(v.Name, name)) return &v;
        return nullptr;
    }

    // Expands v's value into `out`; false with the reason in `why`.
    bool Expand(const TFolderVariable& v, std::vector<const TFolderVariable*>& chain, std::string& out,
                std::string& why) {
        // For A=$(B), B=$(C), C=$(B), checking A meets B a second time with the chain A, B, C. The
        // path is then "$(A) -> $(B) -> $(C) -> $(B)". As the chain's front is A, not B, A only
        // uses a loop; a loop back to the checked variable gets FolderVariableLoop.
        if (std::find(chain.begin(), chain.end(), &v) != chain.end()) {
            std::string path;
            for (const TFolderVariable* c : chain) path.append("$(").append(c->Name).append(") -> ");
            path.append("$(").append(v.Name).append(")");
            why = VtFormat(chain.front() == &v ? texts::FolderVariableLoop : texts::FolderVariableUsesLoop, path);
            return false;
        }
        // The chain is popped only on success. After a failure it is left as is; Run discards it.
        chain.push_back(&v);
        const std::string_view text = v.Value;
        size_t pos = 0;
        // Copies the text between references and expands each $(Name) into the same `out`. With
        // Logs=/var/log and App=$(Logs)/app, App gives "" and then "/var/log" for Logs; pos moves
        // to 7, past ")", and "/app" follows: "/var/log/app".
        while (pos < text.size()) {
            const size_t start = text.find("$(", pos);
            if (start == std::string_view::npos) {
                out.append(text.substr(pos));
                break;
            }
            out.append(text.substr(pos, start - pos));
            const size_t close = text.find(')', start + 2);
            if (close == std::string_view::npos) {
                // A chain longer than one means the unclosed "$(" is in a referenced variable, so
                // the reason names that variable.
                why = chain.size() > 1 ? VtFormat(texts::FolderVariableUnclosedIn, v.Name)
                                       : std::string(texts::FolderVariableUnclosed);
                return false;
            }
            // The name between "$(" and ")" is taken as written, not trimmed.
            const std::string_view name = text.substr(start + 2, close - start - 2);
            const TFolderVariable* ref = Find(name);
            // A reference to an unknown variable, or to one with an empty value, fails with the
            // referenced name.
            if (ref == nullptr || ref->Value.empty()) {
                why = VtFormat(texts::FolderVariableUnknown, Str(name));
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
    // The settings come from the checked file, not the running process's; CheckAliases calls Load
    // before use.
    explicit TCheckingHost(const std::string& fileName) : FSettings(fileName) {}

    void AddLogMessage(TLogMessageType type, std::string_view text) override {
        // Only errors and warnings become problems.
        if (type != lmError && type != lmWarning) return;
        // FLock guards FLogged so logging and TakeLogged may run on different threads.
        std::lock_guard lock(FLock);
        FLogged.emplace_back(text);
    }
    TVtDispatcherSettings* Settings() override { return &FSettings; }
    // Path questions are answered from the checked file's folder variables and RestrictFolders.
    bool IsPathAllowed(const std::string& path) override { return IsPathAllowedBySettings(FSettings, path); }
    void PostWindowMessage(uint32_t) override {}

    std::vector<std::string> TakeLogged() {
        std::lock_guard lock(FLock);
        // Leaves the list empty, so each alias gets only the messages logged while it was built.
        return std::exchange(FLogged, {});
    }

private:
    TVtDispatcherSettings FSettings;
    std::mutex FLock;
    std::vector<std::string> FLogged;
};

// Makes `host` the process-wide dispatcher host for its lifetime and restores the previous one on
// destruction, also when an exception passes. Copying is deleted so the restore happens exactly
// once.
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
    for (const std::string& section : ini.Sections())
        if (FindSettingsSection(section) == nullptr && ini.ValueExists(section, VtAliasKey)) aliases.push_back(section);
    // Without aliases no settings are loaded and no host is swapped.
    if (aliases.empty()) return;

    TCheckingHost host(fileName);
    // Loaded before the host is installed, so that transporters built below already see the file's
    // settings.
    host.Settings()->Load();
    // Declared after `host`, so it is destroyed first: the previous host is back before `host`
    // goes away.
    TScopedHost scoped(&host);
    for (const std::string& alias : aliases) {
        const int line = ini.KeyLineNumber(alias, VtAliasKey);
        try {
            // A fresh list per alias, so nothing carries over from one alias to the next.
            TVtTransporterList list;
            list.SetDestinationDetails(ini.ReadString(alias, VtAliasKey, ""));
            std::vector<std::string> logged = host.TakeLogged();
            for (const std::string& text : logged)
                problems.Add(line, VtFormat(texts::SettingAlias, alias, MaskSecrets(text)));
            // Logged messages already explain a rejection. The generic problem is added only when
            // nothing was logged but the list still reports invalid details.
            if (logged.empty() && list.InvalidDestinationDetails())
                problems.Add(line, VtFormat(texts::SettingAlias, alias, texts::AliasNoDestination));
        } catch (const std::exception& e) {
            // Discards what this alias logged before throwing, so it is not attached to the next
            // alias.
            host.TakeLogged();
            problems.Add(line, VtFormat(texts::SettingAlias, alias, e.what()));
        }
    }
}

// The receiver's files, loaded as the dispatcher will load them.
void CheckTlsFiles(const TVtIniFile& ini, TProblems& problems) {
    const TVtTlsSettings tls = ReadTlsSettings(ini);
    // With TLS port 0 there is no receiver, and no files to check.
    if (tls.Port == 0) return;
    // A problem is placed at the Certificate line when there is one, otherwise at the Port line.
    const int line = ini.ValueExists("TLS", "Certificate") ? ini.KeyLineNumber("TLS", "Certificate")
                                                           : ini.KeyLineNumber("TLS", "Port");
    try {
        // The context is built and dropped; only whether it throws matters.
        NewTlsReceiverContext(tls);
    } catch (const std::exception& e) {
        problems.Add(line, e.what());
    }
}

}  // namespace

TVtTlsContextPtr NewTlsReceiverContext(const TVtTlsSettings& settings) {
    // Certificate and key are required before anything is loaded; ClientCA is passed on unchecked
    // here.
    if (settings.Certificate.empty()) throw EVtTlsError(VtFormat(texts::TlsSettingNeeds, "Certificate"));
    if (settings.PrivateKey.empty()) throw EVtTlsError(VtFormat(texts::TlsSettingNeeds, "PrivateKey"));
    return NewTlsServerContext({settings.Certificate, settings.PrivateKey, settings.ClientCA});
}

std::string TVtSettingsProblem::ToString() const {
    return Line > 0 ? "line " + std::to_string(Line) + ": " + Text : Text;
}

std::string TVtSettingsProblem::Describe(const std::string& fileName) const {
    return Line > 0 ? VtFormat(texts::SettingsProblemAtLine, fileName, Line, Text)
                    : VtFormat(texts::SettingsProblemInFile, fileName, Text);
}

std::vector<TVtSettingsProblem> CheckSettingsIni(const TVtIniFile& ini) {
    TProblems problems;
    // The order of the checks does not decide the output order, since Take sorts by line. It does
    // decide the order among problems on the same line.
    CheckStructure(ini, problems);
    CheckNumber(ini, "Settings", "UIMode", 0, 2, "0, 1 or 2", problems);
    CheckNumber(ini, "Ports", "MonitorPorts", INT32_MIN, INT32_MAX, "", problems);
    CheckNumber(ini, "Ports", "TCPPort", 0, 65535, "a port number from 0 to 65535", problems);
    CheckNumber(ini, "Ports", "UDPPort", 0, 65535, "a port number from 0 to 65535", problems);
    CheckBindAddress(ini, problems);
    CheckMonitoringAddress(ini, problems);
    CheckNumber(ini, "NamedPaths", kRestrictFolders, INT32_MIN, INT32_MAX, "", problems);
    CheckNumber(ini, "Dispatcher", "Disabled", INT32_MIN, INT32_MAX, "", problems);
    CheckBlockedMessages(ini, problems);
    CheckSecurity(ini, problems);
    // The range text is written out apart from the limit constants, so it must be kept in step
    // with them.
    CheckNumber(ini, "Queue", "MaxMessages", 1, VtQueueMaxMessagesLimit, "from 1 to 2147483647", problems);
    CheckNumber(ini, "Queue", "MaxMegabytes", 1, VtQueueMaxMegabytesLimit, "from 1 to 1048576", problems);
    CheckNumber(ini, "Ports", "MaxConnections", 1, VtMaxConnectionsLimit, "from 1 to 1000000", problems);
    CheckNumber(ini, "TLS", "Port", 0, 65535, "a port number from 0 to 65535", problems);
    CheckNumber(ini, "TLS", "TrustClientCertificates", INT32_MIN, INT32_MAX, "", problems);

    // The folder variables as the settings read them: every line of the
    // section with "=" but RestrictFolders (spelled exactly so).
    std::vector<TFolderVariable> vars;
    for (const TSectionLine& l : LinesOf(ini, "NamedPaths"))
        if (l.HasSeparator && l.Key != kRestrictFolders) vars.push_back({l.Key, l.Value, l.Line});
    TFolderVariableCheck(std::move(vars)).Run(problems);
    return problems.Take();
}

std::optional<std::vector<TVtSettingsProblem>> CheckSettingsFile(const std::string& fileName) {
    std::string bytes, error;
    switch (os::ReadWholeFile(fileName, bytes, error)) {
        case os::TReadResult::Ok:
            break;
        // No file means the defaults are in force: no list at all, as distinct from an empty one.
        case os::TReadResult::NotFound:
            return std::nullopt;
        case os::TReadResult::Failed:
            return std::vector<TVtSettingsProblem>{{0, VtFormat(texts::SettingsUnreadable, error)}};
    }
    TVtIniFile ini;
    ini.SetText(bytes);
    std::vector<TVtSettingsProblem> found = CheckSettingsIni(ini);
    TProblems problems;
    // CheckSettingsIni's sorted problems go into a fresh TProblems, so the TLS and alias problems
    // below merge into line order at the final Take.
    for (TVtSettingsProblem& p : found) problems.Add(p.Line, std::move(p.Text));
    CheckTlsFiles(ini, problems);
    CheckAliases(fileName, ini, problems);
    return problems.Take();
}

}  // namespace vt
