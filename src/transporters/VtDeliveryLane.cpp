#include "transporters/VtDeliveryLane.h"

#include <algorithm>
#include <exception>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/VtClock.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "platform/VtOsThreadName.h"
#include "transporters/VtRemoteTransporters.h"
#include "transporters/VtSpool.h"

namespace vt {

namespace {

using TClock = std::chrono::steady_clock;

// Transporters that a stop left behind in a lane whose thread is stuck:
// destroying them would say goodbye to a remote that does not answer, so
// they stay, reachable, until the process ends.
std::vector<std::unique_ptr<TVtTransporter>>& LeftTransporters() {
    static auto* left = new std::vector<std::unique_ptr<TVtTransporter>>();
    return *left;
}
std::vector<std::shared_ptr<TVtDeliveryLane>>& LeftLanes() {
    static auto* left = new std::vector<std::shared_ptr<TVtDeliveryLane>>();
    return *left;
}
std::mutex& LeftLock() {
    static auto* lock = new std::mutex();
    return *lock;
}

// Every lane of the process. Lanes whose thread has ended and that serve no
// destination any more are let go now and then, when the list has grown.
struct TLaneList {
    std::mutex Lock;
    std::vector<std::shared_ptr<TVtDeliveryLane>> Lanes;
    std::shared_ptr<TVtDeliveryLane> Viewer;
    // Spool folder -> the lane that reads that spool.
    std::map<std::string, std::weak_ptr<TVtDeliveryLane>> Spooled;
    size_t NextSweep = 64;
};

// Never destroyed: a lane's thread may still run when the process ends.
TLaneList& Lanes() {
    static auto* list = new TLaneList();
    return *list;
}

}  // namespace

// ===========================================================================
// Target

TVtLaneTarget::TVtLaneTarget(std::unique_ptr<TVtTransporter> transporter, std::shared_ptr<TVtDeliveryLane> lane)
    : FTransporter(std::move(transporter)),
      FLane(std::move(lane)),
      FShown(ShownDestination(*FTransporter)),
      FLimit(static_cast<size_t>(std::max<int32_t>(1, FTransporter->QueueSize()))),
      FCounts(Metrics().Destination(FTransporter->DestinationName())) {
    if (const auto* remote = dynamic_cast<const TVtRemoteTransporter*>(FTransporter.get())) {
        FIsRemote = true;
        // Registered=True as an option: nothing is registered, the messages
        // go with the ID as it stands.
        FFixedID = remote->Registered();
        FStampID = remote->RemoteDispatchID();
    }
    FBatchLimit = FTransporter->BatchLimit();
    FBatchWait = FTransporter->BatchWait();
}

TVtLaneTarget::~TVtLaneTarget() { FTransporter.reset(); }

// ===========================================================================
// Lane

TVtDeliveryLane::~TVtDeliveryLane() { Stop(); }

void TVtDeliveryLane::StartWorker() {
    if (FRunning || FStopping) return;
    // The thread that served the lane before has ended (it cleared FRunning
    // as its last step under the lock), so the join returns at once.
    if (FThread.joinable()) FThread.join();
    FRunning = true;
    FThread = std::thread([this] { Run(); });
}

void TVtDeliveryLane::Hand(const std::shared_ptr<TVtLaneTarget>& target, const TVantrelMessage& msg) {
    auto copy = std::make_unique<TVantrelMessage>(msg);
    // When it was taken matters to the destinations that collect batches
    // (their records carry it); the others are spared the clock read.
    if (target->FBatchLimit > 0) copy->SetTakenUnixNano(VtNowUnixMs() * 1000000);
    std::lock_guard lock(FLock);
    if (target->FWaiting >= target->FLimit) DropOldest(target);
    FItems.push_back({target, std::move(copy)});
    target->Wait();
    if (FRunning) {
        FWake.notify_one();
    } else {
        StartWorker();
    }
}

void TVtDeliveryLane::Retire(std::shared_ptr<TVtLaneTarget> target) {
    std::lock_guard lock(FLock);
    if (target->FPendingDrops > 0) WarnDrops(*target);
    std::erase(FDropping, target);
    target->FRetiring = true;
    if (FStopping) {
        // The stop is over: nobody delivers any more, and a goodbye now could
        // hang the process's end.
        std::lock_guard left(LeftLock());
        if (target->FTransporter) LeftTransporters().push_back(std::move(target->FTransporter));
        return;
    }
    FItems.push_back({std::move(target), nullptr});
    if (FRunning) {
        FWake.notify_one();
    } else {
        StartWorker();
    }
}

void TVtDeliveryLane::DropOldest(const std::shared_ptr<TVtLaneTarget>& target) {
    const auto it = std::find_if(FItems.begin(), FItems.end(),
                                 [&](const TItem& i) { return i.Target == target && i.Msg != nullptr; });
    if (it == FItems.end()) return;
    if (target->FSpool) {
        // Not dropped: kept on disk, behind what the spool holds already
        // (which is older), and delivered from there.
        const std::unique_ptr<TVantrelMessage> msg = std::move(it->Msg);
        FItems.erase(it);
        target->Unwait();
        AppendToSpool(*target, *msg);
        NoteSpooling(target);
        return;
    }
    FItems.erase(it);
    target->Unwait();
    if (target->FPendingDrops++ == 0) {
        target->FEpisodeStart = TClock::now();
        FDropping.push_back(target);
    }
    target->FCounts.CountDropped(TVtDropReason::QueueFull, 1);
}

void TVtDeliveryLane::WarnDrops(TVtLaneTarget& target) {
    VtLog(lmWarning, VtFormat(texts::DestinationQueueFull, target.FShown, static_cast<int>(target.FPendingDrops)));
    target.FPendingDrops = 0;
    target.FLastWarning = TClock::now();
}

void TVtDeliveryLane::ReportDrops(bool now) {
    if (FDropping.empty()) return;
    const auto t = TClock::now();
    std::erase_if(FDropping, [&](const std::shared_ptr<TVtLaneTarget>& target) {
        if (target->FPendingDrops == 0) return true;
        const bool quietLongEnough = !target->FLastWarning || t >= *target->FLastWarning + WarningInterval;
        const bool episodeOver = target->FWaiting == 0 || t >= target->FEpisodeStart + WarningInterval;
        if (!now && !(quietLongEnough && episodeOver)) return false;
        WarnDrops(*target);
        return true;
    });
}

bool TVtDeliveryLane::Deliver(TVtLaneTarget& target, TVantrelMessage& msg) {
    TVtTransporter& t = *target.FTransporter;
    auto* remote = target.FIsRemote && !target.FFixedID ? static_cast<TVtRemoteTransporter*>(&t) : nullptr;
    // A registration made now takes the ID the message was stamped with.
    if (remote != nullptr && !remote->Registered()) remote->SetNextRemoteDispatchID(msg.DispatchID());
    bool delivered = false;
    try {
        delivered = t.SendMessageChecked(msg);
    } catch (const std::exception& e) {
        VtLog(lmError, std::string(texts::DispatchMessageException) + e.what());
    }
    // The registration failed: the next message is stamped with a new ID,
    // which the next registration takes.
    if (remote != nullptr && !remote->Registered()) target.FRenewID.store(true, std::memory_order_relaxed);
    target.FCounts.CountDelivery(delivered);
    return delivered;
}

void TVtDeliveryLane::Run() {
    os::SetCurrentThreadName("vt-deliver");
    std::unique_lock lock(FLock);
    for (;;) {
        ReportDrops(false);
        if (FItems.empty()) {
            std::optional<TClock::time_point> next;
            if (!FStopping) {
                if (std::shared_ptr<TVtLaneTarget> due = DueSpoolTarget(next)) {
                    FBusy = true;
                    lock.unlock();
                    ServeSpool(due);
                    due.reset();
                    lock.lock();
                    FBusy = false;
                    continue;
                }
            }
            FIdleChanged.notify_all();
            if (FStopping) break;
            if (!FDropping.empty() || next) {
                // Drops to log, or a spool to try again: the thread stays.
                auto until = next ? *next : TClock::now() + std::chrono::milliseconds(250);
                if (!FDropping.empty()) until = std::min(until, TClock::now() + std::chrono::milliseconds(250));
                FWake.wait_until(lock, until);
                continue;
            }
            if (!FWake.wait_for(lock, IdleEnd, [this] { return !FItems.empty() || FStopping; })) break;
            continue;
        }
        if (FItems.front().Msg && FItems.front().Target->FBatchLimit > 0) {
            const std::shared_ptr<TVtLaneTarget> target = FItems.front().Target;
            ServeBatch(lock, target);
            continue;
        }
        TItem item = std::move(FItems.front());
        FItems.pop_front();
        TVtLaneTarget& target = *item.Target;
        FBusy = true;
        FBusyTarget = item.Msg ? &target : nullptr;
        FBusyMsg = item.Msg.get();
        bool lastOne = false;
        if (item.Msg) lastOne = target.Unwait() == 0;
        lock.unlock();
        if (item.Msg) {
            if (target.FSpool) {
                DeliverOrSpool(item.Target, *item.Msg);
            } else {
                Deliver(target, *item.Msg);
            }
            try {
                // Nothing may stay buffered while the destination has no more.
                if (lastOne) target.FTransporter->QueueEmptied();
            } catch (const std::exception& e) {
                VtLog(lmError, std::string(texts::FlushException) + e.what());
            }
        } else {
            // The binding is gone: the destination goes here, where a goodbye
            // to its remote keeps nobody else waiting.
            target.FTransporter.reset();
        }
        lock.lock();
        // A stop may copy the message being delivered until here.
        FBusy = false;
        FBusyTarget = nullptr;
        FBusyMsg = nullptr;
        item.Msg.reset();
        item.Target.reset();
    }
    ReportDrops(true);
    FRunning = false;
    FIdleChanged.notify_all();
}

namespace {
void BackOff(TVtLaneTarget& target, std::chrono::milliseconds& backOff, TClock::time_point& retryAt) {
    (void)target;
    backOff = backOff.count() == 0 ? TVtDeliveryLane::FirstRetry : std::min(backOff * 2, TVtDeliveryLane::LastRetry);
    retryAt = TClock::now() + backOff;
}
}  // namespace

void TVtDeliveryLane::ServeBatch(std::unique_lock<std::mutex>& lock, const std::shared_ptr<TVtLaneTarget>& target) {
    TVtLaneTarget& t = *target;
    const auto flushAt = TClock::now() + t.FBatchWait;
    FWake.wait_until(lock, flushAt,
                     [&] { return FStopping || FFlushNow || t.FRetiring || t.FWaiting >= t.FBatchLimit; });
    // A stop may have taken the queue meanwhile; other targets' messages
    // stay where they are.
    TBatch batch;
    for (auto it = FItems.begin(); it != FItems.end() && batch.size() < t.FBatchLimit;) {
        if (it->Target != target) {
            ++it;
            continue;
        }
        // The retirement: what came before it goes first.
        if (!it->Msg) break;
        batch.push_back(std::move(it->Msg));
        t.Unwait();
        it = FItems.erase(it);
    }
    if (batch.empty()) return;
    FBusy = true;
    FBusyTarget = &t;
    FBusyBatch = &batch;
    lock.unlock();
    if (t.FSpool) {
        DeliverBatchOrSpool(target, batch);
    } else {
        DeliverBatch(t, batch);
    }
    lock.lock();
    // A stop may copy the batch until here.
    FBusy = false;
    FBusyTarget = nullptr;
    FBusyBatch = nullptr;
    batch.clear();
}

std::vector<bool> TVtDeliveryLane::DeliverBatch(TVtLaneTarget& target, const TBatch& batch) {
    std::vector<TVantrelMessage*> msgs;
    msgs.reserve(batch.size());
    for (const auto& m : batch) msgs.push_back(m.get());
    std::vector<bool> done;
    try {
        done = target.FTransporter->DeliverBatch(msgs);
    } catch (const std::exception& e) {
        VtLog(lmError, std::string(texts::DispatchMessageException) + e.what());
        done.clear();
    }
    done.resize(batch.size(), false);
    for (const bool d : done) target.FCounts.CountDelivery(d);
    return done;
}

void TVtDeliveryLane::DeliverBatchOrSpool(const std::shared_ptr<TVtLaneTarget>& target, const TBatch& batch) {
    TVtLaneTarget& t = *target;
    const bool spoolEmpty = t.FSpool->Empty();
    const bool due = TClock::now() >= t.FRetryAt;
    std::vector<bool> done(batch.size(), false);
    if (spoolEmpty && due) {
        done = DeliverBatch(t, batch);
        if (std::find(done.begin(), done.end(), false) == done.end()) {
            t.FBackOff = std::chrono::milliseconds(0);
            return;
        }
        BackOff(t, t.FBackOff, t.FRetryAt);
    }
    // Behind what waits in the spool, in their order.
    for (size_t i = 0; i < batch.size(); ++i)
        if (!done[i]) AppendToSpool(t, *batch[i]);
    if (!spoolEmpty && due) {
        ServeSpoolInBatches(target);
        return;
    }
    std::lock_guard lock(FLock);
    NoteSpooling(target);
}

void TVtDeliveryLane::ServeSpoolInBatches(const std::shared_ptr<TVtLaneTarget>& target) {
    TVtLaneTarget& t = *target;
    TVtSpool& spool = *t.FSpool;
    while (!FStopping && TClock::now() >= t.FRetryAt) {
        TBatch batch;
        try {
            batch = spool.FrontBatch(t.FBatchLimit);
        } catch (const std::exception& e) {
            VtLog(lmError, e.what());
            break;
        }
        if (batch.empty()) break;
        const std::vector<bool> done = DeliverBatch(t, batch);
        // Only what the remote took, up to the first it did not, leaves the
        // spool: the order stays, at the price of sending again those after
        // a failure.
        const size_t taken = static_cast<size_t>(std::find(done.begin(), done.end(), false) - done.begin());
        try {
            spool.PopFront(taken);
        } catch (const std::exception& e) {
            VtLog(lmError, e.what());
            break;
        }
        if (taken < batch.size()) {
            BackOff(t, t.FBackOff, t.FRetryAt);
            break;
        }
        t.FBackOff = std::chrono::milliseconds(0);
    }
    std::lock_guard lock(FLock);
    if (!spool.Empty()) NoteSpooling(target);
}

void TVtDeliveryLane::NoteSpooling(const std::shared_ptr<TVtLaneTarget>& target) {
    if (std::find(FSpooling.begin(), FSpooling.end(), target) == FSpooling.end()) FSpooling.push_back(target);
}

std::shared_ptr<TVtLaneTarget> TVtDeliveryLane::DueSpoolTarget(std::optional<TClock::time_point>& next) {
    const auto now = TClock::now();
    std::shared_ptr<TVtLaneTarget> due;
    std::erase_if(FSpooling, [&](const std::shared_ptr<TVtLaneTarget>& t) {
        // A destination whose binding went leaves its spool to the others
        // of its string, or to the next run.
        if (!t->FTransporter || !t->FSpool || t->FSpool->Empty()) return true;
        if (t->FRetryAt <= now) {
            if (!due) due = t;
        } else if (!next || t->FRetryAt < *next) {
            next = t->FRetryAt;
        }
        return false;
    });
    return due;
}

void TVtDeliveryLane::AppendToSpool(TVtLaneTarget& target, const TVantrelMessage& msg) {
    try {
        const uint64_t droppedBefore = target.FSpool->Dropped();
        target.FSpool->Append(msg);
        if (const uint64_t dropped = target.FSpool->Dropped() - droppedBefore; dropped > 0)
            target.FCounts.CountDropped(TVtDropReason::SpoolFull, dropped);
    } catch (const std::exception& e) {
        // Nothing else can keep it.
        VtLog(lmError, e.what());
        target.FCounts.CountDelivery(false);
    }
}

void TVtDeliveryLane::DeliverOrSpool(const std::shared_ptr<TVtLaneTarget>& target, TVantrelMessage& msg) {
    TVtLaneTarget& t = *target;
    const bool spoolEmpty = t.FSpool->Empty();
    const bool due = TClock::now() >= t.FRetryAt;
    if (spoolEmpty && due) {
        if (Deliver(t, msg)) {
            t.FBackOff = std::chrono::milliseconds(0);
            return;
        }
        BackOff(t, t.FBackOff, t.FRetryAt);
    }
    // Behind what waits in the spool, so that the order stays.
    AppendToSpool(t, msg);
    if (!spoolEmpty && due) {
        ServeSpool(target);
        return;
    }
    std::lock_guard lock(FLock);
    NoteSpooling(target);
}

void TVtDeliveryLane::ServeSpool(const std::shared_ptr<TVtLaneTarget>& target) {
    if (target->FBatchLimit > 0) {
        ServeSpoolInBatches(target);
        return;
    }
    TVtLaneTarget& t = *target;
    TVtSpool& spool = *t.FSpool;
    while (!FStopping && TClock::now() >= t.FRetryAt) {
        std::unique_ptr<TVantrelMessage> msg;
        try {
            msg = spool.Front();
        } catch (const std::exception& e) {
            VtLog(lmError, e.what());
            break;
        }
        if (!msg) break;
        if (!Deliver(t, *msg)) {
            BackOff(t, t.FBackOff, t.FRetryAt);
            break;
        }
        t.FBackOff = std::chrono::milliseconds(0);
        // Only now, once the remote has answered it, does it leave the spool.
        try {
            spool.PopFront();
        } catch (const std::exception& e) {
            VtLog(lmError, e.what());
            break;
        }
    }
    std::lock_guard lock(FLock);
    if (!spool.Empty()) NoteSpooling(target);
}

void TVtDeliveryLane::Kick(const std::shared_ptr<TVtLaneTarget>& target) {
    std::lock_guard lock(FLock);
    NoteSpooling(target);
    if (FRunning) {
        FWake.notify_one();
    } else {
        StartWorker();
    }
}

std::shared_ptr<TVtSpool> TVtDeliveryLane::OpenSpool(const std::string& folder, uint64_t maxBytes,
                                                      const std::string& shown) {
    std::lock_guard lock(FLock);
    if (!FSharedSpool) FSharedSpool = std::make_shared<TVtSpool>(folder, maxBytes, shown);
    return FSharedSpool;
}

bool TVtDeliveryLane::Idle() {
    std::lock_guard lock(FLock);
    return FItems.empty() && !FBusy;
}

bool TVtDeliveryLane::WaitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(FLock);
    // A stop: batches go now, without waiting for more.
    FFlushNow = true;
    FWake.notify_all();
    return FIdleChanged.wait_until(lock, deadline, [this] { return FItems.empty() && !FBusy; });
}

bool TVtDeliveryLane::Abandon() {
    std::deque<TItem> items;
    bool stuck = false;
    const TVtLaneTarget* busy = nullptr;
    std::vector<std::pair<TVtLaneTarget*, int>> left;
    // Messages for destinations with a spool go there instead.
    std::vector<std::pair<TVtLaneTarget*, TVantrelMessage>> toSpool;
    std::vector<std::shared_ptr<TVtSpool>> spools;
    const auto count = [&left](TVtLaneTarget* t) {
        for (auto& [target, n] : left)
            if (target == t) return void(++n);
        left.emplace_back(t, 1);
    };
    {
        std::lock_guard lock(FLock);
        FStopping = true;
        items.swap(FItems);
        stuck = FBusy;
        busy = FBusyTarget;
        ReportDrops(true);
        if (FBusyTarget != nullptr && FBusyBatch != nullptr) {
            // The same for each message of a batch.
            for (const auto& m : *FBusyBatch) {
                if (FBusyTarget->FSpool) {
                    toSpool.emplace_back(FBusyTarget, *m);
                } else {
                    count(FBusyTarget);
                }
            }
        } else if (FBusyTarget != nullptr) {
            // Nothing confirmed it: with a spool it is kept (it may arrive
            // twice), otherwise it counts as not delivered.
            if (FBusyTarget->FSpool && FBusyMsg != nullptr) {
                toSpool.emplace_back(FBusyTarget, *FBusyMsg);
            } else {
                count(FBusyTarget);
            }
        }
        for (TItem& i : items) {
            if (!i.Msg) continue;
            i.Target->Unwait();
            if (i.Target->FSpool) {
                toSpool.emplace_back(i.Target.get(), std::move(*i.Msg));
            } else {
                count(i.Target.get());
            }
        }
        if (FSharedSpool) spools.push_back(FSharedSpool);
        if (stuck) FThread.detach();
        FWake.notify_all();
    }
    for (auto& [target, msg] : toSpool) AppendToSpool(*target, msg);
    for (auto& spool : spools) spool->Sync();
    for (auto& [target, n] : left) {
        target->FCounts.CountDropped(TVtDropReason::Shutdown, static_cast<uint64_t>(n));
        VtLog(lmWarning, VtFormat(texts::NotDeliveredAtShutdown, n, target->FShown));
    }
    // What still waited holds destinations that were never given their
    // goodbye: they stay as they are (see LeftTransporters).
    std::lock_guard leftLock(LeftLock());
    for (TItem& i : items)
        if (i.Target.get() != busy && i.Target->FTransporter)
            LeftTransporters().push_back(std::move(i.Target->FTransporter));
    return stuck;
}

void TVtDeliveryLane::Stop() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
        FWake.notify_all();
    }
    if (FThread.joinable()) FThread.join();
}

// ===========================================================================
// The lanes of the process

std::shared_ptr<TVtDeliveryLane> TVtDeliveryLanes::NewLane() {
    auto lane = std::make_shared<TVtDeliveryLane>();
    TLaneList& list = Lanes();
    std::vector<std::shared_ptr<TVtDeliveryLane>> gone;
    {
        std::lock_guard lock(list.Lock);
        list.Lanes.push_back(lane);
        if (list.Lanes.size() >= list.NextSweep) {
            // Only the list refers to a lane whose destinations have all
            // gone; one whose thread still runs is left for a later sweep.
            auto keep = std::partition(list.Lanes.begin(), list.Lanes.end(), [](const auto& l) {
                return l.use_count() > 1 || !l->Idle();
            });
            std::move(keep, list.Lanes.end(), std::back_inserter(gone));
            list.Lanes.erase(keep, list.Lanes.end());
            list.NextSweep = std::max<size_t>(64, list.Lanes.size() * 2);
            std::erase_if(list.Spooled, [&](const auto& e) {
                const auto l = e.second.lock();
                return !l || std::find(gone.begin(), gone.end(), l) != gone.end();
            });
        }
    }
    // Their threads end within IdleEnd; joining them must not hold up the
    // dispatch thread, so they are stopped only when already ended.
    for (auto& l : gone) {
        l->Stop();
        l.reset();
    }
    return lane;
}

std::shared_ptr<TVtDeliveryLane> TVtDeliveryLanes::ViewerLane() {
    TLaneList& list = Lanes();
    std::lock_guard lock(list.Lock);
    if (!list.Viewer) list.Viewer = std::make_shared<TVtDeliveryLane>();
    return list.Viewer;
}

std::shared_ptr<TVtDeliveryLane> TVtDeliveryLanes::SpoolLane(const std::string& folder) {
    TLaneList& list = Lanes();
    {
        std::lock_guard lock(list.Lock);
        if (auto lane = list.Spooled[folder].lock()) return lane;
    }
    auto lane = NewLane();
    std::lock_guard lock(list.Lock);
    list.Spooled[folder] = lane;
    return lane;
}

int TVtDeliveryLanes::Finish(std::chrono::steady_clock::time_point deadline) {
    TLaneList& list = Lanes();
    std::vector<std::shared_ptr<TVtDeliveryLane>> lanes;
    {
        std::lock_guard lock(list.Lock);
        lanes.swap(list.Lanes);
        if (list.Viewer) lanes.push_back(std::move(list.Viewer));
        list.Spooled.clear();
        list.NextSweep = 64;
    }
    for (auto& l : lanes) l->WaitIdle(deadline);
    int stuck = 0;
    for (auto& l : lanes) {
        if (l->Abandon()) {
            ++stuck;
            std::lock_guard left(LeftLock());
            LeftLanes().push_back(std::move(l));
        } else {
            l->Stop();
        }
    }
    return stuck;
}

// ===========================================================================
// The registry's stand-in

bool DeliversThroughLane(const TVtTransporterClass& cls) { return cls.OwnLane; }

TVtLaneTransporter::TVtLaneTransporter(std::unique_ptr<TVtTransporter> target)
    : FClass(&target->TransporterClass()),
      FDetails(target->GetDestinationDetails()),
      FOptionsText(target->GetOptions()) {
    FDestinationName = FDetails;
    FDestinationDetails = FDetails;
    FOptions = FOptionsText;
    FInvalidDestinationDetails = target->InvalidDestinationDetails();
    FCompressed = target->Compressed();
    std::shared_ptr<TVtDeliveryLane> lane;
    std::shared_ptr<TVtSpool> spool;
    if (target->SpoolEnabled()) {
        const std::string shown = ShownDestination(*target);
        try {
            const std::string folder = SpoolFolderFor(shown);
            lane = TVtDeliveryLanes::SpoolLane(folder);
            spool = lane->OpenSpool(folder, static_cast<uint64_t>(target->SpoolMegabytes()) << 20, shown);
        } catch (const std::exception& e) {
            // The destination still works, as one without a spool.
            VtLog(lmError, e.what());
        }
    }
    if (!lane) lane = FClass->DestinationName == "Viewer" ? TVtDeliveryLanes::ViewerLane() : TVtDeliveryLanes::NewLane();
    FTarget = std::make_shared<TVtLaneTarget>(std::move(target), lane);
    FTarget->FSpool = std::move(spool);
    // Messages an earlier run left in the spool go out without waiting for
    // a new one.
    if (FTarget->FSpool && !FTarget->FSpool->Empty()) lane->Kick(FTarget);
}

TVtLaneTransporter::~TVtLaneTransporter() {
    std::shared_ptr<TVtDeliveryLane> lane = FTarget->FLane;
    lane->Retire(std::move(FTarget));
}

void TVtLaneTransporter::PrepareDelivery(TVantrelMessage& msg) {
    TVtLaneTarget& t = *FTarget;
    if (!t.FIsRemote) return;
    if (!t.FFixedID && (t.FStampID.empty() || t.FRenewID.exchange(false, std::memory_order_relaxed)))
        t.FStampID = NewGuidText();
    msg.SetDispatchID(t.FStampID);
}

void TVtLaneTransporter::DeliverMessage(TVantrelMessage& msg) { FTarget->FLane->Hand(FTarget, msg); }

}  // namespace vt
