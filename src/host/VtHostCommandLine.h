#pragma once
// The arguments of vtdispatcher, checked before anything runs. Every switch
// may start with "-", "--" or "/", in any letter case: "--check", "/CHECK"
// and "-Check" are one switch. A switch the program does not know, a switch
// without the value it needs (or with a value it does not take), and an
// argument that is no switch are usage errors, named in the error text.
//
// The switches come back spelled one way, "-Name" or "-Name=value", for the
// shared command-line parser (InitVtCommandLine), so that every later lookup
// by name finds them however they were typed.

#include <string>
#include <string_view>
#include <vector>

namespace vt {

// The switch names, as lookups spell them.
namespace hostswitch {
inline constexpr std::string_view TCPPort = "TCPPort";
inline constexpr std::string_view UDPPort = "UDPPort";
inline constexpr std::string_view BindAddress = "BindAddress";
inline constexpr std::string_view Monitoring = "Monitoring";
inline constexpr std::string_view LogFile = "LogFile";
inline constexpr std::string_view Settings = "Settings";
inline constexpr std::string_view Check = "check";
inline constexpr std::string_view SettingsTemplate = "settings-template";
inline constexpr std::string_view HelpTopic = "help-topic";
inline constexpr std::string_view HelpDestinations = "help-destinations";
inline constexpr std::string_view Html = "html";  // only with HelpDestinations
inline constexpr std::string_view Help = "help";
inline constexpr std::string_view Version = "version";
}  // namespace hostswitch

struct TVtHostArguments {
    // Each switch as "-Name" or "-Name=value", in argument order.
    std::vector<std::string> Switches;
    // The usage error; "" when the arguments can be used.
    std::string Error;
};

// `args` without the program name. The subcommand "service ACTION" is not
// handled here: the caller looks for it first.
TVtHostArguments CheckHostArguments(const std::vector<std::string>& args);

}  // namespace vt
