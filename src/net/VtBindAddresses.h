#pragma once
// The addresses the TCP, UDP and TLS receivers listen on: a comma-separated list
// of IPv4 and IPv6 addresses, from the settings ([Ports] BindAddress) or the
// command line (-BindAddress=LIST). An empty list means every address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct TVtBindAddresses {
    // Each usable entry once, in the order given, in the form the system
    // prints it ("127.0.0.1", "::1", "fe80::1%eth0").
    std::vector<std::string> Addresses;
    // The entries that are no address, as written (blanks trimmed).
    std::vector<std::string> Bad;

    // Listening on every address: nothing was asked for.
    bool Everywhere() const { return Addresses.empty() && Bad.empty(); }
};

// Entries are separated by commas; blanks around an entry and empty entries
// are ignored. An IPv6 address may stand in brackets ("[::1]"). Host names
// and ports are no addresses: the port is set apart.
TVtBindAddresses ParseBindAddresses(std::string_view list);

// One listening endpoint, "ADDRESS:PORT": an IPv4 address, or an IPv6
// address in brackets ("[::1]:9434"), and a port from 1 to 65535 (0 too when
// `allowZero`: the system picks one). Host names are refused: what a name
// means may change. nullopt when it is anything else.
struct TVtListenEndpoint {
    std::string Address;  // as the system prints it
    uint16_t Port = 0;
};
std::optional<TVtListenEndpoint> ParseListenEndpoint(std::string_view text, bool allowZero = true);

// Whether the value of a request's Host header field names this machine by an
// address ("127.0.0.1:9480", "[::1]", "10.0.0.5") or as "localhost", port or
// not. A page served on a local port answers only such requests: another
// site's page cannot reach it under a name of its own that it points here.
bool HostIsAddressOrLocalhost(std::string_view host);

// The addresses joined by ", "; "every address" for none.
std::string BindAddressesText(const std::vector<std::string>& addresses);

}  // namespace vt
