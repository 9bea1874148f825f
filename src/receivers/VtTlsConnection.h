#pragma once
// A connection of the TLS receiver, inside src/receivers only.

#include <memory>

#include "net/VtTlsContext.h"
#include "receivers/VtTcpConnection.h"

namespace vt::detail {

// `socket`'s executor is the connection's loop. `context` is the
// receiver's context when the connection was accepted; a reload that makes a
// new one leaves this connection as it is. With `trustCertificates` a client
// whose certificate verified counts as trusted. The handshake is bounded
// (VtTlsHandshakeBound); a failed one is logged as a warning and ends the
// connection.
std::shared_ptr<TVtTcpConnection> NewTlsConnection(asio::ip::tcp::socket socket, TVtTlsContextPtr context,
                                                   bool trustCertificates, IVtTcpConnectionOwner& owner,
                                                   TVantrelMessageQueue& queue, std::shared_ptr<TVtPostGuard> guard);

}  // namespace vt::detail
