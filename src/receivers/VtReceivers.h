#pragma once
// Receivers: the inbound channels of the dispatcher. Each turns the packets it
// receives into messages and appends them to the one message queue.
//
//   TVtCopyDataReceiver  packets from processes on this machine (the host's
//                        local channel hands them to HandleWMCopyData)
//   TVtTcpReceiver       TCP frames, served by a small pool of threads
//   TVtUdpReceiver       UDP datagrams, read and decoded on a thread of its own
//
// While the queue's backlog is above one of its limits (messages or bytes),
// a TCP connection stops reading until the dispatch thread has caught up (the
// host's local channel does the same with its connections), and the UDP
// receiver drops datagrams, counting them and warning once per episode.
//
// Sources: VtReceivers.cpp (the base, the copy-data receiver, the shared
// payload decode), VtTcpReceiver.cpp (listener), VtTcpConnection.cpp (one
// connection), VtUdpReceiver.cpp.
//
// Active, Activate, Deactivate and Port are meant for the host's main thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/VtErrors.h"
#include "core/VantrelMessage.h"
#include "core/VantrelMessageQueue.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtFormatCodes.h"

namespace asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace asio

namespace vt {

// Listening could not start, or a restart on another port failed.
class EVtSocketError : public EVtError {
public:
    using EVtError::EVtError;
};

class TVtReceiver {
public:
    // `queue` must outlive the receiver. A new receiver is inactive.
    explicit TVtReceiver(TVantrelMessageQueue& queue);
    // Neither deactivates nor logs.
    virtual ~TVtReceiver() = default;
    TVtReceiver(const TVtReceiver&) = delete;
    TVtReceiver& operator=(const TVtReceiver&) = delete;

    bool Active() const { return GetActive(); }
    virtual bool GetActive() const { return FActive; }
    // Does nothing when the value is the current one. Otherwise the state is
    // changed first and then Activate or Deactivate runs, so a receiver whose
    // Activate fails is still reported active.
    virtual void SetActive(bool value);

    // Hands the message to the queue, which owns it from then on; null is
    // ignored. Safe from any thread.
    virtual void AddMessage(std::unique_ptr<TVantrelMessage> msg);
    // Hands over many messages at once, in their order; `msgs` is left
    // empty. Safe from any thread.
    void AddMessages(std::vector<std::unique_ptr<TVantrelMessage>>& msgs) { FQueue.AddMessages(msgs); }

    // Log "<Caption> Receiver Started" / "Stopped"; derived receivers call
    // these first and then start or stop listening.
    virtual void Activate();
    virtual void Deactivate();

    // The display name of the class, and of this object's class.
    static std::string_view ClassCaption() { return "<Unknown>"; }
    virtual std::string_view Caption() const { return ClassCaption(); }

protected:
    // One dispatcher-log line through the host; dropped when there is none.
    void AddLogMessage(TLogMessageType type, std::string_view text) const;
    TVantrelMessageQueue& Queue() const { return FQueue; }

private:
    TVantrelMessageQueue& FQueue;
    bool FActive = false;
};

// Packets from processes on this machine: a format code and a payload, handed
// over by the host one at a time on its main thread.
class TVtCopyDataReceiver : public TVtReceiver {
public:
    // Active from construction (logs "Default Receiver Started").
    explicit TVtCopyDataReceiver(TVantrelMessageQueue& queue);

    static std::string_view ClassCaption() { return "Default"; }
    std::string_view Caption() const override { return ClassCaption(); }

    // Decodes one packet and queues its message; returns 1 for every packet,
    // supported or not. The payload is not referred to after the call.
    // Decoding errors are not caught: they reach the caller, and nothing is
    // queued for that packet. `origin` marks the sender's connection
    // (NewMessageOrigin; 0 when unknown) for its registration results.
    int32_t HandleWMCopyData(uint32_t dwData, const uint8_t* data, size_t length, uint64_t origin = 0);

    // Queues the question what became of the connection's last registration
    // of `dispatchID`, behind the messages it sent before; the ticket is
    // answered by the dispatch thread (or vrsUnanswered when dropped).
    void QueueResultRequest(uint64_t origin, std::string_view dispatchID, std::shared_ptr<TVtResultTicket> ticket);
};

// TCP frames from other machines and dispatchers. Listens on every local
// address, IPv4 and IPv6, or on the addresses it is given; a listener thread
// accepts, and a fixed pool of threads serves every connection by
// asynchronous I/O, whatever their number.
class TVtTcpReceiver : public TVtReceiver {
public:
    // The port is the command-line option TCPPort, or 3434 when it is absent
    // or not a port number. Inactive, not listening.
    explicit TVtTcpReceiver(TVantrelMessageQueue& queue);
    // Stops listening and closes every connection; logs nothing.
    ~TVtTcpReceiver() override;

    static std::string_view ClassCaption() { return "TCP"; }
    std::string_view Caption() const override { return ClassCaption(); }

    // Starts listening; when that fails, logs the reason and deactivates.
    void Activate() override;
    // Stops listening, closes every open connection and waits until none is
    // served any more.
    void Deactivate() override;

    int32_t Port() const { return GetPort(); }
    virtual int32_t GetPort() const;
    // Moves the receiver to another port: a listening receiver restarts there
    // (a failure to restart is thrown as EVtSocketError and leaves it stopped
    // on the new port), a stopped one stays stopped. A value outside 0..65535
    // is refused with EVtRangeError and changes nothing. Port 0 listens on a
    // port the system picks (ListeningPort tells which).
    virtual void SetPort(int32_t value);

    // The addresses listened on, as ParseBindAddresses gives them; empty for
    // every address (the default). A listening receiver restarts on the new
    // ones (a failure is thrown as EVtSocketError and leaves it stopped),
    // a stopped one stays stopped.
    const std::vector<std::string>& Addresses() const;
    void SetAddresses(const std::vector<std::string>& value);

    bool Listening() const;
    // The port actually bound while listening, else 0.
    uint16_t ListeningPort() const;
    // Connections being served.
    size_t OpenConnections() const;
    // The most open connections served; one more is closed at once (with one
    // warning until a connection is served again). At least 1.
    void SetMaxConnections(int32_t value);

protected:
    // A receiver on `port` whose connections speak TLS (TVtTlsReceiver) or not.
    TVtTcpReceiver(TVantrelMessageQueue& queue, uint16_t port, bool tls);

    struct TServer;
    std::unique_ptr<TServer> FServer;
};

// TLS connections from other machines and dispatchers, with the TCP
// receiver's frames and replies. Listens like the TCP receiver; each
// accepted connection first completes a TLS handshake
// (bounded: 10 s), and a failed one is logged as a warning and closes that
// connection only. Port 0 listens on a port the system picks; the host keeps
// the receiver off instead.
class TVtTlsReceiver : public TVtTcpReceiver {
public:
    // Inactive, without a context.
    explicit TVtTlsReceiver(TVantrelMessageQueue& queue, uint16_t port = 0);

    static std::string_view ClassCaption() { return "TLS"; }
    std::string_view Caption() const override { return ClassCaption(); }

    // The context (net/VtTlsContext.h) that connections accepted from now on
    // use; connections already open keep theirs. Without one, accepted
    // connections are closed at once. With `trustCertificates` a client whose
    // certificate verified against the context's client authority counts as
    // a trusted sender. Any thread.
    void SetContext(std::shared_ptr<asio::ssl::context> context, bool trustCertificates);
    bool HasContext() const;
};

// UDP datagrams from other machines and dispatchers. Listens on every local
// address, IPv4 and IPv6 (or on the addresses it is given) on a thread of its
// own, which takes the waiting datagrams many per system call and handles
// them one at a time, in order. The report of dropped datagrams runs on the
// host's main loop (`io`). Activate, Deactivate and SetPort must run on that
// loop's thread, or while `io` is not running.
class TVtUdpReceiver : public TVtReceiver {
public:
    // The port is the command-line option UDPPort, or 3435 when it is absent
    // or not a port number. Inactive, not listening. `io` must outlive the
    // receiver.
    TVtUdpReceiver(TVantrelMessageQueue& queue, asio::io_context& io);
    // Stops listening; logs nothing.
    ~TVtUdpReceiver() override;

    static std::string_view ClassCaption() { return "UDP"; }
    std::string_view Caption() const override { return ClassCaption(); }

    void Activate() override;
    void Deactivate() override;

    int32_t Port() const { return GetPort(); }
    virtual int32_t GetPort() const;
    // As TVtTcpReceiver::SetPort.
    virtual void SetPort(int32_t value);
    // As TVtTcpReceiver::SetAddresses.
    const std::vector<std::string>& Addresses() const;
    void SetAddresses(const std::vector<std::string>& value);

    bool Listening() const;
    uint16_t ListeningPort() const;

    // The read handler: one datagram. A datagram that is not a valid frame is
    // dropped; one whose packet cannot be decoded is dropped too. Nothing is
    // logged either way. While the queue is above its limit a datagram is
    // dropped before it is decoded and counted: one warning tells how many
    // once the queue has room again (at most one every 10 s). `peer` gives
    // the sender's address as text; it is asked for only when the datagram
    // is a registration, whose sender counts as untrusted when it is not
    // given or outside the trusted addresses.
    // With `batch`, the message goes there instead of to the queue: the
    // caller hands a batch of datagrams' messages over at once.
    void HandleDatagram(const uint8_t* data, size_t length, const std::function<std::string()>& peer = {},
                        std::vector<std::unique_ptr<TVantrelMessage>>* batch = nullptr);

    // Datagrams dropped so far because the queue was above its limit. Any
    // thread.
    uint64_t DroppedDatagrams() const;

private:
    struct TServer;
    std::unique_ptr<TServer> FServer;
};

}  // namespace vt
