#pragma once
// When to warn about messages dropped because the queue is full: once per
// episode (drops while the queue stays above its limit), when the queue has
// room again or, while a long episode lasts, once it has gone on for the
// interval, and never twice within the interval. Drops of an episode that
// ends sooner are added to the next warning, so none goes unreported and a
// queue that fills and drains again and again cannot flood the log.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vt {

class TVtDropReport {
public:
    using TClock = std::chrono::steady_clock;

    explicit TVtDropReport(TClock::duration interval = std::chrono::seconds(10)) : FInterval(interval) {}

    // One more message dropped.
    void Dropped() {
        if (FPending++ == 0) FEpisodeStart = TClock::now();
        FTotal.fetch_add(1, std::memory_order_relaxed);
    }
    // Whether dropped messages wait to be reported.
    bool Pending() const { return FPending > 0; }
    // The queue has room again at `now`: the number of dropped messages to
    // report now, or 0 when there are none or the last report is too recent.
    int64_t Due(TClock::time_point now) {
        if (FPending == 0) return 0;
        if (FReported && now - FLastReport < FInterval) return 0;
        const int64_t n = FPending;
        FPending = 0;
        FReported = true;
        FLastReport = now;
        return n;
    }
    // Whether the drops not reported yet began at least the interval ago: a
    // flood that goes on is reported while it lasts, not only at its end.
    bool LongEpisode(TClock::time_point now) const { return FPending > 0 && now - FEpisodeStart >= FInterval; }
    // Every message dropped so far; readable from any thread.
    uint64_t Total() const { return FTotal.load(std::memory_order_relaxed); }

private:
    const TClock::duration FInterval;
    int64_t FPending = 0;
    bool FReported = false;
    TClock::time_point FLastReport{};
    TClock::time_point FEpisodeStart{};
    std::atomic<uint64_t> FTotal{0};
};

}  // namespace vt
