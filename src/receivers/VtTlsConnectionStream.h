#pragma once
// TLS over a connection accepted by the TLS receiver, inside src/receivers
// only.

#include <memory>
#include <optional>

#include "net/VtTlsContext.h"
#include "receivers/VtTcpConnection.h"

namespace vt::detail {

// `context` is the receiver's context when the connection was accepted; a
// reload that makes a new one leaves this connection as it is. With
// `trustCertificates` a client whose certificate verified counts as trusted.
std::unique_ptr<IVtConnectionStream> NewTlsConnectionStream(asio::ip::tcp::socket socket, TVtTlsContextPtr context,
                                                            bool trustCertificates);

}  // namespace vt::detail
