#pragma once
// TLS contexts for the dispatcher's TLS receiver and its TCP destination:
// certificates, keys and authorities loaded from PEM files, the verify modes
// each side needs, and the checks of a client's handshake (server name,
// SNI). TLS 1.2 is the oldest version either side speaks.
//
// A context is made once and shared by the connections made with it; a
// settings reload makes a new one, so that a certificate renewed on disk is
// used by the next connection. Loading throws EVtTlsError with a text that
// names the file and why it is not usable, never its content.

#include <chrono>
#include <memory>
#include <string>

#include "net/VtAsio.h"

// As in VtAsio.h: ThreadSanitizer builds silence -Wtsan for Asio alone.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <asio/ssl.hpp>
#pragma GCC diagnostic pop
#else
#include <asio/ssl.hpp>
#endif

namespace vt {

// How long a TLS handshake may take on the receiving side: a peer that
// connects and never finishes the handshake holds its connection no longer.
inline constexpr std::chrono::seconds VtTlsHandshakeBound{10};

struct TVtTlsServerFiles {
    std::string Certificate;  // the chain, leaf first
    std::string PrivateKey;
    // When set, a client must present a certificate signed by this authority.
    std::string ClientCA;
};

struct TVtTlsClientFiles {
    // The authorities that may sign the server's certificate; empty: the
    // system's store.
    std::string CAFile;
    // A client certificate and its key, both or neither.
    std::string Certificate;
    std::string PrivateKey;
};

using TVtTlsContextPtr = std::shared_ptr<asio::ssl::context>;

TVtTlsContextPtr NewTlsServerContext(const TVtTlsServerFiles& files);
TVtTlsContextPtr NewTlsClientContext(const TVtTlsClientFiles& files);

// Before a client's handshake: the server's certificate must name
// `serverName` (a host name or an IP address); a host name is also sent as
// SNI. Throws EVtTlsError when the handle refuses the name.
void PrepareTlsClient(SSL* ssl, const std::string& serverName);

// The reason a handshake or another TLS operation failed, as OpenSSL gives
// it ("certificate verify failed"), with the certificate check's own reason
// when that was the cause ("certificate has expired").
std::string TlsFailureText(const asio::error_code& ec, SSL* ssl);

// After a server's handshake: whether the client presented a certificate and
// it verified against the client authority.
bool TlsPeerCertificateVerified(SSL* ssl);

// An orderly end of a TLS connection as a peer may give it: end of file, or
// a close without the TLS close notification (many clients just close).
bool IsTlsOrderlyEnd(const asio::error_code& ec);

}  // namespace vt
