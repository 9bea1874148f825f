#pragma once
// One connection of the TCP or TLS receiver, inside src/receivers only. A
// connection is served by asynchronous I/O on one of the loops of the
// receiver's small thread pool, so that thousands of them cost no thread
// each: it reads the peer's frames (codec/VtFraming), queues their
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
#include <vector>

#include "codec/VtFraming.h"
#include "core/VantrelMessage.h"
#include "core/VantrelMessageQueue.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtMetrics.h"
#include "net/VtAsio.h"

namespace vt::detail {

class TVtTcpConnection;

// Where answers from other threads (the dispatch thread's registration
// results) are posted: open while the receiver's pool runs, closed before
// the pool goes away, so that a late answer is dropped instead of posted to
// a loop that no longer exists.
struct TVtPostGuard {
    std::mutex Lock;
    bool Open = true;  // under Lock
};

// What a connection hands on to the receiver that accepted it. Called on the
// connection's loop.
class IVtTcpConnectionOwner {
public:
    // Queues one decoded message, or many at once (in their order; `msgs`
    // is left empty).
    virtual void ConnectionMessage(std::unique_ptr<TVantrelMessage> msg) = 0;
    virtual void ConnectionMessages(std::vector<std::unique_ptr<TVantrelMessage>>& msgs) = 0;
    // One line of the dispatcher's log.
    virtual void ConnectionLog(TLogMessageType type, std::string_view text) = 0;
    // The counters of the channel the connection came in on.
    virtual TVtChannelCounters& ConnectionCounters() = 0;
    // The connection waits for room in the queue: the owner calls its
    // Resume once the backlog is within its limits again.
    virtual void ConnectionHeld(std::shared_ptr<TVtTcpConnection> connection) = 0;
    // The connection has ended; the owner lets go of it.
    virtual void ConnectionEnded(TVtTcpConnection& connection) = 0;

protected:
    ~IVtTcpConnectionOwner() = default;
};

class TVtTcpConnection : public std::enable_shared_from_this<TVtTcpConnection> {
public:
    virtual ~TVtTcpConnection();
    TVtTcpConnection(const TVtTcpConnection&) = delete;
    TVtTcpConnection& operator=(const TVtTcpConnection&) = delete;

    // Begins serving the connection on its loop (after the TLS handshake,
    // where there is one) until the peer closes it, an error or a bad frame
    // ends it, or Stop. Any thread, once.
    void Start();
    // Ends the connection soon: the socket closes, a wait for room or for an
    // answer ends, and the owner hears ConnectionEnded. Errors that follow
    // are not logged. Any thread.
    void Stop();
    // The owner's answer to ConnectionHeld: reading goes on. Any thread.
    void Resume();

    // The peer's address as text.
    const std::string& Peer() const { return FPeer; }

protected:
    // `executor` is the connection's loop, run by one thread (or a strand):
    // every handler of its socket and timers runs there, one at a time; `owner` and `queue` must outlive the
    // connection's handlers, `guard` closes before `executor` goes away.
    TVtTcpConnection(asio::any_io_executor executor, std::string peer, IVtTcpConnectionOwner& owner,
                     TVantrelMessageQueue& queue, std::shared_ptr<TVtPostGuard> guard);

    // What a stream does on the loop. A read either gives its bytes at
    // once or is pending: the stream then calls ReadDone (or Continue, for a
    // wait for readability) when it ends.
    struct TReadResult {
        bool Pending = false;
        asio::error_code Error;
        size_t Bytes = 0;
    };
    // Before the first read: the TLS handshake, which ends in Opened.
    virtual void Open() { Opened(true); }
    virtual TReadResult Read(asio::mutable_buffer buffer) = 0;
    // Whether a pending read keeps the buffer it was given; one that only
    // waits for readability lets the connection release it meanwhile.
    virtual bool ReadKeepsBuffer() const = 0;
    // Writes what can go at once and returns its size (0 for a stream that
    // only writes asynchronously); WriteLater takes the rest and calls
    // WriteDone when all of it went or the write failed.
    virtual size_t WriteNow(asio::const_buffer buffer, asio::error_code& ec) = 0;
    virtual void WriteLater(asio::const_buffer buffer) = 0;
    // Closes the socket: whatever is pending on it ends with an error.
    virtual void CloseStream() = 0;
    // Whether the peer counts as trusted for what it proved in the
    // handshake (a verified client certificate, where that is asked for).
    virtual bool CertificateTrusted() const { return false; }
    // An end of the connection that is no fault worth logging: an orderly
    // close, or a peer that reset its side.
    virtual bool IsQuietEnd(const asio::error_code& ec) const;

    // Completions, on the loop.
    void Opened(bool ok);
    void ReadDone(const asio::error_code& ec, size_t n);
    void ReadableOrFailed(const asio::error_code& ec);
    void WriteDone(const asio::error_code& ec);

    IVtTcpConnectionOwner& Owner() const { return FOwner; }
    // Set by Stop (on the loop): what fails from then on is its doing.
    bool Stopping() const { return FStopping; }
    const asio::any_io_executor& Executor() const { return FExecutor; }

private:
    // Runs the connection's state forward until it has to wait for
    // something: a read, a write, room in the queue or an answer.
    void Continue();
    // Handles the frames left in the read buffer until they are used up or
    // one of them makes the connection wait or end.
    void HandleFrames();
    void StartRead();
    // The outcome of a read: its bytes become the ones to handle.
    void Received(const asio::error_code& ec, size_t n);
    void StartWrite();
    void Finish();
    // Decodes one frame's payload and adds its message to the batch; false
    // when it could not be decoded (logged).
    bool QueueFrame(int32_t code, std::span<const uint8_t> payload);
    // Queues the batch's messages: before their replies go out, before the
    // connection waits, and whenever the batch is full.
    void FlushBatch();
    // Queues a registration-result question behind the connection's
    // messages; its answer (or vrsUnanswered after a bound) goes out before
    // anything after it is handled.
    void QueueResultRequest(std::span<const uint8_t> dispatchID);
    void ResultAnswered(uint64_t serial, TVtRegistrationAnswer answer);
    void ReportSocketError(const asio::error_code& ec);
    // A failed read or write ends the connection (logged unless it is a
    // quiet end); false when `ec` is no error.
    bool EndedBy(const asio::error_code& ec);
    void ReleaseBuffers();
    // Whether the peer is trusted: by its certificate, else by its address.
    bool Trusted() const;

    const asio::any_io_executor FExecutor;
    const std::string FPeer;
    IVtTcpConnectionOwner& FOwner;
    TVantrelMessageQueue& FQueue;
    const std::shared_ptr<TVtPostGuard> FGuard;
    // Marks the messages of this connection for the registration results.
    const uint64_t FOrigin = NewMessageOrigin();
    TVtTcpFrameReader FReader;

    // The read buffer: allocated when a read needs it, released while the
    // connection waits idle. It starts small and grows while reads fill it,
    // so that a fast sender's pipelined frames take few system calls.
    std::unique_ptr<uint8_t[]> FBuffer;
    size_t FBufferSize;
    // The part of the last read not handled yet, and whether the read
    // filled the buffer.
    const uint8_t* FPos = nullptr;
    const uint8_t* FEnd = nullptr;
    bool FHandling = false;
    bool FFilled = false;
    // Messages decoded and not yet queued, in their order.
    std::vector<std::unique_ptr<TVantrelMessage>> FBatch;
    // The replies not yet written, in the order of their frames, and those
    // an asynchronous write is taking.
    std::string FOut;
    std::string FInFlight;

    // What the connection waits for; all of it on the loop.
    bool FOpening = false;
    bool FReading = false;
    bool FWriting = false;
    bool FHeld = false;
    bool FAnswerPending = false;
    bool FCloseWhenWritten = false;
    bool FStopping = false;
    bool FEnded = false;
    bool FCounted = false;
    uint64_t FAnswerSerial = 0;
    asio::steady_timer FAnswerTimer;
};

// A plain connection on `socket`, whose executor is the connection's loop.
std::shared_ptr<TVtTcpConnection> NewPlainConnection(asio::ip::tcp::socket socket, IVtTcpConnectionOwner& owner,
                                                     TVantrelMessageQueue& queue,
                                                     std::shared_ptr<TVtPostGuard> guard);

}  // namespace vt::detail
