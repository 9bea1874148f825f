#include "net/VtLocalPacketServer.h"

#include <array>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/VtErrors.h"
#include "codec/VtFraming.h"
#include "core/VantrelMessage.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"

namespace vt {

using asio::local::stream_protocol;

struct TVtLocalPacketServer::TPostTarget {
    std::mutex Lock;
    asio::io_context* Io = nullptr;  // under Lock; null once the server is closed
};

class TVtLocalPacketServer::TSession : public std::enable_shared_from_this<TSession> {
public:
    TSession(stream_protocol::socket socket, const TVtLocalPacketHandlers& handlers, std::shared_ptr<bool> alive,
             std::shared_ptr<TPostTarget> target)
        : FSocket(std::move(socket)),
          FHandlers(handlers),
          FAlive(std::move(alive)),
          FTarget(std::move(target)),
          FTimer(FSocket.get_executor()),
          FHoldTimer(FSocket.get_executor()) {}

    // Reads the next bytes, unless the owner holds the connection back: then
    // it waits and looks again, and ends once the server is closed.
    void Read() {
        if (FHandlers.HoldBack && FHandlers.HoldBack()) {
            FHoldTimer.expires_after(FHandlers.HoldBackPoll);
            FHoldTimer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
                if (ec == asio::error::operation_aborted || !*self->FAlive) return;
                self->Read();
            });
            return;
        }
        auto self = shared_from_this();
        FSocket.async_read_some(asio::buffer(FBuffer), [self](const asio::error_code& ec, size_t n) {
            if (ec || !*self->FAlive) return;  // closed, reset or shutting down: quietly
            self->Handle(n);
        });
    }

private:
    void Handle(size_t n) {
        FPos = FBuffer.data();
        FEnd = FPos + n;
        FReplies.clear();
        Continue();
    }

    // Handles the packets left in the buffer, then answers them and reads on.
    void Continue() {
        while (FPos < FEnd) {
            const TVtLocalPacketResult r = FReader.Parse(FPos, FEnd);
            if (r == lprNeedMore) break;
            if (r == lprTooLarge) {
                if (FHandlers.TooLarge) FHandlers.TooLarge(FReader.CbData(), FReader.MaxPayload());
                if (FHandlers.ReadHandled) FHandlers.ReadHandled();
                asio::error_code ignored;
                FSocket.close(ignored);
                return;
            }
            if (FHandlers.Deferred) {
                std::optional<std::vector<uint8_t>> late =
                    FHandlers.Deferred(FToken, FReader.DwData(), FReader.Payload(), MakeReply());
                if (late) {
                    Defer(std::move(*late));
                    return;
                }
            }
            const uint32_t result = FHandlers.Packet(FToken, FReader.DwData(), FReader.Payload());
            for (int i = 0; i < 4; ++i) FReplies.push_back(static_cast<uint8_t>(result >> (8 * i)));
        }
        if (FHandlers.ReadHandled) FHandlers.ReadHandled();
        if (FReplies.empty()) {
            Read();
            return;
        }
        auto self = shared_from_this();
        asio::async_write(FSocket, asio::buffer(FReplies), [self](const asio::error_code& ec, size_t) {
            if (ec || !*self->FAlive) return;
            self->Read();
        });
    }

    // A reply for the deferral under way: posted to the loop, where it
    // counts only while that deferral is still open.
    TVtLocalReply MakeReply() {
        const uint64_t serial = ++FDeferSerial;
        std::weak_ptr<TSession> weak = weak_from_this();
        std::shared_ptr<TPostTarget> target = FTarget;
        return [weak, target, serial](std::vector<uint8_t> bytes) {
            std::lock_guard lock(target->Lock);
            if (target->Io == nullptr) return;
            asio::post(*target->Io, [weak, serial, bytes = std::move(bytes)]() mutable {
                if (auto self = weak.lock()) self->Resume(serial, std::move(bytes));
            });
        };
    }

    void Defer(std::vector<uint8_t> late) {
        FLate = std::move(late);
        FDeferred = true;
        const uint64_t serial = FDeferSerial;
        // The timer's handler keeps the session alive while it waits.
        FTimer.expires_after(FHandlers.DeferredTimeout);
        FTimer.async_wait([self = shared_from_this(), serial](const asio::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            self->Resume(serial, std::move(self->FLate));
        });
    }

    void Resume(uint64_t serial, std::vector<uint8_t> bytes) {
        if (!FDeferred || serial != FDeferSerial || !*FAlive) return;
        FDeferred = false;
        FTimer.cancel();
        FReplies.insert(FReplies.end(), bytes.begin(), bytes.end());
        Continue();
    }

    stream_protocol::socket FSocket;
    const TVtLocalPacketHandlers& FHandlers;
    std::shared_ptr<bool> FAlive;
    std::shared_ptr<TPostTarget> FTarget;
    const uint64_t FToken = NewMessageOrigin();
    TVtLocalPacketReader FReader;
    std::array<uint8_t, 65536> FBuffer{};
    // The part of the buffer not handled yet.
    const uint8_t* FPos = nullptr;
    const uint8_t* FEnd = nullptr;
    std::vector<uint8_t> FReplies;
    // A packet waits for its answer: FLate goes out when it does not come.
    bool FDeferred = false;
    uint64_t FDeferSerial = 0;
    std::vector<uint8_t> FLate;
    asio::steady_timer FTimer;
    asio::steady_timer FHoldTimer;  // a held-back connection's next look
};

TVtLocalPacketServer::TVtLocalPacketServer(asio::io_context& io, std::string socketPath,
                                           TVtLocalPacketHandlers handlers, TVtLocalServerTexts texts)
    : FIo(io),
      FPath(std::move(socketPath)),
      FHandlers(std::move(handlers)),
      FTexts(texts),
      FAcceptor(io),
      FAlive(std::make_shared<bool>(true)),
      FPostTarget(std::make_shared<TPostTarget>()) {
    FPostTarget->Io = &FIo;
}

TVtLocalPacketServer::~TVtLocalPacketServer() { Close(); }

void TVtLocalPacketServer::Open() {
    if (os::FileExists(FPath) || os::PathExists(FPath)) {
        stream_protocol::socket probe(FIo);
        asio::error_code ec;
        OpenSocket(probe, stream_protocol(), ec);
        if (!ec) probe.connect(stream_protocol::endpoint(FPath), ec);
        if (!ec) throw EVtError(VtFormat(FTexts.InUse, FPath));
        os::RemoveFile(FPath);
    }
    asio::error_code ec;
    OpenSocket(FAcceptor, stream_protocol(), ec);
    if (!ec) FAcceptor.bind(stream_protocol::endpoint(FPath), ec);
    // The mode is set before anyone can connect (a bound socket that does not
    // listen refuses connections), and never left to the umask.
    std::string modeError;
    if (!ec) modeError = os::RestrictLocalSocket(FPath);
    if (!modeError.empty()) {
        asio::error_code ignored;
        FAcceptor.close(ignored);
        os::RemoveFile(FPath);
        throw EVtError(VtFormat(FTexts.Failed, FPath, modeError));
    }
    if (!ec) FAcceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
        // The sessions refer to the handlers, which live as long as the
        // server; once it is gone, `alive` keeps them from being called.
        std::shared_ptr<bool> alive = FAlive;
        FAccepting = std::make_unique<TVtAcceptLoop<stream_protocol>>(
            FAcceptor, FIo,
            [this, alive](stream_protocol::socket socket) {
                std::make_shared<TSession>(std::move(socket), FHandlers, alive, FPostTarget)->Read();
            },
            FHandlers.Accepting);
        try {
            FAccepting->Start();
        } catch (const std::system_error& e) {
            ec = e.code();
        }
    }
    if (ec) {
        FAccepting.reset();
        asio::error_code ignored;
        FAcceptor.close(ignored);
        // Another server that bound the path since the test above.
        if (ec == asio::error::address_in_use) throw EVtError(VtFormat(FTexts.InUse, FPath));
        throw EVtError(VtFormat(FTexts.Failed, FPath, ec.message()));
    }
    FOpen = true;
}

void TVtLocalPacketServer::Close() {
    if (!FOpen) return;
    FOpen = false;
    *FAlive = false;
    {
        std::lock_guard lock(FPostTarget->Lock);
        FPostTarget->Io = nullptr;
    }
    FAccepting.reset();
    asio::error_code ignored;
    FAcceptor.close(ignored);
    os::RemoveFile(FPath);
}

}  // namespace vt
