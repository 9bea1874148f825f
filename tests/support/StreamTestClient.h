#pragma once
// One stream connection (TCP or local socket) for system tests, with reads
// bounded in time.

#include "net/VtAsio.h"

#include <chrono>
#include <string>
#include <vector>

namespace vt::test {

template <class Protocol>
class TStreamTestClient {
public:
    explicit TStreamTestClient(const typename Protocol::endpoint& endpoint) : FSocket(FIo) {
        FSocket.connect(endpoint);
    }
    void Write(const std::string& bytes) { asio::write(FSocket, asio::buffer(bytes)); }
    // Reads exactly n bytes, or what came before the peer closed or the time ran out.
    std::string Read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::string out(n, '\0');
        size_t got = 0;
        asio::error_code result;
        asio::async_read(FSocket, asio::buffer(out.data(), n), [&](const asio::error_code& ec, size_t k) {
            result = ec;
            got = k;
        });
        FIo.restart();
        FIo.run_for(timeout);
        if (!FIo.stopped()) {
            FSocket.cancel();
            FIo.run();
        }
        out.resize(got);
        Closed = result == asio::error::eof || result == asio::error::connection_reset;
        return out;
    }
    typename Protocol::socket& Socket() { return FSocket; }
    // Whether the last Read ended because the peer closed or reset.
    bool Closed = false;

private:
    asio::io_context FIo;
    typename Protocol::socket FSocket;
};

// A TCP connection to a port on 127.0.0.1.
class TTcpClient : public TStreamTestClient<asio::ip::tcp> {
public:
    explicit TTcpClient(uint16_t port)
        : TStreamTestClient<asio::ip::tcp>({asio::ip::make_address("127.0.0.1"), port}) {}
};

// A connection to a local stream socket.
class TLocalStreamClient : public TStreamTestClient<asio::local::stream_protocol> {
public:
    explicit TLocalStreamClient(const std::string& path)
        : TStreamTestClient<asio::local::stream_protocol>(asio::local::stream_protocol::endpoint(path)) {}
};

// Opens `n` connections and leaves them open and silent; those the server
// does not accept wait in its queue.
template <class Endpoint>
std::vector<asio::generic::stream_protocol::socket> OpenConnections(asio::io_context& io, const Endpoint& endpoint,
                                                                    size_t n) {
    std::vector<asio::generic::stream_protocol::socket> out;
    for (size_t i = 0; i < n; ++i) {
        out.emplace_back(io);
        out.back().connect(asio::generic::stream_protocol::endpoint(endpoint));
    }
    return out;
}

}  // namespace vt::test
