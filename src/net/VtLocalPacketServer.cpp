#include "net/VtLocalPacketServer.h"

#include <array>
#include <system_error>
#include <vector>

#include "base/VtErrors.h"
#include "codec/VtFraming.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"

namespace vt {

using asio::local::stream_protocol;

class TVtLocalPacketServer::TSession : public std::enable_shared_from_this<TSession> {
public:
    TSession(stream_protocol::socket socket, const TVtLocalPacketHandlers& handlers, std::shared_ptr<bool> alive)
        : FSocket(std::move(socket)), FHandlers(handlers), FAlive(std::move(alive)) {}

    void Read() {
        auto self = shared_from_this();
        FSocket.async_read_some(asio::buffer(FBuffer), [self](const asio::error_code& ec, size_t n) {
            if (ec || !*self->FAlive) return;  // closed, reset or shutting down: quietly
            self->Handle(n);
        });
    }

private:
    void Handle(size_t n) {
        const uint8_t* p = FBuffer.data();
        const uint8_t* const end = p + n;
        FReplies.clear();
        while (p < end) {
            const TVtLocalPacketResult r = FReader.Parse(p, end);
            if (r == lprNeedMore) break;
            if (r == lprTooLarge) {
                if (FHandlers.TooLarge) FHandlers.TooLarge(FReader.CbData(), FReader.MaxPayload());
                if (FHandlers.ReadHandled) FHandlers.ReadHandled();
                asio::error_code ignored;
                FSocket.close(ignored);
                return;
            }
            const uint32_t result = FHandlers.Packet(FReader.DwData(), FReader.Payload());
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

    stream_protocol::socket FSocket;
    const TVtLocalPacketHandlers& FHandlers;
    std::shared_ptr<bool> FAlive;
    TVtLocalPacketReader FReader;
    std::array<uint8_t, 65536> FBuffer{};
    std::vector<uint8_t> FReplies;
};

TVtLocalPacketServer::TVtLocalPacketServer(asio::io_context& io, std::string socketPath,
                                           TVtLocalPacketHandlers handlers, TVtLocalServerTexts texts)
    : FIo(io),
      FPath(std::move(socketPath)),
      FHandlers(std::move(handlers)),
      FTexts(texts),
      FAcceptor(io),
      FAlive(std::make_shared<bool>(true)) {}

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
    if (!ec) FAcceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
        // The sessions refer to the handlers, which live as long as the
        // server; once it is gone, `alive` keeps them from being called.
        std::shared_ptr<bool> alive = FAlive;
        FAccepting = std::make_unique<TVtAcceptLoop<stream_protocol>>(
            FAcceptor, FIo,
            [this, alive](stream_protocol::socket socket) {
                std::make_shared<TSession>(std::move(socket), FHandlers, alive)->Read();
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
    FAccepting.reset();
    asio::error_code ignored;
    FAcceptor.close(ignored);
    os::RemoveFile(FPath);
}

}  // namespace vt
