#pragma once
// The dispatcher's counters, for the monitoring endpoint and the status
// command. Process-wide, counted with relaxed atomics where the work happens
// (a receiver's thread, the dispatch thread, a delivery lane), read whenever
// someone asks. Nothing here is ever keyed by a dispatch ID or a path: the
// labels are the channels, the destination classes and fixed reasons.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Where a message came in.
enum class TVtInputChannel : uint8_t { Local, Tcp, Tls, Udp };
inline constexpr size_t VtChannelCount = 4;
// "local", "tcp", "tls", "udp".
std::string_view ChannelName(TVtInputChannel c);

// Each channel's counters on a cache line of their own: they are counted on
// different threads, once per message.
struct alignas(64) TVtChannelCounters {
    std::atomic<uint64_t> Messages{0};
    std::atomic<uint64_t> Bytes{0};
    // Packets that did not decode or were refused.
    std::atomic<uint64_t> Rejected{0};

    void Received(size_t bytes) {
        Messages.fetch_add(1, std::memory_order_relaxed);
        Bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    void Reject() { Rejected.fetch_add(1, std::memory_order_relaxed); }
};

// Why a destination lost a message.
enum class TVtDropReason : uint8_t { QueueFull, Shutdown, SpoolFull };
inline constexpr size_t VtDropReasonCount = 3;
// "queue_full", "shutdown", "spool_full".
std::string_view DropReasonName(TVtDropReason r);

// One destination class ("File", "TCP", ...), all its destinations together.
struct TVtDestinationCounters {
    explicit TVtDestinationCounters(std::string name) : Name(std::move(name)) {}

    const std::string Name;
    std::atomic<uint64_t> Delivered{0};
    std::atomic<uint64_t> Failed{0};
    std::array<std::atomic<uint64_t>, VtDropReasonCount> Dropped{};
    // Messages waiting in the destinations' own queues (a gauge).
    std::atomic<int64_t> Queued{0};

    void Drop(TVtDropReason r, uint64_t n = 1) {
        Dropped[static_cast<size_t>(r)].fetch_add(n, std::memory_order_relaxed);
    }
};

struct TVtMetrics {
    std::array<TVtChannelCounters, VtChannelCount> Channels{};
    // Counted by the dispatch thread.
    alignas(64) std::atomic<uint64_t> Dispatched{0};
    // Messages for a dispatch ID that nothing is bound to.
    std::atomic<uint64_t> Unrouted{0};
    std::atomic<uint64_t> BlockedByCategory{0};
    std::atomic<uint64_t> BlockedByType{0};
    std::atomic<uint64_t> RegistrationsBound{0};
    std::atomic<uint64_t> RegistrationsRefused{0};
    std::atomic<uint64_t> RegistrationsKept{0};
    alignas(64) std::atomic<int64_t> TcpConnections{0};
    // Bytes of the spools' live records, all spools together.
    std::atomic<int64_t> SpoolBytes{0};

    TVtChannelCounters& Channel(TVtInputChannel c) { return Channels[static_cast<size_t>(c)]; }
    const TVtChannelCounters& Channel(TVtInputChannel c) const { return Channels[static_cast<size_t>(c)]; }

    // The counters of a destination class, made on the first ask; the
    // reference stays valid for the life of the process. Classes are few
    // and fixed, so the list stays short.
    TVtDestinationCounters& Destination(std::string_view className);
    // Every class asked for so far, in the order of their first ask.
    std::vector<const TVtDestinationCounters*> Destinations() const;

    static void Add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
    static uint64_t Read(const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); }
};

// The process's counters.
TVtMetrics& Metrics();

}  // namespace vt
