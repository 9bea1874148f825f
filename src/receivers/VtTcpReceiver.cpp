// The TCP receiver: listens on every local address or the ones it is given; a
// listener thread accepts connections, and a small pool of threads serves all
// of them by asynchronous I/O, each connection on one loop of the pool
// (VtTcpConnection.cpp, VtTlsConnection.cpp). The number of threads does not
// grow with the number of connections.

#include "receivers/VtReceivers.h"

#include "net/VtAsio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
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
#include "receivers/VtTlsConnection.h"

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

    // Serves the connections while the receiver listens: made anew for
    // each start. Each of its threads runs a loop of its own, and each
    // connection stays on one loop, so that its handlers never move between
    // threads and need no strand.
    struct TPool {
        explicit TPool(int threads) {
            for (int i = 0; i < threads; ++i) {
                Loops.push_back(std::make_unique<asio::io_context>(1));
                Work.push_back(asio::make_work_guard(*Loops.back()));
            }
            HoldTimer.emplace(*Loops.front());
        }
        std::vector<std::unique_ptr<asio::io_context>> Loops;
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> Work;
        std::vector<std::thread> Threads;
        // The loop of the next connection (on the listener thread only).
        size_t Next = 0;
        asio::any_io_executor NextLoop() { return Loops[Next++ % Loops.size()]->get_executor(); }
        // Answers from other threads are posted only while it is open.
        std::shared_ptr<detail::TVtPostGuard> Guard = std::make_shared<detail::TVtPostGuard>();
        // Looks after the connections held back for room in the queue.
        std::optional<asio::steady_timer> HoldTimer;
        void StopThreads() {
            Work.clear();
            for (auto& t : Threads) t.join();
            Threads.clear();
        }
    };
    std::unique_ptr<TPool> Pool;
    // Runs the accepts on the listener thread; made anew for each start.
    std::unique_ptr<asio::io_context> AcceptIo;
    std::vector<std::unique_ptr<tcp::acceptor>> Acceptors;
    std::vector<std::unique_ptr<TVtAcceptLoop<tcp>>> AcceptLoops;
    std::thread ListenerThread;

    mutable std::mutex ConnectionsLock;
    std::unordered_map<const detail::TVtTcpConnection*, std::shared_ptr<detail::TVtTcpConnection>> Connections;
    std::atomic<int32_t> MaxConnections{VtDefaultMaxConnections};
    // A refusal has been logged and no connection was served since; under
    // ConnectionsLock.
    bool Refusing = false;

    // Connections held back while the queue is above its limit; one timer
    // looks at the queue for all of them.
    std::mutex HeldLock;
    std::vector<std::shared_ptr<detail::TVtTcpConnection>> Held;  // under HeldLock
    bool HoldTimerSet = false;                                     // under HeldLock
    bool HoldStopped = false;                                      // under HeldLock

    void Start();
    void Stop();
    void StartConnection(tcp::socket socket);
    void WatchHeld();

    // IVtTcpConnectionOwner, on the connections' loops.
    void ConnectionMessage(std::unique_ptr<TVantrelMessage> msg) override { Owner.AddMessage(std::move(msg)); }
    void ConnectionMessages(std::vector<std::unique_ptr<TVantrelMessage>>& msgs) override {
        Owner.AddMessages(msgs);
    }
    void ConnectionLog(TLogMessageType type, std::string_view text) override { Owner.AddLogMessage(type, text); }
    TVtChannelCounters& ConnectionCounters() override {
        return Metrics().Channel(Tls ? TVtInputChannel::Tls : TVtInputChannel::Tcp);
    }
    void ConnectionHeld(std::shared_ptr<detail::TVtTcpConnection> connection) override;
    void ConnectionEnded(detail::TVtTcpConnection& connection) override {
        std::shared_ptr<detail::TVtTcpConnection> last;  // let go of outside the lock
        std::lock_guard lock(ConnectionsLock);
        auto it = Connections.find(&connection);
        if (it == Connections.end()) return;
        last = std::move(it->second);
        Connections.erase(it);
    }
};

// The pool's size: a fixed number whatever the number of connections. The
// dispatch thread takes the queued messages on a core of its own, so half
// the cores (at most 4) serve the connections.
static int PoolThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

void TVtTcpReceiver::TServer::Start() {
    if (IsListening) return;
    AcceptIo = std::make_unique<asio::io_context>();
    Pool = std::make_unique<TPool>(PoolThreads());
    std::string attempted = detail::EndpointText(tcp::endpoint(asio::ip::address_v6::any(), Port));
    try {
        uint16_t bound = 0;
        Acceptors = detail::OpenOnAddresses<tcp::acceptor>(*AcceptIo, Addresses, Port, bound, attempted);
        for (auto& acceptor : Acceptors) {
            // The accepted sockets are spread over the pool's loops.
            AcceptLoops.push_back(std::make_unique<TVtAcceptLoop<tcp>>(
                *acceptor, [this] { return Pool->NextLoop(); },
                [this](tcp::socket socket) { StartConnection(std::move(socket)); },
                AcceptLogReports(ServerName(), [this](TLogMessageType type, std::string_view text) {
                    Owner.AddLogMessage(type, text);
                })));
            AcceptLoops.back()->Start();
        }
        for (const auto& loop : Pool->Loops)
            Pool->Threads.emplace_back([io = loop.get()] {
                os::SetCurrentThreadName("vt-tcp-io");
                io->run();
            });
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
        if (Pool) {
            Pool->StopThreads();
            Pool.reset();
        }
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

    // Answers from the dispatch thread are no longer posted; every open
    // connection is stopped on its loop, and once the last handler has
    // run, the pool's threads end.
    {
        std::lock_guard lock(Pool->Guard->Lock);
        Pool->Guard->Open = false;
    }
    std::unordered_map<const detail::TVtTcpConnection*, std::shared_ptr<detail::TVtTcpConnection>> connections;
    {
        std::lock_guard lock(ConnectionsLock);
        connections.swap(Connections);
        Refusing = false;
    }
    for (const auto& c : connections) c.second->Stop();
    {
        std::lock_guard lock(HeldLock);
        Held.clear();
        HoldStopped = true;
    }
    asio::post(Pool->HoldTimer->get_executor(), [pool = Pool.get()] { pool->HoldTimer->cancel(); });
    Pool->StopThreads();
    connections.clear();
    {
        std::lock_guard lock(HeldLock);
        Held.clear();
        HoldTimerSet = false;
        HoldStopped = false;
    }
    Pool.reset();

    BoundPort = 0;
    IsListening = false;
}

void TVtTcpReceiver::TServer::ConnectionHeld(std::shared_ptr<detail::TVtTcpConnection> connection) {
    std::lock_guard lock(HeldLock);
    if (HoldStopped) return;  // the connection is being stopped too
    Held.push_back(std::move(connection));
    if (std::exchange(HoldTimerSet, true)) return;
    asio::post(Pool->HoldTimer->get_executor(), [this] { WatchHeld(); });
}

// On the hold timer's loop: once the queue is within its limits again,
// every held connection reads on; until then the queue is looked at every
// few milliseconds (as the local channel does).
void TVtTcpReceiver::TServer::WatchHeld() {
    if (!Owner.Queue().OverLimit()) {
        std::vector<std::shared_ptr<detail::TVtTcpConnection>> held;
        {
            std::lock_guard lock(HeldLock);
            held.swap(Held);
            HoldTimerSet = false;
        }
        for (const auto& c : held) c->Resume();
        return;
    }
    {
        std::lock_guard lock(HeldLock);
        if (HoldStopped) return;
    }
    Pool->HoldTimer->expires_after(std::chrono::milliseconds(5));
    Pool->HoldTimer->async_wait([this](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        WatchHeld();
    });
}

void TVtTcpReceiver::TServer::StartConnection(tcp::socket socket) {
    std::lock_guard lock(ConnectionsLock);
    // Beyond the limit the connection closes at once: what the open ones
    // send is never at stake.
    const int32_t most = MaxConnections.load(std::memory_order_relaxed);
    if (Connections.size() >= static_cast<size_t>(most)) {
        if (!std::exchange(Refusing, true))
            Owner.AddLogMessage(lmWarning, VtFormat(texts::ReceiverTooManyConnections, Caption(), most));
        return;  // the socket closes
    }
    std::shared_ptr<detail::TVtTcpConnection> c;
    if (Tls) {
        TVtTlsContextPtr context;
        bool trust = false;
        {
            std::lock_guard contextLock(ContextLock);
            context = Context;
            trust = TrustCertificates;
        }
        if (!context) return;  // the socket closes
        c = detail::NewTlsConnection(std::move(socket), std::move(context), trust, *this, Owner.Queue(), Pool->Guard);
    } else {
        c = detail::NewPlainConnection(std::move(socket), *this, Owner.Queue(), Pool->Guard);
    }
    Refusing = false;
    Connections.emplace(c.get(), c);
    c->Start();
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
    return FServer->Connections.size();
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
