/*
 * Parses dispatcher addresses and implements the local socket, TCP and UDP channels. TVtChannel
 * checks that the channel accepts a format before encoding the message, then hands the bytes to
 * the subclass's Send or Post. The local and TCP channels delegate to a stream link, and UDP
 * delegates to a datagram link without replies. For pipelining, Post queues a payload, Push writes
 * the queue, and Flush also waits for the replies.
 */
#include "client/VtClientChannels.h"

#include <memory>

#include "base/VtIntText.h"
#include "codec/VantrelMessageUtils.h"
#include "config/VantrelPlatform.h"
#include "net/VtDatagramLink.h"
#include "net/VtStreamLink.h"

namespace vt {

// ---------------------------------------------------------------------------
// Addresses

TVtHostPort ParseHostPort(std::string_view text, uint16_t defaultPort) {
    TVtHostPort hp;
    // The default port holds whenever the text has no port part.
    hp.Port = defaultPort;
    std::string_view portText;
    // "[::1]:3434" gives host "::1" and port 3434. "[::1]" keeps the default port, and "[]" fails
    // below as an empty host.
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
        // Exactly one colon means HOST:PORT. Two or more mean a bare IPv6 address such as
        // "fe80::1", which is taken whole with the default port.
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
        // Five digits at most keep the sum below 100000, so it cannot overflow. The range test
        // then refuses 0 and values such as 70000.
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

TVtRegistrationAnswer TVtChannel::RegistrationResult(std::string_view) {
    throw EVtClientError("The dispatcher does not answer over " + Peer() +
                         ", so the result of a registration cannot be learnt there");
}

void TVtChannel::SendMessage(const TVantrelMessage& msg, TVtPayloadFormat format) {
    // The check comes before EncodePayload, so a format the channel does not carry is refused
    // without being encoded.
    CheckAccepts(format);
    Send(FormatCodeOf(format), EncodePayload(msg, format));
}

void TVtChannel::PostMessage(const TVantrelMessage& msg, TVtPayloadFormat format) {
    CheckAccepts(format);
    Post(FormatCodeOf(format), EncodePayload(msg, format));
}

// ---------------------------------------------------------------------------
// Local socket

std::string TVtLocalChannel::DefaultSocketPath() {
    try {
        // The user's own dispatcher, else the system service's.
        return GetClientRuntimeFolder() + VtDispatcherSocketName;
    } catch (const EVtError& e) {
        throw EVtClientError(std::string("Cannot reach the dispatcher: ") + e.what());
    }
}

TVtLocalChannel::TVtLocalChannel(std::string socketPath, std::chrono::milliseconds timeout) {
    // An empty path means the default runtime-folder socket. Its failure surfaces as
    // EVtClientError.
    if (socketPath.empty()) socketPath = DefaultSocketPath();
    // The peer text is fixed before connecting, so even a failed connect can name the socket path.
    FLink = std::make_unique<TVtStreamLink>(TVtStreamLink::TFraming::Local, "local socket " + socketPath, timeout);
    FLink->ConnectLocal(socketPath);
}

TVtLocalChannel::~TVtLocalChannel() = default;

std::string TVtLocalChannel::Peer() const { return FLink->Peer(); }

// The local socket carries every format except the UTF-8 XML text.
bool TVtLocalChannel::Accepts(TVtPayloadFormat format) const { return format != TVtPayloadFormat::Xml; }

void TVtLocalChannel::Send(int32_t formatCode, std::string_view payload) {
    // Because Flush waits for every reply still due, Send on this channel also waits for the
    // replies to earlier Posts.
    FLink->Post(formatCode, payload);
    FLink->Flush();
}

void TVtLocalChannel::Post(int32_t formatCode, std::string_view payload) { FLink->Post(formatCode, payload); }
void TVtLocalChannel::Push() { FLink->Push(); }
void TVtLocalChannel::Flush() { FLink->Flush(); }
std::string TVtLocalChannel::AskStatus(std::string_view what) { return FLink->AskStatus(what); }

TVtRegistrationAnswer TVtLocalChannel::RegistrationResult(std::string_view dispatchID) {
    return FLink->AskRegistrationResult(dispatchID);
}
uint64_t TVtLocalChannel::Acknowledged() const { return FLink->Acknowledged(); }

// ---------------------------------------------------------------------------
// TCP

namespace {
std::string TcpPeerText(const std::string& host, uint16_t port) {
    // A colon in the host marks an IPv6 address, which is bracketed so the port stays distinct, as
    // in "TCP [::1]:3434".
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

// TCP carries every format except the UTF-16 XML text.
bool TVtTcpChannel::Accepts(TVtPayloadFormat format) const { return format != TVtPayloadFormat::Xml16; }

// Unlike the local channel, a single Send here goes through the link's Exchange rather than Post
// followed by Flush.
void TVtTcpChannel::Send(int32_t formatCode, std::string_view payload) { FLink->Exchange(formatCode, payload); }

void TVtTcpChannel::Post(int32_t formatCode, std::string_view payload) { FLink->Post(formatCode, payload); }
void TVtTcpChannel::Push() { FLink->Push(); }
void TVtTcpChannel::Flush() { FLink->Flush(); }
TVtRegistrationAnswer TVtTcpChannel::RegistrationResult(std::string_view dispatchID) {
    return FLink->AskRegistrationResult(dispatchID);
}
uint64_t TVtTcpChannel::Acknowledged() const { return FLink->Acknowledged(); }

// ---------------------------------------------------------------------------
// UDP

TVtUdpChannel::TVtUdpChannel(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : FLink(std::make_unique<TVtDatagramLink>(host, port, timeout)) {}

TVtUdpChannel::~TVtUdpChannel() = default;

std::string TVtUdpChannel::Peer() const { return FLink->Peer(); }

// UDP carries only the UTF-8 packet.
bool TVtUdpChannel::Accepts(TVtPayloadFormat format) const { return format == TVtPayloadFormat::Packet; }

void TVtUdpChannel::Send(int32_t formatCode, std::string_view payload) {
    // Send takes a raw format code and can be called without SendMessage's Accepts check, so the
    // code is checked here too.
    if (formatCode != vmfUTF8Packet)
        throw EVtClientError("UDP carries only the UTF-8 packet format (" + std::to_string(vmfUTF8Packet) + "), not " +
                             std::to_string(formatCode));
    // The packet text is wrapped into the datagram form before it is sent.
    FLink->Send(UdpDatagramFromPacket(payload));
}

// Bypasses every format check: the caller's text goes out as one datagram.
void TVtUdpChannel::SendDatagram(std::string_view datagram) { FLink->Send(datagram); }

}  // namespace vt
