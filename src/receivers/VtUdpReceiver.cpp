// The UDP receiver: listens on every local address (or the ones it is given) on the host's main loop,
// taking the datagrams that wait on a socket in batches, many per system call.

#include "receivers/VtReceivers.h"

#include "net/VtAsio.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "codec/VtFraming.h"
#include "core/VtLogTexts.h"
#include "core/VtMetrics.h"
#include "core/VtMessagePool.h"
#include "platform/VtOsDatagrams.h"
#include "receivers/VtDropReport.h"
#include "receivers/VtListenSockets.h"
#include "receivers/VtReceiverSupport.h"

namespace vt {

namespace {

using asio::ip::udp;

// The largest datagram is taken whole.
constexpr size_t kUdpBufferSize = 65536;
constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams taken by one system call, and the batches taken before the main
// loop gets to its other work: a flood must not starve the local channel.
constexpr size_t kUdpBatchSlots = 32;
constexpr int kUdpBatchesPerTurn = 16;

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

    void TakeWaiting() {
        for (int turn = 0; turn < kUdpBatchesPerTurn; ++turn) {
            int error = 0;
            const size_t n = Batch.Receive(Socket->native_handle(), error);
            // Nothing more waits; or an error that belongs to one datagram
            // (an ICMP report of an earlier send, say), which ends this
            // turn only.
            if (n == 0) {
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
            // One hand-over for the batch.
            if (Owner != nullptr) Owner->AddMessages(Messages);
            Messages.clear();
            if (Owner == nullptr) return;
            if (n < kUdpBatchSlots) {
                Receive();
                return;
            }
        }
        // More may be waiting: the loop's other work first.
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
struct TDropWatch : std::enable_shared_from_this<TDropWatch> {
    explicit TDropWatch(asio::io_context& io) : Timer(io) {}

    asio::steady_timer Timer;
    bool Armed = false;
    TVtDropReport Counts;
    std::function<void()> Report;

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

    // Reports the drops once the queue has room and the last report is old
    // enough; keeps watching while drops wait to be reported.
    void ReportDrops(TVtUdpReceiver& owner) {
        TVtDropReport& counts = Drops->Counts;
        const auto now = TVtDropReport::TClock::now();
        if (!owner.Queue().OverLimit() || counts.LongEpisode(now)) {
            const int64_t n = counts.Due(now);
            if (n > 0)
                owner.AddLogMessage(lmWarning, VtFormat(texts::UdpDroppedQueueFull,
                                                        static_cast<int>(std::min<int64_t>(n, INT32_MAX))));
        }
        if (counts.Pending()) Drops->Arm();
    }

    bool IsListening() const { return !Listeners.empty(); }

    void Start(TVtUdpReceiver* owner) {
        if (IsListening()) return;
        std::string attempted = detail::EndpointText(udp::endpoint(asio::ip::address_v6::any(), Port));
        try {
            uint16_t bound = 0;
            for (auto& s : detail::OpenOnAddresses<udp::socket>(Io, Addresses, Port, bound, attempted)) {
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
            owner->AddLogMessage(lmError, VtFormat(texts::ReceiverNotListening, "UDP", attempted));
            throw EVtSocketError(detail::ErrorText(e));
        }
        for (const auto& l : Listeners) {
            asio::error_code ec;
            const udp::endpoint at = l->Socket->local_endpoint(ec);
            if (!ec) owner->AddLogMessage(lmInfo, VtFormat(texts::ReceiverListening, "UDP", detail::EndpointText(at)));
            l->Receive();
        }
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
        FServer->Drops->Counts.Dropped();
        FServer->Drops->Arm();
        return;
    }
    if (FServer->Drops->Counts.Pending()) FServer->ReportDrops(*this);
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
