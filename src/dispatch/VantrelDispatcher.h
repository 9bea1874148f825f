#pragma once
// The dispatching side of the process: the dispatch-ID registry, the dispatch
// thread that drains the message queue into the registered destinations, and
// the core objects a dispatcher process is made of.

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/VtText.h"
#include "config/VtIniFile.h"
#include "core/VantrelMessage.h"
#include "core/VantrelMessageQueue.h"
#include "core/VtDispatcherGlobal.h"
#include "core/VtEvent.h"
#include "platform/VtOs.h"

namespace vt {

class TVtTransporter;
struct TVtTransporterClass;

// What became of one registration, for the sender's question.
struct TVtRegistrationOutcome {
    int32_t State = 0;  // vrsBound, vrsKept or vrsRefused
    // vrsBound and vrsKept: the binding in force (secrets masked); vrsRefused:
    // the errors logged, one per line.
    std::string Text;
    // The ID was bound before and its binding stayed (vrsBound when it is the
    // destination asked for, vrsKept when not).
    bool Existing = false;
};

inline constexpr const char* VtDispatchIDsFileName = "VtDispatchIDs.ini";

// One registered dispatch ID, as the monitoring endpoint lists it.
struct TVtBindingInfo {
    std::string ID;
    std::string Destination;  // secrets masked
    // Day numbers (local calendar): the day the binding was first saved
    // (today when it has not been saved yet), and the day a save removes it;
    // nullopt for a binding that cannot be saved and so never expires.
    int32_t FirstRegisteredDay = 0;
    std::optional<int32_t> ExpiryDay;
};
// Saved bindings expire this many days after the day they were first saved.
inline constexpr int32_t VtBindingLifetimeDays = 3;
// For tests only, to hold the dispatch thread in the middle of a pass as a
// destination that blocks would: when the variable names a FIFO as the
// thread starts, a message for the dispatch ID below waits until something
// opens that FIFO for reading, and is then dropped.
inline constexpr const char* VtTestHoldFifoVariable = "VANTREL_TEST_HOLD_FIFO";
inline constexpr const char* VtTestHoldDispatchID = "VtTestHold";

// The dispatch-ID registry: dispatch ID -> the transporter (or transporter
// list) bound to it. Sorted by ID, compared ignoring letter case (ASCII and
// Latin-1 folding), in a tree, so that lookup, binding and removal stay
// logarithmic with many IDs. Owns the bound transporters. No lock: only the
// dispatch thread uses it while that thread runs.
//
// The saved bindings are kept in memory as the file was last read or
// written; a save changes that copy by what happened since the previous save
// and writes it whole. The file is read again only when something else has
// changed it since.
class TVtDispatchIDTransporters {
public:
    // Destinations are created from the given classes (the product's own
    // when none are given); the table must outlive the registry.
    TVtDispatchIDTransporters();
    explicit TVtDispatchIDTransporters(std::span<const TVtTransporterClass> classes);
    ~TVtDispatchIDTransporters();
    TVtDispatchIDTransporters(const TVtDispatchIDTransporters&) = delete;
    TVtDispatchIDTransporters& operator=(const TVtDispatchIDTransporters&) = delete;

    // Whether destinations that wait on a network peer or another program
    // deliver from a lane of their own (on unless switched off).
    void SetDeliveryLanes(bool on) { FDeliveryLanes = on; }

    // Destroys every bound transporter and removes all entries.
    void Clear();
    // Removes the ID's entry, then destroys its transporter; false when the
    // ID is not registered.
    bool Delete(std::string_view dispatchID);

    // 1 when the ID is bound (or already was), 0 when the destination string
    // is invalid, -1 when registering raised an error (logged). `outcome`,
    // when given, learns which of these happened and the text for the sender.
    // `check`, when given, is asked about every destination once its options
    // are set; a destination it refuses is left out as invalid (the check
    // logs why).
    int32_t RegisterDispatchID(const std::string& dispatchID, const std::string& destDetails,
                               TVtRegistrationOutcome* outcome = nullptr,
                               const std::function<bool(const TVtTransporter&)>& check = {});

    // The object bound to the ID, or nullptr.
    TVtTransporter* Find(std::string_view dispatchID) const;
    // The same, for a message about to be sent to it: the object is
    // remembered for ForEachUsedTransporter.
    TVtTransporter* FindForMessage(std::string_view dispatchID);
    int Count() const { return static_cast<int>(FItems.size()); }

    // The binding's description: DestinationDetails, plus "[" Options "]"
    // when the options are not empty.
    static std::string Description(const TVtTransporter& t);

    // Full path of the saved bindings (the user's data folder + file name).
    static std::string DispatchIDsFile();
    // Registers every saved binding; logs the count and the path first.
    void LoadDispatchIDs();
    // Writes new bindings with today's day number, erases sections of IDs no
    // longer registered and of bindings first saved more than two days ago
    // (deleting those registrations as well), and writes the file in one
    // step (mode 0600: destination strings may hold a proxy password).
    // Errors propagate; what was not written is written by the next save.
    void SaveDispatchIDs();
    // How often SaveDispatchIDs has written the file.
    int SavesWritten() const { return FSavesWritten; }

    // Every binding, in registry order.
    std::vector<TVtBindingInfo> BindingList() const;

    // Calls `f` for every bound transporter, in registry order.
    void ForEachTransporter(const std::function<void(TVtTransporter&)>& f);
    // Calls `f` for every transporter that FindForMessage returned since the
    // last call, then forgets them.
    void ForEachUsedTransporter(const std::function<void(TVtTransporter&)>& f);

private:
    struct TEntry {
        std::unique_ptr<TVtTransporter> Transporter;
        bool Unsaveable = false;  // the ini file refused it; warned once
        bool Used = false;        // listed in FUsed
    };
    struct TLessCI {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return CompareTextCI(a, b) < 0; }
    };
    // ID as first registered -> its entry.
    using TEntries = std::map<std::string, TEntry, TLessCI>;

    void Erase(TEntries::iterator it);
    void AddSavedSection(TVtIniFile& ini, const std::string& id, TEntry& entry, int32_t today);
    void ExpireSavedSections(TVtIniFile& ini, int32_t today);

    std::span<const TVtTransporterClass> FClasses;
    bool FDeliveryLanes = true;
    TEntries FItems;
    // Entries given a message since the last ForEachUsedTransporter.
    std::vector<TEntries::iterator> FUsed;
    // The ID of the last message FindForMessage found, as the message had
    // it, and its entry; forgotten when the entry goes.
    std::string FLastID;
    TEntries::iterator FLastIt;
    bool FLastValid = false;

    // The saved bindings as last read or written, and the file's stamp then.
    std::optional<TVtIniFile> FSaved;
    std::optional<os::TFileStamp> FSavedStamp;
    // The next save looks at every binding (the file was read again after a
    // change by something else), at every section (the file was read, or the
    // registry cleared).
    bool FAddAll = true;
    bool FExpireAll = true;
    // The day the sections were last checked for expiry.
    int32_t FExpiryCheckedOn = 0;
    // IDs bound, and IDs unbound, since the last save, in that order.
    std::vector<std::string> FAdded;
    std::vector<std::string> FRemoved;
    int FSavesWritten = 0;
};

// The outcome of the last registration of each dispatch ID per connection,
// for the senders' questions. Bounded: beyond the limit the oldest entries
// are forgotten (their senders then hear vrsNone). Dispatch thread only.
class TVtRegistrationOutcomes {
public:
    static constexpr size_t DefaultLimit = 4096;
    explicit TVtRegistrationOutcomes(size_t limit = DefaultLimit) : FLimit(limit == 0 ? 1 : limit) {}

    void Record(uint64_t origin, const std::string& dispatchID, int32_t state, std::string text);
    // vrsNone with no text when nothing was recorded for the pair.
    TVtRegistrationAnswer Find(uint64_t origin, std::string_view dispatchID) const;
    size_t Size() const { return FItems.size(); }

private:
    struct TKey {
        uint64_t Origin;
        std::string ID;
    };
    struct TLess {
        bool operator()(const TKey& a, const TKey& b) const {
            if (a.Origin != b.Origin) return a.Origin < b.Origin;
            return CompareTextCI(a.ID, b.ID) < 0;
        }
    };
    struct TEntry {
        TVtRegistrationAnswer Answer;
        std::list<TKey>::iterator Pos;  // in FOrder
    };

    size_t FLimit;
    std::map<TKey, TEntry, TLess> FItems;
    // The keys from the least recently recorded to the latest.
    std::list<TKey> FOrder;
};

// The dispatcher's one worker: waits on the message-available event, takes
// messages from the queue in arrival order and acts on each: type 91 binds a
// dispatch ID, 92 removes a binding, any other type goes to the transporter
// bound to its dispatch ID unless its category or kind is blocked.
//
// A change of the bindings makes a save of the saved bindings due; the thread
// writes them at the end of its pass, but at most once a second, so that a
// flood of registrations costs a few writes of the file instead of one each.
// Destruction always saves.
class TVtDispatchThread {
public:
    // Loads the saved bindings, then starts the thread.
    TVtDispatchThread(TVantrelMessageQueue& queue, TVtEvent& signal, TVtDispatchIDTransporters& registry);
    // Asks the thread to terminate, waits for it, then saves the bindings.
    ~TVtDispatchThread();

    // Shortest time between two saves of the saved bindings.
    static constexpr std::chrono::milliseconds SaveInterval{1000};
    TVtDispatchThread(const TVtDispatchThread&) = delete;
    TVtDispatchThread& operator=(const TVtDispatchThread&) = delete;

    void Terminate() { FTerminated.store(true, std::memory_order_release); }
    // For a stop once the receivers are closed: the thread dispatches what
    // is still queued, until the deadline, then ends; what is left then is
    // counted in the log. Waits for the thread.
    void StopAfterDraining(std::chrono::steady_clock::time_point deadline);
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    // Waits until the thread body has ended.
    void WaitFor();
    // Asks the thread to close the files its destinations keep open; done on
    // the dispatch thread at its next pass (at most about a second later).
    void RequestCloseFiles();

    // Logs through the host when one is set.
    static void AddLogMessage(TLogMessageType type, std::string_view text);

    // Whether the thread is stuck: messages wait and it has not finished a
    // pass of its loop for `limit` (a destination that blocks holds it in
    // the middle of one). An idle thread finishes a pass at least once a
    // second. Any thread.
    bool Stalled(std::chrono::steady_clock::duration limit) const;
    // The number of registered dispatch IDs, as of the thread's last change
    // of the registry. Any thread.
    int BindingCount() const { return FBindingCount.load(std::memory_order_relaxed); }
    // The bindings as the thread last published them: after a change, at the
    // end of its pass, at most once a second. Any thread.
    std::shared_ptr<const std::vector<TVtBindingInfo>> Bindings() const;

private:
    void Execute();
    void DispatchNextMessage();
    void DispatchMessage(TVantrelMessage& msg);
    void Register(const TVantrelMessage& msg);
    // The error text when the sender may not register this destination
    // string (logged already), else nullopt.
    std::optional<std::string> RefuseBySender(const TVantrelMessage& msg);
    TVtTransporter* LocateTransporter(const std::string& dispatchID);
    void NotifyQueueEmptied();
    void MarkPass();
    // Notes a change of the registry: the count at once, the list later.
    void BindingsChanged();
    void PublishBindingsIfDue();
    void Drain();
    // How long the next wait may last: shorter when a save falls due sooner.
    uint32_t WaitTimeout() const;
    void SaveIfDue();
    void SaveBindings();
    // Called when the queue has drained: returns freed memory to the system
    // when the backlog since the last return was big.
    void ReturnMemoryAfterBacklog();
    // Called on every pass: while the backlog is above half the queue's
    // byte limit, returns freed memory once a second.
    void ReturnMemoryDuringBacklog();

    TVantrelMessageQueue& FQueue;
    TVtEvent& FSignal;
    TVtDispatchIDTransporters& FRegistry;
    TVtRegistrationOutcomes FOutcomes;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FCloseFilesRequested{false};
    // Set before FTerminated by StopAfterDraining.
    std::atomic<bool> FDrain{false};
    std::chrono::steady_clock::time_point FDrainDeadline{};
    // Dispatch thread only (and the destructor, once the thread has ended).
    bool FSaveDue = false;
    std::chrono::steady_clock::time_point FNextSave{};
    std::string FLastSaveError;
    // The largest backlog (bytes) seen since memory was last returned.
    int64_t FBacklogPeak = 0;
    std::chrono::steady_clock::time_point FNextMemoryReturn{};
    // When the thread last finished a pass (steady clock, nanoseconds).
    std::atomic<int64_t> FLastPass{0};
    std::atomic<int> FBindingCount{0};
    // Set when the registry changed since the bindings were last published.
    bool FBindingsChanged = true;
    std::chrono::steady_clock::time_point FNextBindingsPublish{};
    mutable std::mutex FBindingsLock;
    std::shared_ptr<const std::vector<TVtBindingInfo>> FBindings;  // under FBindingsLock
    // VtTestHoldFifoVariable as the thread started; empty almost always.
    std::string FTestHoldFifo;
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
