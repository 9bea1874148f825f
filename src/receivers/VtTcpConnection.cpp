#include "receivers/VtTcpConnection.h"

#include <chrono>
#include <optional>
#include <utility>

#include "codec/VtFraming.h"
#include "core/VtFormatCodes.h"
#include "core/VtLogTexts.h"
#include "core/VtMessagePool.h"
#include "receivers/VtListenSockets.h"
#include "receivers/VtReceiverSupport.h"

namespace vt::detail {

namespace {

using asio::ip::tcp;

// Control command that asks the host to reload its settings.
constexpr int32_t kReloadSettingsCommand = 93;

// How long a registration-result question waits for the dispatch thread
// before it is answered vrsUnanswered: a dispatch thread held up by slow
// destinations must not keep the connection's thread forever.
constexpr std::chrono::seconds kResultRequestWait{30};

// One read of a TCP connection: up to 256 KiB, so that a fast sender's
// pipelined frames are taken by few system calls, each read answered by one
// write. A connection starts small and grows its buffer only while reads fill
// it, and lets go of it while it waits idle, so that many quiet connections
// do not hold much memory.
constexpr size_t kTcpReadBufferSize = 256 * 1024;
constexpr size_t kTcpFirstReadBufferSize = 16 * 1024;
// Replies kept in their buffer while the connection waits idle; a larger
// one is released.
constexpr size_t kKeptReplyCapacity = 4096;

// Messages handed to the queue at once: fewer hand-overs cost the dispatch
// thread and this one less, and the queue's limit is looked at between
// batches.
constexpr size_t kBatchMessages = 256;

// The reply to every frame that gets one: 00 00 00 01.
constexpr char kReply[4] = {0, 0, 0, 1};

// Control requests from untrusted peers are reported once per episode: the
// first one is logged, and the ones that follow within a minute of the last
// are not, so that a peer that keeps asking cannot flood the log.
constexpr std::chrono::seconds kUntrustedControlQuiet{60};
std::mutex gUntrustedControlLock;
std::optional<std::chrono::steady_clock::time_point> gLastUntrustedControl;

void ReportUntrustedControl(const std::string& peer) {
    const auto now = std::chrono::steady_clock::now();
    bool report = false;
    {
        std::lock_guard lock(gUntrustedControlLock);
        report = !gLastUntrustedControl || now - *gLastUntrustedControl >= kUntrustedControlQuiet;
        gLastUntrustedControl = now;
    }
    if (report) VtLog(lmWarning, VtFormat(texts::ReloadFromUntrusted, peer));
}

}  // namespace


TVtTcpConnection::TVtTcpConnection(asio::any_io_executor executor, std::string peer, IVtTcpConnectionOwner& owner,
                                   TVantrelMessageQueue& queue, std::shared_ptr<TVtPostGuard> guard)
    : FExecutor(std::move(executor)),
      FPeer(std::move(peer)),
      FOwner(owner),
      FQueue(queue),
      FGuard(std::move(guard)),
      FBufferSize(kTcpFirstReadBufferSize),
      FAnswerTimer(FExecutor) {}

TVtTcpConnection::~TVtTcpConnection() {
    // A connection that never ran its end (its loop was torn down first)
    // still leaves the count.
    if (FCounted) Metrics().TcpConnections.fetch_sub(1, std::memory_order_relaxed);
}

bool TVtTcpConnection::IsQuietEnd(const asio::error_code& ec) const {
    // Writing to a peer that reset the connection fails with a broken pipe
    // here, where other systems report the reset itself.
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

bool TVtTcpConnection::Trusted() const { return CertificateTrusted() || IsTrustedPeer(FPeer); }

void TVtTcpConnection::Start() {
    asio::post(FExecutor, [self = shared_from_this()] {
        Metrics().TcpConnections.fetch_add(1, std::memory_order_relaxed);
        self->FCounted = true;
        if (self->FStopping) {
            self->Finish();
            return;
        }
        self->FOpening = true;
        self->Open();
    });
}

void TVtTcpConnection::Stop() {
    asio::post(FExecutor, [self = shared_from_this()] {
        self->FStopping = true;
        self->FAnswerTimer.cancel();
        self->CloseStream();
        // A connection held back for room, or waiting for an answer, ends
        // here; one with an operation under way ends when it fails.
        self->FHeld = false;
        self->FAnswerPending = false;
        self->Continue();
    });
}

void TVtTcpConnection::Resume() {
    asio::post(FExecutor, [self = shared_from_this()] {
        if (!self->FHeld) return;
        self->FHeld = false;
        self->Continue();
    });
}

void TVtTcpConnection::Opened(bool ok) {
    FOpening = false;
    if (!ok) {
        Finish();
        return;
    }
    Continue();
}

void TVtTcpConnection::Continue() {
    // Bytes taken at once from the socket in this pass: after one read's
    // frames the pass yields, so that a connection whose peer never pauses
    // does not keep its thread from the other connections.
    bool readOnce = false;
    for (;;) {
        if (FEnded) return;
        if (FStopping) {
            Finish();
            return;
        }
        if (FOpening || FReading || FWriting) return;  // its completion comes back here
        if (FHeld || FAnswerPending) {
            // The replies before the wait go out meanwhile.
            if (FOut.empty()) return;
            StartWrite();
            continue;
        }
        if (FHandling) {
            HandleFrames();
            continue;
        }
        if (!FOut.empty()) {
            StartWrite();
            continue;
        }
        if (FCloseWhenWritten) {
            Finish();  // whatever else the peer sent is discarded
            return;
        }
        if (readOnce) {
            asio::post(FExecutor, [self = shared_from_this()] { self->Continue(); });
            return;
        }
        readOnce = true;
        StartRead();
    }
}

void TVtTcpConnection::StartRead() {
    if (!FBuffer) FBuffer.reset(new uint8_t[FBufferSize]);
    const TReadResult r = Read(asio::buffer(FBuffer.get(), FBufferSize));
    if (r.Pending) {
        FReading = true;
        if (!ReadKeepsBuffer()) ReleaseBuffers();
        return;
    }
    Received(r.Error, r.Bytes);
}

void TVtTcpConnection::Received(const asio::error_code& ec, size_t n) {
    if (EndedBy(ec)) return;
    FPos = FBuffer.get();
    FEnd = FPos + n;
    FFilled = n == FBufferSize;
    FHandling = true;
}

void TVtTcpConnection::ReadDone(const asio::error_code& ec, size_t n) {
    FReading = false;
    Received(ec, n);
    Continue();
}

void TVtTcpConnection::ReadableOrFailed(const asio::error_code& ec) {
    FReading = false;
    if (EndedBy(ec)) return;
    Continue();
}

void TVtTcpConnection::HandleFrames() {
    while (FHandling) {
        // Above the queue's limit nothing more is handled, nor read, until
        // the dispatch thread has caught up; TCP's flow control then holds
        // the peer back. The place in the buffer is kept.
        if (FBatch.size() >= kBatchMessages) FlushBatch();
        if (FBatch.empty() && FQueue.OverLimit()) {
            FHeld = true;
            FOwner.ConnectionHeld(shared_from_this());
            return;
        }
        const TVtTcpFrameResult r = FReader.Parse(FPos, FEnd);
        switch (r) {
            case tfrNeedMore:
                FHandling = false;
                FlushBatch();
                break;
            case tfrMessage:
                if (QueueFrame(FReader.Code(), FReader.Payload())) FOut.append(kReply, sizeof kReply);
                break;
            case tfrResultRequest:
                // Replies go out in the order of their frames: the answer
                // after those before the question, and nothing after it
                // is handled before it.
                QueueResultRequest(FReader.Payload());
                return;
            case tfrControl:
                // Answered alike either way: the peer learns nothing from
                // the reply.
                if (FReader.Command() == kReloadSettingsCommand) {
                    if (!Trusted()) {
                        FOwner.ConnectionCounters().Reject();
                        ReportUntrustedControl(FPeer);
                    } else if (IVtDispatcherHost* host = VtHost()) {
                        host->PostWindowMessage(WM_VT_RELOADSETTINGS);
                    }
                }
                FOut.append(kReply, sizeof kReply);
                break;
            case tfrUnicodeXml:
                FOwner.ConnectionCounters().Reject();
                FOwner.ConnectionLog(lmWarning, texts::TcpUnicodeXml);
                break;
            case tfrUnsupported:
                FOwner.ConnectionCounters().Reject();
                FOwner.ConnectionLog(lmWarning, VtFormat(texts::TcpUnsupportedFormat,
                                                         static_cast<uint32_t>(FReader.Code()), FPeer));
                FHandling = false;
                FCloseWhenWritten = true;
                return;
            case tfrInvalidLength:
                FOwner.ConnectionCounters().Reject();
                FOwner.ConnectionLog(lmWarning, VtFormat(texts::TcpInvalidLength, FReader.Length(), FPeer));
                FHandling = false;
                FCloseWhenWritten = true;
                return;
        }
    }
    // Nothing of this buffer is referred to any more: a partial frame has
    // been copied by the reader.
    if (FFilled && FBufferSize < kTcpReadBufferSize) {
        FBufferSize *= 2;
        FBuffer.reset();
    }
}

void TVtTcpConnection::FlushBatch() {
    if (!FBatch.empty()) FOwner.ConnectionMessages(FBatch);
}

void TVtTcpConnection::StartWrite() {
    // A reply goes out only for a message in the queue.
    FlushBatch();
    asio::error_code ec;
    const size_t n = WriteNow(asio::buffer(FOut), ec);
    if (EndedBy(ec)) return;
    if (n == FOut.size()) {
        FOut.clear();
        return;
    }
    // The rest goes from a buffer of its own: an answer that comes
    // meanwhile is added to FOut.
    FInFlight.assign(FOut, n);
    FOut.clear();
    FWriting = true;
    WriteLater(asio::buffer(FInFlight));
}

void TVtTcpConnection::WriteDone(const asio::error_code& ec) {
    FWriting = false;
    if (EndedBy(ec)) return;
    FInFlight.clear();
    Continue();
}

void TVtTcpConnection::ReleaseBuffers() {
    FBuffer.reset();
    if (FOut.capacity() > kKeptReplyCapacity) std::string().swap(FOut);
    if (FInFlight.capacity() > kKeptReplyCapacity && !FWriting) std::string().swap(FInFlight);
}

void TVtTcpConnection::Finish() {
    if (FEnded) return;
    FEnded = true;
    FHandling = false;
    // What was decoded is queued (unanswered) as it would have been one by one.
    FlushBatch();
    FAnswerTimer.cancel();
    CloseStream();
    // Handlers still under way hold the connection until they have run;
    // they find it ended and do nothing.
    ReleaseBuffers();
    if (FCounted) {
        FCounted = false;
        Metrics().TcpConnections.fetch_sub(1, std::memory_order_relaxed);
    }
    FOwner.ConnectionEnded(*this);
}

bool TVtTcpConnection::QueueFrame(int32_t code, std::span<const uint8_t> payload) {
    try {
        auto msg = NewMessage();
        DecodePayload(*msg, code, payload.data(), payload.size());
        msg->SetOrigin(FOrigin);
        if (msg->MsgType() == vmtRegister) msg->SetSender(FPeer, Trusted());
        FBatch.push_back(std::move(msg));
        FOwner.ConnectionCounters().Received(payload.size());
        return true;
    } catch (const std::exception& e) {
        FOwner.ConnectionCounters().Reject();
        FOwner.ConnectionLog(lmError, std::string(texts::TcpException) + e.what());
        return false;
    }
}

void TVtTcpConnection::QueueResultRequest(std::span<const uint8_t> dispatchID) {
    // The question stands behind the connection's messages before it.
    FlushBatch();
    const uint64_t serial = ++FAnswerSerial;
    FAnswerPending = true;
    auto msg = NewMessage();
    msg->SetDispatchID(std::string(reinterpret_cast<const char*>(dispatchID.data()), dispatchID.size()));
    msg->SetOrigin(FOrigin);
    // Runs on the dispatch thread, which only posts the answer to the
    // connection's loop.
    std::weak_ptr<TVtTcpConnection> weak = weak_from_this();
    msg->SetResultTicket(std::make_shared<TVtResultTicket>(
        [weak, guard = FGuard, executor = FExecutor, serial](TVtRegistrationAnswer answer) {
            std::lock_guard lock(guard->Lock);
            if (!guard->Open) return;
            asio::post(executor, [weak, serial, answer = std::move(answer)]() mutable {
                if (auto self = weak.lock()) self->ResultAnswered(serial, std::move(answer));
            });
        }));
    FOwner.ConnectionMessage(std::move(msg));
    // A dispatch thread held up by slow destinations must not keep the
    // connection waiting forever.
    FAnswerTimer.expires_after(kResultRequestWait);
    FAnswerTimer.async_wait([self = shared_from_this(), serial](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->ResultAnswered(serial, TVtRegistrationAnswer{vrsUnanswered, {}});
    });
}

void TVtTcpConnection::ResultAnswered(uint64_t serial, TVtRegistrationAnswer answer) {
    if (!FAnswerPending || serial != FAnswerSerial || FEnded) return;
    FAnswerPending = false;
    FAnswerTimer.cancel();
    AppendRegistrationReply(FOut, true, answer.State, answer.Text);
    Continue();
}

bool TVtTcpConnection::EndedBy(const asio::error_code& ec) {
    if (!ec) return false;
    ReportSocketError(ec);
    Finish();
    return true;
}

void TVtTcpConnection::ReportSocketError(const asio::error_code& ec) {
    // An orderly close by the peer ends the connection quietly, and so does a
    // reset: a peer that aborts its side is no fault of ours. Errors after
    // our own stop are not news either.
    if (IsQuietEnd(ec)) return;
    if (FStopping || ec == asio::error::operation_aborted) return;
    FOwner.ConnectionLog(lmError, std::string(texts::TcpSocketError) + ec.message());
}

// ===========================================================================
// A plain connection: reads without a buffer while it waits, by waiting for
// readability first.

namespace {

class TPlainConnection final : public TVtTcpConnection {
public:
    TPlainConnection(tcp::socket socket, IVtTcpConnectionOwner& owner, TVantrelMessageQueue& queue,
                     std::shared_ptr<TVtPostGuard> guard)
        : TVtTcpConnection(socket.get_executor(), PeerAddressText(socket), owner, queue, std::move(guard)),
          FSocket(std::move(socket)) {
        asio::error_code ec;
        FSocket.non_blocking(true, ec);
        if (ec) FBroken = ec;
    }

private:
    TReadResult Read(asio::mutable_buffer buffer) override {
        if (FBroken) return {false, FBroken, 0};
        asio::error_code ec;
        const size_t n = FSocket.read_some(buffer, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            FSocket.async_wait(tcp::socket::wait_read, [self = Self()](const asio::error_code& e) {
                self->ReadableOrFailed(e);
            });
            return {true, {}, 0};
        }
        return {false, ec, n};
    }
    bool ReadKeepsBuffer() const override { return false; }
    size_t WriteNow(asio::const_buffer buffer, asio::error_code& ec) override {
        size_t done = 0;
        while (done < buffer.size()) {
            const size_t n = FSocket.write_some(buffer + done, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                ec.clear();
                break;
            }
            if (ec) break;
            done += n;
        }
        return done;
    }
    void WriteLater(asio::const_buffer buffer) override {
        asio::async_write(FSocket, buffer,
                          [self = Self()](const asio::error_code& ec, size_t) { self->WriteDone(ec); });
    }
    void CloseStream() override {
        asio::error_code ec;
        FSocket.close(ec);
    }

    std::shared_ptr<TPlainConnection> Self() {
        return std::static_pointer_cast<TPlainConnection>(shared_from_this());
    }

    tcp::socket FSocket;
    asio::error_code FBroken;
};

}  // namespace

std::shared_ptr<TVtTcpConnection> NewPlainConnection(tcp::socket socket, IVtTcpConnectionOwner& owner,
                                                     TVantrelMessageQueue& queue,
                                                     std::shared_ptr<TVtPostGuard> guard) {
    return std::make_shared<TPlainConnection>(std::move(socket), owner, queue, std::move(guard));
}

}  // namespace vt::detail
