#pragma once
// Runs an action at most once per interval without losing a request: one
// asked for within the interval after the last run is put off until the
// interval is over, and any number of requests in between make that one run.
// No lock: one thread asks and runs (the host's main loop).

#include <chrono>
#include <functional>
#include <optional>

namespace vt {

class TVtRateLimiter {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    enum class TDecision {
        RunNow,    // run it now (the run is counted already)
        RunLater,  // run it at DueAt(): arrange for RunDue to be called then
        Merged,    // a later run is pending already and covers this request
    };

    explicit TVtRateLimiter(std::chrono::milliseconds interval, TClock now = &std::chrono::steady_clock::now)
        : FInterval(interval), FNow(std::move(now)) {}

    TDecision Request() {
        if (FDue) return TDecision::Merged;
        const auto now = FNow();
        if (!FLastRun || now - *FLastRun >= FInterval) {
            FLastRun = now;
            return TDecision::RunNow;
        }
        FDue = *FLastRun + FInterval;
        return TDecision::RunLater;
    }

    // When the pending run is due; nullopt when none is pending.
    std::optional<std::chrono::steady_clock::time_point> DueAt() const { return FDue; }

    // Called when the time of the pending run has come: true (and the run
    // is counted) when there is one to run now. Early calls and calls
    // without a pending run answer false.
    bool RunDue() {
        if (!FDue) return false;
        const auto now = FNow();
        if (now < *FDue) return false;
        FDue.reset();
        FLastRun = now;
        return true;
    }

private:
    std::chrono::milliseconds FInterval;
    TClock FNow;
    std::optional<std::chrono::steady_clock::time_point> FLastRun;
    std::optional<std::chrono::steady_clock::time_point> FDue;
};

}  // namespace vt
