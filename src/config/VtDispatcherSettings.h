#pragma once
// The dispatcher's persistent configuration, kept in the per-machine settings
// file "VtDispatcher.ini". The object only stores values; the host decides what
// each one changes in the running dispatcher.
//
// Sections and keys managed here:
//   [Settings]    UIMode=<0..2>
//   [Categories]  <category>=1|0           (1 = blocked)
//   [Ports]       MonitorPorts=1|0, TCPPort=<n>, UDPPort=<n>,
//                 BindAddress=<addresses, comma-separated; empty: every one>
//   [NamedPaths]  <name>=<folder> ...,  RestrictFolders=1|0
//   [Dispatcher]  Disabled=1|0, BlockedMessages=<47 characters "1"/"0">
//   [Shutdown]    DrainSeconds=<n>  (read only; Save leaves it as it is)
//   [Queue]       MaxMessages=<n>, MaxMegabytes=<n>   (the queue's limits)
//   [Ports]       MaxConnections=<n>  (open connections per stream receiver)
//   [Security]    TrustedAddresses=<list>, RemoteDestinations=<list>
//   [Monitoring]  Address=<address:port> (read only)
//                 (read only; Save leaves them as they are)
//   [TLS]         Port=<n>, Certificate=, PrivateKey=, ClientCA=,
//                 TrustClientCertificates=1|0 (read only)
// Every other section (the destination aliases above all) is kept by Save.
//
// Threads: Load and Save run on the host's thread. The dispatch thread reads
// the category list (its own lock), the folder variables (a snapshot that is
// replaced whole), RestrictFolders and the blocked message kinds (atomics)
// while the host may reload; the other values belong to the host's thread.

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/VtCategoryList.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtFormatCodes.h"

namespace vt {

class TVtIniFile;

inline constexpr const char* VtSettingsFileName = "VtDispatcher.ini";

// [Queue]: the defaults and the largest values of its two limits.
inline constexpr int32_t VtDefaultQueueMaxMessages = 65536;
inline constexpr int32_t VtDefaultQueueMaxMegabytes = 256;
inline constexpr int32_t VtQueueMaxMessagesLimit = INT32_MAX;
inline constexpr int32_t VtQueueMaxMegabytesLimit = 1024 * 1024;
// [Ports] MaxConnections: open connections each stream receiver (TCP, TLS)
// serves at most; the default and the largest value.
inline constexpr int32_t VtDefaultMaxConnections = 20000;
inline constexpr int32_t VtMaxConnectionsLimit = 1000000;

// [Security]: which senders are trusted and what the others may register.
// Both lists are kept as written; the receivers and the registry read them.
inline constexpr std::string_view VtDefaultTrustedAddresses = "127.0.0.0/8,::1";
// "*" stands for every destination name.
inline constexpr std::string_view VtDefaultRemoteDestinations = "*";

struct TVtSecuritySettings {
    // Addresses and CIDR ranges, ","-separated, whose senders are trusted.
    std::string TrustedAddresses{VtDefaultTrustedAddresses};
    // Destination names, ","-separated, that other senders may register;
    // "*" allows every one.
    std::string RemoteDestinations{VtDefaultRemoteDestinations};
};
using TVtSecuritySettingsPtr = std::shared_ptr<const TVtSecuritySettings>;

// [TLS]: the TLS receiver. Port 0 keeps it off.
struct TVtTlsSettings {
    int32_t Port = 0;
    std::string Certificate;  // PEM files
    std::string PrivateKey;
    // When set, clients must present a certificate signed by this authority.
    std::string ClientCA;
    // A client whose certificate verified counts as a trusted sender.
    bool TrustClientCertificates = false;
    bool operator==(const TVtTlsSettings&) const = default;
};

// The [TLS] values of a settings file's content.
TVtTlsSettings ReadTlsSettings(const TVtIniFile& ini);

// The folder-variable lines, "name=folder" each, in file order.
using TVtFolderVariables = std::vector<std::string>;
using TVtFolderVariablesPtr = std::shared_ptr<const TVtFolderVariables>;

// The folder of the variable `name` (letter case ignored, first match wins);
// "" when there is none.
std::string FolderVariableValue(const TVtFolderVariables& lines, std::string_view name);

class TVtDispatcherSettings {
public:
    // Uses GetDispatcherDataFolder() + "VtDispatcher.ini".
    TVtDispatcherSettings();
    // Uses the given settings file instead (the host's -Settings=PATH).
    explicit TVtDispatcherSettings(std::string settingsFileName);
    ~TVtDispatcherSettings() = default;
    TVtDispatcherSettings(const TVtDispatcherSettings&) = delete;
    TVtDispatcherSettings& operator=(const TVtDispatcherSettings&) = delete;

    // Replaces every value with the file's, or the default where the file has
    // no usable value. When the file cannot be read, EVtFileError propagates
    // and nothing has changed.
    void Load();
    // Takes every value from an ini already read (the settings file's
    // content), with the same rules as Load.
    void LoadFrom(const TVtIniFile& ini);
    // Writes every value into the file, keeping the file's other sections and
    // keys. The file is replaced in one step. EVtFileError (cannot read or
    // write) or EVtIniError (a category or folder-variable name that cannot be
    // written as an ini key) propagates, and the file is then unchanged.
    void Save() const;

    // 47 characters: position p (from 1) is "1" when message kind p-1 is blocked.
    std::string BlockedMessagesAsString() const;
    int BlockedMessagesCount() const;

    TUIMode UIMode() const { return FUIMode; }
    void SetUIMode(TUIMode value) { FUIMode = value; }
    bool Disabled() const { return FDisabled; }
    void SetDisabled(bool value) { FDisabled = value; }
    // Read on the dispatch thread (the log-file path check) while the host
    // may reload: atomic.
    bool RestrictFolders() const { return FRestrictFolders.load(std::memory_order_acquire); }
    void SetRestrictFolders(bool value) { FRestrictFolders.store(value, std::memory_order_release); }
    bool MonitorPorts() const { return FMonitorPorts; }
    void SetMonitorPorts(bool value) { FMonitorPorts = value; }
    int32_t UDPPort() const { return FUDPPort; }
    void SetUDPPort(int32_t value) { FUDPPort = value; }
    int32_t TCPPort() const { return FTCPPort; }
    void SetTCPPort(int32_t value) { FTCPPort = value; }
    // The TCP and UDP receivers' addresses as written; "" for every address.
    const std::string& BindAddress() const { return FBindAddress; }
    // [Monitoring] Address: "ADDRESS:PORT" of the monitoring endpoint, ""
    // for none. Read only; host thread.
    const std::string& MonitoringAddress() const { return FMonitoringAddress; }
    void SetBindAddress(std::string value) { FBindAddress = std::move(value); }
    // Seconds the destinations get at a stop to deliver what they hold (0 to
    // 3600; a value outside counts as the default).
    int32_t DrainSeconds() const { return FDrainSeconds; }
    void SetDrainSeconds(int32_t value) { FDrainSeconds = value; }
    static constexpr int32_t DefaultDrainSeconds = 5;
    // The message queue's limits: messages, and MiB of memory they take. A
    // value below 1 or above its maximum loads as the default.
    int32_t QueueMaxMessages() const { return FQueueMaxMessages; }
    void SetQueueMaxMessages(int32_t value) { FQueueMaxMessages = value; }
    int32_t QueueMaxMegabytes() const { return FQueueMaxMegabytes; }
    int32_t MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(int32_t value) { FMaxConnections = value; }
    void SetQueueMaxMegabytes(int32_t value) { FQueueMaxMegabytes = value; }

    // A snapshot of the folder variables; it never changes while held.
    TVtFolderVariablesPtr FolderVariables() const;
    // Replaces the folder-variable list whole.
    void SetFolderVariables(TVtFolderVariables lines);

    // A snapshot of the [Security] lists; it never changes while held.
    TVtSecuritySettingsPtr Security() const;
    void SetSecurity(TVtSecuritySettings value);

    // [TLS]; the host's thread only.
    const TVtTlsSettings& Tls() const { return FTls; }
    void SetTls(TVtTlsSettings value) { FTls = std::move(value); }

    TVtCategoryList& Categories() { return FCategories; }
    const TVtCategoryList& Categories() const { return FCategories; }

    TVantrelMessagesSet BlockedMessages() const;
    void SetBlockedMessages(const TVantrelMessagesSet& value);

    // Whether this process could open the settings file for writing when the
    // object was created. A missing file is then created as the commented
    // template (VtSettingsTemplate), which loads as the defaults.
    bool PermissionToChange() const { return FPermissionToChange; }
    // The settings file; its folder is created when missing.
    std::string SettingsFileName() const;

private:
    void CheckPermissionToChange();

    std::string FFileName;
    TUIMode FUIMode = umStealth;
    bool FDisabled = false;
    std::atomic<bool> FRestrictFolders{false};
    mutable std::mutex FFolderVariablesLock;
    TVtFolderVariablesPtr FFolderVariables;
    TVtSecuritySettingsPtr FSecurity;
    TVtCategoryList FCategories;
    std::atomic<uint64_t> FBlockedMessages{0};
    bool FMonitorPorts = true;
    int32_t FUDPPort = VtDefaultUdpPort;
    int32_t FTCPPort = VtDefaultTcpPort;
    std::string FBindAddress;
    std::string FMonitoringAddress;
    TVtTlsSettings FTls;
    int32_t FDrainSeconds = DefaultDrainSeconds;
    int32_t FQueueMaxMessages = VtDefaultQueueMaxMessages;
    int32_t FQueueMaxMegabytes = VtDefaultQueueMaxMegabytes;
    int32_t FMaxConnections = VtDefaultMaxConnections;
    bool FPermissionToChange = false;
};

}  // namespace vt
