#include "receivers/VtReceivers.h"

#include "net/VtAsio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "config/VtCommandLine.h"
#include "base/VtIntText.h"
#include "core/VtLogTexts.h"
#include "core/VtMessagePool.h"
#include "platform/VtOsThreadName.h"
#include "codec/VantrelMessageUtils.h"
#include "codec/VtFraming.h"

namespace vt {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Control command that asks the host to reload its settings.
constexpr int32_t kReloadSettingsCommand = 93;

// One read of a TCP connection: up to 256 KiB, so that a fast sender's
// pipelined frames are taken by few system calls, each read answered by one
// write. A connection starts small and grows its buffer only while reads fill
// it, so that many quiet connections do not hold much memory.
constexpr size_t kTcpReadBufferSize = 256 * 1024;
constexpr size_t kTcpFirstReadBufferSize = 16 * 1024;
// Every frame that gets a reply is at least 8 bytes long, so one read
// completes at most this many of them (one more for a frame begun earlier).
constexpr size_t kMaxRepliesPerRead = kTcpReadBufferSize / 8 + 1;

// The largest datagram is taken whole.
constexpr size_t kUdpBufferSize = 65536;
constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;
// How often a TCP connection held back by a full queue looks again.
constexpr std::chrono::milliseconds kTcpBacklogPoll{1};

// An empty payload becomes "" rather than a view without data, which the
// text readers would hand to memchr.
std::string_view AsText(const uint8_t* data, size_t length) {
    return length == 0 ? std::string_view("", 0) : std::string_view(reinterpret_cast<const char*>(data), length);
}

// Fills `msg` from a payload of one of the message formats. The caller has
// already decided that the channel takes `code`.
void DecodePayload(TVantrelMessage& msg, int32_t code, const uint8_t* data, size_t length) {
    switch (code) {
        case vmfBinaryRecordA:
        case vmfBinaryRecordB:
            MessageFromBinaryRecord(msg, data, length);
            break;
        case vmfVer4_UnicodeXml:
        case vmfVer4_UTF8Xml: {
            std::string warnings;  // no channel reports the parser's warnings
            MessageFromXml(msg, code, data, length, warnings);
            break;
        }
        case vmfUTF8Packet:
            msg.SetAsTransportPacket(AsText(data, length));
            break;
        case vmfCompressedPacket:
            msg.SetAsTransportPacket(DecompressPacketText(data, length));
            break;
        default:
            break;
    }
}

// The port named by a command-line option; `def` when the option is missing,
// not an integer, or no port number.
uint16_t PortFromCommandLine(std::string_view option, int32_t def) {
    int32_t value = Int32TextOr(VtCommandLine().GetOption(option), def);
    if (value < 0 || value > 65535) value = def;
    return static_cast<uint16_t>(value);
}

void CheckPort(int32_t value) {
    if (value < 0 || value > 65535) throw EVtRangeError(VtFormat(texts::InvalidPort, value));
}

std::string ErrorText(const std::exception& e) {
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
    return e.what();
}

// Opens the sockets that listen on every local address at `port`: one
// dual-stack IPv6 socket where the system allows it, else an IPv6 and an IPv4
// socket, or IPv4 alone on a system without IPv6. `bound` receives the port
// actually bound (the system's pick for port 0). Throws std::system_error.
template <class Socket, class Context>
std::vector<std::unique_ptr<Socket>> OpenOnEveryAddress(Context& io, uint16_t port, uint16_t& bound) {
    using Protocol = typename Socket::protocol_type;
    auto prepare = [](Socket& s) {
        // Lets a listener restart at once on a port whose earlier connections
        // are still in TIME_WAIT; two listeners on one port are still refused.
        if constexpr (std::is_same_v<Socket, tcp::acceptor>) s.set_option(asio::socket_base::reuse_address(true));
    };
    auto finish = [](Socket& s) {
        if constexpr (std::is_same_v<Socket, tcp::acceptor>) s.listen();
    };

    std::vector<std::unique_ptr<Socket>> out;
    asio::error_code ec;
    auto v6 = std::make_unique<Socket>(io);
    v6->open(Protocol::v6(), ec);
    if (!ec) {
        asio::error_code dualEc;
        v6->set_option(asio::ip::v6_only(false), dualEc);
        prepare(*v6);
        v6->bind(typename Protocol::endpoint(asio::ip::address_v6::any(), port), ec);
        if (!ec) {
            finish(*v6);
            bound = v6->local_endpoint().port();
            out.push_back(std::move(v6));
            if (!dualEc) return out;
            port = bound;  // the IPv4 socket joins it on the same port
        } else if (ec != std::errc::address_not_available) {
            throw std::system_error(ec);
        }
    }
    auto v4 = std::make_unique<Socket>(io);
    v4->open(Protocol::v4());
    prepare(*v4);
    v4->bind(typename Protocol::endpoint(asio::ip::address_v4::any(), port));
    finish(*v4);
    bound = v4->local_endpoint().port();
    out.push_back(std::move(v4));
    return out;
}

// The peer's address as text; an IPv4 peer reached through the dual-stack
// socket is shown as plain IPv4.
std::string PeerAddressText(const tcp::socket& socket) {
    asio::error_code ec;
    const tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return "?";
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

}  // namespace

// ===========================================================================
// TVtReceiver

TVtReceiver::TVtReceiver(TVantrelMessageQueue& queue) : FQueue(queue) {}

void TVtReceiver::SetActive(bool value) {
    if (value == FActive) return;
    FActive = value;
    if (value)
        Activate();
    else
        Deactivate();
}

void TVtReceiver::AddMessage(std::unique_ptr<TVantrelMessage> msg) {
    if (msg) FQueue.AddMessage(std::move(msg));
}

void TVtReceiver::Activate() { AddLogMessage(lmInfo, VtFormat(texts::ReceiverStarted, std::string(Caption()))); }

void TVtReceiver::Deactivate() { AddLogMessage(lmInfo, VtFormat(texts::ReceiverStopped, std::string(Caption()))); }

void TVtReceiver::AddLogMessage(TLogMessageType type, std::string_view text) const { VtLog(type, text); }

// ===========================================================================
// TVtCopyDataReceiver

TVtCopyDataReceiver::TVtCopyDataReceiver(TVantrelMessageQueue& queue) : TVtReceiver(queue) { SetActive(true); }

int32_t TVtCopyDataReceiver::HandleWMCopyData(uint32_t dwData, const uint8_t* data, size_t length) {
    const auto code = static_cast<int32_t>(dwData);
    switch (code) {
        case vmfBinaryRecordA:
        case vmfBinaryRecordB:
        case vmfVer4_UnicodeXml:
        case vmfCompressedPacket:
            break;
        case vmfUTF8Packet:
            // A packet always ends with "<EOM>": a last byte that is not ">"
            // is the sender's terminating NUL.
            if (length > 0 && data[length - 1] != '>') --length;
            break;
        case vmfVer4_UTF8Xml:
            AddLogMessage(lmWarning, texts::CopyDataUtf8Xml);
            return 1;
        default:
            AddLogMessage(lmWarning, VtFormat(texts::CopyDataUnsupportedFormat, dwData));
            return 1;
    }
    auto msg = NewMessage();
    DecodePayload(*msg, code, data, length);
    AddMessage(std::move(msg));
    return 1;
}

// ===========================================================================
// TVtTcpReceiver

namespace {

struct TTcpConnection {
    explicit TTcpConnection(tcp::socket socket) : Socket(std::move(socket)) {}

    tcp::socket Socket;
    std::string Peer;
    std::thread Thread;
    // Orders the server's shutdown of the socket against the connection
    // thread's close of it.
    std::mutex Lock;
    bool Closed = false;  // under Lock
    // Set when the server ends the connection: the errors that follow are
    // its own doing and are not logged.
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Finished{false};
};

// 00 00 00 01 for every reply that one read can call for.
const std::vector<uint8_t>& ReplyBlock() {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> b(kMaxRepliesPerRead * 4, 0);
        for (size_t i = 0; i < kMaxRepliesPerRead; ++i) b[i * 4 + 3] = 1;
        return b;
    }();
    return block;
}

}  // namespace

struct TVtTcpReceiver::TServer {
    TServer(TVtTcpReceiver& owner, uint16_t port) : Owner(owner), Port(port) {}
    ~TServer() { Stop(); }

    TVtTcpReceiver& Owner;
    uint16_t Port;
    bool IsListening = false;
    std::atomic<uint16_t> BoundPort{0};

    // Accepted sockets belong to a context that nobody runs: their threads
    // use them with blocking calls, and the traffic of busy connections must
    // not wake the listener thread.
    asio::io_context SocketIo;
    // Runs the accepts on the listener thread; made anew for each start.
    std::unique_ptr<asio::io_context> AcceptIo;
    std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
    std::vector<std::unique_ptr<asio::steady_timer>> RetryTimers;
    std::thread ListenerThread;

    mutable std::mutex ConnectionsLock;
    std::list<std::shared_ptr<TTcpConnection>> Connections;

    void Start();
    void Stop();
    void AcceptNext(size_t i);
    void StartConnection(tcp::socket socket);
    void ReapFinished();  // under ConnectionsLock
    void Serve(TTcpConnection& c);
    bool QueueFrame(int32_t code, std::span<const uint8_t> payload);
    bool WriteReplies(TTcpConnection& c, size_t count);
    void ReportSocketError(TTcpConnection& c, const asio::error_code& ec);
};

void TVtTcpReceiver::TServer::Start() {
    if (IsListening) return;
    AcceptIo = std::make_unique<asio::io_context>();
    try {
        uint16_t bound = 0;
        Acceptors = OpenOnEveryAddress<tcp::acceptor>(*AcceptIo, Port, bound);
        for (size_t i = 0; i < Acceptors.size(); ++i) {
            RetryTimers.push_back(std::make_unique<asio::steady_timer>(*AcceptIo));
            AcceptNext(i);
        }
        ListenerThread = std::thread([this] {
            os::SetCurrentThreadName("vt-tcp-listen");
            AcceptIo->run();
        });
        BoundPort = bound;
        IsListening = true;
    } catch (const std::exception& e) {
        RetryTimers.clear();
        Acceptors.clear();
        AcceptIo.reset();
        throw EVtSocketError(ErrorText(e));
    }
}

void TVtTcpReceiver::TServer::Stop() {
    if (!IsListening) return;
    // No new connections: the listener thread ends, then its sockets close.
    AcceptIo->stop();
    if (ListenerThread.joinable()) ListenerThread.join();
    RetryTimers.clear();
    Acceptors.clear();
    AcceptIo.reset();

    // Every open connection: a shutdown wakes its thread from a blocking read
    // or write, and the thread then ends by itself.
    std::list<std::shared_ptr<TTcpConnection>> connections;
    {
        std::lock_guard lock(ConnectionsLock);
        connections.swap(Connections);
    }
    for (const auto& c : connections) {
        c->Stopping = true;
        std::lock_guard lock(c->Lock);
        asio::error_code ec;
        if (!c->Closed) c->Socket.shutdown(tcp::socket::shutdown_both, ec);
    }
    for (const auto& c : connections)
        if (c->Thread.joinable()) c->Thread.join();

    BoundPort = 0;
    IsListening = false;
}

void TVtTcpReceiver::TServer::AcceptNext(size_t i) {
    Acceptors[i]->async_accept(SocketIo, [this, i](const asio::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            StartConnection(std::move(socket));
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory) {
            // Out of resources: try again shortly instead of spinning.
            RetryTimers[i]->expires_after(std::chrono::milliseconds(100));
            RetryTimers[i]->async_wait([this, i](const asio::error_code& wec) {
                if (!wec) AcceptNext(i);
            });
            return;
        }
        AcceptNext(i);
    });
}

void TVtTcpReceiver::TServer::ReapFinished() {
    for (auto it = Connections.begin(); it != Connections.end();) {
        if ((*it)->Finished.load(std::memory_order_acquire)) {
            if ((*it)->Thread.joinable()) (*it)->Thread.join();
            it = Connections.erase(it);
        } else {
            ++it;
        }
    }
}

void TVtTcpReceiver::TServer::StartConnection(tcp::socket socket) {
    auto c = std::make_shared<TTcpConnection>(std::move(socket));
    c->Peer = PeerAddressText(c->Socket);
    std::lock_guard lock(ConnectionsLock);
    ReapFinished();
    try {
        c->Thread = std::thread([this, conn = c.get()] {
            os::SetCurrentThreadName("vt-tcp-conn");
            Serve(*conn);
        });
    } catch (const std::system_error&) {
        return;  // no thread to serve it: the socket closes with `c`
    }
    Connections.push_back(std::move(c));
}

void TVtTcpReceiver::TServer::Serve(TTcpConnection& c) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTcpFirstReadBufferSize]);
    size_t bufferSize = kTcpFirstReadBufferSize;
    TVtTcpFrameReader reader;
    for (;;) {
        while (Owner.Queue().Backlog() > VtTcpBacklogLimit && !c.Stopping.load())
            std::this_thread::sleep_for(kTcpBacklogPoll);
        asio::error_code ec;
        const size_t n = c.Socket.read_some(asio::buffer(buffer.get(), bufferSize), ec);
        if (ec) {
            ReportSocketError(c, ec);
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
                    if (QueueFrame(reader.Code(), reader.Payload())) ++replies;
                    break;
                case tfrControl:
                    if (reader.Command() == kReloadSettingsCommand)
                        if (IVtDispatcherHost* host = VtHost()) host->PostWindowMessage(WM_VT_RELOADSETTINGS);
                    ++replies;
                    break;
                case tfrUnicodeXml:
                    Owner.AddLogMessage(lmWarning, texts::TcpUnicodeXml);
                    break;
                case tfrUnsupported:
                    Owner.AddLogMessage(lmWarning, VtFormat(texts::TcpUnsupportedFormat,
                                                            static_cast<uint32_t>(reader.Code()), c.Peer));
                    close = true;
                    break;
                case tfrInvalidLength:
                    Owner.AddLogMessage(lmWarning, VtFormat(texts::TcpInvalidLength, reader.Length(), c.Peer));
                    close = true;
                    break;
                case tfrNeedMore:
                    break;
            }
        }
        if (replies > 0 && !WriteReplies(c, replies)) break;
        if (close) break;  // whatever else the peer sent is discarded
        // Nothing of this buffer is referred to any more: a partial frame has
        // been copied by the reader.
        if (filled && bufferSize < kTcpReadBufferSize) {
            bufferSize *= 2;
            buffer.reset(new uint8_t[bufferSize]);
        }
    }
    {
        std::lock_guard lock(c.Lock);
        asio::error_code ec;
        c.Socket.close(ec);
        c.Closed = true;
    }
    c.Finished.store(true, std::memory_order_release);
}

bool TVtTcpReceiver::TServer::QueueFrame(int32_t code, std::span<const uint8_t> payload) {
    try {
        auto msg = NewMessage();
        DecodePayload(*msg, code, payload.data(), payload.size());
        Owner.AddMessage(std::move(msg));
        return true;
    } catch (const std::exception& e) {
        Owner.AddLogMessage(lmError, std::string(texts::TcpException) + e.what());
        return false;
    }
}

bool TVtTcpReceiver::TServer::WriteReplies(TTcpConnection& c, size_t count) {
    const std::vector<uint8_t>& block = ReplyBlock();
    while (count > 0) {
        const size_t k = std::min(count, kMaxRepliesPerRead);
        asio::error_code ec;
        asio::write(c.Socket, asio::buffer(block.data(), k * 4), ec);
        if (ec) {
            ReportSocketError(c, ec);
            return false;
        }
        count -= k;
    }
    return true;
}

void TVtTcpReceiver::TServer::ReportSocketError(TTcpConnection& c, const asio::error_code& ec) {
    // An orderly close by the peer ends the connection quietly, and so does a
    // reset: a peer that aborts its side is no fault of ours. Writing to a
    // peer that reset the connection fails with a broken pipe here, where
    // other systems report the reset itself. Errors after our own shutdown
    // are not news either.
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return;
    if (c.Stopping.load()) return;
    Owner.AddLogMessage(lmError, std::string(texts::TcpSocketError) + ec.message());
}

TVtTcpReceiver::TVtTcpReceiver(TVantrelMessageQueue& queue)
    : TVtReceiver(queue),
      FServer(std::make_unique<TServer>(*this, PortFromCommandLine("TCPPort", VtDefaultTcpPort))) {}

TVtTcpReceiver::~TVtTcpReceiver() { FServer->Stop(); }

void TVtTcpReceiver::Activate() {
    TVtReceiver::Activate();
    try {
        FServer->Start();
    } catch (const std::exception& e) {
        AddLogMessage(lmWarning, VtFormat(texts::TcpNoSocket, ErrorText(e)));
        Deactivate();
    }
}

void TVtTcpReceiver::Deactivate() {
    TVtReceiver::Deactivate();
    FServer->Stop();
}

int32_t TVtTcpReceiver::GetPort() const { return FServer->Port; }

void TVtTcpReceiver::SetPort(int32_t value) {
    CheckPort(value);
    if (value == FServer->Port) return;
    AddLogMessage(lmInfo, VtFormat(texts::TcpSwitchingPort, static_cast<int32_t>(FServer->Port), value));
    const bool wasListening = FServer->IsListening;
    FServer->Stop();
    FServer->Port = static_cast<uint16_t>(value);
    if (wasListening) FServer->Start();
}

bool TVtTcpReceiver::Listening() const { return FServer->IsListening; }

uint16_t TVtTcpReceiver::ListeningPort() const { return FServer->BoundPort; }

size_t TVtTcpReceiver::OpenConnections() const {
    std::lock_guard lock(FServer->ConnectionsLock);
    return static_cast<size_t>(std::count_if(FServer->Connections.begin(), FServer->Connections.end(),
                                             [](const auto& c) { return !c->Finished.load(); }));
}

// ===========================================================================
// TVtUdpReceiver

namespace {

// One listening socket with its receive buffer. Pending receives hold it, so
// it outlives the receiver when the main loop runs their cancellation later;
// `Owner` is cleared when the receiver stops listening.
struct TUdpListener : std::enable_shared_from_this<TUdpListener> {
    TUdpListener(std::unique_ptr<udp::socket> socket, TVtUdpReceiver* owner)
        : Socket(std::move(socket)), Owner(owner), Buffer(new uint8_t[kUdpBufferSize]) {}

    std::unique_ptr<udp::socket> Socket;
    TVtUdpReceiver* Owner;
    std::unique_ptr<uint8_t[]> Buffer;
    udp::endpoint Sender;

    void Receive() {
        Socket->async_receive_from(
            asio::buffer(Buffer.get(), kUdpBufferSize), Sender,
            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                if (self->Owner == nullptr || ec == asio::error::operation_aborted ||
                    ec == asio::error::bad_descriptor)
                    return;
                if (!ec) self->Owner->HandleDatagram(self->Buffer.get(), n);
                if (self->Owner != nullptr) self->Receive();
            });
    }
};

}  // namespace

struct TVtUdpReceiver::TServer {
    TServer(asio::io_context& io, uint16_t port) : Io(io), Port(port) {}
    ~TServer() { Stop(); }

    asio::io_context& Io;
    uint16_t Port;
    uint16_t BoundPort = 0;
    std::vector<std::shared_ptr<TUdpListener>> Listeners;

    bool IsListening() const { return !Listeners.empty(); }

    void Start(TVtUdpReceiver* owner) {
        if (IsListening()) return;
        try {
            uint16_t bound = 0;
            for (auto& s : OpenOnEveryAddress<udp::socket>(Io, Port, bound)) {
                // Senders send bursts and wait for nothing: the kernel's default
                // buffer (about 200 KB) overflows while the main thread decodes.
                // The kernel caps the size at its own limit; less is no error.
                asio::error_code ignored;
                s->set_option(asio::socket_base::receive_buffer_size(kUdpSocketBufferBytes), ignored);
                Listeners.push_back(std::make_shared<TUdpListener>(std::move(s), owner));
            }
            BoundPort = bound;
        } catch (const std::exception& e) {
            Listeners.clear();
            throw EVtSocketError(ErrorText(e));
        }
        for (const auto& l : Listeners) l->Receive();
    }

    void Stop() {
        for (const auto& l : Listeners) {
            l->Owner = nullptr;
            asio::error_code ec;
            l->Socket->close(ec);
        }
        Listeners.clear();
        BoundPort = 0;
    }
};

TVtUdpReceiver::TVtUdpReceiver(TVantrelMessageQueue& queue, asio::io_context& io)
    : TVtReceiver(queue), FServer(std::make_unique<TServer>(io, PortFromCommandLine("UDPPort", VtDefaultUdpPort))) {}

TVtUdpReceiver::~TVtUdpReceiver() { FServer->Stop(); }

void TVtUdpReceiver::Activate() {
    TVtReceiver::Activate();
    try {
        FServer->Start(this);
    } catch (const std::exception& e) {
        AddLogMessage(lmWarning, VtFormat(texts::UdpNoSocket, ErrorText(e)));
        Deactivate();
    }
}

void TVtUdpReceiver::Deactivate() {
    TVtReceiver::Deactivate();
    FServer->Stop();
}

int32_t TVtUdpReceiver::GetPort() const { return FServer->Port; }

void TVtUdpReceiver::SetPort(int32_t value) {
    CheckPort(value);
    if (value == FServer->Port) return;
    AddLogMessage(lmInfo, VtFormat(texts::UdpSwitchingPort, static_cast<int32_t>(FServer->Port), value));
    const bool wasListening = FServer->IsListening();
    FServer->Stop();
    FServer->Port = static_cast<uint16_t>(value);
    if (wasListening) FServer->Start(this);
}

bool TVtUdpReceiver::Listening() const { return FServer->IsListening(); }

uint16_t TVtUdpReceiver::ListeningPort() const { return FServer->BoundPort; }

void TVtUdpReceiver::HandleDatagram(const uint8_t* data, size_t length) {
    const std::optional<std::string_view> base64 = ParseUdpDatagram(AsText(data, length));
    if (!base64) return;
    // The base64 text is passed as received: bytes that are not valid UTF-8
    // are no base64 characters, before or after decoding, so they fail alike.
    try {
        auto msg = NewMessage();
        msg->SetAsTransportPacket(DecodeBase64Packet(*base64));
        AddMessage(std::move(msg));
    } catch (const std::exception&) {
        // A packet that does not decode is lost without a trace.
    }
}

}  // namespace vt
