#pragma once
// The listening sockets of the TCP and UDP receivers, inside src/receivers
// only.

#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "net/VtAsio.h"
#include "net/VtSockets.h"

namespace vt::detail {

// A peer's address as text; an IPv4 peer reached through a dual-stack socket
// (an IPv4-mapped IPv6 address) is shown as plain IPv4.
inline std::string AddressText(asio::ip::address a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

// The address of a connected socket's peer as text (AddressText); "?" when
// the system no longer knows it.
inline std::string PeerAddressText(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    const asio::ip::tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return "?";
    return AddressText(ep.address());
}

// "address:port", an IPv6 address in brackets: "[::]:3434", "0.0.0.0:3434".
template <class Endpoint>
std::string EndpointText(const Endpoint& e) {
    const std::string address = e.address().to_string();
    const std::string port = std::to_string(e.port());
    std::string out;
    if (e.address().is_v6()) {
        out.append("[").append(address).append("]:");
    } else {
        out.append(address).append(":");
    }
    return out.append(port);
}

// Opens the sockets that listen on every local address at `port`: one
// dual-stack IPv6 socket where the system allows it, else an IPv6 and an IPv4
// socket, or IPv4 alone on a system without IPv6. `bound` receives the port
// actually bound (the system's pick for port 0). Throws std::system_error;
// `attempted` then names the address and port that could not be had
// (EndpointText).
template <class Socket, class Context>
std::vector<std::unique_ptr<Socket>> OpenOnEveryAddress(Context& io, uint16_t port, uint16_t& bound,
                                                        std::string& attempted) {
    using Protocol = typename Socket::protocol_type;
    using asio::ip::tcp;
    auto prepare = [](Socket& s) {
        // Lets a listener restart at once on a port whose earlier connections
        // are still in TIME_WAIT; two listeners on one port are still refused.
        if constexpr (std::is_same_v<Socket, tcp::acceptor>) s.set_option(asio::socket_base::reuse_address(true));
    };
    auto finish = [](Socket& s) {
        if constexpr (std::is_same_v<Socket, tcp::acceptor>) s.listen();
    };

    std::vector<std::unique_ptr<Socket>> out;
    asio::error_code ec;
    auto v6 = std::make_unique<Socket>(io);
    OpenSocket(*v6, Protocol::v6(), ec);
    if (!ec) {
        asio::error_code dualEc;
        v6->set_option(asio::ip::v6_only(false), dualEc);
        prepare(*v6);
        const typename Protocol::endpoint at(asio::ip::address_v6::any(), port);
        attempted = EndpointText(at);
        v6->bind(at, ec);
        if (!ec) {
            finish(*v6);
            bound = v6->local_endpoint().port();
            out.push_back(std::move(v6));
            if (!dualEc) return out;
            port = bound;  // the IPv4 socket joins it on the same port
        } else if (ec != std::errc::address_not_available) {
            throw std::system_error(ec);
        }
    }
    const typename Protocol::endpoint at(asio::ip::address_v4::any(), port);
    attempted = EndpointText(at);
    auto v4 = std::make_unique<Socket>(io);
    OpenSocket(*v4, Protocol::v4());
    prepare(*v4);
    v4->bind(at);
    finish(*v4);
    bound = v4->local_endpoint().port();
    out.push_back(std::move(v4));
    return out;
}

// Opens one listening socket for each of `addresses` (as ParseBindAddresses
// gives them) at `port`, or the sockets of OpenOnEveryAddress when there is
// none. An IPv6 socket takes IPv6 alone, so "::" and "0.0.0.0" may stand side
// by side. With port 0 the first socket's port is taken by the others. Throws
// as OpenOnEveryAddress; the sockets opened before the failure close.
template <class Socket, class Context>
std::vector<std::unique_ptr<Socket>> OpenOnAddresses(Context& io, const std::vector<std::string>& addresses,
                                                     uint16_t port, uint16_t& bound, std::string& attempted) {
    if (addresses.empty()) return OpenOnEveryAddress<Socket>(io, port, bound, attempted);
    using Protocol = typename Socket::protocol_type;
    std::vector<std::unique_ptr<Socket>> out;
    for (const std::string& text : addresses) {
        const asio::ip::address address = asio::ip::make_address(text);
        const typename Protocol::endpoint at(address, port);
        attempted = EndpointText(at);
        auto s = std::make_unique<Socket>(io);
        OpenSocket(*s, address.is_v6() ? Protocol::v6() : Protocol::v4());
        if (address.is_v6()) s->set_option(asio::ip::v6_only(true));
        if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>)
            s->set_option(asio::socket_base::reuse_address(true));
        s->bind(at);
        if constexpr (std::is_same_v<Socket, asio::ip::tcp::acceptor>) s->listen();
        port = s->local_endpoint().port();
        out.push_back(std::move(s));
    }
    bound = port;
    return out;
}

}  // namespace vt::detail
