// The UDP receiver: listens on every local address (or the ones it is given) on a thread of its own,
// taking the datagrams that wait on a socket in batches, many per system call, and decoding them there
// in the order they came, so that a flood costs the host's main loop nothing. The report of datagrams
// dropped while the queue is full runs on the main loop.

#include "receivers/VtReceivers.h"

#include "net/VtAsio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "codec/VtFraming.h"
#include "core/VtLogTexts.h"
#include "core/VtMetrics.h"
#include "core/VtMessagePool.h"
#include "platform/VtOsDatagrams.h"
#include "platform/VtOsThreadName.h"
#include "receivers/VtDropReport.h"
#include "receivers/VtListenSockets.h"
#include "receivers/VtReceiverSupport.h"

namespace vt {

namespace {

using asio::ip::udp;

// The largest datagram is taken whole.
constexpr size_t kUdpBufferSize = 65536;
constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams taken by one system call, and the batches taken before the
// receiving loop gets to its other work (the other sockets, a stop).
constexpr size_t kUdpBatchSlots = 32;
constexpr int kUdpBatchesPerTurn = 16;
// Under a flood the messages of several system calls go to the queue at
// once: each hand-over may wake the dispatch thread, and on a busy machine a
// wake-up costs about as much as decoding a few datagrams. A socket that has
// nothing more hands over at once.
constexpr size_t kUdpHandOver = 256;

// One listening socket with its batch of receive slots. A pending wait holds
// it, so it outlives the receiver when the main loop runs its cancellation
// later; `Owner` is cleared when the receiver stops listening.
struct TUdpListener : std::enable_shared_from_this<TUdpListener> {
    TUdpListener(std::unique_ptr<udp::socket> socket, TVtUdpReceiver* owner)
        : Socket(std::move(socket)), Owner(owner), Batch(kUdpBatchSlots, kUdpBufferSize) {}

    std::unique_ptr<udp::socket> Socket;
    TVtUdpReceiver* Owner;
    os::TDatagramBatch Batch;
    std::vector<std::unique_ptr<TVantrelMessage>> Messages;  // of one batch

    // Waits until datagrams are there, then takes them.
    void Receive() {
        Socket->async_wait(udp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
            if (self->Owner == nullptr || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                return;
            self->TakeWaiting();
        });
    }

    void HandOver() {
        if (Owner != nullptr && !Messages.empty()) Owner->AddMessages(Messages);
        Messages.clear();
    }

    void TakeWaiting() {
        for (int turn = 0; turn < kUdpBatchesPerTurn; ++turn) {
            int error = 0;
            const size_t n = Batch.Receive(Socket->native_handle(), error);
            // Nothing more waits; or an error that belongs to one datagram
            // (an ICMP report of an earlier send, say), which ends this
            // turn only.
            if (n == 0) {
                HandOver();
                Receive();
                return;
            }
            for (size_t i = 0; i < n && Owner != nullptr; ++i) {
                const std::span<const uint8_t> d = Batch.Datagram(i);
                if (Batch.Truncated(i)) {
                    Metrics().Channel(TVtInputChannel::Udp).Reject();
                    continue;
                }
                Owner->HandleDatagram(d.data(), d.size(), [this, i] { return Batch.SenderAddress(i); }, &Messages);
            }
            if (Owner == nullptr) return;
            if (n < kUdpBatchSlots) {
                HandOver();
                Receive();
                return;
            }
            if (Messages.size() >= kUdpHandOver) HandOver();
        }
        // More may be waiting: the loop's other work first.
        HandOver();
        asio::post(Socket->get_executor(), [self = shared_from_this()] {
            if (self->Owner != nullptr) self->TakeWaiting();
        });
    }
};

// How often a queue that had to drop datagrams is looked at until the drops
// are reported: the report must come also when no datagram follows.
constexpr std::chrono::milliseconds kDropWatchPoll{250};

// The drops of datagrams while the queue is full, and the timer that reports
// them. A pending wait holds it; `Report` is cleared when the receiver goes.
// Datagrams are counted on the receiving thread, the timer runs on the main
// loop: the counts are under a lock, the timer is armed by a post to the loop.
struct TDropWatch : std::enable_shared_from_this<TDropWatch> {
    explicit TDropWatch(asio::io_context& io) : Io(io), Timer(io) {}

    asio::io_context& Io;
    asio::steady_timer Timer;  // main loop only
    bool Armed = false;        // main loop only
    std::function<void()> Report;

    std::mutex Lock;
    TVtDropReport Counts;    // under Lock
    bool ArmPosted = false;  // under Lock
    // Whether drops wait to be reported, read without the lock on every
    // datagram.
    std::atomic<bool> Pending{false};

    void Dropped() {
        {
            std::lock_guard lock(Lock);
            Counts.Dropped();
            Pending.store(true, std::memory_order_relaxed);
        }
        RequestArm();
    }
    // The dropped datagrams to report now (TVtDropReport::Due), and whether
    // some still wait.
    int64_t Due(bool roomOrLong, bool& stillPending) {
        std::lock_guard lock(Lock);
        const auto now = TVtDropReport::TClock::now();
        const int64_t n = roomOrLong || Counts.LongEpisode(now) ? Counts.Due(now) : 0;
        stillPending = Counts.Pending();
        Pending.store(stillPending, std::memory_order_relaxed);
        return n;
    }
    // Any thread: the timer is armed on the main loop.
    void RequestArm() {
        {
            std::lock_guard lock(Lock);
            if (std::exchange(ArmPosted, true)) return;
        }
        asio::post(Io, [self = shared_from_this()] {
            {
                std::lock_guard lock(self->Lock);
                self->ArmPosted = false;
            }
            self->Arm();
        });
    }
    void Arm() {
        if (Armed) return;
        Armed = true;
        Timer.expires_after(kDropWatchPoll);
        Timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            self->Armed = false;
            if (ec == asio::error::operation_aborted || !self->Report) return;
            self->Report();
        });
    }
};

}  // namespace

struct TVtUdpReceiver::TServer {
    TServer(asio::io_context& io, uint16_t port) : Io(io), Port(port), Drops(std::make_shared<TDropWatch>(io)) {}
    ~TServer() {
        Stop();
        Drops->Report = nullptr;
        Drops->Timer.cancel();
    }

    asio::io_context& Io;
    uint16_t Port;
    std::vector<std::string> Addresses;  // empty: every address
    uint16_t BoundPort = 0;
    std::vector<std::shared_ptr<TUdpListener>> Listeners;
    std::shared_ptr<TDropWatch> Drops;

    // Runs the listeners' loop while the receiver listens.
    std::unique_ptr<asio::io_context> RecvIo;
    std::thread RecvThread;

    // Reports the drops once the queue has room and the last report is old
    // enough; keeps watching while drops wait to be reported. Any thread.
    void ReportDrops(TVtUdpReceiver& owner) {
        bool pending = false;
        const int64_t n = Drops->Due(!owner.Queue().OverLimit(), pending);
        if (n > 0)
            owner.AddLogMessage(lmWarning,
                                VtFormat(texts::UdpDroppedQueueFull, static_cast<int>(std::min<int64_t>(n, INT32_MAX))));
        if (pending) Drops->RequestArm();
    }

    bool IsListening() const { return !Listeners.empty(); }

    void Start(TVtUdpReceiver* owner) {
        if (IsListening()) return;
        std::string attempted = detail::EndpointText(udp::endpoint(asio::ip::address_v6::any(), Port));
        RecvIo = std::make_unique<asio::io_context>(1);
        try {
            uint16_t bound = 0;
            for (auto& s : detail::OpenOnAddresses<udp::socket>(*RecvIo, Addresses, Port, bound, attempted)) {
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
            RecvIo.reset();
            owner->AddLogMessage(lmError, VtFormat(texts::ReceiverNotListening, "UDP", attempted));
            throw EVtSocketError(detail::ErrorText(e));
        }
        for (const auto& l : Listeners) {
            asio::error_code ec;
            const udp::endpoint at = l->Socket->local_endpoint(ec);
            if (!ec) owner->AddLogMessage(lmInfo, VtFormat(texts::ReceiverListening, "UDP", detail::EndpointText(at)));
            l->Receive();
        }
        RecvThread = std::thread([io = RecvIo.get()] {
            os::SetCurrentThreadName("vt-udp");
            const auto work = asio::make_work_guard(*io);
            io->run();
        });
    }

    void Stop() {
        // The receiving thread ends first; then nothing touches the
        // listeners but this thread, which closes them and runs what their
        // closing left to run.
        if (RecvThread.joinable()) {
            RecvIo->stop();
            RecvThread.join();
        }
        for (const auto& l : Listeners) {
            l->Owner = nullptr;
            asio::error_code ec;
            l->Socket->close(ec);
        }
        if (RecvIo) {
            RecvIo->restart();
            RecvIo->poll();
        }
        Listeners.clear();
        RecvIo.reset();
        BoundPort = 0;
    }
};

TVtUdpReceiver::TVtUdpReceiver(TVantrelMessageQueue& queue, asio::io_context& io)
    : TVtReceiver(queue),
      FServer(std::make_unique<TServer>(io, detail::PortFromCommandLine("UDPPort", VtDefaultUdpPort))) {
    FServer->Drops->Report = [this] { FServer->ReportDrops(*this); };
}

TVtUdpReceiver::~TVtUdpReceiver() { FServer->Stop(); }

void TVtUdpReceiver::Activate() {
    TVtReceiver::Activate();
    try {
        FServer->Start(this);
    } catch (const std::exception& e) {
        AddLogMessage(lmWarning, VtFormat(texts::UdpNoSocket, detail::ErrorText(e)));
        Deactivate();
    }
}

void TVtUdpReceiver::Deactivate() {
    TVtReceiver::Deactivate();
    FServer->Stop();
}

int32_t TVtUdpReceiver::GetPort() const { return FServer->Port; }

void TVtUdpReceiver::SetPort(int32_t value) {
    detail::CheckPort(value);
    if (value == FServer->Port) return;
    AddLogMessage(lmInfo, VtFormat(texts::UdpSwitchingPort, static_cast<int32_t>(FServer->Port), value));
    const bool wasListening = FServer->IsListening();
    FServer->Stop();
    FServer->Port = static_cast<uint16_t>(value);
    if (wasListening) FServer->Start(this);
}

const std::vector<std::string>& TVtUdpReceiver::Addresses() const { return FServer->Addresses; }

void TVtUdpReceiver::SetAddresses(const std::vector<std::string>& value) {
    if (value == FServer->Addresses) return;
    const bool wasListening = FServer->IsListening();
    FServer->Stop();
    FServer->Addresses = value;
    if (wasListening) FServer->Start(this);
}

uint64_t TVtUdpReceiver::DroppedDatagrams() const { return FServer->Drops->Counts.Total(); }

bool TVtUdpReceiver::Listening() const { return FServer->IsListening(); }

uint16_t TVtUdpReceiver::ListeningPort() const { return FServer->BoundPort; }

void TVtUdpReceiver::HandleDatagram(const uint8_t* data, size_t length, const std::function<std::string()>& peer,
                                    std::vector<std::unique_ptr<TVantrelMessage>>* batch) {
    TVtChannelCounters& counters = Metrics().Channel(TVtInputChannel::Udp);
    const std::optional<std::string_view> base64 = ParseUdpDatagram(detail::AsText(data, length));
    if (!base64) {
        counters.Reject();
        return;
    }
    // UDP cannot hold the sender back: above the queue's limit the datagram
    // is dropped before it costs any more memory or time.
    if (Queue().OverLimit()) {
        FServer->Drops->Dropped();
        return;
    }
    if (FServer->Drops->Pending.load(std::memory_order_relaxed)) FServer->ReportDrops(*this);
    // The base64 text is passed as received: bytes that are not valid UTF-8
    // are no base64 characters, before or after decoding, so they fail alike.
    try {
        auto msg = NewMessage();
        msg->SetAsTransportPacket(DecodeBase64Packet(*base64));
        if (msg->MsgType() == vmtRegister) {
            std::string address = peer ? peer() : std::string();
            const bool trusted = detail::IsTrustedPeer(address);
            msg->SetSender(std::move(address), trusted);
        }
        if (batch != nullptr)
            batch->push_back(std::move(msg));
        else
            AddMessage(std::move(msg));
        counters.Received(length);
    } catch (const std::exception&) {
        // A packet that does not decode is lost without a trace in the log;
        // only the counter shows it.
        counters.Reject();
    }
}

}  // namespace vt
