#include "net/VtDatagramLink.h"

#include "base/VtErrors.h"
#include "net/VtAsio.h"
#include "net/VtLinkText.h"
#include "net/VtSockets.h"

namespace vt {

class TVtDatagramLink::TImpl {
public:
    TImpl(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
        : FPeer("UDP " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port)) {
        // The answer lives on the heap: a look-up that is given up on may
        // still complete later, when the constructor has thrown.
        struct TAnswer {
            std::error_code Ec = asio::error::would_block;
            asio::ip::udp::resolver::results_type Results;
        };
        auto answer = std::make_shared<TAnswer>();
        FResolver.async_resolve(host, std::to_string(port),
                                [answer](const std::error_code& e, asio::ip::udp::resolver::results_type r) {
                                    answer->Ec = e;
                                    answer->Results = std::move(r);
                                });
        FIo.run_for(timeout);
        if (answer->Ec == asio::error::would_block) {
            FResolver.cancel();
            throw EVtClientError("Cannot reach the dispatcher at " + FPeer +
                                 ": the host name could not be resolved within " + BoundText(timeout));
        }
        if (answer->Ec) throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + answer->Ec.message());
        std::error_code last = asio::error::host_not_found;
        for (const auto& entry : answer->Results) {
            FSocket.close(last);
            OpenSocket(FSocket, entry.endpoint().protocol(), last);
            if (last) continue;
            // Connecting a datagram socket only fixes its peer; a refusal
            // reported by the peer's system shows on a later send.
            FSocket.connect(entry.endpoint(), last);
            if (!last) return;
        }
        throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + last.message());
    }

    const std::string& Peer() const { return FPeer; }

    void Send(std::string_view datagram) {
        std::error_code ec;
        FSocket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
        if (ec) throw EVtClientError("Sending to the dispatcher at " + FPeer + " failed: " + ec.message());
    }

private:
    std::string FPeer;
    asio::io_context FIo;
    asio::ip::udp::resolver FResolver{FIo};
    asio::ip::udp::socket FSocket{FIo};
};

TVtDatagramLink::TVtDatagramLink(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : FImpl(std::make_unique<TImpl>(host, port, timeout)) {}

TVtDatagramLink::~TVtDatagramLink() = default;

const std::string& TVtDatagramLink::Peer() const { return FImpl->Peer(); }

void TVtDatagramLink::Send(std::string_view datagram) { FImpl->Send(datagram); }

}  // namespace vt
