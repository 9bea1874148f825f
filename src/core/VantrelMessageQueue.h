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

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/VantrelMessage.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtEvent.h"

namespace vt {

struct TVantrelMessageQueueItem {
    TVantrelMessage* Msg = nullptr;          // owned while the item is linked
    TVantrelMessageQueueItem* Next = nullptr;
};
using PVantrelMessageQueueItem = TVantrelMessageQueueItem*;

class TVantrelMessageQueue {
public:
    // `signal` is the message-available event; the queue does not own it.
    explicit TVantrelMessageQueue(TVtEvent* signal);
    virtual ~TVantrelMessageQueue();
    TVantrelMessageQueue(const TVantrelMessageQueue&) = delete;
    TVantrelMessageQueue& operator=(const TVantrelMessageQueue&) = delete;

    // Appends a message and takes ownership of it in every case: a disabled
    // queue destroys it at once, without signal or count.
    void AddMessage(std::unique_ptr<TVantrelMessage> msg);

    // Discards every queued message; with keepUnregisterMsgs, unregistration
    // messages (type 92) are appended again, in their order. Consumer only.
    void Empty(bool keepUnregisterMsgs);

    bool IsEmpty() const {
        return FirstInQueue.load(std::memory_order_acquire) == EndOfQueue.load(std::memory_order_acquire);
    }

    // Consumer side: unlinks the oldest message and hands it over, or returns
    // null when the queue is empty. Takes no lock.
    std::unique_ptr<TVantrelMessage> TakeFirst();

    // Messages queued and not yet taken. Approximate while producers append;
    // receivers use it to hold back senders that outrun the dispatch thread.
    int64_t Backlog() const { return FBacklog.load(std::memory_order_relaxed); }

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
    void FreeItems(PVantrelMessageQueueItem list);

    std::mutex FLock;
    PVantrelMessageQueueItem FSpareItems = nullptr;       // under FLock
    size_t FSpareCount = 0;                               // under FLock
    PVantrelMessageQueueItem FSpentItems = nullptr;       // consumer only
    size_t FSpentCount = 0;                               // consumer only
    TVtEvent* FSignal;
    std::atomic<int32_t> FWorkLoad{0};
    std::atomic<int64_t> FBacklog{0};
    std::atomic<bool> FDisabled{false};
    std::atomic<bool> FRequestEmpty{false};
};

}  // namespace vt
