#pragma once
// A server for local packets (dwData, cbData, payload) on a Unix stream
// socket, as the dispatcher's local channel and the live viewer both speak
// it. Every packet is handed to the owner's handler on the loop's thread;
// the answers to the packets of one read go out together once all of them
// have been handled, so a sender that waits for its answer sends
// synchronously.

#include "net/VtAsio.h"
#include "net/VtSockets.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vt {

struct TVtLocalPacketHandlers {
    // Handles one packet and returns the answer sent back for it.
    std::function<uint32_t(uint32_t dwData, std::span<const uint8_t> payload)> Packet;
    // A packet announced more than the bound; its connection is closed.
    std::function<void(uint32_t cbData, uint32_t maxPayload)> TooLarge;
    // Called after the packets of one read were handled (may be empty).
    std::function<void()> ReadHandled;
    // No connection can be accepted (out of descriptors): once when that
    // begins, once when it is over (may be empty).
    TVtAcceptReports Accepting;
};

// The texts of the errors Open raises: InUse takes the path, Failed the path
// and the reason.
struct TVtLocalServerTexts {
    const char* InUse;
    const char* Failed;
};

class TVtLocalPacketServer {
public:
    TVtLocalPacketServer(asio::io_context& io, std::string socketPath, TVtLocalPacketHandlers handlers,
                         TVtLocalServerTexts texts);
    ~TVtLocalPacketServer();
    TVtLocalPacketServer(const TVtLocalPacketServer&) = delete;
    TVtLocalPacketServer& operator=(const TVtLocalPacketServer&) = delete;

    // Binds and listens. A socket file that someone answers on belongs to a
    // running server and is left alone (EVtError with the InUse text); one
    // that nobody answers on is left over from a server that did not end
    // cleanly and is replaced. Other failures raise the Failed text.
    void Open();
    // Stops listening, stops every connection and removes the socket file.
    void Close();

    const std::string& SocketPath() const { return FPath; }

private:
    class TSession;

    asio::io_context& FIo;
    const std::string FPath;
    const TVtLocalPacketHandlers FHandlers;
    const TVtLocalServerTexts FTexts;
    asio::local::stream_protocol::acceptor FAcceptor;
    std::unique_ptr<TVtAcceptLoop<asio::local::stream_protocol>> FAccepting;
    std::shared_ptr<bool> FAlive;  // sessions stop touching the server once it is gone
    bool FOpen = false;
};

}  // namespace vt
