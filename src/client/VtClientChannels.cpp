#include "client/VtClientChannels.h"

#include <array>
#include "net/VtAsio.h"
#include <functional>
#include <memory>
#include <optional>

#include "config/VantrelPlatform.h"
#include "base/VtIntText.h"
#include "codec/VantrelMessageUtils.h"

namespace vt {

// ---------------------------------------------------------------------------
// Addresses

TVtHostPort ParseHostPort(std::string_view text, uint16_t defaultPort) {
    TVtHostPort hp;
    hp.Port = defaultPort;
    std::string_view portText;
    if (text.starts_with("[")) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) throw EVtClientError("Missing \"]\" in the address \"" + std::string(text) + "\"");
        hp.Host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw EVtClientError("Unexpected text after \"]\" in the address \"" + std::string(text) + "\"");
            portText = rest.substr(1);
            if (portText.empty()) throw EVtClientError("Missing port after \":\" in the address \"" + std::string(text) + "\"");
        }
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
            hp.Host = std::string(text.substr(0, colon));
            portText = text.substr(colon + 1);
            if (portText.empty()) throw EVtClientError("Missing port after \":\" in the address \"" + std::string(text) + "\"");
        } else {
            hp.Host = std::string(text);  // a name, an IPv4 address, or an IPv6 address without a port
        }
    }
    if (hp.Host.empty()) throw EVtClientError("Missing host name in the address \"" + std::string(text) + "\"");
    if (!portText.empty()) {
        uint32_t port = 0;
        bool ok = portText.size() <= 5;
        for (const char c : portText) {
            if (c < '0' || c > '9') ok = false;
        }
        if (ok) {
            for (const char c : portText) port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (!ok || port < 1 || port > 65535)
            throw EVtClientError("Invalid port \"" + std::string(portText) + "\": a number from 1 to 65535 is needed");
        hp.Port = static_cast<uint16_t>(port);
    }
    return hp;
}

// ---------------------------------------------------------------------------
// Channel base

void TVtChannel::CheckAccepts(TVtPayloadFormat format) const {
    if (!Accepts(format))
        throw EVtClientError("The " + std::string(FormatName(format)) + " format cannot be sent over " + Peer() +
                             ": the dispatcher does not read it on this channel");
}

void TVtChannel::SendMessage(const TVantrelMessage& msg, TVtPayloadFormat format) {
    CheckAccepts(format);
    Send(FormatCodeOf(format), EncodePayload(msg, format));
}

void TVtChannel::PostMessage(const TVantrelMessage& msg, TVtPayloadFormat format) {
    CheckAccepts(format);
    Post(FormatCodeOf(format), EncodePayload(msg, format));
}

// ---------------------------------------------------------------------------
// Stream link: one connection, frames written in batches while the replies
// are read as they come. Every wait is bounded: when nothing moves for the
// time-out, the link fails.

namespace {

using Clock = std::chrono::steady_clock;
// Queued frames are written once they add up to this much.
constexpr size_t kPushThreshold = 256 * 1024;

std::string SecondsText(std::chrono::milliseconds t) {
    const auto ms = t.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

}  // namespace

class TVtStreamLink {
public:
    enum class TFraming { Local, Tcp };

    TVtStreamLink(TFraming framing, std::string peer, std::chrono::milliseconds timeout)
        : FFraming(framing), FPeer(std::move(peer)), FTimeout(timeout), FOptions{timeout, timeout, false, true} {}
    TVtStreamLink(TFraming framing, std::string peer, const TVtStreamOptions& options)
        : FFraming(framing), FPeer(std::move(peer)), FTimeout(options.Reply), FOptions(options) {}

    ~TVtStreamLink() {
        std::error_code ec;
        FSocket.close(ec);
        // Let the aborted operations finish while the buffers they use exist.
        FIo.restart();
        try {
            FIo.poll();
        } catch (...) {
            // A destructor lets nothing escape.
        }
    }

    const std::string& Peer() const { return FPeer; }
    uint64_t Acknowledged() const { return FAcked; }

    void ConnectLocal(const std::string& path) {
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
        struct TEndDeadline {
            TVtStreamLink& L;
            ~TEndDeadline() { L.FDeadline.reset(); }
        } endDeadline{*this};
        // The answer lives on the heap: a look-up that is given up on may
        // still complete later, when this function has returned.
        struct TAnswer {
            std::error_code Ec = asio::error::would_block;
            asio::ip::tcp::resolver::results_type Results;
        };
        auto answer = std::make_shared<TAnswer>();
        FResolver.async_resolve(host, std::to_string(port),
                                [answer](const std::error_code& e, asio::ip::tcp::resolver::results_type r) {
                                    answer->Ec = e;
                                    answer->Results = std::move(r);
                                });
        if (!RunUntil([&] { return answer->Ec != asio::error::would_block; }, [&] { FResolver.cancel(); }))
            throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": the host name could not be resolved within " +
                                 SecondsText(FOptions.Connect));
        if (answer->Ec) throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + answer->Ec.message());
        std::error_code last = asio::error::host_not_found;
        for (const auto& entry : answer->Results) {
            last = ConnectTo(asio::generic::stream_protocol::endpoint(entry.endpoint()));
            if (last == asio::error::timed_out && FDeadline) break;
            if (!last) return;
        }
        throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + last.message());
    }

    void Post(int32_t code, std::string_view payload) {
        ThrowIfFailed();
        if (payload.size() > static_cast<size_t>(INT32_MAX))
            throw EVtClientError("The payload is too large to send (" + std::to_string(payload.size()) + " bytes)");
        const uint32_t n = static_cast<uint32_t>(payload.size());
        if (FFraming == TFraming::Local) {
            PutLE(static_cast<uint32_t>(code));
            PutLE(n);
        } else {
            PutBE(static_cast<uint32_t>(code));
            // The binary record and the UTF-8 XML text carry one more word,
            // which the dispatcher reads and ignores.
            if (code == vmfBinaryRecordA || code == vmfBinaryRecordB || code == vmfVer4_UTF8Xml) PutBE(0);
            PutBE(n);
        }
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
        asio::async_write(FSocket, asio::buffer(FWriting), [this, &written](const std::error_code& ec, size_t) {
            written = true;
            if (ec) Fail("Sending to the dispatcher at " + FPeer + " failed: " + ec.message());
        });
        StartRead();
        if (!RunUntil([&] { return written || FFailed; }, [&] { CloseSocket(); }))
            Fail("The dispatcher at " + FPeer + " took no data for " + SecondsText(FTimeout));
        // The write handler must have run before the buffer is touched again.
        if (!written) Drain();
        FWriting.clear();
        ThrowIfFailed();
    }

    // Posts one payload and waits for its reply; with fixed deadlines the
    // whole exchange has one bound.
    void Exchange(int32_t code, std::string_view payload) {
        if (FOptions.FixedDeadlines) FDeadline = Clock::now() + FOptions.Reply;
        struct TEndDeadline {
            TVtStreamLink& L;
            ~TEndDeadline() { L.FDeadline.reset(); }
        } endDeadline{*this};
        Post(code, payload);
        Flush();
    }

    // Whether the connection is still usable, found without waiting: the
    // dispatcher sends nothing unasked, so a readable socket means it has
    // closed the connection (or broken the protocol).
    bool Connected() {
        if (FFailed || !FSocket.is_open()) return false;
        if (FReading) return true;
        std::error_code ec;
        FSocket.non_blocking(true, ec);
        if (ec) return false;
        char probe = 0;
        const size_t n = FSocket.receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, ec);
        std::error_code ignored;
        FSocket.non_blocking(false, ignored);
        return ec == asio::error::would_block && n == 0;
    }

    void Flush() {
        Push();
        StartRead();
        if (!RunUntil([&] { return FAcked == FPosted || FFailed; }, [&] { CloseSocket(); }))
            Fail("No reply from the dispatcher at " + FPeer + " within " + SecondsText(FTimeout) + " (" +
                 std::to_string(FAcked) + " of " + std::to_string(FPosted) + " packets answered)");
        ThrowIfFailed();
    }

private:
    std::error_code ConnectTo(const asio::generic::stream_protocol::endpoint& ep) {
        std::error_code ec;
        if (FSocket.is_open()) FSocket.close(ec);
        ec = asio::error::would_block;
        FSocket.async_connect(ep, [&](const std::error_code& e) { ec = e; });
        if (!RunUntil([&] { return ec != asio::error::would_block; }, [&] { CloseSocket(); })) {
            Drain();
            return asio::error::timed_out;
        }
        return ec;
    }

    void PutLE(uint32_t v) {
        for (int i = 0; i < 4; ++i) FPending.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void PutBE(uint32_t v) {
        for (int i = 3; i >= 0; --i) FPending.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }

    // Keeps one read of a reply going while replies are due.
    void StartRead() {
        if (FReading || FFailed || FAcked >= FPosted) return;
        FReading = true;
        asio::async_read(FSocket, asio::buffer(FReply), [this](const std::error_code& ec, size_t) {
            FReading = false;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                if (ec == asio::error::eof) {
                    // Only when nothing else failed first is this an orderly close.
                    if (!FFailed) FClosedByPeer = true;
                    Fail("The dispatcher at " + FPeer + " closed the connection before answering packet " +
                         std::to_string(FAcked + 1));
                }
                else
                    Fail("Reading the reply of the dispatcher at " + FPeer + " failed: " + ec.message());
                return;
            }
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
                const uint32_t b = FReply[static_cast<size_t>(i)];
                v |= FFraming == TFraming::Local ? b << (8 * i) : b << (8 * (3 - i));
            }
            if (v != 1 && FOptions.CheckReplyValue) {
                Fail("The dispatcher at " + FPeer + " answered packet " + std::to_string(FAcked + 1) + " with " +
                     std::to_string(v) + " instead of 1" +
                     (v == 0 ? " (it could not decode the packet)" : ""));
                return;
            }
            ++FAcked;
            StartRead();
        });
    }

    // Runs handlers until `done` holds. False when nothing happened for the
    // time-out; `onTimeout` then cancels what is pending.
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
    const std::chrono::milliseconds FTimeout;
    const TVtStreamOptions FOptions;
    // The end of the current bounded step (connecting, one exchange).
    std::optional<Clock::time_point> FDeadline;
    asio::io_context FIo;
    asio::generic::stream_protocol::socket FSocket{FIo};
    asio::ip::tcp::resolver FResolver{FIo};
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

// ---------------------------------------------------------------------------
// Local socket

std::string TVtLocalChannel::DefaultSocketPath() {
    try {
        return GetRuntimeFolder() + VtDispatcherSocketName;
    } catch (const EVtError& e) {
        throw EVtClientError(std::string("Cannot reach the dispatcher: ") + e.what());
    }
}

TVtLocalChannel::TVtLocalChannel(std::string socketPath, std::chrono::milliseconds timeout) {
    if (socketPath.empty()) socketPath = DefaultSocketPath();
    FLink = std::make_unique<TVtStreamLink>(TVtStreamLink::TFraming::Local, "local socket " + socketPath, timeout);
    FLink->ConnectLocal(socketPath);
}

TVtLocalChannel::~TVtLocalChannel() = default;

std::string TVtLocalChannel::Peer() const { return FLink->Peer(); }

bool TVtLocalChannel::Accepts(TVtPayloadFormat format) const { return format != TVtPayloadFormat::Xml; }

void TVtLocalChannel::Send(int32_t formatCode, std::string_view payload) {
    FLink->Post(formatCode, payload);
    FLink->Flush();
}

void TVtLocalChannel::Post(int32_t formatCode, std::string_view payload) { FLink->Post(formatCode, payload); }
void TVtLocalChannel::Push() { FLink->Push(); }
void TVtLocalChannel::Flush() { FLink->Flush(); }
uint64_t TVtLocalChannel::Acknowledged() const { return FLink->Acknowledged(); }

// ---------------------------------------------------------------------------
// TCP

namespace {
std::string TcpPeerText(const std::string& host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return "TCP " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}
}  // namespace

TVtTcpChannel::TVtTcpChannel(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : FLink(std::make_unique<TVtStreamLink>(TVtStreamLink::TFraming::Tcp, TcpPeerText(host, port), timeout)) {
    FLink->ConnectTcp(host, port);
}

TVtTcpChannel::TVtTcpChannel(const std::string& host, uint16_t port, const TVtStreamOptions& options)
    : FLink(std::make_unique<TVtStreamLink>(TVtStreamLink::TFraming::Tcp, TcpPeerText(host, port), options)) {
    FLink->ConnectTcp(host, port);
}

TVtTcpChannel::~TVtTcpChannel() = default;

bool TVtTcpChannel::Connected() { return FLink->Connected(); }

std::string TVtTcpChannel::Peer() const { return FLink->Peer(); }

bool TVtTcpChannel::Accepts(TVtPayloadFormat format) const { return format != TVtPayloadFormat::Xml16; }

void TVtTcpChannel::Send(int32_t formatCode, std::string_view payload) { FLink->Exchange(formatCode, payload); }

void TVtTcpChannel::Post(int32_t formatCode, std::string_view payload) { FLink->Post(formatCode, payload); }
void TVtTcpChannel::Push() { FLink->Push(); }
void TVtTcpChannel::Flush() { FLink->Flush(); }
uint64_t TVtTcpChannel::Acknowledged() const { return FLink->Acknowledged(); }

// ---------------------------------------------------------------------------
// UDP

class TVtDatagramLink {
public:
    TVtDatagramLink(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
        : FPeer("UDP " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port)) {
        struct TAnswer {
            std::error_code Ec = asio::error::would_block;
            asio::ip::udp::resolver::results_type Results;
        };
        auto answer = std::make_shared<TAnswer>();
        FResolver.async_resolve(host, std::to_string(port),
                                [answer](const std::error_code& e, asio::ip::udp::resolver::results_type r) {
                                    answer->Ec = e;
                                    answer->Results = std::move(r);
                                });
        FIo.run_for(timeout);
        if (answer->Ec == asio::error::would_block) {
            FResolver.cancel();
            throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": the host name could not be resolved within " +
                                 SecondsText(timeout));
        }
        if (answer->Ec) throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + answer->Ec.message());
        std::error_code last = asio::error::host_not_found;
        for (const auto& entry : answer->Results) {
            FSocket.close(last);
            // Connecting a datagram socket only fixes its peer; a refusal
            // reported by the peer's system shows on a later send.
            FSocket.connect(entry.endpoint(), last);
            if (!last) return;
        }
        throw EVtClientError("Cannot reach the dispatcher at " + FPeer + ": " + last.message());
    }

    const std::string& Peer() const { return FPeer; }

    void Send(std::string_view datagram) {
        std::error_code ec;
        FSocket.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
        if (ec) throw EVtClientError("Sending to the dispatcher at " + FPeer + " failed: " + ec.message());
    }

private:
    std::string FPeer;
    asio::io_context FIo;
    asio::ip::udp::resolver FResolver{FIo};
    asio::ip::udp::socket FSocket{FIo};
};

TVtUdpChannel::TVtUdpChannel(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : FLink(std::make_unique<TVtDatagramLink>(host, port, timeout)) {}

TVtUdpChannel::~TVtUdpChannel() = default;

std::string TVtUdpChannel::Peer() const { return FLink->Peer(); }

bool TVtUdpChannel::Accepts(TVtPayloadFormat format) const { return format == TVtPayloadFormat::Packet; }

void TVtUdpChannel::Send(int32_t formatCode, std::string_view payload) {
    if (formatCode != vmfUTF8Packet)
        throw EVtClientError("UDP carries only the UTF-8 packet format (" + std::to_string(vmfUTF8Packet) + "), not " +
                             std::to_string(formatCode));
    FLink->Send(UdpDatagramFromPacket(payload));
}

void TVtUdpChannel::SendDatagram(std::string_view datagram) { FLink->Send(datagram); }

}  // namespace vt
