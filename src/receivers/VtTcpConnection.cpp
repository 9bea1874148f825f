#include "receivers/VtTcpConnection.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <vector>

#include "codec/VtFraming.h"
#include "core/VtFormatCodes.h"
#include "core/VtLogTexts.h"
#include "core/VtMessagePool.h"
#include "platform/VtOsThreadName.h"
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
// it, so that many quiet connections do not hold much memory.
constexpr size_t kTcpReadBufferSize = 256 * 1024;
constexpr size_t kTcpFirstReadBufferSize = 16 * 1024;
// Every frame that gets a reply is at least 8 bytes long, so one read
// completes at most this many of them (one more for a frame begun earlier).
constexpr size_t kMaxRepliesPerRead = kTcpReadBufferSize / 8 + 1;

// 00 00 00 01 for every reply that one read can call for.
const std::vector<uint8_t>& ReplyBlock() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> b(kMaxRepliesPerRead * 4, 0);
        for (size_t i = 0; i < kMaxRepliesPerRead; ++i) b[i * 4 + 3] = 1;
        return b;
    }();
    return block;
}

class TPlainStream final : public IVtConnectionStream {
public:
    explicit TPlainStream(tcp::socket socket) : FSocket(std::move(socket)), FPeer(PeerAddressText(FSocket)) {}
    const std::string& PeerAddress() const override { return FPeer; }
    size_t ReadSome(asio::mutable_buffer buffer, asio::error_code& ec) override {
        return FSocket.read_some(buffer, ec);
    }
    void Write(asio::const_buffer buffer, asio::error_code& ec) override { asio::write(FSocket, buffer, ec); }
    void Shutdown() override {
        asio::error_code ec;
        FSocket.shutdown(tcp::socket::shutdown_both, ec);
    }
    void Close() override {
        asio::error_code ec;
        FSocket.close(ec);
    }

private:
    tcp::socket FSocket;
    const std::string FPeer;
};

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

bool IVtConnectionStream::IsQuietEnd(const asio::error_code& ec) const {
    // Writing to a peer that reset the connection fails with a broken pipe
    // here, where other systems report the reset itself.
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

std::unique_ptr<IVtConnectionStream> NewPlainConnectionStream(tcp::socket socket) {
    return std::make_unique<TPlainStream>(std::move(socket));
}

TVtTcpConnection::TVtTcpConnection(tcp::socket socket, IVtTcpConnectionOwner& owner, TVantrelMessageQueue& queue)
    : TVtTcpConnection(NewPlainConnectionStream(std::move(socket)), owner, queue) {}

TVtTcpConnection::TVtTcpConnection(std::unique_ptr<IVtConnectionStream> stream, IVtTcpConnectionOwner& owner,
                                   TVantrelMessageQueue& queue)
    : FStream(std::move(stream)), FOwner(owner), FQueue(queue), FPeer(FStream->PeerAddress()) {}

bool TVtTcpConnection::Trusted() const { return FStream->CertificateTrusted() || IsTrustedPeer(FPeer); }

TVtTcpConnection::~TVtTcpConnection() { Join(); }

void TVtTcpConnection::Start() {
    FThread = std::thread([this] {
        os::SetCurrentThreadName("vt-tcp-conn");
        Serve();
    });
}

void TVtTcpConnection::Stop() {
    FStopping = true;
    {
        // A shutdown wakes the thread from a blocking read or write.
        std::lock_guard lock(FLock);
        if (!FClosed) FStream->Shutdown();
    }
    // A thread held back by a full queue waits there instead.
    FQueue.WakeWaiters();
}

void TVtTcpConnection::Join() {
    if (FThread.joinable()) FThread.join();
}

void TVtTcpConnection::Serve() {
    // Counted while the thread serves the connection.
    std::atomic<int64_t>& open = Metrics().TcpConnections;
    open.fetch_add(1, std::memory_order_relaxed);
    struct TLeave {
        std::atomic<int64_t>& Open;
        ~TLeave() { Open.fetch_sub(1, std::memory_order_relaxed); }
    } leave{open};
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTcpFirstReadBufferSize]);
    size_t bufferSize = kTcpFirstReadBufferSize;
    TVtTcpFrameReader reader;
    if (!FStream->Open(FOwner, FStopping)) {
        Close();
        FFinished.store(true, std::memory_order_release);
        return;
    }
    for (;;) {
        // Above the queue's limit nothing more is read until the dispatch
        // thread has caught up; TCP's flow control then holds the peer back.
        // A stop while held back ends the connection without another read.
        if (FQueue.WaitForRoom(FStopping) == rwStopped) break;
        asio::error_code ec;
        const size_t n = FStream->ReadSome(asio::buffer(buffer.get(), bufferSize), ec);
        if (ec) {
            ReportSocketError(ec);
            break;
        }
        const bool filled = n == bufferSize;
        // Every frame complete in this read is handled and its message queued;
        // then one write answers them all.
        const uint8_t* p = buffer.get();
        const uint8_t* const end = p + n;
        size_t replies = 0;
        bool close = false;
        while (!close) {
            const TVtTcpFrameResult r = reader.Parse(p, end);
            if (r == tfrNeedMore) break;
            switch (r) {
                case tfrMessage:
                    // One read can hold many frames, and a compressed one
                    // grows many times as it is inflated: the limit is
                    // looked at again before each.
                    if (FQueue.WaitForRoom(FStopping) == rwStopped) {
                        close = true;
                        break;
                    }
                    if (QueueFrame(reader.Code(), reader.Payload())) ++replies;
                    break;
                case tfrResultRequest:
                    // Replies go out in the order of their frames: those
                    // before the question first.
                    if (!WriteReplies(replies) || !AnswerResultRequest(reader.Payload())) close = true;
                    replies = 0;
                    break;
                case tfrControl:
                    // Answered alike either way: the peer learns nothing
                    // from the reply.
                    if (reader.Command() == kReloadSettingsCommand) {
                        if (!Trusted()) {
                            FOwner.ConnectionCounters().Reject();
                            ReportUntrustedControl(FPeer);
                        }
                        else if (IVtDispatcherHost* host = VtHost()) {
                            host->PostWindowMessage(WM_VT_RELOADSETTINGS);
                        }
                    }
                    ++replies;
                    break;
                case tfrUnicodeXml:
                    FOwner.ConnectionCounters().Reject();
                    FOwner.ConnectionLog(lmWarning, texts::TcpUnicodeXml);
                    break;
                case tfrUnsupported:
                    FOwner.ConnectionCounters().Reject();
                    FOwner.ConnectionLog(lmWarning, VtFormat(texts::TcpUnsupportedFormat,
                                                             static_cast<uint32_t>(reader.Code()), FPeer));
                    close = true;
                    break;
                case tfrInvalidLength:
                    FOwner.ConnectionCounters().Reject();
                    FOwner.ConnectionLog(lmWarning, VtFormat(texts::TcpInvalidLength, reader.Length(), FPeer));
                    close = true;
                    break;
                case tfrNeedMore:
                    break;
            }
        }
        if (replies > 0 && !WriteReplies(replies)) break;
        if (close) break;  // whatever else the peer sent is discarded
        // Nothing of this buffer is referred to any more: a partial frame has
        // been copied by the reader.
        if (filled && bufferSize < kTcpReadBufferSize) {
            bufferSize *= 2;
            buffer.reset(new uint8_t[bufferSize]);
        }
    }
    Close();
    FFinished.store(true, std::memory_order_release);
}

void TVtTcpConnection::Close() {
    std::lock_guard lock(FLock);
    FStream->Close();
    FClosed = true;
}

bool TVtTcpConnection::QueueFrame(int32_t code, std::span<const uint8_t> payload) {
    try {
        auto msg = NewMessage();
        DecodePayload(*msg, code, payload.data(), payload.size());
        msg->SetOrigin(FOrigin);
        if (msg->MsgType() == vmtRegister) msg->SetSender(FPeer, Trusted());
        FOwner.ConnectionMessage(std::move(msg));
        FOwner.ConnectionCounters().Received(payload.size());
        return true;
    } catch (const std::exception& e) {
        FOwner.ConnectionCounters().Reject();
        FOwner.ConnectionLog(lmError, std::string(texts::TcpException) + e.what());
        return false;
    }
}

bool TVtTcpConnection::AnswerResultRequest(std::span<const uint8_t> dispatchID) {
    struct TWait {
        std::mutex Lock;
        std::condition_variable Done;
        std::optional<TVtRegistrationAnswer> Answer;
    };
    auto wait = std::make_shared<TWait>();
    {
        auto msg = NewMessage();
        msg->SetDispatchID(std::string(reinterpret_cast<const char*>(dispatchID.data()), dispatchID.size()));
        msg->SetOrigin(FOrigin);
        // Runs on the dispatch thread, which only hands the answer over.
        msg->SetResultTicket(std::make_shared<TVtResultTicket>([wait](TVtRegistrationAnswer a) {
            std::lock_guard lock(wait->Lock);
            wait->Answer = std::move(a);
            wait->Done.notify_all();
        }));
        FOwner.ConnectionMessage(std::move(msg));
    }
    TVtRegistrationAnswer answer{vrsUnanswered, {}};
    {
        const auto deadline = std::chrono::steady_clock::now() + kResultRequestWait;
        std::unique_lock lock(wait->Lock);
        // Short slices, so that Stop (which cannot reach this wait) ends it soon.
        while (!wait->Answer && !FStopping.load() && std::chrono::steady_clock::now() < deadline)
            wait->Done.wait_for(lock, std::chrono::milliseconds(100));
        if (wait->Answer) answer = std::move(*wait->Answer);
    }
    if (FStopping.load()) return false;
    std::string reply;
    AppendRegistrationReply(reply, true, answer.State, answer.Text);
    asio::error_code ec;
    FStream->Write(asio::buffer(reply), ec);
    if (ec) {
        ReportSocketError(ec);
        return false;
    }
    return true;
}

bool TVtTcpConnection::WriteReplies(size_t count) {
    const std::vector<uint8_t>& block = ReplyBlock();
    while (count > 0) {
        const size_t k = std::min(count, kMaxRepliesPerRead);
        asio::error_code ec;
        FStream->Write(asio::buffer(block.data(), k * 4), ec);
        if (ec) {
            ReportSocketError(ec);
            return false;
        }
        count -= k;
    }
    return true;
}

void TVtTcpConnection::ReportSocketError(const asio::error_code& ec) {
    // An orderly close by the peer ends the connection quietly, and so does a
    // reset: a peer that aborts its side is no fault of ours. Errors after
    // our own shutdown are not news either.
    if (FStream->IsQuietEnd(ec)) return;
    if (FStopping.load()) return;
    FOwner.ConnectionLog(lmError, std::string(texts::TcpSocketError) + ec.message());
}

}  // namespace vt::detail
