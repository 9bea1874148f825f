#include "host/VtLocalChannel.h"

#include <array>
#include <vector>

#include "core/VtDispatcherGlobal.h"
#include "core/VtErrors.h"
#include "core/VtLogTexts.h"
#include "platform/VtOs.h"
#include "receivers/VtFraming.h"
#include "receivers/VtReceivers.h"

namespace vt {

using asio::local::stream_protocol;

class TVtLocalChannelServer::TSession : public std::enable_shared_from_this<TSession> {
public:
    TSession(stream_protocol::socket socket, TVtCopyDataReceiver& receiver, std::shared_ptr<bool> alive)
        : FSocket(std::move(socket)), FReceiver(receiver), FAlive(std::move(alive)) {}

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
                VtLog(lmWarning, VtFormat(texts::LocalPacketTooLarge, static_cast<unsigned>(FReader.CbData())));
                asio::error_code ignored;
                FSocket.close(ignored);
                return;
            }
            int32_t result = 0;
            try {
                const auto payload = FReader.Payload();
                result = FReceiver.HandleWMCopyData(FReader.DwData(), payload.data(), payload.size());
            } catch (const std::exception& e) {
                // Nothing was queued for this packet; the connection stays usable.
                VtLog(lmError, VtFormat(texts::LocalPacketFailed, std::string(e.what())));
                result = 0;
            }
            const auto u = static_cast<uint32_t>(result);
            for (int i = 0; i < 4; ++i) FReplies.push_back(static_cast<uint8_t>(u >> (8 * i)));
        }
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
    TVtCopyDataReceiver& FReceiver;
    std::shared_ptr<bool> FAlive;
    TVtLocalPacketReader FReader;
    std::array<uint8_t, 65536> FBuffer{};
    std::vector<uint8_t> FReplies;
};

TVtLocalChannelServer::TVtLocalChannelServer(asio::io_context& io, TVtCopyDataReceiver& receiver, std::string socketPath)
    : FIo(io), FReceiver(receiver), FPath(std::move(socketPath)), FAcceptor(io), FAlive(std::make_shared<bool>(true)) {}

TVtLocalChannelServer::~TVtLocalChannelServer() { Close(); }

void TVtLocalChannelServer::Open() {
    if (os::FileExists(FPath) || os::PathExists(FPath)) {
        // Someone answering there is another dispatcher; a file nobody
        // answers on is left over from a dispatcher that did not end cleanly.
        stream_protocol::socket probe(FIo);
        asio::error_code ec;
        probe.connect(stream_protocol::endpoint(FPath), ec);
        if (!ec) throw EVtError(VtFormat(texts::LocalChannelInUse, FPath));
        os::RemoveFile(FPath);
    }
    asio::error_code ec;
    FAcceptor.open(stream_protocol(), ec);
    if (!ec) FAcceptor.bind(stream_protocol::endpoint(FPath), ec);
    if (!ec) FAcceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        FAcceptor.close(ignored);
        throw EVtError(VtFormat(texts::LocalChannelFailed, FPath, ec.message()));
    }
    FOpen = true;
    Accept();
}

void TVtLocalChannelServer::Accept() {
    std::shared_ptr<bool> alive = FAlive;
    FAcceptor.async_accept([this, alive](const asio::error_code& ec, stream_protocol::socket socket) {
        if (!*alive) return;
        if (!ec) std::make_shared<TSession>(std::move(socket), FReceiver, alive)->Read();
        if (FAcceptor.is_open()) Accept();
    });
}

void TVtLocalChannelServer::Close() {
    if (!FOpen) return;
    FOpen = false;
    *FAlive = false;
    asio::error_code ignored;
    FAcceptor.close(ignored);
    os::RemoveFile(FPath);
}

}  // namespace vt
