#include "net/VtStreamLink.h"

#include <array>
#include <functional>
#include <optional>

#include "base/VtByteOrder.h"
#include "base/VtErrors.h"
#include "codec/VtFraming.h"
#include "core/VtFormatCodes.h"
#include "net/VtAsio.h"
#include "net/VtHostLookup.h"
#include "net/VtLinkText.h"
#include "net/VtSockets.h"
#include "net/VtTlsContext.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;
// Queued frames are written once they add up to this much.
constexpr size_t kPushThreshold = 256 * 1024;

}  // namespace

// One connection with its own event loop: frames written in batches while
// the replies are read as they come. Every wait runs that loop until it is
// done or its bound has passed.
class TVtStreamLink::TImpl {
public:
    TImpl(TFraming framing, std::string peer, const TVtStreamOptions& options)
        : FFraming(framing), FPeer(std::move(peer)), FTimeout(options.Reply), FOptions(options) {}

    ~TImpl() { Close(); }

    const std::string& Peer() const { return FPeer; }
    uint64_t Acknowledged() const { return FAcked; }

    void SetOptions(const TVtStreamOptions& options) {
        FOptions = options;
        FTimeout = options.Reply;
    }

    void ConnectLocal(const std::string& path) {
        if (FOptions.FixedDeadlines) FDeadline = Clock::now() + FOptions.Connect;
        TEndDeadline endDeadline{*this};
        asio::local::stream_protocol::endpoint ep;
        try {
            ep = asio::local::stream_protocol::endpoint(path);
        } catch (const std::exception& e) {
            throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + e.what());
        }
        std::error_code ec = ConnectTo(asio::generic::stream_protocol::endpoint(ep));
        if (ec) throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + ec.message());
    }

    void ConnectTcp(const std::string& host, uint16_t port) {
        // Resolving and connecting share one bound.
        if (FOptions.FixedDeadlines) FDeadline = Clock::now() + FOptions.Connect;
        TEndDeadline endDeadline{*this};
        const TVtHostAddresses found = LookUpHost(host, FDeadline ? *FDeadline : Clock::now() + FTimeout);
        if (!found.Resolved())
            throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " +
                                 found.FailureText(FDeadline ? FOptions.Connect : FTimeout));
        std::error_code last = asio::error::host_not_found;
        for (const std::string& address : found.Addresses) {
            const asio::ip::tcp::endpoint ep(asio::ip::make_address(address, last), port);
            if (last) continue;
            last = ConnectTo(asio::generic::stream_protocol::endpoint(ep));
            if (last == asio::error::timed_out && FDeadline) break;
            if (!last) {
                if (FOptions.Tls)
                    Handshake(ep.address().is_v6() ? "[" + address + "]:" + std::to_string(port)
                                                   : address + ":" + std::to_string(port));
                return;
            }
        }
        throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + last.message());
    }

    void Post(int32_t code, std::string_view payload) {
        ThrowIfFailed();
        if (payload.size() > static_cast<size_t>(INT32_MAX))
            throw EVtClientError("The payload is too large to send (" + std::to_string(payload.size()) + " bytes)");
        const uint32_t n = static_cast<uint32_t>(payload.size());
        if (FFraming == TFraming::Local)
            AppendLocalPacketHeader(FPending, code, n);
        else
            AppendTcpFrameHeader(FPending, code, n);
        FPending.append(payload);
        ++FPosted;
        if (FPending.size() >= kPushThreshold) Push();
    }

    void Push() {
        ThrowIfFailed();
        if (FPending.empty()) return;
        FWriting.swap(FPending);
        FPending.clear();
        bool written = false;
        WithStream([&](auto& stream) {
            asio::async_write(stream, asio::buffer(FWriting), [this, &written](const std::error_code& ec, size_t) {
                written = true;
                if (ec) Fail("Sending to the dispatcher at " + FPeer + " failed: " + ec.message());
            });
        });
        StartRead();
        if (!RunUntil([&] { return written || FFailed; }, [&] { CloseSocket(); }))
            Fail("The dispatcher at " + FPeer + " took no data for " + BoundText(FTimeout));
        // The write handler must have run before the buffer is touched again.
        if (!written) Drain();
        FWriting.clear();
        ThrowIfFailed();
    }

    void Exchange(int32_t code, std::string_view payload) {
        if (FOptions.FixedDeadlines) FDeadline = Clock::now() + FOptions.Reply;
        TEndDeadline endDeadline{*this};
        Post(code, payload);
        Flush();
    }

    TVtRegistrationAnswer AskRegistrationResult(std::string_view dispatchID) {
        Flush();
        if (dispatchID.size() > VtDefaultMaxPayload)
            throw EVtClientError("The dispatch ID is too long (" + std::to_string(dispatchID.size()) + " bytes)");
        const bool bigEndian = FFraming == TFraming::Tcp;
        const uint32_t n = static_cast<uint32_t>(dispatchID.size());
        if (bigEndian)
            AppendTcpFrameHeader(FPending, vmfRegistrationResult, n);
        else
            AppendLocalPacketHeader(FPending, vmfRegistrationResult, n);
        FPending.append(dispatchID);
        Push();
        std::array<uint8_t, VtRegistrationReplyHeaderSize> header{};
        // The code first: a dispatcher that does not know the question
        // sends only a 4-byte reply.
        ReadExactly(header.data(), 4);
        TVtRegistrationReplyHeader h;
        try {
            CheckRegistrationReplyCode(std::span<const uint8_t, 4>(header.data(), 4), bigEndian, FPeer);
            ReadExactly(header.data() + 4, header.size() - 4);
            h = ParseRegistrationReplyHeader(header, bigEndian, FPeer);
        } catch (const EVtClientError& e) {
            // What follows on the connection can no longer be told apart.
            Fail(e.what());
            throw;
        }
        // The length was checked against its bound before this allocation.
        TVtRegistrationAnswer answer{h.State, std::string(h.Length, '\0')};
        ReadExactly(answer.Text.data(), answer.Text.size());
        return answer;
    }

    std::string AskStatus(std::string_view what) {
        Flush();
        AppendLocalPacketHeader(FPending, vmfStatusQuestion, static_cast<uint32_t>(what.size()));
        FPending.append(what);
        Push();
        std::array<uint8_t, 8> header{};
        ReadExactly(header.data(), header.size());
        const auto word = [&](size_t at) {
            return static_cast<uint32_t>(header[at]) | static_cast<uint32_t>(header[at + 1]) << 8 |
                   static_cast<uint32_t>(header[at + 2]) << 16 | static_cast<uint32_t>(header[at + 3]) << 24;
        };
        // A dispatcher that does not know the question answers with its
        // usual 4-byte reply.
        if (word(0) != static_cast<uint32_t>(vmfStatusQuestion)) {
            Fail("The dispatcher at " + FPeer + " does not answer status questions (an older version?)");
            ThrowIfFailed();
        }
        const uint32_t length = word(4);
        if (length > VtMaxStatusAnswer) {
            Fail("The dispatcher at " + FPeer + " sent an answer of " + std::to_string(length) + " bytes, more than " +
                 std::to_string(VtMaxStatusAnswer));
            ThrowIfFailed();
        }
        std::string answer(length, '\0');
        ReadExactly(answer.data(), answer.size());
        return answer;
    }

    bool Connected() {
        if (FFailed || !FSocket.is_open()) return false;
        // A read already waits for a reply that is due: that is no sign of a close.
        if (FReading) return true;
        std::error_code ec;
        FSocket.non_blocking(true, ec);
        if (ec) return false;
        char probe = 0;
        size_t n = 0;
        if (FTls) {
            // A TLS server may send records of its own after the handshake
            // (session tickets): TLS reads them; only application data or
            // the end of the connection count.
            n = FTls->read_some(asio::buffer(&probe, 1), ec);
        } else {
            n = FSocket.receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, ec);
        }
        std::error_code ignored;
        FSocket.non_blocking(false, ignored);
        return ec == asio::error::would_block && n == 0;
    }

    void Flush() {
        Push();
        StartRead();
        if (!RunUntil([&] { return FAcked == FPosted || FFailed; }, [&] { CloseSocket(); }))
            Fail("No reply from the dispatcher at " + FPeer + " within " + BoundText(FTimeout) + " (" +
                 std::to_string(FAcked) + " of " + std::to_string(FPosted) + " packets answered)");
        ThrowIfFailed();
    }

    // Closes the socket and runs the handlers of what that aborts while the
    // buffers they use still exist.
    void Close() {
        CloseSocket();
        FIo.restart();
        try {
            FIo.poll();
        } catch (...) {
            // Called from the destructor, which lets nothing escape.
        }
    }

private:
    // Ends the bound of one step (connecting, one exchange) however it ends.
    struct TEndDeadline {
        TImpl& L;
        ~TEndDeadline() { L.FDeadline.reset(); }
    };

    std::error_code ConnectTo(const asio::generic::stream_protocol::endpoint& ep) {
        std::error_code ec;
        FTls.reset();
        if (FSocket.is_open()) FSocket.close(ec);
        OpenSocket(FSocket, ep.protocol(), ec);
        if (ec) return ec;
        ec = asio::error::would_block;
        FSocket.async_connect(ep, [&](const std::error_code& e) { ec = e; });
        if (!RunUntil([&] { return ec != asio::error::would_block; }, [&] { CloseSocket(); })) {
            Drain();
            return asio::error::timed_out;
        }
        return ec;
    }

    // Reads exactly `n` bytes (the answer to a question, once every reply
    // was in).
    void ReadExactly(void* data, size_t n) {
        ThrowIfFailed();
        if (n == 0) return;
        bool done = false;
        WithStream([&](auto& stream) { ReadExactlyFrom(stream, data, n, done); });
        if (!RunUntil([&] { return done; }, [&] { CloseSocket(); })) {
            Drain();
            Fail("No answer from the dispatcher at " + FPeer + " within " + BoundText(FTimeout));
        }
        ThrowIfFailed();
    }

    template <class Stream>
    void ReadExactlyFrom(Stream& stream, void* data, size_t n, bool& done) {
        asio::async_read(stream, asio::buffer(data, n), [this, &done](const std::error_code& ec, size_t) {
            done = true;
            if (!ec) return;
            if (ec == asio::error::operation_aborted) {
                Fail("No answer from the dispatcher at " + FPeer + " within " + BoundText(FTimeout));
            } else if (IsTlsOrderlyEnd(ec)) {
                if (!FFailed) FClosedByPeer = true;
                Fail("The dispatcher at " + FPeer +
                     " closed the connection instead of reporting the registration result (it may not know the "
                     "question)");
            } else {
                Fail("Reading the answer of the dispatcher at " + FPeer + " failed: " + ec.message());
            }
        });
    }

    // Keeps one read of a reply going while replies are due.
    void StartRead() {
        if (FReading || FFailed || FAcked >= FPosted) return;
        FReading = true;
        WithStream([&](auto& stream) { ReadReplyFrom(stream); });
    }

    template <class Stream>
    void ReadReplyFrom(Stream& stream) {
        asio::async_read(stream, asio::buffer(FReply), [this](const std::error_code& ec, size_t) {
            FReading = false;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                if (IsTlsOrderlyEnd(ec)) {
                    // Only when nothing else failed first is this an orderly close.
                    if (!FFailed) FClosedByPeer = true;
                    Fail("The dispatcher at " + FPeer + " closed the connection before answering packet " +
                         std::to_string(FAcked + 1));
                } else
                    Fail("Reading the reply of the dispatcher at " + FPeer + " failed: " + ec.message());
                return;
            }
            const uint32_t v = FFraming == TFraming::Local ? GetLE32(FReply.data()) : GetBE32(FReply.data());
            if (v != 1 && FOptions.CheckReplyValue) {
                Fail("The dispatcher at " + FPeer + " answered packet " + std::to_string(FAcked + 1) + " with " +
                     std::to_string(v) + " instead of 1" + (v == 0 ? " (it could not decode the packet)" : ""));
                return;
            }
            ++FAcked;
            StartRead();
        });
    }

    // Calls `f` with the stream the frames go through: TLS once it is set up,
    // else the socket itself.
    template <class F>
    void WithStream(F f) {
        if (FTls)
            f(*FTls);
        else
            f(FSocket);
    }

    // The client's side of the TLS handshake, within the connect's bound.
    // `peer` is the address connected to, as the failure names it.
    void Handshake(const std::string& peer) {
        FTls.emplace(FSocket, *FOptions.Tls);
        try {
            PrepareTlsClient(FTls->native_handle(), FOptions.TlsServerName);
        } catch (const EVtTlsError& e) {
            FailHandshake(peer, e.what());
        }
        std::error_code ec = asio::error::would_block;
        FTls->async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& e) { ec = e; });
        if (!RunUntil([&] { return ec != asio::error::would_block; }, [&] { CloseSocket(); })) {
            Drain();
            FailHandshake(peer, "no answer within " + BoundText(FDeadline ? FOptions.Connect : FTimeout));
        }
        if (ec) FailHandshake(peer, TlsFailureText(ec, FTls->native_handle()));
    }

    [[noreturn]] void FailHandshake(const std::string& peer, const std::string& reason) {
        const std::string text = VtFormat(texts::TlsHandshakeFailed, peer, reason);
        Fail(text);
        throw EVtTlsHandshakeError(text, peer, reason);
    }

    // Runs handlers until `done` holds. False when nothing happened for the
    // time-out, or the step's deadline has passed; `onTimeout` then cancels
    // what is pending.
    bool RunUntil(const std::function<bool()>& done, const std::function<void()>& onTimeout) {
        auto deadline = FDeadline ? *FDeadline : Clock::now() + FTimeout;
        while (!done()) {
            if (FIo.stopped()) FIo.restart();
            if (FIo.run_one_until(deadline) > 0) {
                if (!FDeadline) deadline = Clock::now() + FTimeout;
                continue;
            }
            if (Clock::now() >= deadline || FIo.stopped()) {
                onTimeout();
                return false;
            }
        }
        return true;
    }

    // Runs the handlers of cancelled operations.
    void Drain() {
        FIo.restart();
        FIo.run_for(std::chrono::seconds(1));
    }

    void CloseSocket() {
        std::error_code ec;
        FSocket.close(ec);
    }

    void Fail(std::string text) {
        if (FFailed) return;
        FFailed = true;
        FError = std::move(text);
        CloseSocket();
    }

    void ThrowIfFailed() const {
        if (!FFailed) return;
        if (FClosedByPeer) throw EVtClientClosedError(FError);
        throw EVtClientError(FError);
    }

    const TFraming FFraming;
    const std::string FPeer;
    std::chrono::milliseconds FTimeout;
    TVtStreamOptions FOptions;
    // The end of the current bounded step (connecting, one exchange).
    std::optional<Clock::time_point> FDeadline;
    asio::io_context FIo;
    asio::generic::stream_protocol::socket FSocket{FIo};
    // TLS over FSocket once the connection is made, with a context.
    std::optional<asio::ssl::stream<asio::generic::stream_protocol::socket&>> FTls;
    std::string FPending;
    std::string FWriting;
    std::array<uint8_t, 4> FReply{};
    uint64_t FPosted = 0;
    uint64_t FAcked = 0;
    bool FReading = false;
    bool FFailed = false;
    bool FClosedByPeer = false;
    std::string FError;
};

TVtStreamLink::TVtStreamLink(TFraming framing, std::string peer, std::chrono::milliseconds timeout)
    : FImpl(std::make_unique<TImpl>(framing, std::move(peer),
                                    TVtStreamOptions{timeout, timeout, false, true, nullptr, {}})) {}

TVtStreamLink::TVtStreamLink(TFraming framing, std::string peer, const TVtStreamOptions& options)
    : FImpl(std::make_unique<TImpl>(framing, std::move(peer), options)) {}

TVtStreamLink::~TVtStreamLink() = default;

const std::string& TVtStreamLink::Peer() const { return FImpl->Peer(); }
uint64_t TVtStreamLink::Acknowledged() const { return FImpl->Acknowledged(); }
void TVtStreamLink::SetOptions(const TVtStreamOptions& options) { FImpl->SetOptions(options); }
void TVtStreamLink::ConnectLocal(const std::string& path) { FImpl->ConnectLocal(path); }
void TVtStreamLink::ConnectTcp(const std::string& host, uint16_t port) { FImpl->ConnectTcp(host, port); }
bool TVtStreamLink::Connected() { return FImpl->Connected(); }
void TVtStreamLink::Post(int32_t code, std::string_view payload) { FImpl->Post(code, payload); }
void TVtStreamLink::Push() { FImpl->Push(); }
void TVtStreamLink::Flush() { FImpl->Flush(); }
void TVtStreamLink::Exchange(int32_t code, std::string_view payload) { FImpl->Exchange(code, payload); }
void TVtStreamLink::Close() { FImpl->Close(); }
std::string TVtStreamLink::AskStatus(std::string_view what) { return FImpl->AskStatus(what); }

TVtRegistrationAnswer TVtStreamLink::AskRegistrationResult(std::string_view dispatchID) {
    return FImpl->AskRegistrationResult(dispatchID);
}

}  // namespace vt
