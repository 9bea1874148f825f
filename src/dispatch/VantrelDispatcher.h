#pragma once
// The dispatching side of the process: the dispatch-ID registry, the dispatch
// thread that drains the message queue into the registered destinations, and
// the core objects a dispatcher process is made of.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/VantrelMessage.h"
#include "core/VantrelMessageQueue.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtEvent.h"

namespace vt {

class TVtTransporter;
struct TVtTransporterClass;

inline constexpr const char* VtDispatchIDsFileName = "VtDispatchIDs.ini";

// The dispatch-ID registry: dispatch ID -> the transporter (or transporter
// list) bound to it. Sorted by ID, compared ignoring letter case (ASCII and
// Latin-1 folding), so lookup is a binary search. Owns the bound transporters.
// No lock: only the dispatch thread uses it while that thread runs.
class TVtDispatchIDTransporters {
public:
    // Destinations are created from the given classes (the product's own
    // when none are given); the table must outlive the registry.
    TVtDispatchIDTransporters();
    explicit TVtDispatchIDTransporters(std::span<const TVtTransporterClass> classes);
    ~TVtDispatchIDTransporters();
    TVtDispatchIDTransporters(const TVtDispatchIDTransporters&) = delete;
    TVtDispatchIDTransporters& operator=(const TVtDispatchIDTransporters&) = delete;

    // Destroys every bound transporter and removes all entries.
    void Clear();
    // Removes entry `idx`, then destroys its transporter.
    void Delete(int idx);

    // 1 when the ID is bound (or already was), 0 when the destination string
    // is invalid, -1 when registering raised an error (logged).
    int32_t RegisterDispatchID(const std::string& dispatchID, const std::string& destDetails);

    bool Find(std::string_view dispatchID, int& idx) const;
    // Throws EVtDispatcherException "Error retrieving TVtTransporter" for a
    // bad index.
    TVtTransporter& GetTransporter(int idx) const;
    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& DispatchID(int idx) const;

    // The binding's description: DestinationDetails, plus "[" Options "]"
    // when the options are not empty.
    static std::string Description(const TVtTransporter& t);

    // Full path of the saved bindings (the user's data folder + file name).
    static std::string DispatchIDsFile();
    // Registers every saved binding; logs the count and the path first.
    void LoadDispatchIDs();
    // Writes new bindings with today's day number, erases sections of IDs no
    // longer registered and of bindings first saved more than two days ago
    // (deleting those registrations as well), and writes the file (mode
    // 0600: destination strings may hold a proxy password). Errors propagate.
    void SaveDispatchIDs();

    // Calls `f` for every bound transporter, in registry order.
    void ForEachTransporter(const std::function<void(TVtTransporter&)>& f);

private:
    struct TEntry {
        std::string ID;
        std::unique_ptr<TVtTransporter> Transporter;
        bool Unsaveable = false;  // the ini file refused it; warned once
    };
    bool FindUnlocked(std::string_view dispatchID, size_t& pos) const;

    std::span<const TVtTransporterClass> FClasses;
    std::vector<TEntry> FItems;
};

// The dispatcher's one worker: waits on the message-available event, takes
// messages from the queue in arrival order and acts on each: type 91 binds a
// dispatch ID, 92 removes a binding, any other type goes to the transporter
// bound to its dispatch ID unless its category or kind is blocked.
class TVtDispatchThread {
public:
    // Loads the saved bindings, then starts the thread.
    TVtDispatchThread(TVantrelMessageQueue& queue, TVtEvent& signal, TVtDispatchIDTransporters& registry);
    // Asks the thread to terminate, waits for it, then saves the bindings.
    ~TVtDispatchThread();
    TVtDispatchThread(const TVtDispatchThread&) = delete;
    TVtDispatchThread& operator=(const TVtDispatchThread&) = delete;

    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Waits until the thread body has ended.
    void WaitFor();
    // Asks the thread to close the files its destinations keep open; done on
    // the dispatch thread at its next pass (at most about a second later).
    void RequestCloseFiles();

    // Logs through the host when one is set.
    static void AddLogMessage(TLogMessageType type, std::string_view text);

private:
    void Execute();
    void DispatchNextMessage();
    void DispatchMessage(TVantrelMessage& msg);
    TVtTransporter* LocateTransporter(const std::string& dispatchID);
    void NotifyQueueEmptied();

    TVantrelMessageQueue& FQueue;
    TVtEvent& FSignal;
    TVtDispatchIDTransporters& FRegistry;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FCloseFilesRequested{false};
    bool FDispatchedSinceEmpty = false;
    std::thread FThread;
};

// The three core objects of a dispatcher process, created in this order at
// start and destroyed in the reverse order: registry, queue, event. The queue
// signals the event, so the event outlives it.
struct TVtDispatcherCore {
    TVtEvent MessageAvailable{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue Queue{&MessageAvailable};
    TVtDispatchIDTransporters Registry;
};

}  // namespace vt
