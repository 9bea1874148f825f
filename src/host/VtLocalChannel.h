#pragma once
// The local channel: a Unix stream socket on which local senders deliver
// packets (dwData, cbData, payload) to the copy-data receiver. Every packet is
// handled on the main loop's thread, one at a time, and answered with the
// 32-bit little-endian result once it has been handled, so a sender that
// waits for the answer sends synchronously. While the message queue is above
// its limit, no connection is read: the senders block on their full sockets
// until the dispatch thread has caught up.

#include "net/VtLocalPacketServer.h"

#include <functional>
#include <string>
#include <string_view>

namespace vt {

class TVtCopyDataReceiver;
class TVantrelMessageQueue;

class TVtLocalChannelServer {
public:
    // The JSON answer to a status question (vmfStatusQuestion): its
    // payload names what is asked; "" when that is nothing known.
    using TStatusAnswer = std::function<std::string(std::string_view what)>;

    // `queue` is the one the receiver appends to; it outlives the server.
    TVtLocalChannelServer(asio::io_context& io, TVtCopyDataReceiver& receiver, const TVantrelMessageQueue& queue,
                          std::string socketPath, TStatusAnswer statusAnswer = {});

    // Binds and listens; a stale socket file is replaced, a live one (another
    // dispatcher) is not. Throws EVtError with the reason.
    void Open() { FServer.Open(); }
    // Stops listening, closes every connection and removes the socket file.
    void Close() { FServer.Close(); }

    const std::string& SocketPath() const { return FServer.SocketPath(); }

private:
    TVtLocalPacketServer FServer;
};

}  // namespace vt
