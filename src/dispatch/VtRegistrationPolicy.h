#pragma once
// What a registration may bind, by who sent it and where its destinations
// lead: senders outside the trusted addresses may use only the destination
// names the operator lists, and no destination may send back to this very
// dispatcher (a loop that would multiply every message it carries).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/VtDispatcherGlobal.h"

namespace vt {

class TVtTransporter;

// The first destination name in `destinations` (as written, before alias
// resolution) that is not in `allowedNames` (","-separated, matched exactly
// as destination names are); nullopt when every one is listed or the list
// holds "*", which stands for every name. "Alias" in the
// list allows the aliases defined in the settings, whatever they hold, since
// only the operator writes them.
std::optional<std::string> FirstRefusedDestination(std::string_view destinations, std::string_view allowedNames);

// Whether the TCP, UDP or HTTP destination `t` sends to one of `own` ports on
// an address of this machine. A host name is looked up, waiting `lookupBound`
// at most; a name that does not resolve in that time is not counted as this
// machine. Other destinations never do.
bool PointsAtThisDispatcher(const TVtTransporter& t, TVtListeningPorts own, std::chrono::milliseconds lookupBound);

// The host and port of an HTTP or HTTPS address ("http://user@host:8080/x"):
// the port is the scheme's when none is written; nullopt when the address has
// no host or an unreadable port.
struct TVtUrlHost {
    std::string Host;
    int32_t Port = 0;
};
std::optional<TVtUrlHost> UrlHost(std::string_view url);

}  // namespace vt
