#pragma once
// Every text that the dispatcher writes to its log, in one place, so that each
// line is found and changed here. Texts with % are printf-style formats; format
// them with VtFormat.

#include <cstdio>
#include <string>
#include <type_traits>

namespace vt {
namespace texts {

// Message record: a packet value that does not fit its property. The value
// is quoted as received (long values cut short); the last %s of the range
// text is the property's range, such as "0..4294967295".
inline constexpr const char* MessageValueNotInteger = "'%s' is not a valid integer value for %s";
inline constexpr const char* MessageValueNotTimeStamp = "'%s' is not a valid time stamp value for %s";
inline constexpr const char* MessageValueOutOfRange = "Value %s is out of range for %s (%s)";

// Message queue
inline constexpr const char* QueueEmptyFailed = "Message queue could not be emptied (%s)";

// Transporter list: destination strings and their aliases
inline constexpr const char* UnknownDestination = "Invalid Destination: Unknown destination \"%s\"";
inline constexpr const char* NoActiveDestinations = "Invalid Destination: No Active destinations specified";
// Raised (EVtDispatcherException) for an index outside a transporter list or
// the dispatch-ID registry.
inline constexpr const char* ErrorRetrievingTransporter = "Error retrieving TVtTransporter";
// What an alias stands for when its section or key is missing; it then shows
// up as an unknown destination of that name.
inline constexpr const char* UnknownAlias = "Unknown Alias";

// Destination options (any transporter)
inline constexpr const char* UnknownOption = "Invalid Destination: Unknown option \"%s\" in destination \"%s\"";

// Receivers. "%s Receiver Started/Stopped" take the receiver's caption
// ("Default", "TCP", "UDP"); format codes are shown in upper-case hexadecimal
// as unsigned 32-bit values, peer addresses as text (IPv4-mapped IPv6
// addresses as plain IPv4).
inline constexpr const char* ReceiverStarted = "%s Receiver Started";
inline constexpr const char* ReceiverStopped = "%s Receiver Stopped";
inline constexpr const char* CopyDataUtf8Xml = "Received vmfVer4_UTF8Xml Message via CopyData";
inline constexpr const char* CopyDataUnsupportedFormat = "Received unsupported Vantrel message format ($%X) via CopyData.";
inline constexpr const char* TcpUnsupportedFormat =
    "Received unsupported Vantrel message format ($%X) from %s via TCP. Connection Closed.";
inline constexpr const char* TcpInvalidLength = "Received invalid message length (%d) from %s via TCP. Connection Closed.";
inline constexpr const char* TcpUnicodeXml = "Received vmfVer4_UnicodeXml Message via TCP";
// Followed by the error's own text.
inline constexpr const char* TcpSocketError = "SocketError in TcpServerExecute: ";
inline constexpr const char* TcpException = "Exception in TcpServerExecute: ";
inline constexpr const char* TcpNoSocket = "TCP Receiver could not allocate a socket (%s)";
inline constexpr const char* UdpNoSocket = "UDP Receiver could not allocate a socket (%s)";
inline constexpr const char* TcpSwitchingPort = "TCP Receiver switching from port %d to port %d";
inline constexpr const char* UdpSwitchingPort = "UDP Receiver switching from port %d to port %d";
// Raised (EVtRangeError) for a port that a socket cannot take.
inline constexpr const char* InvalidPort = "Invalid port %d (0..65535)";

}  // namespace texts

namespace detail {
inline const char* FmtArg(const std::string& s) { return s.c_str(); }
inline const char* FmtArg(const char* s) { return s; }
template <class T>
    requires std::is_arithmetic_v<T>
T FmtArg(T v) {
    return v;
}
}  // namespace detail

// printf-style formatting of a catalogue text; std::string arguments are
// passed for %s.
template <class... A>
std::string VtFormat(const char* fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return fmt;
    } else {
        char small[256];
        const int n = std::snprintf(small, sizeof small, fmt, detail::FmtArg(args)...);
        if (n < 0) return fmt;
        if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
        std::string out(static_cast<size_t>(n), '\0');
        std::snprintf(out.data(), out.size() + 1, fmt, detail::FmtArg(args)...);
        return out;
    }
}

}  // namespace vt
