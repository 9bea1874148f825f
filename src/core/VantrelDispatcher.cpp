#include "core/VantrelDispatcher.h"

#include <exception>

#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"

namespace vt {

TVantrelMessageQueue::TVantrelMessageQueue(TVtEvent* signal) : FSignal(signal) {
    const PVantrelMessageQueueItem sentinel = new TVantrelMessageQueueItem;
    EndOfQueue.store(sentinel, std::memory_order_relaxed);
    FirstInQueue.store(sentinel, std::memory_order_relaxed);
}

TVantrelMessageQueue::~TVantrelMessageQueue() {
    Empty(false);
    delete EndOfQueue.load(std::memory_order_relaxed);
}

void TVantrelMessageQueue::AddMessage(std::unique_ptr<TVantrelMessage> msg) {
    if (!msg) return;
    if (Disabled()) return;  // msg is destroyed here
    // The new sentinel is allocated before the lock is taken.
    auto item = std::make_unique<TVantrelMessageQueueItem>();
    {
        std::lock_guard lock(FLock);
        const PVantrelMessageQueueItem tail = EndOfQueue.load(std::memory_order_relaxed);
        tail->Msg = msg.release();
        tail->Next = item.get();
        FBacklog.fetch_add(1, std::memory_order_relaxed);
        EndOfQueue.store(item.release(), std::memory_order_release);
    }
    SignalMessageAvailable();
    FWorkLoad.fetch_add(1, std::memory_order_relaxed);
}

std::unique_ptr<TVantrelMessage> TVantrelMessageQueue::TakeFirst() {
    const PVantrelMessageQueueItem head = FirstInQueue.load(std::memory_order_acquire);
    if (head == EndOfQueue.load(std::memory_order_acquire)) return nullptr;
    FirstInQueue.store(head->Next, std::memory_order_release);
    FBacklog.fetch_sub(1, std::memory_order_relaxed);
    std::unique_ptr<TVantrelMessage> msg(head->Msg);
    delete head;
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
        FBacklog.fetch_sub(1, std::memory_order_relaxed);
        std::unique_ptr<TVantrelMessage> msg(head->Msg);
        delete head;
        head = next;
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

void TVantrelMessageQueue::SignalMessageAvailable() {
    if (FSignal) FSignal->SetEvent();
}

}  // namespace vt
