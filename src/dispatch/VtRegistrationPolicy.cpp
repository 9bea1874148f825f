/*
 * Decides whether a registration may bind its destinations. FirstRefusedDestination checks each
 * written destination name against the operator's comma-separated allow list.
 * PointsAtThisDispatcher checks whether a TCP, UDP, HTTP, OTLP or Kafka destination would send to
 * one of this dispatcher's listening ports on this machine. It reads HTTP-style addresses with
 * UrlHost and resolves host names through SameMachine, which gives up after the lookup bound. Any
 * other destination kind is never counted as a loop.
 */
#include "dispatch/VtRegistrationPolicy.h"

#include <charconv>

#include "base/VtText.h"
#include "net/VtAddressList.h"
#include "net/VtHostLookup.h"
#include "transporters/VtHttpTransporter.h"
#include "transporters/VtKafkaTransporter.h"
#include "transporters/VtOtlpTransporter.h"
#include "transporters/VtRemoteTransporters.h"
#include "transporters/VtTransporterList.h"

namespace vt {

namespace {

// Each comma-separated element is trimmed of blanks and then compared exactly, letter case
// included: "a, b" holds "b" but not "B", and an empty list holds nothing.
bool ListHolds(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (TrimBlanks(list.substr(0, comma)) == name) return true;
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 1);
    }
    return false;
}

// An empty host, or one that has not resolved by now plus lookupBound, counts as another machine;
// one own-machine address among those found is enough.
bool SameMachine(const std::string& host, std::chrono::milliseconds lookupBound) {
    if (host.empty()) return false;
    const TVtHostAddresses found = LookUpHost(host, std::chrono::steady_clock::now() + lookupBound);
    if (!found.Resolved()) return false;
    for (const std::string& a : found.Addresses)
        if (IsOwnMachineAddress(a)) return true;
    return false;
}

}  // namespace

std::optional<std::string> FirstRefusedDestination(std::string_view destinations, std::string_view allowedNames) {
    // A "*" element anywhere in the list allows every name, so the destinations are not parsed at
    // all.
    if (ListHolds(allowedNames, "*")) return std::nullopt;
    std::string_view rest = destinations;
    while (!rest.empty()) {
        const TVtDestination d = ExtractNextDestination(rest);
        // A destination without a name is passed over rather than refused.
        if (d.Name.empty()) continue;
        if (!ListHolds(allowedNames, d.Name)) return d.Name;
    }
    return std::nullopt;
}

std::optional<TVtUrlHost> UrlHost(std::string_view url) {
    TVtUrlHost out;
    // The port starts at 80 and becomes 443 only for an "https" scheme (ASCII case ignored); a
    // port written in the address overrides either.
    out.Port = 80;
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        if (SameTextAscii(url.substr(0, scheme), "https")) out.Port = 443;
        url = url.substr(scheme + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (const size_t at = url.rfind('@'); at != std::string_view::npos) url = url.substr(at + 1);
    std::string_view port;
    // A bracketed IPv6 host keeps its colons; anything after the closing bracket other than
    // ":port" makes the address unreadable.
    if (url.starts_with('[')) {
        const size_t close = url.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.Host = std::string(url.substr(1, close - 1));
        const std::string_view after = url.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        // Without brackets the last colon splits host from port; with no colon the whole text is
        // the host.
        const size_t colon = url.rfind(':');
        out.Host = std::string(url.substr(0, colon));
        if (colon != std::string_view::npos) port = url.substr(colon + 1);
    }
    if (out.Host.empty()) return std::nullopt;
    if (!port.empty()) {
        // The port must be all digits and within 0..65535, so "host:80x" and "host:70000" both
        // give nullopt.
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.Port);
        if (ec != std::errc() || end != port.data() + port.size() || out.Port < 0 || out.Port > 65535)
            return std::nullopt;
    }
    return out;
}

bool PointsAtThisDispatcher(const TVtTransporter& t, TVtListeningPorts own, std::chrono::milliseconds lookupBound) {
    // A zero port in `own` means that listener is absent and never matches. The port test runs
    // before SameMachine, so a host lookup happens only when a port already matches.
    if (const auto* tcp = dynamic_cast<const TVtTcpTransporter*>(&t)) {
        // The TLS port takes the same frames: forwarding there loops as well.
        const bool ownPort = (own.Tcp != 0 && tcp->Port() == own.Tcp) || (own.Tls != 0 && tcp->Port() == own.Tls);
        return ownPort && SameMachine(tcp->GetHost(), lookupBound);
    }
    if (const auto* udp = dynamic_cast<const TVtUdpTransporter*>(&t)) {
        return own.Udp != 0 && udp->Port() == own.Udp && SameMachine(udp->GetHost(), lookupBound);
    }
    // HTTP and OTLP compare only against the TCP port, using the scheme's default when none is
    // written; a URL UrlHost cannot read is not a loop.
    if (const auto* http = dynamic_cast<const TVtHttpTransporter*>(&t)) {
        // An HTTP post to the TCP port would come back in as garbage frames.
        const std::optional<TVtUrlHost> at = UrlHost(http->URL());
        return at && own.Tcp != 0 && at->Port == own.Tcp && SameMachine(at->Host, lookupBound);
    }
    if (const auto* otlp = dynamic_cast<const TVtOtlpTransporter*>(&t)) {
        // As for HTTP: a post to the TCP port would come back in as garbage frames.
        const std::optional<TVtUrlHost> at = UrlHost(otlp->URL());
        return at && own.Tcp != 0 && at->Port == own.Tcp && SameMachine(at->Host, lookupBound);
    }
    // One broker on this machine's TCP or TLS port is enough; when no broker matches, this branch
    // falls through to false.
    if (const auto* kafka = dynamic_cast<const TVtKafkaTransporter*>(&t)) {
        // Kafka's protocol on the TCP port would come back in as garbage frames.
        for (const auto& [host, port] : kafka->BrokerAddresses())
            if (((own.Tcp != 0 && port == own.Tcp) || (own.Tls != 0 && port == own.Tls)) && SameMachine(host, lookupBound))
                return true;
    }
    return false;
}

}  // namespace vt
