#pragma once
// One connection of the TCP or TLS receiver, inside src/receivers only: a
// thread of its own reads the peer's frames (codec/VtFraming), queues their
// messages, answers them, and stops reading while the queue's backlog is
// above its limit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/VantrelMessage.h"
#include "core/VantrelMessageQueue.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtMetrics.h"
#include "net/VtAsio.h"

namespace vt::detail {

// What a connection hands on to the receiver that accepted it.
class IVtTcpConnectionOwner {
public:
    // Queues one decoded message.
    virtual void ConnectionMessage(std::unique_ptr<TVantrelMessage> msg) = 0;
    // One line of the dispatcher's log.
    virtual void ConnectionLog(TLogMessageType type, std::string_view text) = 0;
    // The counters of the channel the connection came in on.
    virtual TVtChannelCounters& ConnectionCounters() = 0;

protected:
    ~IVtTcpConnectionOwner() = default;
};

// What a connection reads its frames from and writes its replies to: the
// accepted socket itself, or TLS over it (VtTlsConnectionStream.cpp). Every
// call but Shutdown comes from the connection's own thread.
class IVtConnectionStream {
public:
    virtual ~IVtConnectionStream() = default;
    // The peer's address as text ("?" when unknown).
    virtual const std::string& PeerAddress() const = 0;
    // Runs before the first read (the TLS handshake, bounded); false ends
    // the connection, after the stream has logged why unless `stopping`.
    virtual bool Open(IVtTcpConnectionOwner& owner, const std::atomic<bool>& stopping) {
        (void)owner;
        (void)stopping;
        return true;
    }
    virtual size_t ReadSome(asio::mutable_buffer buffer, asio::error_code& ec) = 0;
    // Writes all of `buffer`.
    virtual void Write(asio::const_buffer buffer, asio::error_code& ec) = 0;
    // From another thread: a read or write under way fails.
    virtual void Shutdown() = 0;
    virtual void Close() = 0;
    // Whether the peer counts as trusted for what it proved in the
    // handshake (a verified client certificate, where that is asked for).
    virtual bool CertificateTrusted() const { return false; }
    // An end of the connection that is no fault worth logging: an orderly
    // close, or a peer that reset its side.
    virtual bool IsQuietEnd(const asio::error_code& ec) const;
};

// The accepted socket itself.
std::unique_ptr<IVtConnectionStream> NewPlainConnectionStream(asio::ip::tcp::socket socket);

class TVtTcpConnection {
public:
    // `owner` and `queue` must outlive the connection; `queue` is the one the
    // owner's messages go to, whose backlog holds the connection back.
    TVtTcpConnection(asio::ip::tcp::socket socket, IVtTcpConnectionOwner& owner, TVantrelMessageQueue& queue);
    TVtTcpConnection(std::unique_ptr<IVtConnectionStream> stream, IVtTcpConnectionOwner& owner,
                     TVantrelMessageQueue& queue);
    TVtTcpConnection(const TVtTcpConnection&) = delete;
    TVtTcpConnection& operator=(const TVtTcpConnection&) = delete;
    // Joins the thread; Stop first, or the thread may serve on for long.
    ~TVtTcpConnection();

    // Starts the thread that serves the connection until the peer closes it,
    // an error or a bad frame ends it, or Stop. Throws std::system_error when
    // no thread can be started (the socket stays open until destruction).
    void Start();
    // Ends the connection from another thread: a read or write under way
    // fails, a wait for room in the queue ends, and the thread then ends by
    // itself. Errors that follow are not logged.
    void Stop();
    void Join();
    // The thread has ended (or never started and the socket is closed).
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }

    // The peer's address as text.
    const std::string& Peer() const { return FPeer; }

private:
    void Serve();
    // Decodes one frame's payload and queues its message; false when it could
    // not be decoded (logged).
    bool QueueFrame(int32_t code, std::span<const uint8_t> payload);
    // Queues a registration-result question behind the connection's messages,
    // waits (bounded, and not past Stop) for the dispatch thread's answer and
    // writes it; false when the write failed.
    bool AnswerResultRequest(std::span<const uint8_t> dispatchID);
    bool WriteReplies(size_t count);
    void ReportSocketError(const asio::error_code& ec);
    void Close();
    // Whether the peer is trusted: by its certificate, else by its address.
    bool Trusted() const;

    std::unique_ptr<IVtConnectionStream> FStream;
    IVtTcpConnectionOwner& FOwner;
    TVantrelMessageQueue& FQueue;
    std::string FPeer;
    // Marks the messages of this connection for the registration results.
    const uint64_t FOrigin = NewMessageOrigin();
    std::thread FThread;
    // Orders Stop's shutdown of the socket against the thread's close of it.
    std::mutex FLock;
    bool FClosed = false;  // under FLock
    // Set by Stop: the errors that follow are its doing and are not logged.
    std::atomic<bool> FStopping{false};
    std::atomic<bool> FFinished{false};
};

}  // namespace vt::detail
