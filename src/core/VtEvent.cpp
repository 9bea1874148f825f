#include "core/VtEvent.h"

#include <chrono>

namespace vt {

TVtEvent::TVtEvent(std::string name, bool manualReset, bool initialState)
    : FName(std::move(name)), FManualReset(manualReset), FState(initialState) {}

void TVtEvent::SetEvent() {
    // Producers set the event once per message; while it is already set there
    // is nobody to wake, so skip the lock. A waiter tests the state under the
    // lock before it sleeps, and a set that races with a reset is ordered
    // after or before it like any two calls.
    if (FState.load(std::memory_order_acquire)) return;
    {
        std::lock_guard lock(FLock);
        FState.store(true, std::memory_order_release);
    }
    if (FManualReset)
        FChanged.notify_all();
    else
        FChanged.notify_one();
}

void TVtEvent::ResetEvent() {
    std::lock_guard lock(FLock);
    FState.store(false, std::memory_order_release);
}

TVtWaitResult TVtEvent::WaitFor(uint32_t timeoutMs) {
    std::unique_lock lock(FLock);
    const bool set = FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [this] { return FState.load(std::memory_order_acquire); });
    if (!set) return wrTimeout;
    if (!FManualReset) FState.store(false, std::memory_order_release);
    return wrSignaled;
}

}  // namespace vt
