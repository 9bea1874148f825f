#pragma once
// Delivery lanes: the destinations that talk to a network peer or another
// program (TCP, UDP, HTTP, Viewer) deliver from a queue of their own on a
// thread of their own, so that a remote that stalls, answers slowly or cannot
// be looked up costs its own messages time and never another binding's.
//
// The dispatch thread stays the only user of the registry: for such a
// destination the registry holds a TVtLaneTransporter, which copies each
// message into its lane and returns at once. The lane's thread hands the
// copies, in order, to the real transporter (the "target"), whose delivery
// code is the same as when it ran on the dispatch thread. A target is used
// by its lane's thread only once it has been handed over, and it is destroyed
// there too: a remote destination says goodbye to its peer as it goes, which
// may take as long as a message.
//
// Every Viewer destination shares one lane, as they share one connection to
// the one viewer; every other destination has a lane of its own. A lane's
// thread starts with the first message and ends after a spell of idleness.
//
// A target that takes batches (BatchLimit above 0: Kafka, OTLP) is handed up
// to BatchLimit of its waiting messages at once; when fewer wait, the lane
// waits up to BatchWait for more. What a batch fails to deliver goes to the
// spool in order, and the spool is delivered in batches as well, before any
// new message.
//
// Each target's waiting messages are bounded (option QueueSize): when full,
// the oldest is dropped and counted. A target with a spool (TCP and HTTP,
// option Spool) writes what it cannot deliver now to disk instead, and
// delivers it, oldest first, once its remote answers again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "core/VtMetrics.h"
#include "transporters/VtTransporters.h"

namespace vt {

class TVtSpool;
class TVtDeliveryLane;

// The counts of one target; readable from any thread. Each count goes to the
// target's destination class as well, for the monitoring endpoint.
struct TVtLaneCounts {
    explicit TVtLaneCounts(TVtDestinationCounters& cls) : Class(cls) {}

    std::atomic<uint64_t> Delivered{0};
    std::atomic<uint64_t> Failed{0};
    std::atomic<uint64_t> DroppedQueueFull{0};
    std::atomic<uint64_t> DroppedShutdown{0};
    TVtDestinationCounters& Class;

    void CountDelivery(bool delivered) {
        (delivered ? Delivered : Failed).fetch_add(1, std::memory_order_relaxed);
        TVtMetrics::Add(delivered ? Class.Delivered : Class.Failed);
    }
    void CountDropped(TVtDropReason reason, uint64_t n) {
        if (reason == TVtDropReason::Shutdown) DroppedShutdown.fetch_add(n, std::memory_order_relaxed);
        if (reason == TVtDropReason::QueueFull) DroppedQueueFull.fetch_add(n, std::memory_order_relaxed);
        Class.Drop(reason, n);
    }
};

// One destination served by a lane.
class TVtLaneTarget {
public:
    TVtLaneTarget(std::unique_ptr<TVtTransporter> transporter, std::shared_ptr<TVtDeliveryLane> lane);
    ~TVtLaneTarget();
    TVtLaneTarget(const TVtLaneTarget&) = delete;
    TVtLaneTarget& operator=(const TVtLaneTarget&) = delete;

    // The destination as the log lines show it (secrets masked).
    const std::string& Shown() const { return FShown; }
    const TVtLaneCounts& Counts() const { return FCounts; }
    // The spool, shared by every destination of the same destination string;
    // nullptr without the option Spool (or when it could not be opened).
    TVtSpool* Spool() const { return FSpool.get(); }

private:
    friend class TVtDeliveryLane;
    friend class TVtLaneTransporter;

    std::unique_ptr<TVtTransporter> FTransporter;  // the lane's thread only, once handed over
    std::shared_ptr<TVtDeliveryLane> FLane;
    std::shared_ptr<TVtSpool> FSpool;
    std::string FShown;
    size_t FLimit;
    TVtLaneCounts FCounts;

    // Remote destinations: the dispatch ID the messages are stamped with on
    // the dispatch thread, so that a destination after this one in a list
    // sees it, as it did when delivery ran there. FRenewID: the lane's thread
    // asks for a new ID (its registration failed). Dispatch thread only,
    // except the flag.
    bool FIsRemote = false;
    bool FFixedID = false;  // Registered=True: nothing is registered, the ID stays as it is
    std::string FStampID;
    std::atomic<bool> FRenewID{false};

    // Batches (from the transporter, fixed at the start).
    size_t FBatchLimit = 0;
    std::chrono::milliseconds FBatchWait{0};
    // Under the lane's lock: the target's binding is gone, its retirement
    // waits in the queue (a batch stops waiting for more).
    bool FRetiring = false;

    // Under the lane's lock. Changed through Wait/Unwait, which keep the
    // class's gauge with it.
    size_t FWaiting = 0;
    void Wait() {
        ++FWaiting;
        FCounts.Class.Queued.fetch_add(1, std::memory_order_relaxed);
    }
    // The messages left waiting.
    size_t Unwait() {
        FCounts.Class.Queued.fetch_sub(1, std::memory_order_relaxed);
        return --FWaiting;
    }
    int64_t FPendingDrops = 0;  // dropped since the last warning
    std::chrono::steady_clock::time_point FEpisodeStart{};
    std::optional<std::chrono::steady_clock::time_point> FLastWarning;
    // The lane's thread only: when the next delivery may be tried after a
    // failure (spool targets), and the current back-off.
    std::chrono::steady_clock::time_point FRetryAt{};
    std::chrono::milliseconds FBackOff{0};
};

class TVtDeliveryLane {
public:
    // How long a lane's thread stays without work before it ends.
    static constexpr std::chrono::seconds IdleEnd{10};
    // Back-off of a spooled target after a failed delivery.
    static constexpr std::chrono::milliseconds FirstRetry{1000};
    static constexpr std::chrono::milliseconds LastRetry{30000};
    // Shortest time between two "dropped" warnings of one target.
    static constexpr std::chrono::seconds WarningInterval{10};

    TVtDeliveryLane() = default;
    ~TVtDeliveryLane();
    TVtDeliveryLane(const TVtDeliveryLane&) = delete;
    TVtDeliveryLane& operator=(const TVtDeliveryLane&) = delete;

    // Dispatch thread: queues a copy of the message for the target.
    void Hand(const std::shared_ptr<TVtLaneTarget>& target, const TVantrelMessage& msg);
    // The target's binding is gone: what waits for it is still delivered,
    // then the lane's thread destroys it.
    void Retire(std::shared_ptr<TVtLaneTarget> target);

    // Whether nothing waits and nothing is being delivered.
    bool Idle();
    // Waits until Idle() or the deadline; true when idle.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);
    // At the end of a stop: takes out what still waits, spools or counts it
    // and logs one line per target; a message being delivered is counted as
    // not delivered. Returns true when the lane's thread is stuck in a
    // delivery (it is then left to itself).
    bool Abandon();
    // Ends the lane's thread once idle and joins it.
    void Stop();

    // The lane's spool, opened on first use (in the spool folder of the
    // destination string). Throws when it cannot be opened.
    std::shared_ptr<TVtSpool> OpenSpool(const std::string& folder, uint64_t maxBytes, const std::string& shown);
    // A new target whose spool already holds messages (from an earlier run):
    // its lane starts delivering them.
    void Kick(const std::shared_ptr<TVtLaneTarget>& target);

private:
    struct TItem {
        std::shared_ptr<TVtLaneTarget> Target;
        std::unique_ptr<TVantrelMessage> Msg;  // null: retire the target
    };

    void StartWorker();  // under FLock
    void Run();
    // Delivers one message; false when the target failed to deliver it.
    bool Deliver(TVtLaneTarget& target, TVantrelMessage& msg);
    // A target with a spool: the message goes now when nothing waits in the
    // spool and no retry is pending, else (or when it fails) to the spool.
    void DeliverOrSpool(const std::shared_ptr<TVtLaneTarget>& target, TVantrelMessage& msg);
    // Delivers from the target's spool, oldest first, until it is empty, a
    // delivery fails (the target then waits for its back-off) or the lane
    // stops.
    void ServeSpool(const std::shared_ptr<TVtLaneTarget>& target);
    void AppendToSpool(TVtLaneTarget& target, const TVantrelMessage& msg);
    // Batches: waits (under `lock`) until the target has a full batch waiting,
    // its flush time has passed or the lane stops, then takes the batch out
    // of the queue and delivers it (through the spool when it has one).
    void ServeBatch(std::unique_lock<std::mutex>& lock, const std::shared_ptr<TVtLaneTarget>& target);
    using TBatch = std::vector<std::unique_ptr<TVantrelMessage>>;
    // Delivers a batch and counts each message; per message, delivered or not.
    std::vector<bool> DeliverBatch(TVtLaneTarget& target, const TBatch& batch);
    void DeliverBatchOrSpool(const std::shared_ptr<TVtLaneTarget>& target, const TBatch& batch);
    void ServeSpoolInBatches(const std::shared_ptr<TVtLaneTarget>& target);
    // Under FLock: remembers a target whose spool holds messages.
    void NoteSpooling(const std::shared_ptr<TVtLaneTarget>& target);
    // Under FLock: a target whose retry time has come, and the earliest
    // retry time of the others.
    std::shared_ptr<TVtLaneTarget> DueSpoolTarget(std::optional<std::chrono::steady_clock::time_point>& next);
    void DropOldest(const std::shared_ptr<TVtLaneTarget>& target);  // under FLock
    // Logs the drops of an episode: once the target's queue has emptied, or
    // after WarningInterval while it lasts, but never sooner than
    // WarningInterval after the target's previous line; `now` logs at once.
    void ReportDrops(bool now);                  // under FLock
    void WarnDrops(TVtLaneTarget& target);       // under FLock

    std::mutex FLock;
    std::condition_variable FWake;
    std::condition_variable FIdleChanged;
    std::deque<TItem> FItems;
    bool FRunning = false;   // a thread serves the lane
    bool FBusy = false;      // a message is being delivered
    std::atomic<bool> FStopping{false};
    bool FFlushNow = false;  // a stop waits: batches go without waiting for more
    TVtLaneTarget* FBusyTarget = nullptr;
    const TVantrelMessage* FBusyMsg = nullptr;  // a message from the queue being delivered
    const TBatch* FBusyBatch = nullptr;         // or a batch from the queue
    // Targets whose spool holds messages (they are tried again when due).
    std::vector<std::shared_ptr<TVtLaneTarget>> FSpooling;
    // The spool of the destination string this lane serves, when it has one.
    std::shared_ptr<TVtSpool> FSharedSpool;
    // Targets with drops not logged yet.
    std::vector<std::shared_ptr<TVtLaneTarget>> FDropping;
    std::thread FThread;
};

// The lanes of the process.
class TVtDeliveryLanes {
public:
    // A lane of its own.
    static std::shared_ptr<TVtDeliveryLane> NewLane();
    // The one lane of every Viewer destination.
    static std::shared_ptr<TVtDeliveryLane> ViewerLane();
    // The one lane of every destination that spools in this folder: the
    // spool has one reader.
    static std::shared_ptr<TVtDeliveryLane> SpoolLane(const std::string& folder);
    // At a stop, once every binding has gone: waits until each lane has
    // delivered what it holds, or the deadline. What is left then is spooled
    // or counted and logged; a lane whose thread is stuck in a delivery is
    // left to itself. Returns the number of such lanes.
    static int Finish(std::chrono::steady_clock::time_point deadline);
};

// What the registry holds for a destination that has a lane: it behaves as
// the target does towards the dispatch thread (names, options, description)
// but only hands each message over.
class TVtLaneTransporter : public TVtTransporter {
public:
    // Wraps `target`; the lane is the shared Viewer lane for the Viewer, a
    // new one otherwise.
    explicit TVtLaneTransporter(std::unique_ptr<TVtTransporter> target);
    ~TVtLaneTransporter() override;

    const TVtTransporterClass& TransporterClass() const override { return *FClass; }
    std::string GetDestinationDetails() const override { return FDetails; }
    std::string GetOptions() const override { return FOptionsText; }

    const std::shared_ptr<TVtLaneTarget>& Target() const { return FTarget; }

protected:
    void PrepareDelivery(TVantrelMessage& msg) override;
    void DeliverMessage(TVantrelMessage& msg) override;

private:
    const TVtTransporterClass* FClass;
    std::string FDetails;
    std::string FOptionsText;
    std::shared_ptr<TVtLaneTarget> FTarget;
};

// Whether a transporter of this class delivers through a lane.
bool DeliversThroughLane(const TVtTransporterClass& cls);

}  // namespace vt
