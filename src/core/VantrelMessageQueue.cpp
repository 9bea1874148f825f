#include "core/VantrelMessageQueue.h"

#include <algorithm>
#include <exception>

#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"

namespace vt {

namespace {
// Items handed to the producers at once, and the most kept spare.
constexpr size_t kItemBatch = 64;
constexpr size_t kMaxSpareItems = 4096;
}  // namespace

TVantrelMessageQueue::TVantrelMessageQueue(TVtEvent* signal, int64_t backlogLimit, int64_t byteLimit)
    : FSignal(signal), FBacklogLimit(std::max<int64_t>(backlogLimit, 0)), FByteLimit(std::max<int64_t>(byteLimit, 0)) {
    const PVantrelMessageQueueItem sentinel = new TVantrelMessageQueueItem;
    EndOfQueue.store(sentinel, std::memory_order_relaxed);
    FirstInQueue.store(sentinel, std::memory_order_relaxed);
    FSpareItems.reserve(kMaxSpareItems);
    FSpentItems.reserve(kItemBatch);
}

TVantrelMessageQueue::~TVantrelMessageQueue() {
    Empty(false);
    delete EndOfQueue.load(std::memory_order_relaxed);
    for (const PVantrelMessageQueueItem item : FSpentItems) delete item;
    for (const PVantrelMessageQueueItem item : FSpareItems) delete item;
}

void TVantrelMessageQueue::SetLimits(int64_t backlogLimit, int64_t byteLimit) {
    FBacklogLimit.store(std::max<int64_t>(backlogLimit, 0), std::memory_order_seq_cst);
    FByteLimit.store(std::max<int64_t>(byteLimit, 0), std::memory_order_seq_cst);
    WakeWaiters();
}

void TVantrelMessageQueue::RecycleItem(PVantrelMessageQueueItem item) {
    item->Msg = nullptr;
    item->Bytes = 0;
    item->Next = nullptr;
    FSpentItems.push_back(item);
    if (FSpentItems.size() < kItemBatch) return;
    size_t kept = 0;
    {
        std::lock_guard lock(FLock);
        kept = std::min(FSpentItems.size(), kMaxSpareItems - FSpareItems.size());
        FSpareItems.insert(FSpareItems.end(), FSpentItems.begin(), FSpentItems.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    for (size_t i = kept; i < FSpentItems.size(); ++i) delete FSpentItems[i];
    FSpentItems.clear();
}

void TVantrelMessageQueue::AddMessage(std::unique_ptr<TVantrelMessage> msg) {
    if (!msg) return;
    if (Disabled()) return;  // msg is destroyed here
    const auto bytes = static_cast<int64_t>(msg->MemoryBytes());
    // The new sentinel is a spare item when there is one; otherwise it is
    // allocated with the lock released, and the lock taken again.
    std::unique_ptr<TVantrelMessageQueueItem> fresh;
    for (;;) {
        {
            std::lock_guard lock(FLock);
            PVantrelMessageQueueItem item = nullptr;
            if (!FSpareItems.empty()) {
                item = FSpareItems.back();
                FSpareItems.pop_back();
            } else {
                item = fresh.release();
            }
            if (item != nullptr) {
                const PVantrelMessageQueueItem tail = EndOfQueue.load(std::memory_order_relaxed);
                tail->Msg = msg.release();
                tail->Next = item;
                tail->Bytes = bytes;
                FBacklog.fetch_add(1, std::memory_order_relaxed);
                FBacklogBytes.fetch_add(bytes, std::memory_order_relaxed);
                EndOfQueue.store(item, std::memory_order_release);
                break;
            }
        }
        fresh = std::make_unique<TVantrelMessageQueueItem>();
    }
    SignalMessageAvailable();
    FWorkLoad.fetch_add(1, std::memory_order_relaxed);
}

void TVantrelMessageQueue::AddMessages(std::vector<std::unique_ptr<TVantrelMessage>>& msgs) {
    std::erase(msgs, nullptr);
    if (msgs.empty()) return;
    if (Disabled()) {
        msgs.clear();
        return;
    }
    const size_t k = msgs.size();
    // k fresh items, linked: the first k - 1 carry the messages after the
    // first one (which goes into the present sentinel), the last one is the
    // new sentinel. Spare items first, the rest allocated outside the lock.
    // Producers may call at once: each has its scratch list of its own.
    thread_local std::vector<PVantrelMessageQueueItem> items;
    items.resize(k);
    size_t have = 0;
    {
        std::lock_guard lock(FLock);
        have = std::min(k, FSpareItems.size());
        std::copy(FSpareItems.end() - static_cast<std::ptrdiff_t>(have), FSpareItems.end(), items.begin());
        FSpareItems.resize(FSpareItems.size() - have);
    }
    for (; have < k; ++have) items[have] = new TVantrelMessageQueueItem;
    for (size_t i = 0; i + 1 < k; ++i) items[i]->Next = items[i + 1];
    items[k - 1]->Next = nullptr;
    const PVantrelMessageQueueItem first = items[0];
    const PVantrelMessageQueueItem last = items[k - 1];
    int64_t total = 0;
    const int64_t firstBytes = static_cast<int64_t>(msgs[0]->MemoryBytes());
    total += firstBytes;
    PVantrelMessageQueueItem item = first;
    for (size_t i = 1; i < k; ++i, item = item->Next) {
        item->Bytes = static_cast<int64_t>(msgs[i]->MemoryBytes());
        total += item->Bytes;
        item->Msg = msgs[i].release();
    }
    {
        std::lock_guard lock(FLock);
        const PVantrelMessageQueueItem tail = EndOfQueue.load(std::memory_order_relaxed);
        tail->Msg = msgs[0].release();
        tail->Bytes = firstBytes;
        tail->Next = first;
        FBacklog.fetch_add(static_cast<int64_t>(k), std::memory_order_relaxed);
        FBacklogBytes.fetch_add(total, std::memory_order_relaxed);
        EndOfQueue.store(last, std::memory_order_release);
    }
    msgs.clear();
    SignalMessageAvailable();
    FWorkLoad.fetch_add(static_cast<int32_t>(k), std::memory_order_relaxed);
}

std::unique_ptr<TVantrelMessage> TVantrelMessageQueue::TakeFirst() {
    const PVantrelMessageQueueItem head = FirstInQueue.load(std::memory_order_acquire);
    const PVantrelMessageQueueItem end = EndOfQueue.load(std::memory_order_acquire);
    if (head == end) return nullptr;
    const PVantrelMessageQueueItem next = head->Next;
    FirstInQueue.store(next, std::memory_order_release);
    // The items and messages were written on a producer's core: the next
    // take's item and message are fetched while this message is handled.
    // (Short of the sentinel, an item's fields are complete.)
    if (next != end) {
        __builtin_prefetch(next->Msg);
        if (next->Next != end) __builtin_prefetch(next->Next);
    }
    std::unique_ptr<TVantrelMessage> msg(head->Msg);
    const int64_t bytes = head->Bytes;
    RecycleItem(head);
    CountTaken(bytes);
    return msg;
}

void TVantrelMessageQueue::Empty(bool keepUnregisterMsgs) {
    PVantrelMessageQueueItem head;
    PVantrelMessageQueueItem sentinel;
    {
        std::lock_guard lock(FLock);
        head = FirstInQueue.load(std::memory_order_acquire);
        sentinel = EndOfQueue.load(std::memory_order_acquire);
        FirstInQueue.store(sentinel, std::memory_order_release);
    }
    // From here on the detached items belong to this call alone; messages
    // appended meanwhile go behind the remembered sentinel and stay queued.
    bool failed = false;
    while (head != sentinel) {
        const PVantrelMessageQueueItem next = head->Next;
        std::unique_ptr<TVantrelMessage> msg(head->Msg);
        const int64_t bytes = head->Bytes;
        delete head;
        head = next;
        CountTaken(bytes);
        if (failed || !keepUnregisterMsgs || msg->MsgType() != vmtUnregister) continue;
        try {
            AddMessage(std::move(msg));
        } catch (const std::exception& e) {
            // The rest is discarded, as after a failure nothing can be trusted
            // to be appended again; every detached item is still freed.
            failed = true;
            VtLog(lmError, VtFormat(texts::QueueEmptyFailed, std::string(e.what())));
        }
    }
}

TVtRoomWait TVantrelMessageQueue::WaitForRoomSlow(const std::atomic<bool>& stop,
                                                  std::chrono::steady_clock::duration timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // A time-out too long to be added to the clock is no time-out.
    const bool endless = timeout > Clock::time_point::max() - now;
    const Clock::time_point deadline = endless ? Clock::time_point::max() : now + timeout;

    FRoomWaiters.fetch_add(1, std::memory_order_seq_cst);
    TVtRoomWait result = rwRoom;
    {
        std::unique_lock lock(FRoomLock);
        for (;;) {
            if (DownToResumeLevels()) {
                result = rwRoom;
                break;
            }
            if (stop.load(std::memory_order_acquire)) {
                result = rwStopped;
                break;
            }
            if (endless) {
                FRoomChanged.wait(lock);
            } else if (FRoomChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
                // One more look: the room may have come with the deadline.
                result = DownToResumeLevels() ? rwRoom : rwTimeout;
                break;
            }
        }
    }
    FRoomWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

void TVantrelMessageQueue::WakeWaiters() {
    // Taking the lock orders this against a waiter between its look at the
    // backlog (or its stop flag) and its sleep: it either looks after this, or
    // sleeps before and is notified.
    { std::lock_guard lock(FRoomLock); }
    FRoomChanged.notify_all();
}

void TVantrelMessageQueue::SignalMessageAvailable() {
    if (FSignal) FSignal->SetEvent();
}

}  // namespace vt
