/*
 * Resolves host names on detached worker threads so that callers can give up at a deadline. For a
 * name, LookUpHost joins the TLookup already registered under it or starts a worker, within
 * kMaxPendingLookups, and then waits on that look-up's condition variable. RunLookup resolves
 * through the configured function or SystemLookUp. It then removes its entry and lowers Pending
 * under the registry lock, and publishes the answer to every waiter. The registry lock is released
 * before any wait, and the shared_ptr keeps each TLookup alive while the worker or any waiter
 * holds it.
 */
#include "net/VtHostLookup.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/VtAsio.h"
#include "net/VtLinkText.h"
#include "platform/VtOsThreadName.h"

namespace vt {

namespace {

// Threads that may wait for the name service at once; a look-up beyond them
// fails at once instead of adding another thread that may hang.
constexpr size_t kMaxPendingLookups = 8;

// One running look-up, shared by the worker and every caller waiting for it:
// whoever comes last frees it.
struct TLookup {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
    TVtHostAddresses Answer;
};

struct TLookups {
    std::mutex Lock;
    std::map<std::string, std::shared_ptr<TLookup>> Running;
    size_t Pending = 0;
    TVtHostLookupFunction LookUp;
};

// Never destroyed: a worker may still be waiting for the name service when
// the program ends.
TLookups& Lookups() {
    static TLookups* lookups = new TLookups;
    return *lookups;
}

TVtHostAddresses SystemLookUp(const std::string& host) {
    TVtHostAddresses out;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    // The service "0" only fills the resolver's port argument; only the addresses are used.
    const auto results = resolver.resolve(host, "0", ec);
    if (ec) {
        out.Reason = ec.message();
        return out;
    }
    for (const auto& entry : results) {
        std::string text = entry.endpoint().address().to_string();
        bool seen = false;
        // The resolver may list one address more than once, and each address is kept once, in
        // first-seen order.
        for (const std::string& a : out.Addresses) seen = seen || a == text;
        if (!seen) out.Addresses.push_back(std::move(text));
    }
    if (out.Addresses.empty()) {
        // An empty result without an error still counts as Failed, with the host-not-found message
        // as its reason.
        out.Reason = asio::error::make_error_code(asio::error::host_not_found).message();
        return out;
    }
    out.Status = TVtHostAddresses::TStatus::Resolved;
    return out;
}

void RunLookup(const std::string& host, const std::shared_ptr<TLookup>& lookup, const TVtHostLookupFunction& lookUp) {
    os::SetCurrentThreadName("vt-lookup");
    TVtHostAddresses answer;
    try {
        // `lookUp` was copied when the thread started, so a later SetHostLookupFunction does not
        // change this look-up.
        answer = lookUp ? lookUp(host) : SystemLookUp(host);
    } catch (const std::exception& e) {
        // A function that throws gives a Failed answer carrying the exception's message; the
        // exception does not leave the thread.
        answer = {};
        answer.Reason = e.what();
    }
    {
        TLookups& all = Lookups();
        std::lock_guard lock(all.Lock);
        const auto it = all.Running.find(host);
        // The entry is erased only when it still points at this look-up. After this, a new caller
        // for the name starts a fresh worker rather than joining one that has finished.
        if (it != all.Running.end() && it->second == lookup) all.Running.erase(it);
        --all.Pending;
    }
    {
        std::lock_guard lock(lookup->Lock);
        lookup->Answer = std::move(answer);
        lookup->Done = true;
    }
    // Every waiter is woken, after the lock is released.
    lookup->Changed.notify_all();
}

}  // namespace

std::string TVtHostAddresses::FailureText(std::chrono::milliseconds bound) const {
    switch (Status) {
        case TStatus::TimedOut:
            return "the host name could not be resolved within " + BoundText(bound);
        case TStatus::Busy:
            return "the host name could not be resolved: too many earlier look-ups are still waiting for the name "
                   "service";
        case TStatus::Failed:
        case TStatus::Resolved:
            break;
    }
    return Reason;
}

TVtHostAddresses LookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline) {
    TVtHostAddresses out;
    std::error_code ec;
    // Literals need no thread and cannot time out; to_string normalizes them.
    const asio::ip::address literal = asio::ip::make_address(host, ec);
    if (!ec) {
        out.Status = TVtHostAddresses::TStatus::Resolved;
        out.Addresses.push_back(literal.to_string());
        return out;
    }
    // An empty name is refused here without starting a worker.
    if (host.empty()) {
        out.Reason = "no host name";
        return out;
    }
    std::shared_ptr<TLookup> lookup;
    {
        TLookups& all = Lookups();
        std::lock_guard lock(all.Lock);
        const auto it = all.Running.find(host);
        if (it != all.Running.end()) {
            lookup = it->second;
        } else {
            // The limit applies only when a new worker is needed; joining a look-up that is
            // already running is always allowed.
            if (all.Pending >= kMaxPendingLookups) {
                out.Status = TVtHostAddresses::TStatus::Busy;
                return out;
            }
            lookup = std::make_shared<TLookup>();
            try {
                // std::thread copies its arguments, so the worker owns its host text, a reference
                // to the look-up and the function. If the thread cannot be created, nothing is
                // registered and Pending stays unchanged.
                std::thread(RunLookup, host, lookup, all.LookUp).detach();
            } catch (const std::system_error& e) {
                out.Reason = e.what();
                return out;
            }
            // The worker's clean-up needs all.Lock, which is held here, so it cannot run before
            // the entry and the count are in place.
            all.Running.emplace(host, lookup);
            ++all.Pending;
        }
    }
    std::unique_lock lock(lookup->Lock);
    // The predicate covers an answer that arrived before the wait and spurious wake-ups. On
    // timeout the worker goes on, and its answer is lost to this caller.
    if (!lookup->Changed.wait_until(lock, deadline, [&] { return lookup->Done; })) {
        out.Status = TVtHostAddresses::TStatus::TimedOut;
        return out;
    }
    // The answer is copied out while the look-up's lock is held, so any number of waiters can each
    // take it.
    return lookup->Answer;
}

void SetHostLookupFunction(TVtHostLookupFunction lookUp) {
    TLookups& all = Lookups();
    std::lock_guard lock(all.Lock);
    all.LookUp = std::move(lookUp);
}

size_t PendingHostLookups() {
    TLookups& all = Lookups();
    std::lock_guard lock(all.Lock);
    return all.Pending;
}

}  // namespace vt
