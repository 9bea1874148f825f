/*
 * Accepts TCP connections at one endpoint and owns each TVtHttpConnection in a set. A connection
 * removes itself from the set through its end callback. Accept re-arms itself after every
 * completion until the acceptor is closed.
 */
#include "net/VtHttpServer.h"

namespace vt {

TVtHttpServer::TVtHttpServer(asio::io_context& io, TVtHttpHandler handler)
    : FIo(io), FHandler(std::move(handler)), FAcceptor(io) {}

TVtHttpServer::~TVtHttpServer() { Close(); }

void TVtHttpServer::Listen(const asio::ip::tcp::endpoint& endpoint) {
    // Since the acceptor is built locally, a throw below leaves FAcceptor closed.
    Close();
    asio::ip::tcp::acceptor acceptor(FIo);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    // The socket accepts IPv4 clients as well.
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(endpoint);
    acceptor.listen();
    FAcceptor = std::move(acceptor);
    Accept();
}

void TVtHttpServer::Close() {
    asio::error_code ignored;
    FAcceptor.close(ignored);
    // Stop takes the connection out of the set through its end callback.
    const auto connections = FConnections;
    // Iterating over the copy stays valid while the end callbacks erase from FConnections.
    for (const auto& c : connections) c->Stop();
    FConnections.clear();
}

asio::ip::tcp::endpoint TVtHttpServer::LocalEndpoint() const {
    asio::error_code ec;
    return FAcceptor.local_endpoint(ec);
}

void TVtHttpServer::Accept() {
    FAcceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        // After Close, the loop ends without re-arming.
        if (ec == asio::error::operation_aborted || !FAcceptor.is_open()) return;
        if (!ec) {
            // The 33rd concurrent peer is closed without an answer.
            if (FConnections.size() >= MaxConnections) {
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                auto c = std::make_shared<TVtHttpConnection>(std::move(socket), FHandler, [this](TVtHttpConnection* ended) {
                    std::erase_if(FConnections, [ended](const auto& p) { return p.get() == ended; });
                });
                FConnections.insert(c);
                c->Start();
            }
        }
        Accept();
    });
}

}  // namespace vt
