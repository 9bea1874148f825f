#pragma once
// Types shared by every subsystem, and the interface through which the core
// reaches the dispatcher host (the program that owns settings, receivers and
// the dispatch thread, and keeps the dispatcher log).

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Type of a dispatcher-log entry.
enum TLogMessageType : uint8_t {
    lmRegister = 0,
    lmUnregister = 1,
    lmWarning = 2,
    lmError = 3,
    lmInfo = 4,
    lmSetting = 5,
};

// Short names, indexed by TLogMessageType.
inline constexpr std::array<std::string_view, 6> LogMessageTypeNames = {
    "Reg", "Unreg", "Warning", "Error", "Info", "Setting"};

// The type whose short name equals `name` ignoring the case of A to Z;
// lmRegister when none does.
TLogMessageType StrToLogMessageType(std::string_view name);

// User-interface mode of the host, stored as its ordinal.
enum TUIMode : uint8_t {
    umStealth = 0,
    umRestricted = 1,
    umUnrestricted = 2,
};

// Message codes that a set of message kinds can hold: 0 to 46.
using TVantrelMessages = uint8_t;
inline constexpr int VantrelMessagesCount = 47;
using TVantrelMessagesSet = std::bitset<VantrelMessagesCount>;

// Private window message that asks the host to reload its settings.
inline constexpr uint32_t WM_VT_RELOADSETTINGS = 1106;

class TVtDispatcherSettings;

// Where a log file may be reached: beneath the folder Root (absolute, its own
// links resolved) under the relative name Rest, without following a symbolic
// link out of Root. An empty Root means anywhere: the name is used as it is.
struct TVtLogFilePlace {
    std::string Root;
    std::string Rest;
    bool operator==(const TVtLogFilePlace&) const = default;
};

// The ports this dispatcher listens on for other machines; 0 for a channel
// that does not listen.
struct TVtListeningPorts {
    uint16_t Tcp = 0;
    uint16_t Udp = 0;
    uint16_t Tls = 0;
};

// What the core needs from the dispatcher host.
class IVtDispatcherHost {
public:
    virtual ~IVtDispatcherHost() = default;

    // Records one dispatcher-log entry. Called from every thread at once.
    virtual void AddLogMessage(TLogMessageType type, std::string_view text) = 0;

    // The settings object; created and loaded before the dispatch thread starts
    // and released after it has ended. May be null only in tests that need none.
    virtual TVtDispatcherSettings* Settings() = 0;

    // Whether a log file may be written at this (folder-variable expanded) path.
    virtual bool IsPathAllowed(const std::string& path) = 0;

    // Where the log file `name` may be opened, renamed, listed or removed;
    // asked for the name actually used, every time. std::nullopt when it
    // may not be touched at all. A host that confines log files to folders
    // answers with the folder; this default knows no folders.
    virtual std::optional<TVtLogFilePlace> LogFilePlace(const std::string& name) {
        return IsPathAllowed(name) ? std::optional<TVtLogFilePlace>(TVtLogFilePlace{}) : std::nullopt;
    }

    // The ports the host's receivers listen on now. Asked on the dispatch
    // thread, so that a destination that would send back to this very
    // dispatcher can be refused.
    virtual TVtListeningPorts ListeningPorts() { return {}; }

    // Posts a private window message (1106: reload the settings) to the host's
    // main thread; returns at once.
    virtual void PostWindowMessage(uint32_t msg) = 0;
};

// The process-wide host reference. It may be unset; it is set before the
// dispatch thread is created and kept until that thread has ended.
void SetVtHost(IVtDispatcherHost* host);
IVtDispatcherHost* VtHost();

// Logs through the host when one is set; otherwise the entry is dropped.
// Secrets in destination strings are masked first (MaskSecrets).
void VtLog(TLogMessageType type, std::string_view text);

// While one lives, the error lines its thread logs through VtLog are also
// collected here, secrets masked, so that a caller can hand them on (the
// errors of a registration go back to its sender). Captures nest: the
// innermost one collects.
class TVtLogCapture {
public:
    TVtLogCapture();
    ~TVtLogCapture();
    TVtLogCapture(const TVtLogCapture&) = delete;
    TVtLogCapture& operator=(const TVtLogCapture&) = delete;

    const std::vector<std::string>& Errors() const { return FErrors; }
    void Add(std::string text) { FErrors.push_back(std::move(text)); }

private:
    TVtLogCapture* FOuter;
    std::vector<std::string> FErrors;
};

// The text with the value of every "ProxyPassword=" option (name in any
// letter case) replaced by "***", and in every "Headers=" option each header's
// value ("name:value,name:value" becomes "name:***,name:***"). The value is what the destination parser
// takes: it ends at a ";" outside brackets, at the "]" that closes the
// options it stands in, or at the end of the text; brackets inside it nest,
// and quotes are ordinary characters. The password of a URL
// ("scheme://user:password@host") becomes "***" too, wherever it stands.
std::string MaskSecrets(std::string_view text);

// Whether an option of this name (any letter case) holds a secret, which no
// log line or error text may show.
bool IsSecretOptionName(std::string_view name);

}  // namespace vt
