#pragma once
// One stream connection, to a local socket or a TCP port, that sends frames
// and reads the 32-bit reply the far end sends for each: the client's local
// and TCP channels and the viewer destination use it. Frames may be
// pipelined: Post queues them, Push writes them while the replies are read
// as they come, Flush waits for every reply still due.
//
// Every wait has a bound, and every failure is an EVtClientError (an
// EVtClientClosedError when the far end closed the connection in an orderly
// way where a reply was due). A link that has failed stays failed: its
// socket is closed at once, so a reply that comes late is never taken for
// the reply to a later frame. The texts speak of the far end as the
// dispatcher, the client's peer; the viewer destination drops its failures
// unreported.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"

namespace asio::ssl {
class context;
}

namespace vt {

inline constexpr std::chrono::milliseconds VtDefaultReplyTimeout{10000};

// How a link waits. By default every wait (resolving and connecting,
// writing, a reply) fails when nothing has moved for `Reply`. A forwarding
// dispatcher needs firm bounds instead: with FixedDeadlines, resolving and
// connecting together take at most `Connect`, and one Exchange (writing and
// its reply) at most `Reply`, however slowly the peer trickles.
struct TVtStreamOptions {
    std::chrono::milliseconds Connect = VtDefaultReplyTimeout;
    std::chrono::milliseconds Reply = VtDefaultReplyTimeout;
    bool FixedDeadlines = false;
    // Whether a reply other than 1 is a failure.
    bool CheckReplyValue = true;
    // With a context (net/VtTlsContext.h) a TCP connection speaks TLS: the
    // handshake follows the connect, within the connect's bound, and the
    // server's certificate must name TlsServerName. A failed handshake is an
    // EVtTlsHandshakeError.
    std::shared_ptr<asio::ssl::context> Tls;
    std::string TlsServerName;
};

class TVtStreamLink {
public:
    // Local: code and length 32-bit little-endian, replies little-endian.
    // Tcp: the big-endian frames of a dispatcher's TCP port, replies
    // big-endian. The frame headers are those of codec/VtFraming.h.
    enum class TFraming { Local, Tcp };

    // `peer` names the far end in error texts ("TCP 127.0.0.1:3434").
    TVtStreamLink(TFraming framing, std::string peer, std::chrono::milliseconds timeout);
    TVtStreamLink(TFraming framing, std::string peer, const TVtStreamOptions& options);
    ~TVtStreamLink();
    TVtStreamLink(const TVtStreamLink&) = delete;
    TVtStreamLink& operator=(const TVtStreamLink&) = delete;

    const std::string& Peer() const;
    // Replies received so far.
    uint64_t Acknowledged() const;
    // Changes the bounds of the waits that start from now on.
    void SetOptions(const TVtStreamOptions& options);

    // Connects to a local stream socket; with FixedDeadlines within Connect.
    void ConnectLocal(const std::string& path);
    // Resolves the host and connects to the first address that accepts.
    void ConnectTcp(const std::string& host, uint16_t port);

    // Whether the connection is still usable, found without waiting. The far
    // end sends nothing unasked, so a readable socket means it has closed
    // the connection (end of file) or broken the protocol (bytes nobody
    // asked for). False too once the link has failed or was closed.
    bool Connected();

    // Queues one frame; the queue is written once it has grown large.
    void Post(int32_t code, std::string_view payload);
    // Writes what Post queued, without waiting for replies still due.
    void Push();
    // Writes what Post queued and waits until every reply has arrived.
    void Flush();
    // Posts one frame and waits for its reply; with FixedDeadlines the whole
    // exchange has one bound.
    void Exchange(int32_t code, std::string_view payload);

    // Waits for every reply still due, then asks the dispatcher what became
    // of this connection's last registration of `dispatchID` and waits for
    // the answer. EVtClientError when the far end does not know the question
    // or answers with something that is not an answer.
    TVtRegistrationAnswer AskRegistrationResult(std::string_view dispatchID);
    // Asks the dispatcher about itself (vmfStatusQuestion, local socket
    // only) and returns its JSON answer. Throws EVtClientError when it does
    // not answer so, or the answer lies above VtMaxStatusAnswer.
    std::string AskStatus(std::string_view what);

    // Closes the connection; Connected() is false from then on.
    void Close();

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace vt
