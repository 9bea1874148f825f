#pragma once
// Checks a settings file ("VtDispatcher.ini") without starting anything and
// lists the problems the dispatcher would run into, each with its line:
//
// - a section that is neither a settings section (the table of
//   config/VtSettingsKeys.h) nor an alias (a section with
//   "DestinationDetails"); a key the table does not list ([Categories] and
//   [NamedPaths] take any name); a key given a second time (the first one is
//   read); a line without "=" or without a name before it;
// - a category value other than "0" or "1";
// - a value that is not a number (UIMode, MonitorPorts, TCPPort, UDPPort,
//   RestrictFolders, Disabled): the dispatcher would silently use the default;
// - a UIMode outside 0 to 2, a port outside 0 to 65535;
// - a BindAddress entry that is no IPv4 or IPv6 address;
// - a BlockedMessages value with characters other than "0" and "1";
// - a TrustedAddresses item that is no address or CIDR range, a
//   RemoteDestinations name that no destination has;
// - in [TLS], a port outside 0 to 65535; with a port, a certificate or key
//   that is not given, cannot be read or loaded, a key that does not belong
//   to the certificate, a client CA that cannot be loaded;
// - a folder variable that names no folder, a missing folder, an unknown
//   folder variable, or leads back to itself through other variables;
// - an alias (a section with "DestinationDetails") whose destination string
//   the dispatcher would reject: every error it would log is listed.
//
// The aliases are tried by building their transporters as a registration
// would, but nothing is sent or opened. While that runs, a checking host
// stands in as the process's dispatcher host: not for use while a dispatcher
// runs in the same process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/VtTlsContext.h"

namespace vt {

class TVtIniFile;
struct TVtTlsSettings;

// The TLS receiver's context from the [TLS] files. Throws EVtTlsError when a
// file is not given or not usable.
TVtTlsContextPtr NewTlsReceiverContext(const TVtTlsSettings& settings);

struct TVtSettingsProblem {
    int Line = 0;  // from 1; 0 for the file as a whole
    std::string Text;
    // "line N: text", or "text" for the file as a whole.
    std::string ToString() const;
    // "PATH line N: text", or "PATH: text": as --check prints it and the
    // dispatcher logs it.
    std::string Describe(const std::string& fileName) const;
};

// Reads and checks a settings file. nullopt when there is no file (the
// defaults are in force: no problem); a file that cannot be read is one
// problem. Creates nothing.
std::optional<std::vector<TVtSettingsProblem>> CheckSettingsFile(const std::string& fileName);

// Every check but the aliases' destination strings, on a file's content
// already read; touches no process-wide state, so a running dispatcher can
// use it each time it loads its settings. The aliases' strings are checked
// when an application registers with them.
std::vector<TVtSettingsProblem> CheckSettingsIni(const TVtIniFile& ini);

}  // namespace vt
