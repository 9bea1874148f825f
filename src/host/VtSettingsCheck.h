#pragma once
// Checks a settings file ("VtDispatcher.ini") without starting anything and
// lists the problems the dispatcher would run into, each with its line:
//
// - a value that is not a number (UIMode, MonitorPorts, TCPPort, UDPPort,
//   RestrictFolders, Disabled): the dispatcher would silently use the default;
// - a UIMode outside 0 to 2, a port outside 0 to 65535;
// - a BlockedMessages value with characters other than "0" and "1";
// - a folder variable that names no folder, a missing folder, an unknown
//   folder variable, or leads back to itself through other variables;
// - an alias (a section with "DestinationDetails") whose destination string
//   the dispatcher would reject: every error it would log is listed.
//
// The aliases are tried by building their transporters as a registration
// would, but nothing is sent or opened. While that runs, a checking host
// stands in as the process's dispatcher host: not for use while a dispatcher
// runs in the same process.

#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct TVtSettingsProblem {
    int Line = 0;  // from 1; 0 for the file as a whole
    std::string Text;
    // "line N: text", or "text" for the file as a whole.
    std::string ToString() const;
};

// Reads and checks a settings file; a file that cannot be read or does not
// exist is one problem.
std::vector<TVtSettingsProblem> CheckSettingsFile(const std::string& fileName);

}  // namespace vt
