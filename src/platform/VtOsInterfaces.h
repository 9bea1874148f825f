#pragma once
// The addresses of this machine's network interfaces.

#include <string>
#include <vector>

namespace vt::os {

// Every IPv4 and IPv6 address of the machine's interfaces as text
// ("192.0.2.7", "fe80::1"; no zone), loopback included; empty when the
// system cannot tell.
std::vector<std::string> InterfaceAddresses();

}  // namespace vt::os
