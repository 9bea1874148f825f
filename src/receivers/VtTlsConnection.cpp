// TLS over an accepted connection of the TLS receiver: the handshake runs
// asynchronously with a bound, so that a peer that connects and never
// finishes it holds nothing for long; the frames then go through the TLS
// stream. Unlike a plain connection, a waiting read keeps its buffer (the
// TLS layer may hold decrypted bytes that no readability would announce).

#include "receivers/VtTlsConnection.h"

#include <optional>
#include <string>

#include "core/VtLogTexts.h"
#include "receivers/VtListenSockets.h"

namespace vt::detail {

namespace {

using asio::ip::tcp;

// Runs a race between the handshake and FHandshakeTimer; FTimedOut carries the timer's verdict to
// Handshaken, which alone decides whether the connection opens.
class TTlsConnection final : public TVtTcpConnection {
public:
    // FStream borrows *FContext, so FContext must stay declared before FStream for the stream to
    // see an initialized context.
    TTlsConnection(tcp::socket socket, TVtTlsContextPtr context, bool trustCertificates, IVtTcpConnectionOwner& owner,
                   TVantrelMessageQueue& queue, std::shared_ptr<TVtPostGuard> guard)
        : TVtTcpConnection(socket.get_executor(), PeerAddressText(socket), owner, queue, std::move(guard)),
          FContext(std::move(context)),
          FTrustCertificates(trustCertificates),
          FStream(std::move(socket), *FContext),
          FHandshakeTimer(Executor()) {}

private:
    void Open() override {
        FHandshakeTimer.expires_after(VtTlsHandshakeBound);
        // On expiry, closing the socket makes the pending handshake fail, so Handshaken still runs
        // exactly once; Handshaken's own cancel arrives here as operation_aborted and changes
        // nothing.
        FHandshakeTimer.async_wait([self = Self()](const asio::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            self->FTimedOut = true;
            self->CloseStream();
        });
        FStream.async_handshake(asio::ssl::stream_base::server,
                                [self = Self()](const asio::error_code& ec) { self->Handshaken(ec); });
    }

    // Success needs both no error and no expiry: a handshake that completes after the timer
    // already fired still counts as timed out.
    void Handshaken(const asio::error_code& ec) {
        FHandshakeTimer.cancel();
        if (!ec && !FTimedOut) {
            // A verified certificate makes the client trusted only when trustCertificates was set.
            FCertificateTrusted = FTrustCertificates && TlsPeerCertificateVerified(FStream.native_handle());
            Opened(true);
            return;
        }
        // No warning while stopping, since a stop closes sockets and fails handshakes in progress.
        if (!Stopping()) {
            // The timeout reason wins over ec, because after the timer's close the error only
            // echoes that close.
            const std::string reason =
                FTimedOut ? VtFormat(texts::TlsHandshakeTimedOut, static_cast<int>(VtTlsHandshakeBound.count()))
                          : TlsFailureText(ec, FStream.native_handle());
            Owner().ConnectionLog(lmWarning, VtFormat(texts::TlsHandshakeFailed, Peer(), reason));
        }
        Opened(false);
    }

    // The bytes arrive later through ReadDone; the returned result reports that nothing was read
    // now.
    TReadResult Read(asio::mutable_buffer buffer) override {
        FStream.async_read_some(buffer, [self = Self()](const asio::error_code& ec, size_t n) {
            self->ReadDone(ec, n);
        });
        return {true, {}, 0};
    }
    bool ReadKeepsBuffer() const override { return true; }
    size_t WriteNow(asio::const_buffer, asio::error_code&) override { return 0; }
    void WriteLater(asio::const_buffer buffer) override {
        // async_write keeps writing until the whole buffer is sent or fails, so the buffer must
        // stay valid until WriteDone.
        asio::async_write(FStream, buffer,
                          [self = Self()](const asio::error_code& ec, size_t) { self->WriteDone(ec); });
    }
    void CloseStream() override {
        asio::error_code ec;
        // Closes the TCP socket without a TLS close notification; the error is ignored, so a
        // repeated close is harmless.
        FStream.lowest_layer().close(ec);
    }
    bool CertificateTrusted() const override { return FCertificateTrusted; }
    bool IsQuietEnd(const asio::error_code& ec) const override {
        // Many clients close without TLS's close notification.
        return IsTlsOrderlyEnd(ec) || TVtTcpConnection::IsQuietEnd(ec);
    }

    // Each handler captures this pointer, keeping the connection alive until its pending
    // operations have called back.
    std::shared_ptr<TTlsConnection> Self() {
        return std::static_pointer_cast<TTlsConnection>(shared_from_this());
    }

    const TVtTlsContextPtr FContext;
    const bool FTrustCertificates;
    asio::ssl::stream<tcp::socket> FStream;
    asio::steady_timer FHandshakeTimer;
    bool FTimedOut = false;
    bool FCertificateTrusted = false;
};

}  // namespace

// The result must stay in a shared_ptr, since every handler relies on shared_from_this.
std::shared_ptr<TVtTcpConnection> NewTlsConnection(tcp::socket socket, TVtTlsContextPtr context,
                                                   bool trustCertificates, IVtTcpConnectionOwner& owner,
                                                   TVantrelMessageQueue& queue, std::shared_ptr<TVtPostGuard> guard) {
    return std::make_shared<TTlsConnection>(std::move(socket), std::move(context), trustCertificates, owner, queue,
                                            std::move(guard));
}

}  // namespace vt::detail
