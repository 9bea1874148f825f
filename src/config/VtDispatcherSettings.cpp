#include "config/VtDispatcherSettings.h"

#include <utility>

#include "base/VtText.h"
#include "config/VantrelPlatform.h"
#include "config/VtIniFile.h"
#include "config/VtSettingsKeys.h"
#include "platform/VtOs.h"

namespace vt {
namespace {

constexpr const char* kSettings = "Settings";
constexpr const char* kCategories = "Categories";
constexpr const char* kPorts = "Ports";
constexpr const char* kNamedPaths = "NamedPaths";
constexpr const char* kDispatcher = "Dispatcher";
constexpr const char* kRestrictFolders = "RestrictFolders";
constexpr const char* kQueue = "Queue";

// A limit outside 1..max is a mistake (the settings check names it) and loads
// as the default: a limit of 0 would stop every sender.
int32_t ReadLimit(const TVtIniFile& ini, const char* key, int32_t def, int32_t max, const char* section = kQueue) {
    const int32_t v = ini.ReadInteger(section, key, def);
    return v >= 1 && v <= max ? v : def;
}

constexpr uint64_t kAllKinds = (uint64_t{1} << VantrelMessagesCount) - 1;

// Position p (from 1) of the text stands for kind p-1; only "1" blocks.
// Positions past the last kind carry nothing.
TVantrelMessagesSet StringToMessagesSet(std::string_view text) {
    TVantrelMessagesSet set;
    for (size_t i = 0; i < text.size() && i < static_cast<size_t>(VantrelMessagesCount); ++i)
        if (text[i] == '1') set.set(i);
    return set;
}

std::string MessagesSetToString(const TVantrelMessagesSet& set) {
    std::string out(VantrelMessagesCount, '0');
    for (size_t i = 0; i < out.size(); ++i)
        if (set.test(i)) out[i] = '1';
    return out;
}

// Name and value of a "name=value" line, split at the first "="; a line
// without "=" has an empty name and an empty value.
std::pair<std::string_view, std::string_view> SplitLine(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    return {line.substr(0, eq), line.substr(eq + 1)};
}

std::string FolderOf(const std::string& fileName) {
    const size_t slash = fileName.rfind('/');
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

}  // namespace

std::string FolderVariableValue(const TVtFolderVariables& lines, std::string_view name) {
    for (const std::string& line : lines) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (SameTextCI(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
    }
    return {};
}

TVtDispatcherSettings::TVtDispatcherSettings()
    : TVtDispatcherSettings(GetDispatcherDataFolder() + VtSettingsFileName) {}

TVtDispatcherSettings::TVtDispatcherSettings(std::string settingsFileName)
    : FFileName(std::move(settingsFileName)),
      FFolderVariables(std::make_shared<const TVtFolderVariables>()),
      FSecurity(std::make_shared<const TVtSecuritySettings>()) {
    CheckPermissionToChange();
}

std::string TVtDispatcherSettings::SettingsFileName() const {
    const std::string folder = FolderOf(FFileName);
    if (!folder.empty()) os::CreateDirectories(folder);
    return FFileName;
}

void TVtDispatcherSettings::CheckPermissionToChange() {
    // A missing file is created as the commented template, which a user can
    // read and edit, and which loads as the defaults.
    const std::string fileName = SettingsFileName();
    switch (os::CreateFileWhole(fileName, VtSettingsTemplate())) {
        case os::TCreateResult::Created:
            FPermissionToChange = true;
            break;
        case os::TCreateResult::Exists:
            FPermissionToChange = os::OpenForWriteOrCreate(fileName);
            break;
        case os::TCreateResult::Failed:
            FPermissionToChange = false;
            break;
    }
}

TVtFolderVariablesPtr TVtDispatcherSettings::FolderVariables() const {
    std::lock_guard lock(FFolderVariablesLock);
    return FFolderVariables;
}

TVtSecuritySettingsPtr TVtDispatcherSettings::Security() const {
    std::lock_guard lock(FFolderVariablesLock);
    return FSecurity;
}

void TVtDispatcherSettings::SetSecurity(TVtSecuritySettings value) {
    auto snapshot = std::make_shared<const TVtSecuritySettings>(std::move(value));
    std::lock_guard lock(FFolderVariablesLock);
    FSecurity.swap(snapshot);
}

void TVtDispatcherSettings::SetFolderVariables(TVtFolderVariables lines) {
    auto snapshot = std::make_shared<const TVtFolderVariables>(std::move(lines));
    std::lock_guard lock(FFolderVariablesLock);
    FFolderVariables.swap(snapshot);
    // The old list goes when its last reader lets go of it.
}

TVantrelMessagesSet TVtDispatcherSettings::BlockedMessages() const {
    return TVantrelMessagesSet(FBlockedMessages.load(std::memory_order_acquire));
}

void TVtDispatcherSettings::SetBlockedMessages(const TVantrelMessagesSet& value) {
    FBlockedMessages.store(value.to_ullong() & kAllKinds, std::memory_order_release);
}

std::string TVtDispatcherSettings::BlockedMessagesAsString() const { return MessagesSetToString(BlockedMessages()); }

int TVtDispatcherSettings::BlockedMessagesCount() const { return static_cast<int>(BlockedMessages().count()); }

TVtTlsSettings ReadTlsSettings(const TVtIniFile& ini) {
    TVtTlsSettings tls;
    tls.Port = ini.ReadInteger("TLS", "Port", 0);
    // A port that is none keeps the receiver off (--check names it).
    if (tls.Port < 0 || tls.Port > 65535) tls.Port = 0;
    tls.Certificate = ini.ReadString("TLS", "Certificate", "");
    tls.PrivateKey = ini.ReadString("TLS", "PrivateKey", "");
    tls.ClientCA = ini.ReadString("TLS", "ClientCA", "");
    tls.TrustClientCertificates = ini.ReadBool("TLS", "TrustClientCertificates", false);
    return tls;
}

void TVtDispatcherSettings::Load() { LoadFrom(TVtIniFile(SettingsFileName())); }

void TVtDispatcherSettings::LoadFrom(const TVtIniFile& ini) {
    // Everything is read and built first; only then are the values replaced,
    // so the dispatch thread never sees an empty or half-filled list.

    const int32_t mode = ini.ReadInteger(kSettings, "UIMode", umStealth);
    const TUIMode uiMode = (mode >= umStealth && mode <= umUnrestricted) ? static_cast<TUIMode>(mode) : umStealth;

    std::vector<std::pair<std::string, bool>> categories;
    for (const std::string& line : ini.SectionLines(kCategories)) {
        // Only the exact value "1" blocks. An empty name (a line without "=")
        // is dropped by the list.
        const auto [name, value] = SplitLine(line);
        categories.emplace_back(std::string(name), value == "1");
    }

    const bool monitorPorts = ini.ReadBool(kPorts, "MonitorPorts", true);
    const int32_t tcpPort = ini.ReadInteger(kPorts, "TCPPort", VtDefaultTcpPort);
    const int32_t udpPort = ini.ReadInteger(kPorts, "UDPPort", VtDefaultUdpPort);
    std::string bindAddress = ini.ReadString(kPorts, "BindAddress", "");
    std::string monitoringAddress(TrimBlanks(ini.ReadString("Monitoring", "Address", "")));

    TVtFolderVariables folderVariables;
    for (const std::string& line : ini.SectionLines(kNamedPaths)) {
        // Case-sensitive on purpose: "restrictfolders=..." stays a folder variable.
        if (SplitLine(line).first != kRestrictFolders) folderVariables.push_back(line);
    }
    const bool restrictFolders = ini.ReadBool(kNamedPaths, kRestrictFolders, false);

    const bool disabled = ini.ReadBool(kDispatcher, "Disabled", false);
    int32_t drainSeconds = ini.ReadInteger("Shutdown", "DrainSeconds", DefaultDrainSeconds);
    if (drainSeconds < 0 || drainSeconds > 3600) drainSeconds = DefaultDrainSeconds;
    const int32_t maxMessages = ReadLimit(ini, "MaxMessages", VtDefaultQueueMaxMessages, VtQueueMaxMessagesLimit);
    const int32_t maxMegabytes = ReadLimit(ini, "MaxMegabytes", VtDefaultQueueMaxMegabytes, VtQueueMaxMegabytesLimit);
    const int32_t maxConnections =
        ReadLimit(ini, "MaxConnections", VtDefaultMaxConnections, VtMaxConnectionsLimit, kPorts);
    // A key that is there but empty means what it says: no address besides
    // the local channel is trusted, or no destination may be registered by
    // the others.
    TVtSecuritySettings security;
    security.TrustedAddresses = ini.ReadString("Security", "TrustedAddresses", std::string(VtDefaultTrustedAddresses));
    security.RemoteDestinations =
        ini.ReadString("Security", "RemoteDestinations", std::string(VtDefaultRemoteDestinations));
    TVtTlsSettings tls = ReadTlsSettings(ini);
    const TVantrelMessagesSet blocked = StringToMessagesSet(ini.ReadString(kDispatcher, "BlockedMessages", ""));

    FCategories.Replace(categories);
    SetFolderVariables(std::move(folderVariables));
    SetSecurity(std::move(security));
    SetBlockedMessages(blocked);
    FUIMode = uiMode;
    FMonitorPorts = monitorPorts;
    FTCPPort = tcpPort;
    FUDPPort = udpPort;
    FBindAddress = std::move(bindAddress);
    FMonitoringAddress = std::move(monitoringAddress);
    FTls = std::move(tls);
    SetRestrictFolders(restrictFolders);
    FDisabled = disabled;
    FDrainSeconds = drainSeconds;
    FQueueMaxMessages = maxMessages;
    FQueueMaxMegabytes = maxMegabytes;
    FMaxConnections = maxConnections;
}

void TVtDispatcherSettings::Save() const {
    // Read first, so that sections and keys not managed here (the destination
    // aliases above all) stay in the file.
    TVtIniFile ini(SettingsFileName());

    ini.WriteInteger(kSettings, "UIMode", FUIMode);

    ini.EraseSection(kCategories);
    for (const auto& [name, blocked] : FCategories.Entries()) ini.WriteString(kCategories, name, blocked ? "1" : "0");

    ini.WriteBool(kPorts, "MonitorPorts", FMonitorPorts);
    ini.WriteInteger(kPorts, "TCPPort", FTCPPort);
    ini.WriteInteger(kPorts, "UDPPort", FUDPPort);
    // A file that never named addresses keeps its lines as they were.
    if (!FBindAddress.empty() || ini.ValueExists(kPorts, "BindAddress"))
        ini.WriteString(kPorts, "BindAddress", FBindAddress);
    if (FMaxConnections != VtDefaultMaxConnections || ini.ValueExists(kPorts, "MaxConnections"))
        ini.WriteInteger(kPorts, "MaxConnections", FMaxConnections);

    ini.EraseSection(kNamedPaths);
    const TVtFolderVariablesPtr folderVariables = FolderVariables();
    for (const std::string& line : *folderVariables) {
        const auto [name, value] = SplitLine(line);
        // Reading takes the first of two equal names; writing the second over
        // the first would change which folder the variable names.
        if (ini.ValueExists(kNamedPaths, name)) continue;
        ini.WriteString(kNamedPaths, name, value);
    }
    ini.WriteBool(kNamedPaths, kRestrictFolders, RestrictFolders());

    ini.WriteBool(kDispatcher, "Disabled", FDisabled);
    ini.WriteString(kDispatcher, "BlockedMessages", BlockedMessagesAsString());

    ini.WriteInteger(kQueue, "MaxMessages", FQueueMaxMessages);
    ini.WriteInteger(kQueue, "MaxMegabytes", FQueueMaxMegabytes);

    ini.UpdateFile();
}

}  // namespace vt
