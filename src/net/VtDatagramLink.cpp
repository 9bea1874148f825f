#include "net/VtDatagramLink.h"

#include "base/VtErrors.h"
#include "net/VtAsio.h"
#include "net/VtHostLookup.h"
#include "net/VtLinkText.h"
#include "net/VtSockets.h"

namespace vt {

class TVtDatagramLink::TImpl {
public:
    TImpl(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
        : FPeer("UDP " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port)) {
        const TVtHostAddresses found = LookUpHost(host, std::chrono::steady_clock::now() + timeout);
        if (!found.Resolved())
            throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + found.FailureText(timeout));
        std::error_code last = asio::error::host_not_found;
        for (const std::string& address : found.Addresses) {
            const asio::ip::udp::endpoint ep(asio::ip::make_address(address, last), port);
            if (last) continue;
            // A connected probe finds the first address this host can send
            // to (an IPv6 address without an IPv6 route fails here).
            asio::ip::udp::socket probe(FIo);
            OpenSocket(probe, ep.protocol(), last);
            if (!last) probe.connect(ep, last);
            if (last) continue;
            // The datagrams themselves go out unconnected: a connected socket
            // reports the refusal of one datagram on the send of the next,
            // which then fails unsent, although nothing is wrong with it.
            OpenSocket(FSocket, ep.protocol(), last);
            if (last) continue;
            FEndpoint = ep;
            return;
        }
        throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + last.message());
    }

    const std::string& Peer() const { return FPeer; }

    void Send(std::string_view datagram) {
        std::error_code ec;
        FSocket.send_to(asio::buffer(datagram.data(), datagram.size()), FEndpoint, 0, ec);
        if (ec) throw EVtClientError("Sending to the dispatcher at " + FPeer + " failed: " + ec.message());
    }

private:
    std::string FPeer;
    asio::io_context FIo;
    asio::ip::udp::socket FSocket{FIo};
    asio::ip::udp::endpoint FEndpoint;
};

TVtDatagramLink::TVtDatagramLink(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : FImpl(std::make_unique<TImpl>(host, port, timeout)) {}

TVtDatagramLink::~TVtDatagramLink() = default;

const std::string& TVtDatagramLink::Peer() const { return FImpl->Peer(); }

void TVtDatagramLink::Send(std::string_view datagram) { FImpl->Send(datagram); }

}  // namespace vt
