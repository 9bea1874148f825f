#pragma once
// A server for local packets (dwData, cbData, payload) on a Unix stream
// socket, as the dispatcher's local channel and the live viewer both speak
// it. Every packet is handed to the owner's handler on the loop's thread;
// the answers to the packets of one read go out together once all of them
// have been handled, so a sender that waits for its answer sends
// synchronously. A packet whose answer comes later (from another thread)
// holds back the packets after it on its connection until it is answered.

#include "net/VtAsio.h"
#include "net/VtSockets.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vt {

// Gives the answer to a packet taken by the Deferred handler; callable from
// any thread, once the server is gone too (the bytes are then dropped). Only
// the first call counts.
using TVtLocalReply = std::function<void(std::vector<uint8_t> bytes)>;

struct TVtLocalPacketHandlers {
    // Handles one packet and returns the answer sent back for it. `session`
    // names the connection: unique in the process, never 0.
    std::function<uint32_t(uint64_t session, uint32_t dwData, std::span<const uint8_t> payload)> Packet;
    // Optional: offered every packet first. For a packet it leaves to Packet
    // it returns nothing. For one it takes, it returns the answer to send
    // should `reply` not have been called within DeferredTimeout; the
    // connection reads nothing more until one of the two has gone out.
    std::function<std::optional<std::vector<uint8_t>>(uint64_t session, uint32_t dwData,
                                                      std::span<const uint8_t> payload, TVtLocalReply reply)>
        Deferred;
    std::chrono::milliseconds DeferredTimeout{30000};
    // A packet announced more than the bound; its connection is closed.
    std::function<void(uint32_t cbData, uint32_t maxPayload)> TooLarge;
    // Called after the packets of one read were handled (may be empty).
    std::function<void()> ReadHandled;
    // Optional: asked before more is read from a connection. While it says
    // true (the dispatcher's queue is full, say) the connection reads
    // nothing and asks again every HoldBackPoll; the socket's buffer then
    // fills and the sender blocks, and nothing is lost. It runs on the loop's
    // thread and must be cheap.
    std::function<bool()> HoldBack;
    std::chrono::milliseconds HoldBackPoll{5};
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
    // A connection held back ends at its next look at HoldBack.
    void Close();

    const std::string& SocketPath() const { return FPath; }

private:
    class TSession;
    struct TPostTarget;

    asio::io_context& FIo;
    const std::string FPath;
    const TVtLocalPacketHandlers FHandlers;
    const TVtLocalServerTexts FTexts;
    asio::local::stream_protocol::acceptor FAcceptor;
    std::unique_ptr<TVtAcceptLoop<asio::local::stream_protocol>> FAccepting;
    std::shared_ptr<bool> FAlive;  // sessions stop touching the server once it is gone
    // Where late answers are posted from other threads; emptied at Close.
    std::shared_ptr<TPostTarget> FPostTarget;
    bool FOpen = false;
};

}  // namespace vt
