// TLS over an accepted connection of the TLS receiver: the handshake runs on
// the connection's own thread with a bound, so that a peer that connects and
// never finishes it holds nothing for long; the frames then go through the
// TLS stream with the same blocking reads and writes as a plain connection.

#include "receivers/VtTlsConnectionStream.h"

#include "core/VtLogTexts.h"
#include "receivers/VtListenSockets.h"

namespace vt::detail {

namespace {

using asio::ip::tcp;

class TTlsStream final : public IVtConnectionStream {
public:
    TTlsStream(tcp::socket socket, TVtTlsContextPtr context, bool trustCertificates)
        : FContext(std::move(context)), FTrustCertificates(trustCertificates), FPeer(PeerAddressText(socket)) {
        // The descriptor moves to this connection's own loop, which runs the
        // handshake; the accepting loop never sees it again.
        asio::error_code ec;
        const tcp::endpoint local = socket.local_endpoint(ec);
        if (!ec) {
            const int fd = socket.release(ec);
            if (!ec) FSocket.assign(local.protocol(), fd, ec);
        }
        if (!ec) FStream.emplace(FSocket, *FContext);
    }

    const std::string& PeerAddress() const override { return FPeer; }

    bool Open(IVtTcpConnectionOwner& owner, const std::atomic<bool>& stopping) override {
        if (!FStream) return false;
        bool done = false;
        asio::error_code ec;
        FStream->async_handshake(asio::ssl::stream_base::server, [&](const asio::error_code& e) {
            done = true;
            ec = e;
        });
        FIo.run_for(VtTlsHandshakeBound);
        std::string reason;
        if (!done) {
            asio::error_code ignored;
            FSocket.cancel(ignored);
            FIo.restart();
            FIo.run();
            reason = VtFormat(texts::TlsHandshakeTimedOut, static_cast<int>(VtTlsHandshakeBound.count()));
        } else if (ec) {
            reason = TlsFailureText(ec, FStream->native_handle());
        } else {
            FCertificateTrusted = FTrustCertificates && TlsPeerCertificateVerified(FStream->native_handle());
            return true;
        }
        if (!stopping.load()) owner.ConnectionLog(lmWarning, VtFormat(texts::TlsHandshakeFailed, FPeer, reason));
        return false;
    }

    size_t ReadSome(asio::mutable_buffer buffer, asio::error_code& ec) override {
        return FStream->read_some(buffer, ec);
    }
    void Write(asio::const_buffer buffer, asio::error_code& ec) override { asio::write(*FStream, buffer, ec); }
    void Shutdown() override {
        asio::error_code ec;
        FSocket.shutdown(tcp::socket::shutdown_both, ec);
    }
    void Close() override {
        asio::error_code ec;
        FSocket.close(ec);
    }
    bool CertificateTrusted() const override { return FCertificateTrusted; }
    bool IsQuietEnd(const asio::error_code& ec) const override {
        // Many clients close without TLS's close notification.
        return IsTlsOrderlyEnd(ec) || IVtConnectionStream::IsQuietEnd(ec);
    }

private:
    const TVtTlsContextPtr FContext;
    const bool FTrustCertificates;
    const std::string FPeer;
    asio::io_context FIo;
    tcp::socket FSocket{FIo};
    std::optional<asio::ssl::stream<tcp::socket&>> FStream;
    bool FCertificateTrusted = false;
};

}  // namespace

std::unique_ptr<IVtConnectionStream> NewTlsConnectionStream(tcp::socket socket, TVtTlsContextPtr context,
                                                            bool trustCertificates) {
    return std::make_unique<TTlsStream>(std::move(socket), std::move(context), trustCertificates);
}

}  // namespace vt::detail
