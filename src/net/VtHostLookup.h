#pragma once
// Host-name look-ups that keep to a time limit. The system's look-up cannot
// be interrupted, so it runs on a worker thread of its own; the caller waits
// for its answer until its deadline at most. A look-up that is given up on
// finishes later by itself and its answer is dropped. A look-up of a name
// that is still running (given up on or not) is joined rather than started
// again, and only a few run at once, so a name service that hangs ties up a
// bounded number of threads, never the caller.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vt {

struct TVtHostAddresses {
    enum class TStatus { Resolved, Failed, TimedOut, Busy };
    TStatus Status = TStatus::Failed;
    // Resolved: the addresses as text ("192.0.2.7", "2001:db8::7"), in the
    // system's order, without repeats.
    std::vector<std::string> Addresses;
    // Failed: the system's reason.
    std::string Reason;

    bool Resolved() const { return Status == TStatus::Resolved; }
    // Why there are no addresses, for an error text: "the host name could
    // not be resolved within 5 s" (`bound` being the caller's limit), the
    // system's reason, or that too many look-ups are still waiting.
    std::string FailureText(std::chrono::milliseconds bound) const;
};

// The addresses of `host` (IPv4 and IPv6). An address written as such comes
// back at once; a name is looked up as described above, waiting until
// `deadline` at most (TimedOut after it, Busy when too many look-ups are
// still waiting for the name service).
TVtHostAddresses LookUpHost(const std::string& host, std::chrono::steady_clock::time_point deadline);

// What the worker threads call to look a name up; by default the system's
// resolver. Tests put in one that hangs or answers with fixed addresses;
// an empty function restores the system's. Look-ups started before keep the
// function they started with.
using TVtHostLookupFunction = std::function<TVtHostAddresses(const std::string& host)>;
void SetHostLookupFunction(TVtHostLookupFunction lookUp);

// Worker threads whose look-up has not returned yet.
size_t PendingHostLookups();

}  // namespace vt
