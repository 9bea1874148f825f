#include "transporters/VtLiveViewerTransporter.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "config/VantrelPlatform.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOsProcess.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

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

// The exit status once the viewer has ended; it is collected and forgotten
// then. A viewer that someone else collected first counts as ended too
// (status -1).
std::optional<int> ViewerHasEnded(int32_t pid) {
    std::lock_guard lock(gStartedLock);
    const std::optional<int> status = os::WaitProcess(pid, std::chrono::milliseconds(0));
    if (status) std::erase(gStartedViewers, pid);
    return status;
}

// How often a started viewer is asked whether it listens yet.
constexpr std::chrono::milliseconds kStartPollInterval{20};

// The link's bounds: connecting within `connect`, writing a packet and
// reading its answer within the reply bound. The viewer's answer is a word
// whose value does not matter.
TVtStreamOptions ViewerLinkOptions(std::chrono::milliseconds connect) {
    TVtStreamOptions options;
    options.Connect = connect;
    options.Reply = TVtLiveViewerTransporter::Timeouts().Reply;
    options.FixedDeadlines = true;
    options.CheckReplyValue = false;
    return options;
}

// A new connection to the viewer's socket, made within `bound`; none when no
// viewer accepted it (nobody listens, or the path is too long for a socket
// address).
std::unique_ptr<TVtStreamLink> ConnectToViewer(const std::string& path, std::chrono::milliseconds bound) {
    try {
        auto link = std::make_unique<TVtStreamLink>(TVtStreamLink::TFraming::Local, "local socket " + path,
                                                    ViewerLinkOptions(bound));
        link->ConnectLocal(path);
        return link;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// The one connection to the viewer. The destinations use it on the dispatch
// thread; the lock keeps it whole should they ever be used elsewhere.
class TVtViewerConnection {
public:
    // The connection of the process, made when no destination holds one.
    static std::shared_ptr<TVtViewerConnection> Shared() {
        static std::mutex lock;
        static std::weak_ptr<TVtViewerConnection> current;
        std::lock_guard guard(lock);
        std::shared_ptr<TVtViewerConnection> c = current.lock();
        if (c == nullptr) {
            c = std::make_shared<TVtViewerConnection>();
            current = c;
        }
        return c;
    }

    std::mutex Lock;
    std::unique_ptr<TVtStreamLink> Link;  // under Lock; none while no viewer was found
};

const TVtOptionTable& TVtLiveViewerTransporter::Options() {
    // The viewer's only option bounds its queue.
    static constexpr TVtOptionDef kOptions[] = {QueueSizeOption};
    static const TVtOptionTable table{kOptions, nullptr};
    return table;
}

const TVtTransporterClass& TVtLiveViewerTransporter::Class() {
    static const TVtTransporterClass cls{
        "Viewer",
        []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TVtLiveViewerTransporter>(); },
        &Options(),
        "Shows every message live in the viewer program (vtliveviewer), which is started when it is not "
        "running. Its one option is QueueSize. Messages are dropped when no viewer can be reached; when the program "
        "cannot be found or started, the dispatcher log says why once, and again only after a message "
        "of the binding has reached a viewer since.",
        TVtSendFailure::Drop(), true};
    return cls;
}

TVtLiveViewerTransporter::TVtLiveViewerTransporter() : FViewer(TVtViewerConnection::Shared()) {
    ApplyOptionDefaults();
}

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

bool TVtLiveViewerTransporter::IsViewerConnected() {
    std::lock_guard lock(FViewer->Lock);
    if (FViewer->Link != nullptr && FViewer->Link->Connected()) return true;
    FViewer->Link.reset();  // closed by the viewer, failed, or out of step: of no more use
    return false;
}

bool TVtLiveViewerTransporter::FindViewerWindow() {
    std::lock_guard lock(FViewer->Lock);
    FViewer->Link.reset();
    const std::string path = ViewerSocketPath();
    if (path.empty()) return false;
    FViewer->Link = ConnectToViewer(path, Timeouts().Connect);
    return FViewer->Link != nullptr;
}

bool TVtLiveViewerTransporter::StartLiveViewer() {
    CollectEndedViewers();
    FStartFailure.clear();

    std::string program = GetLiveViewerPath();
    if (program.empty()) program = "vtliveviewer";  // looked up on PATH
    const auto fail = [&](const std::string& reason) {
        FStartFailure = VtFormat(texts::ViewerStartFailed, program, reason);
        return false;
    };
    std::string path;
    try {
        path = GetRuntimeFolder() + VtLiveViewerSocketName;
    } catch (const std::exception& e) {
        return fail(VtFormat(texts::ViewerNoRuntimeFolder, e.what()));
    }

    os::TProcessOptions options;
    options.Detached = true;  // the viewer outlives the dispatcher, as a window would
    options.StdinFile = "/dev/null";
    const os::TStartResult started = os::TryStartProcess({program}, options);
    if (started.Pid == 0)
        return fail(started.Program.find('/') == std::string::npos ? std::string(texts::ViewerNotOnPath)
                                                                    : started.Error);
    program = started.Program;
    const int32_t pid = started.Pid;
    RememberStartedViewer(pid);

    const auto timeouts = Timeouts();
    const auto deadline = Clock::now() + timeouts.Start;
    for (;;) {
        if (const std::optional<int> status = ViewerHasEnded(pid))
            return fail(VtFormat(texts::ViewerEndedEarly, *status, path));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        if (ConnectToViewer(path, std::min(left, timeouts.Connect)) != nullptr) return true;
        std::this_thread::sleep_for(std::min(left, kStartPollInterval));
    }
    return fail(VtFormat(texts::ViewerNotListening, path, static_cast<int>(timeouts.Start.count())));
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

    if (!IsViewerConnected()) {
        if (!FindViewerWindow()) {
            const bool started = StartLiveViewer();
            // Looked for again either way: another viewer may have come up
            // meanwhile.
            const bool found = FindViewerWindow();
            // Every message would fail the same way until something changes,
            // so the reason is logged once for the whole spell.
            if (!started && !found && !FStartFailureReported && !FStartFailure.empty()) {
                FStartFailureReported = true;
                VtLog(lmWarning, FStartFailure);
            }
        }
    }
    std::lock_guard lock(FViewer->Lock);
    if (FViewer->Link == nullptr) return;  // no viewer: the message is dropped

    FPacket.clear();
    msg.AppendAsTransportPacket(FPacket);
    // The reply bound in force now, whenever the connection was made.
    FViewer->Link->SetOptions(ViewerLinkOptions(Timeouts().Connect));
    FViewer->Link->Exchange(vmfUTF8Packet, FPacket);
    FStartFailureReported = false;  // a later failure is a new spell
}

std::optional<std::string> TVtLiveViewerTransporter::DeliveryFailed(const std::exception&) {
    // A late answer, a closed or broken connection, a packet too large to
    // frame: the link has failed (its socket is closed, so a late answer is
    // never taken for the next message). Nothing escapes to the dispatch
    // thread; the next message, of whichever destination, starts afresh.
    std::lock_guard lock(FViewer->Lock);
    FViewer->Link.reset();
    return std::nullopt;
}

}  // namespace vt
