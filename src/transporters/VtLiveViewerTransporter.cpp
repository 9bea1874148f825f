#include "transporters/VtLiveViewerTransporter.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "config/VantrelPlatform.h"
#include "platform/VtOsProcess.h"
#include "codec/VantrelMessageUtils.h"
#include "net/VtAsio.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;
using asio::local::stream_protocol;

std::atomic<int64_t> gConnectMs{10000};
std::atomic<int64_t> gReplyMs{10000};
std::atomic<int64_t> gStartMs{10000};

// Viewers started by this process and not yet collected, whichever
// destination started them.
std::mutex gStartedLock;
std::vector<int32_t> gStartedViewers;  // under gStartedLock

void RememberStartedViewer(int32_t pid) {
    std::lock_guard lock(gStartedLock);
    gStartedViewers.push_back(pid);
}

// True when the viewer has ended; it is collected and forgotten then. A
// viewer that someone else collected first counts as ended too.
bool ViewerHasEnded(int32_t pid) {
    std::lock_guard lock(gStartedLock);
    if (!os::WaitProcess(pid, std::chrono::milliseconds(0))) return false;
    std::erase(gStartedViewers, pid);
    return true;
}

// How often a started viewer is asked whether it listens yet.
constexpr std::chrono::milliseconds kStartPollInterval{20};

void PutLE32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// One connection to the viewer with its own event loop; every operation runs
// that loop until it is done or its deadline has passed.
class TVtLiveViewerTransporter::TLink {
public:
    ~TLink() { Close(); }

    bool Open() const { return FSocket.is_open(); }

    bool Connect(const std::string& path, std::chrono::milliseconds timeout) {
        Close();
        stream_protocol::endpoint ep;
        try {
            ep = stream_protocol::endpoint(path);
        } catch (const std::exception&) {
            return false;  // a path too long for a socket address
        }
        bool done = false;
        asio::error_code result;
        FSocket.async_connect(ep, [&](const asio::error_code& ec) {
            result = ec;
            done = true;
        });
        if (!RunUntil([&] { return done; }, timeout) || result) {
            Close();
            return false;
        }
        return true;
    }

    // The viewer never speaks unasked: a readable end of file means it has
    // closed the connection, and unexpected bytes mean the connection is out
    // of step. Either way it is of no more use.
    bool Usable() {
        if (!FSocket.is_open()) return false;
        asio::error_code ec;
        FSocket.non_blocking(true, ec);
        if (ec) {
            Close();
            return false;
        }
        std::array<char, 1> probe{};
        FSocket.receive(asio::buffer(probe), stream_protocol::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
        Close();
        return false;
    }

    // Writes the packet and waits for the 4-byte answer, whatever its value.
    bool Send(const std::string& packet, std::chrono::milliseconds timeout) {
        bool written = false;
        bool answered = false;
        asio::error_code writeError;
        asio::error_code readError;
        asio::async_write(FSocket, asio::buffer(packet), [&](const asio::error_code& ec, size_t) {
            writeError = ec;
            written = true;
        });
        asio::async_read(FSocket, asio::buffer(FReply), [&](const asio::error_code& ec, size_t) {
            readError = ec;
            answered = true;
        });
        const bool finished =
            RunUntil([&] { return (written && answered) || (written && writeError) || (answered && readError); }, timeout);
        if (!finished || writeError || readError) {
            Close();
            return false;
        }
        return true;
    }

    // Closes the socket and runs the handlers of what it aborts, so that no
    // handler is left referring to a caller's locals.
    void Close() {
        if (!FSocket.is_open()) return;
        asio::error_code ignored;
        FSocket.close(ignored);
        FIo.restart();
        FIo.run();
        FIo.restart();
    }

private:
    template <class Done>
    bool RunUntil(Done done, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        FIo.restart();
        while (!done()) {
            if (FIo.run_one_until(deadline) == 0) {
                if (Clock::now() >= deadline) return false;
                if (FIo.stopped()) FIo.restart();
            }
        }
        return true;
    }

    asio::io_context FIo;
    stream_protocol::socket FSocket{FIo};
    std::array<uint8_t, 4> FReply{};
};

const TVtOptionTable& TVtLiveViewerTransporter::Options() {
    // The viewer has no options: any option text is an unknown option.
    static const TVtOptionTable table{};
    return table;
}

const TVtTransporterClass& TVtLiveViewerTransporter::Class() {
    static const TVtTransporterClass cls{
        "Viewer",
        []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtLiveViewerTransporter>(); },
        &Options(),
        "Shows every message live in the viewer program (vtliveviewer), which is started when it is not "
        "running. Takes no options. Messages are dropped silently when no viewer can be reached.",
        TVtSendFailure::Drop()};
    return cls;
}

TVtLiveViewerTransporter::TVtLiveViewerTransporter() : FLink(std::make_unique<TLink>()) { ApplyOptionDefaults(); }

// A viewer started here goes on running after the destination is gone.
TVtLiveViewerTransporter::~TVtLiveViewerTransporter() { CollectEndedViewers(); }

void TVtLiveViewerTransporter::CollectEndedViewers() {
    std::lock_guard lock(gStartedLock);
    std::erase_if(gStartedViewers, [](int32_t pid) { return os::WaitProcess(pid, std::chrono::milliseconds(0)).has_value(); });
}

TVtLiveViewerTimeouts TVtLiveViewerTransporter::Timeouts() {
    TVtLiveViewerTimeouts t;
    t.Connect = std::chrono::milliseconds(gConnectMs.load());
    t.Reply = std::chrono::milliseconds(gReplyMs.load());
    t.Start = std::chrono::milliseconds(gStartMs.load());
    return t;
}

void TVtLiveViewerTransporter::SetTimeouts(const TVtLiveViewerTimeouts& value) {
    gConnectMs = value.Connect.count();
    gReplyMs = value.Reply.count();
    gStartMs = value.Start.count();
}

std::string TVtLiveViewerTransporter::ViewerSocketPath() {
    try {
        return GetRuntimeFolder() + VtLiveViewerSocketName;
    } catch (const std::exception&) {
        return {};  // no usable runtime folder: no viewer can be reached
    }
}

bool TVtLiveViewerTransporter::IsViewerConnected() { return FLink->Usable(); }

bool TVtLiveViewerTransporter::FindViewerWindow() {
    const std::string path = ViewerSocketPath();
    if (path.empty()) {
        FLink->Close();
        return false;
    }
    return FLink->Connect(path, Timeouts().Connect);
}

bool TVtLiveViewerTransporter::StartLiveViewer() {
    CollectEndedViewers();

    std::string program = GetLiveViewerPath();
    if (program.empty()) program = os::FindOnPath("vtliveviewer");
    if (program.empty()) return false;
    const std::string path = ViewerSocketPath();
    if (path.empty()) return false;

    os::TProcessOptions options;
    options.Detached = true;  // the viewer outlives the dispatcher, as a window would
    options.StdinFile = "/dev/null";
    int32_t pid = 0;
    try {
        pid = os::StartProcess({program}, options);
    } catch (const std::exception&) {
        return false;
    }
    RememberStartedViewer(pid);

    const auto timeouts = Timeouts();
    const auto deadline = Clock::now() + timeouts.Start;
    TLink probe;
    for (;;) {
        if (ViewerHasEnded(pid)) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (probe.Connect(path, std::min(left, timeouts.Connect))) return true;
        std::this_thread::sleep_for(std::min(left, kStartPollInterval));
    }
    return false;
}

void TVtLiveViewerTransporter::DeliverMessage(TVantrelMessage& msg) {
    // One very large message should not keep its memory for good, whether
    // it was delivered or not.
    struct TTrim {
        std::string& Packet;
        ~TTrim() {
            if (Packet.capacity() > 1024 * 1024) std::string().swap(Packet);
        }
    } trim{FPacket};

    if (!FLink->Usable()) {
        if (!FindViewerWindow()) {
            StartLiveViewer();  // its result does not matter: the viewer is looked for again
            FindViewerWindow();
        }
    }
    if (!FLink->Open()) return;  // no viewer: the message is dropped

    FPacket.clear();
    PutLE32(FPacket, static_cast<uint32_t>(vmfUTF8Packet));
    PutLE32(FPacket, 0);
    msg.AppendAsTransportPacket(FPacket);
    const size_t length = FPacket.size() - 8;
    if (length > UINT32_MAX) return;  // cannot be framed; no viewer would take it
    for (int i = 0; i < 4; ++i) FPacket[4 + static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    FLink->Send(FPacket, Timeouts().Reply);  // a failed send has closed the connection
}

std::optional<std::string> TVtLiveViewerTransporter::DeliveryFailed(const std::exception&) {
    // Nothing escapes to the dispatch thread; the next message starts afresh.
    FLink->Close();
    return std::nullopt;
}

}  // namespace vt
