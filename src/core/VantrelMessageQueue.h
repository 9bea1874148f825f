#pragma once
// The message queue: the one hand-over point between the receivers (any
// number of producer threads) and the dispatch thread (its only consumer).
//
// A singly linked list with a sentinel at its tail. Producers serialise on one
// lock and touch only the tail; the consumer touches only the head and takes
// no lock. The producer completes the old sentinel (message and next item)
// before it publishes the new sentinel with release semantics, and the
// consumer reads EndOfQueue with acquire semantics, so every item that the
// consumer sees as queued is complete.
//
// Back-pressure: the backlog has two limits, one on the number of queued
// messages and one on the bytes they take in memory (MemoryBytes, counted as
// they are appended), so that messages that grow when decoded (compressed
// packets) cannot multiply memory. Producers that can wait (TCP connections,
// which then stop reading from their peers) call WaitForRoom before they
// append; it returns at once while the backlog is within both limits, and
// blocks otherwise until the consumer has taken enough (an eighth of the
// limits). The consumer wakes them only when somebody waits and its take
// brings one of the two counts down to that level, so neither side pays
// anything while nobody waits.
// Producers that cannot wait (the local channel on the main loop, UDP) ask
// OverLimit and hold back or drop on their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>
#include <mutex>

#include "core/VantrelMessage.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtEvent.h"

namespace vt {

// Above this many queued messages, or this many bytes of them, the senders
// that can be held back stop being read until the dispatch thread has caught
// up (their flow control then slows them, and nothing is lost), and UDP
// datagrams are dropped; an unbounded queue would grow for as long as a
// sender outruns the destinations. The default limits of TVantrelMessageQueue.
inline constexpr int64_t VtDefaultQueueMessageLimit = 65536;
inline constexpr int64_t VtDefaultQueueMegabytes = 256;
inline constexpr int64_t VtDefaultQueueByteLimit = VtDefaultQueueMegabytes * 1024 * 1024;

// How a TVantrelMessageQueue::WaitForRoom ended.
enum TVtRoomWait {
    rwRoom,     // the backlog is within both limits
    rwStopped,  // the caller's stop flag is set
    rwTimeout,  // the time given passed first
};

struct TVantrelMessageQueueItem {
    TVantrelMessage* Msg = nullptr;          // owned while the item is linked
    TVantrelMessageQueueItem* Next = nullptr;
    int64_t Bytes = 0;                       // Msg's size as counted when it was appended
};
using PVantrelMessageQueueItem = TVantrelMessageQueueItem*;

class TVantrelMessageQueue {
public:
    // `signal` is the message-available event; the queue does not own it.
    // `backlogLimit` (messages) and `byteLimit` (bytes) are the backlog above
    // which WaitForRoom blocks; less than 0 counts as 0.
    explicit TVantrelMessageQueue(TVtEvent* signal, int64_t backlogLimit = VtDefaultQueueMessageLimit,
                                  int64_t byteLimit = VtDefaultQueueByteLimit);
    virtual ~TVantrelMessageQueue();
    TVantrelMessageQueue(const TVantrelMessageQueue&) = delete;
    TVantrelMessageQueue& operator=(const TVantrelMessageQueue&) = delete;

    // Appends a message and takes ownership of it in every case: a disabled
    // queue destroys it at once, without signal or count.
    void AddMessage(std::unique_ptr<TVantrelMessage> msg);
    // Appends the messages in their order, as AddMessage each would, at the
    // cost of one: a receiver that decoded many from one read hands them
    // over together. Null entries are skipped; `msgs` is left empty.
    void AddMessages(std::vector<std::unique_ptr<TVantrelMessage>>& msgs);

    // Discards every queued message; with keepUnregisterMsgs, unregistration
    // messages (type 92) are appended again, in their order. Consumer only.
    void Empty(bool keepUnregisterMsgs);

    bool IsEmpty() const {
        return FirstInQueue.load(std::memory_order_acquire) == EndOfQueue.load(std::memory_order_acquire);
    }

    // Consumer side: unlinks the oldest message and hands it over, or returns
    // null when the queue is empty. Takes no lock.
    std::unique_ptr<TVantrelMessage> TakeFirst();

    // Messages queued and not yet taken, and the bytes they take (the sum of
    // their MemoryBytes). Approximate while producers append.
    int64_t Backlog() const { return FBacklog.load(std::memory_order_relaxed); }
    int64_t BacklogBytes() const { return FBacklogBytes.load(std::memory_order_relaxed); }
    int64_t BacklogLimit() const { return FBacklogLimit.load(std::memory_order_relaxed); }
    int64_t ByteLimit() const { return FByteLimit.load(std::memory_order_relaxed); }
    // Changes both limits (less than 0 counts as 0) and wakes the waiters,
    // which look at the backlog again. Any thread.
    void SetLimits(int64_t backlogLimit, int64_t byteLimit);

    // Whether the backlog is above one of its limits. Takes no lock.
    bool OverLimit() const {
        return FBacklog.load(std::memory_order_relaxed) > FBacklogLimit.load(std::memory_order_relaxed) ||
               FBacklogBytes.load(std::memory_order_relaxed) > FByteLimit.load(std::memory_order_relaxed);
    }

    // Producer side, for producers that may be held back: returns rwRoom at
    // once while the backlog is within both limits; otherwise blocks until
    // the consumer (TakeFirst, Empty) has brought it an eighth below both
    // (rwRoom), `stop` is set (rwStopped) or `timeout` has passed (rwTimeout).
    // Whoever sets `stop` calls WakeWaiters afterwards, so that a waiter sees
    // it at once. Nothing keeps other producers from appending meanwhile: the
    // limit holds back only those that wait, and only before they append.
    TVtRoomWait WaitForRoom(const std::atomic<bool>& stop,
                            std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::max()) {
        if (!OverLimit()) return rwRoom;
        return WaitForRoomSlow(stop, timeout);
    }
    // Wakes every WaitForRoom, which then looks at its stop flag again.
    void WakeWaiters();

    void ResetWorkload() { FWorkLoad.store(0, std::memory_order_relaxed); }
    int32_t WorkLoad() const { return FWorkLoad.load(std::memory_order_relaxed); }
    void SetWorkLoad(int32_t v) { FWorkLoad.store(v, std::memory_order_relaxed); }
    bool Disabled() const { return FDisabled.load(std::memory_order_acquire); }
    void SetDisabled(bool v) { FDisabled.store(v, std::memory_order_release); }
    bool RequestEmpty() const { return FRequestEmpty.load(std::memory_order_acquire); }
    void SetRequestEmpty(bool v) { FRequestEmpty.store(v, std::memory_order_release); }

    TVtEvent* Signal() const { return FSignal; }

    // Sets the message-available event.
    virtual void SignalMessageAvailable();

    // The tail sentinel (an item whose Msg and Next are not yet set) and the
    // head (the oldest item, or the sentinel when the queue is empty).
    std::atomic<PVantrelMessageQueueItem> EndOfQueue{nullptr};
    std::atomic<PVantrelMessageQueueItem> FirstInQueue{nullptr};

private:
    // Spent items are reused instead of being freed on the consumer's thread
    // and allocated again on a producer's: the consumer gathers them in a
    // batch of its own and hands whole batches to the producers' list.
    void RecycleItem(PVantrelMessageQueueItem item);
    // A producer held back waits until the backlog is an eighth below both
    // limits, not merely at them: otherwise, while the destinations are the
    // bottleneck, every take would wake it for one message, and it would
    // cost a thread switch per message.
    static int64_t ResumeLevel(int64_t limit) { return limit - limit / 8; }
    // One message of `bytes` fewer in the backlog; wakes the waiters when
    // there are any and this brought one of the two counts from above its
    // resume level to it or below. Each such fall happens in exactly one take,
    // so the fall that brings the backlog down to both levels always wakes.
    void CountTaken(int64_t bytes) {
        const int64_t messagesBefore = FBacklog.fetch_sub(1, std::memory_order_seq_cst);
        const int64_t bytesBefore = FBacklogBytes.fetch_sub(bytes, std::memory_order_seq_cst);
        if (FRoomWaiters.load(std::memory_order_seq_cst) == 0) return;
        const int64_t messageLevel = ResumeLevel(FBacklogLimit.load(std::memory_order_seq_cst));
        const int64_t byteLevel = ResumeLevel(FByteLimit.load(std::memory_order_seq_cst));
        if ((messagesBefore > messageLevel && messagesBefore - 1 <= messageLevel) ||
            (bytesBefore > byteLevel && bytesBefore - bytes <= byteLevel))
            WakeWaiters();
    }
    bool DownToResumeLevels() const {
        return FBacklog.load(std::memory_order_seq_cst) <=
                   ResumeLevel(FBacklogLimit.load(std::memory_order_seq_cst)) &&
               FBacklogBytes.load(std::memory_order_seq_cst) <= ResumeLevel(FByteLimit.load(std::memory_order_seq_cst));
    }
    TVtRoomWait WaitForRoomSlow(const std::atomic<bool>& stop, std::chrono::steady_clock::duration timeout);

    std::mutex FLock;
    // Spare items as an array of pointers, not a list: a producer that
    // takes many of them at once must not chase pointers through items last
    // touched on the consumer's core, one cache miss after the other.
    std::vector<PVantrelMessageQueueItem> FSpareItems;    // under FLock
    std::vector<PVantrelMessageQueueItem> FSpentItems;    // consumer only
    TVtEvent* FSignal;
    std::atomic<int32_t> FWorkLoad{0};
    std::atomic<int64_t> FBacklog{0};
    std::atomic<int64_t> FBacklogBytes{0};
    std::atomic<bool> FDisabled{false};
    std::atomic<bool> FRequestEmpty{false};

    // Back-pressure. A waiter counts itself in FRoomWaiters before it looks at
    // the backlog, and the consumer lowers the backlog before it looks at
    // FRoomWaiters (all sequentially consistent): either the waiter sees the
    // lower backlog, or the consumer sees the waiter and notifies it under
    // FRoomLock, which the waiter holds from its look until it sleeps. A
    // change of the limits wakes every waiter after it is stored.
    std::atomic<int64_t> FBacklogLimit;
    std::atomic<int64_t> FByteLimit;
    std::atomic<int32_t> FRoomWaiters{0};
    std::mutex FRoomLock;
    std::condition_variable FRoomChanged;
};

}  // namespace vt
