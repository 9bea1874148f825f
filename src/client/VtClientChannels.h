#pragma once
// Channels to a dispatcher: the local socket, TCP and UDP. Every failure is an
// EVtClientError with a readable text: the dispatcher cannot be reached, the
// connection breaks, a reply is missing, late or not 1.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "codec/VtClientFormats.h"
#include "core/VantrelMessage.h"
#include "core/VtFormatCodes.h"
#include "net/VtStreamLink.h"

namespace vt {

// "HOST", "HOST:PORT", "[IPv6]", "[IPv6]:PORT" or a bare IPv6 address.
struct TVtHostPort {
    std::string Host;
    uint16_t Port = 0;
};
// Throws EVtClientError for an empty host or a port that is not 1 to 65535.
TVtHostPort ParseHostPort(std::string_view text, uint16_t defaultPort);

class TVtChannel {
public:
    virtual ~TVtChannel() = default;
    TVtChannel() = default;
    TVtChannel(const TVtChannel&) = delete;
    TVtChannel& operator=(const TVtChannel&) = delete;

    // Where the channel leads, for error texts ("TCP 127.0.0.1:3434").
    virtual std::string Peer() const = 0;
    // Whether the dispatcher reads this format on this channel.
    virtual bool Accepts(TVtPayloadFormat format) const = 0;

    // Sends one payload and, where the channel has replies, waits for its reply.
    virtual void Send(int32_t formatCode, std::string_view payload) = 0;
    // Queues one payload for pipelined sending; replies are read while later
    // payloads are written. Channels without pipelining send at once.
    virtual void Post(int32_t formatCode, std::string_view payload) { Send(formatCode, payload); }
    // Writes what Post queued, without waiting for replies still due.
    virtual void Push() {}
    // Writes what Post queued and waits until every reply has arrived.
    virtual void Flush() {}

    // Waits for every reply still due, then asks what became of this
    // connection's last registration of the dispatch ID (vmfRegistrationResult).
    // EVtClientError on a channel without answers (UDP), or when the
    // dispatcher does not know the question.
    virtual TVtRegistrationAnswer RegistrationResult(std::string_view dispatchID);

    // Encodes the message and sends (or posts) it; EVtClientError when the
    // channel does not carry the format.
    void SendMessage(const TVantrelMessage& msg, TVtPayloadFormat format);
    void PostMessage(const TVantrelMessage& msg, TVtPayloadFormat format);

protected:
    void CheckAccepts(TVtPayloadFormat format) const;
};

// The dispatcher's local socket, <runtime folder>/VtDispatcher.sock. A packet
// is the format code and the payload length (both 32-bit little-endian) and
// the payload; the dispatcher answers each with a 32-bit little-endian 1.
// Carries every format except the UTF-8 XML text.
class TVtLocalChannel : public TVtChannel {
public:
    // Connects at once; an empty path means DefaultSocketPath.
    explicit TVtLocalChannel(std::string socketPath = {}, std::chrono::milliseconds timeout = VtDefaultReplyTimeout);
    ~TVtLocalChannel() override;

    // VtDispatcher.sock in GetClientRuntimeFolder: the user's own
    // dispatcher's, else the system service's (/run/vantrel/).
    static std::string DefaultSocketPath();

    std::string Peer() const override;
    bool Accepts(TVtPayloadFormat format) const override;
    void Send(int32_t formatCode, std::string_view payload) override;
    void Post(int32_t formatCode, std::string_view payload) override;
    void Push() override;
    void Flush() override;
    TVtRegistrationAnswer RegistrationResult(std::string_view dispatchID) override;
    // Replies received so far.
    uint64_t Acknowledged() const;
    // The dispatcher's JSON answer about itself: `what` is "status" or
    // "bindings". Throws EVtClientError.
    std::string AskStatus(std::string_view what);

private:
    std::unique_ptr<TVtStreamLink> FLink;
};

// A dispatcher's TCP port. Frames are big-endian: the format code, for the
// binary record and the UTF-8 XML text a word the dispatcher ignores (0),
// the length, the payload; every frame is answered with 00 00 00 01.
// Carries every format except the UTF-16 XML text.
class TVtTcpChannel : public TVtChannel {
public:
    TVtTcpChannel(const std::string& host, uint16_t port, std::chrono::milliseconds timeout = VtDefaultReplyTimeout);
    TVtTcpChannel(const std::string& host, uint16_t port, const TVtStreamOptions& options);
    ~TVtTcpChannel() override;

    // False once the link has failed or the dispatcher has closed the
    // connection (seen without waiting); a new channel is then needed.
    bool Connected();

    std::string Peer() const override;
    bool Accepts(TVtPayloadFormat format) const override;
    void Send(int32_t formatCode, std::string_view payload) override;
    void Post(int32_t formatCode, std::string_view payload) override;
    void Push() override;
    void Flush() override;
    TVtRegistrationAnswer RegistrationResult(std::string_view dispatchID) override;
    uint64_t Acknowledged() const;

private:
    std::unique_ptr<TVtStreamLink> FLink;
};

class TVtDatagramLink;

// A dispatcher's UDP port: one "<MSG>2130706436&<length><DTL><base64>"
// datagram per message, no replies. Carries only the UTF-8 packet.
class TVtUdpChannel : public TVtChannel {
public:
    TVtUdpChannel(const std::string& host, uint16_t port, std::chrono::milliseconds timeout = VtDefaultReplyTimeout);
    ~TVtUdpChannel() override;

    std::string Peer() const override;
    bool Accepts(TVtPayloadFormat format) const override;
    // The payload is the UTF-8 packet text.
    void Send(int32_t formatCode, std::string_view payload) override;
    // Sends a datagram text made by the caller as it is.
    void SendDatagram(std::string_view datagram);

private:
    std::unique_ptr<TVtDatagramLink> FLink;
};

}  // namespace vt
