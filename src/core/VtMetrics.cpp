/*
 * Gives the channels and drop reasons their label strings and holds the process's counters.
 * Destination counters live in a deque behind a mutex: Destination searches it by name and appends
 * on a first ask, and Destinations copies out pointers in first-ask order. Callers then count
 * through those references without the lock.
 */
#include "core/VtMetrics.h"

#include <deque>
#include <mutex>

namespace vt {

namespace {

// A deque keeps its elements where they are as it grows, so the references
// handed out stay good without a lock around their use.
struct TDestinationList {
    mutable std::mutex Lock;
    std::deque<TVtDestinationCounters> Items;
};

TDestinationList& DestinationList() {
    static TDestinationList list;
    return list;
}

}  // namespace

std::string_view ChannelName(TVtInputChannel c) {
    switch (c) {
        case TVtInputChannel::Local:
            return "local";
        case TVtInputChannel::Tcp:
            return "tcp";
        case TVtInputChannel::Tls:
            return "tls";
        case TVtInputChannel::Udp:
            return "udp";
    }
    // A value outside the enum gets an empty name.
    return "";
}

std::string_view DropReasonName(TVtDropReason r) {
    switch (r) {
        case TVtDropReason::QueueFull:
            return "queue_full";
        case TVtDropReason::Shutdown:
            return "shutdown";
        case TVtDropReason::SpoolFull:
            return "spool_full";
    }
    return "";
}

TVtDestinationCounters& TVtMetrics::Destination(std::string_view className) {
    TDestinationList& list = DestinationList();
    std::lock_guard lock(list.Lock);
    // The search and the append share one lock, so two threads asking for a new name at once still
    // make one entry.
    for (TVtDestinationCounters& d : list.Items)
        if (d.Name == className) return d;
    return list.Items.emplace_back(std::string(className));
}

std::vector<const TVtDestinationCounters*> TVtMetrics::Destinations() const {
    TDestinationList& list = DestinationList();
    std::lock_guard lock(list.Lock);
    std::vector<const TVtDestinationCounters*> out;
    // Only the pointers are copied under the lock; the counters are read later through them.
    for (const TVtDestinationCounters& d : list.Items) out.push_back(&d);
    return out;
}

TVtMetrics& Metrics() {
    static TVtMetrics metrics;
    return metrics;
}

}  // namespace vt
