#pragma once
// An in-process event, as the dispatch thread waits on it: set by producers,
// reset by its one consumer, waited on with a time-out. Nothing outside the
// process opens it; the name is kept for display and diagnostics.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vt {

inline constexpr const char* VtMessageAvailableSignalName = "VANTREL_MESSAGEAVAILABLE_SIGNAL";

enum TVtWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

class TVtEvent {
public:
    // A manual-reset event stays set until ResetEvent; an auto-reset event is
    // cleared by the one wait that it releases.
    TVtEvent(std::string name, bool manualReset, bool initialState);
    TVtEvent(const TVtEvent&) = delete;
    TVtEvent& operator=(const TVtEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    TVtWaitResult WaitFor(uint32_t timeoutMs);
    bool IsSet() const { return FState.load(std::memory_order_acquire); }
    const std::string& Name() const { return FName; }

private:
    const std::string FName;
    const bool FManualReset;
    std::atomic<bool> FState;
    std::mutex FLock;
    std::condition_variable FChanged;
};

}  // namespace vt
