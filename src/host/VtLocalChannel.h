#pragma once
// The local channel: a Unix stream socket on which local senders deliver
// packets (dwData, cbData, payload) to the copy-data receiver. Every packet is
// handled on the main loop's thread, one at a time, and answered with the
// 32-bit little-endian result once it has been handled, so a sender that
// waits for the answer sends synchronously.

#include "receivers/VtAsio.h"

#include <memory>
#include <string>

namespace vt {

class TVtCopyDataReceiver;

class TVtLocalChannelServer {
public:
    TVtLocalChannelServer(asio::io_context& io, TVtCopyDataReceiver& receiver, std::string socketPath);
    ~TVtLocalChannelServer();
    TVtLocalChannelServer(const TVtLocalChannelServer&) = delete;
    TVtLocalChannelServer& operator=(const TVtLocalChannelServer&) = delete;

    // Binds and listens; a stale socket file is replaced, a live one (another
    // dispatcher) is not. Throws EVtError with the reason.
    void Open();
    // Stops listening, closes every connection and removes the socket file.
    void Close();

    const std::string& SocketPath() const { return FPath; }

private:
    class TSession;
    void Accept();

    asio::io_context& FIo;
    TVtCopyDataReceiver& FReceiver;
    const std::string FPath;
    asio::local::stream_protocol::acceptor FAcceptor;
    std::shared_ptr<bool> FAlive;  // sessions stop touching the channel once it is gone
    bool FOpen = false;
};

}  // namespace vt
