// The TCP receiver: listens on every local address or the ones it is given, and a listener thread
// accepts connections, each then served by a thread of its own
// (VtTcpConnection.cpp).

#include "receivers/VtReceivers.h"

#include "net/VtAsio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "config/VtDispatcherSettings.h"
#include "core/VtLogTexts.h"
#include "net/VtSockets.h"
#include "platform/VtOsThreadName.h"
#include "receivers/VtListenSockets.h"
#include "receivers/VtReceiverSupport.h"
#include "receivers/VtTcpConnection.h"
#include "receivers/VtTlsConnectionStream.h"

namespace vt {

using asio::ip::tcp;
using detail::TVtTcpConnection;

struct TVtTcpReceiver::TServer final : detail::IVtTcpConnectionOwner {
    TServer(TVtTcpReceiver& owner, uint16_t port, bool tls) : Owner(owner), Port(port), Tls(tls) {}
    ~TServer() { Stop(); }

    // "TCP" or "TLS", and the receiver's name in the lines about accepting.
    const char* Caption() const { return Tls ? "TLS" : "TCP"; }
    const char* ServerName() const { return Tls ? texts::TlsReceiverName : texts::TcpReceiverName; }

    TVtTcpReceiver& Owner;
    uint16_t Port;
    // A TLS receiver's connections speak TLS with the context set last.
    const bool Tls;
    std::mutex ContextLock;
    TVtTlsContextPtr Context;            // under ContextLock
    bool TrustCertificates = false;      // under ContextLock
    std::vector<std::string> Addresses;  // empty: every address
    bool IsListening = false;
    std::atomic<uint16_t> BoundPort{0};

    // Accepted sockets belong to a context that nobody runs: their threads
    // use them with blocking calls, and the traffic of busy connections must
    // not wake the listener thread.
    asio::io_context SocketIo;
    // Runs the accepts on the listener thread; made anew for each start.
    std::unique_ptr<asio::io_context> AcceptIo;
    std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
    std::vector<std::unique_ptr<TVtAcceptLoop<tcp>>> AcceptLoops;
    std::thread ListenerThread;

    mutable std::mutex ConnectionsLock;
    std::list<std::shared_ptr<TVtTcpConnection>> Connections;
    std::atomic<int32_t> MaxConnections{VtDefaultMaxConnections};
    // A refusal has been logged and no connection was served since; under
    // ConnectionsLock.
    bool Refusing = false;

    void Start();
    void Stop();
    void StartConnection(tcp::socket socket);
    void ReapFinished();  // under ConnectionsLock

    // IVtTcpConnectionOwner, on the connections' threads.
    void ConnectionMessage(std::unique_ptr<TVantrelMessage> msg) override { Owner.AddMessage(std::move(msg)); }
    void ConnectionLog(TLogMessageType type, std::string_view text) override { Owner.AddLogMessage(type, text); }
    TVtChannelCounters& ConnectionCounters() override {
        return Metrics().Channel(Tls ? TVtInputChannel::Tls : TVtInputChannel::Tcp);
    }
};

void TVtTcpReceiver::TServer::Start() {
    if (IsListening) return;
    AcceptIo = std::make_unique<asio::io_context>();
    std::string attempted = detail::EndpointText(tcp::endpoint(asio::ip::address_v6::any(), Port));
    try {
        uint16_t bound = 0;
        Acceptors = detail::OpenOnAddresses<tcp::acceptor>(*AcceptIo, Addresses, Port, bound, attempted);
        for (auto& acceptor : Acceptors) {
            AcceptLoops.push_back(std::make_unique<TVtAcceptLoop<tcp>>(
                *acceptor, SocketIo, [this](tcp::socket socket) { StartConnection(std::move(socket)); },
                AcceptLogReports(ServerName(), [this](TLogMessageType type, std::string_view text) {
                    Owner.AddLogMessage(type, text);
                })));
            AcceptLoops.back()->Start();
        }
        ListenerThread = std::thread([this] {
            os::SetCurrentThreadName("vt-tcp-listen");
            AcceptIo->run();
        });
        BoundPort = bound;
        IsListening = true;
    } catch (const std::exception& e) {
        AcceptLoops.clear();
        Acceptors.clear();
        AcceptIo.reset();
        Owner.AddLogMessage(lmError, VtFormat(texts::ReceiverNotListening, Caption(), attempted));
        throw EVtSocketError(detail::ErrorText(e));
    }
    for (const auto& acceptor : Acceptors) {
        asio::error_code ec;
        const tcp::endpoint at = acceptor->local_endpoint(ec);
        if (!ec) Owner.AddLogMessage(lmInfo, VtFormat(texts::ReceiverListening, Caption(), detail::EndpointText(at)));
    }
}

void TVtTcpReceiver::TServer::Stop() {
    if (!IsListening) return;
    // No new connections: the listener thread ends, then its sockets close.
    AcceptIo->stop();
    if (ListenerThread.joinable()) ListenerThread.join();
    AcceptLoops.clear();
    Acceptors.clear();
    AcceptIo.reset();

    // Every open connection is stopped, and its thread then ends by itself.
    std::list<std::shared_ptr<TVtTcpConnection>> connections;
    {
        std::lock_guard lock(ConnectionsLock);
        connections.swap(Connections);
    }
    for (const auto& c : connections) c->Stop();
    for (const auto& c : connections) c->Join();

    BoundPort = 0;
    IsListening = false;
}

void TVtTcpReceiver::TServer::ReapFinished() {
    for (auto it = Connections.begin(); it != Connections.end();) {
        if ((*it)->Finished()) {
            (*it)->Join();
            it = Connections.erase(it);
        } else {
            ++it;
        }
    }
}

void TVtTcpReceiver::TServer::StartConnection(tcp::socket socket) {
    std::unique_ptr<detail::IVtConnectionStream> stream;
    if (Tls) {
        TVtTlsContextPtr context;
        bool trust = false;
        {
            std::lock_guard lock(ContextLock);
            context = Context;
            trust = TrustCertificates;
        }
        if (!context) return;  // the socket closes
        stream = detail::NewTlsConnectionStream(std::move(socket), std::move(context), trust);
    } else {
        stream = detail::NewPlainConnectionStream(std::move(socket));
    }
    std::lock_guard lock(ConnectionsLock);
    ReapFinished();
    // Beyond the limit, or without a thread, the connection closes at once:
    // what the open ones send is never at stake.
    const int32_t most = MaxConnections.load(std::memory_order_relaxed);
    if (Connections.size() >= static_cast<size_t>(most)) {
        if (!std::exchange(Refusing, true))
            Owner.AddLogMessage(lmWarning, VtFormat(texts::ReceiverTooManyConnections, Caption(), most));
        return;
    }
    auto c = std::make_shared<TVtTcpConnection>(std::move(stream), *this, Owner.Queue());
    try {
        c->Start();
    } catch (const std::system_error& e) {
        if (!std::exchange(Refusing, true))
            Owner.AddLogMessage(lmWarning,
                                VtFormat(texts::ReceiverNoConnectionThread, Caption(), std::string(e.what())));
        return;  // the socket closes with `c`
    }
    Refusing = false;
    Connections.push_back(std::move(c));
}

// ===========================================================================
// TVtTcpReceiver

TVtTcpReceiver::TVtTcpReceiver(TVantrelMessageQueue& queue)
    : TVtReceiver(queue),
      FServer(std::make_unique<TServer>(*this, detail::PortFromCommandLine("TCPPort", VtDefaultTcpPort), false)) {}

TVtTcpReceiver::TVtTcpReceiver(TVantrelMessageQueue& queue, uint16_t port, bool tls)
    : TVtReceiver(queue), FServer(std::make_unique<TServer>(*this, port, tls)) {}

TVtTcpReceiver::~TVtTcpReceiver() { FServer->Stop(); }

void TVtTcpReceiver::Activate() {
    TVtReceiver::Activate();
    try {
        FServer->Start();
    } catch (const std::exception& e) {
        AddLogMessage(lmWarning,
                      VtFormat(FServer->Tls ? texts::TlsNoSocket : texts::TcpNoSocket, detail::ErrorText(e)));
        Deactivate();
    }
}

void TVtTcpReceiver::Deactivate() {
    TVtReceiver::Deactivate();
    FServer->Stop();
}

int32_t TVtTcpReceiver::GetPort() const { return FServer->Port; }

void TVtTcpReceiver::SetPort(int32_t value) {
    detail::CheckPort(value);
    if (value == FServer->Port) return;
    AddLogMessage(lmInfo, VtFormat(FServer->Tls ? texts::TlsSwitchingPort : texts::TcpSwitchingPort,
                                   static_cast<int32_t>(FServer->Port), value));
    const bool wasListening = FServer->IsListening;
    FServer->Stop();
    FServer->Port = static_cast<uint16_t>(value);
    if (wasListening) FServer->Start();
}

const std::vector<std::string>& TVtTcpReceiver::Addresses() const { return FServer->Addresses; }

void TVtTcpReceiver::SetAddresses(const std::vector<std::string>& value) {
    if (value == FServer->Addresses) return;
    const bool wasListening = FServer->IsListening;
    FServer->Stop();
    FServer->Addresses = value;
    if (wasListening) FServer->Start();
}

bool TVtTcpReceiver::Listening() const { return FServer->IsListening; }

uint16_t TVtTcpReceiver::ListeningPort() const { return FServer->BoundPort; }

size_t TVtTcpReceiver::OpenConnections() const {
    std::lock_guard lock(FServer->ConnectionsLock);
    return static_cast<size_t>(std::count_if(FServer->Connections.begin(), FServer->Connections.end(),
                                             [](const auto& c) { return !c->Finished(); }));
}

void TVtTcpReceiver::SetMaxConnections(int32_t value) {
    FServer->MaxConnections.store(std::max(value, 1), std::memory_order_relaxed);
}

// ===========================================================================
// TVtTlsReceiver

TVtTlsReceiver::TVtTlsReceiver(TVantrelMessageQueue& queue, uint16_t port) : TVtTcpReceiver(queue, port, true) {}

void TVtTlsReceiver::SetContext(TVtTlsContextPtr context, bool trustCertificates) {
    std::lock_guard lock(FServer->ContextLock);
    FServer->Context = std::move(context);
    FServer->TrustCertificates = trustCertificates;
}

bool TVtTlsReceiver::HasContext() const {
    std::lock_guard lock(FServer->ContextLock);
    return FServer->Context != nullptr;
}

}  // namespace vt
