#pragma once
// A small read-only HTTP server on a given io_context: one listening address,
// each connection answered by the handler on that context's thread. Made for
// few clients: small answers (a monitoring endpoint) or streams (the live
// viewer's page), each stream holding one of the connections while it lasts.

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "net/VtAsio.h"
#include "net/VtHttpConnection.h"

namespace vt {

class TVtHttpServer {
public:
    // Connections served at once; one more is closed at once.
    static constexpr size_t MaxConnections = 32;

    TVtHttpServer(asio::io_context& io, TVtHttpHandler handler);
    ~TVtHttpServer();
    TVtHttpServer(const TVtHttpServer&) = delete;
    TVtHttpServer& operator=(const TVtHttpServer&) = delete;

    // Listens at the endpoint (closing what listened before); throws
    // std::system_error when it cannot.
    void Listen(const asio::ip::tcp::endpoint& endpoint);
    // Stops listening and ends every connection.
    void Close();
    bool Listening() const { return FAcceptor.is_open(); }
    // Where it listens (the port chosen when 0 was asked for).
    asio::ip::tcp::endpoint LocalEndpoint() const;

private:
    void Accept();

    asio::io_context& FIo;
    TVtHttpHandler FHandler;
    asio::ip::tcp::acceptor FAcceptor;
    std::set<std::shared_ptr<TVtHttpConnection>> FConnections;
};

}  // namespace vt
