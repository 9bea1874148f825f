// The dispatch thread.

#include <algorithm>
#include <exception>

#include "base/VtText.h"
#include "config/VtDispatcherSettings.h"
#include "core/VtFormatCodes.h"
#include "core/VtLogTexts.h"
#include "core/VtMetrics.h"
#include "core/VtMessagePool.h"
#include "dispatch/VantrelDispatcher.h"
#include "dispatch/VtRegistrationPolicy.h"
#include "platform/VtOs.h"
#include "platform/VtOsThread.h"
#include "platform/VtOsThreadName.h"
#include "transporters/VtTransporters.h"

namespace vt {

namespace {
constexpr uint32_t kWaitTimeoutMs = 1000;
constexpr size_t kShownIDUnits = 8;
// Messages handled per wake-up before the thread looks at its event again.
// Waiting once per message costs a lock round trip each; the bound keeps
// shutdown and close-files requests prompt under a steady flood.
constexpr int kMaxMessagesPerWake = 256;
// A backlog of this many bytes, once drained, has its memory given back.
constexpr int64_t kReturnMemoryAfterBytes = 32 * 1024 * 1024;
// While such a backlog lasts, memory is given back this often.
constexpr std::chrono::seconds kReturnMemoryEvery{1};
// How long a registration may wait for a destination's host name to be looked
// up, to learn whether it is this machine: the dispatch thread waits meanwhile.
constexpr std::chrono::milliseconds kLoopLookupBound{500};

std::string FormatBindingText(const char* format, const TVantrelMessage& msg, const std::string& last) {
    return VtFormat(format, Utf16Prefix(msg.DispatchID(), kShownIDUnits), msg.ComputerName(), msg.AppName(),
                    static_cast<int>(static_cast<int32_t>(msg.ProcessID())), msg.Category(), last);
}
}  // namespace

TVtDispatchThread::TVtDispatchThread(TVantrelMessageQueue& queue, TVtEvent& signal,
                                     TVtDispatchIDTransporters& registry)
    : FQueue(queue), FSignal(signal), FRegistry(registry) {
    try {
        FRegistry.LoadDispatchIDs();
    } catch (const std::exception& e) {
        // An unreadable file must not keep the dispatcher from starting.
        AddLogMessage(lmError, std::string(texts::LoadIDsException) + e.what());
    }
    BindingsChanged();
    MarkPass();
    FTestHoldFifo = os::GetEnv(VtTestHoldFifoVariable).value_or("");
    FThread = std::thread([this] { Execute(); });
}

TVtDispatchThread::~TVtDispatchThread() {
    Terminate();
    // Wake an idle thread at once instead of after its wait time-out.
    FSignal.SetEvent();
    WaitFor();
    // Also when nothing changed: expired bindings go at every stop. A failure
    // here is the last word on the file, so it is logged even when the same
    // failure was logged before.
    FLastSaveError.clear();
    SaveBindings();
}

void TVtDispatchThread::StopAfterDraining(std::chrono::steady_clock::time_point deadline) {
    FDrainDeadline = deadline;
    FDrain.store(true, std::memory_order_release);
    Terminate();
    FSignal.SetEvent();
    WaitFor();
}

void TVtDispatchThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TVtDispatchThread::RequestCloseFiles() {
    FCloseFilesRequested.store(true, std::memory_order_release);
    FSignal.SetEvent();
}

void TVtDispatchThread::AddLogMessage(TLogMessageType type, std::string_view text) { VtLog(type, text); }

uint32_t TVtDispatchThread::WaitTimeout() const {
    if (!FSaveDue) return kWaitTimeoutMs;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(FNextSave - std::chrono::steady_clock::now());
    return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, kWaitTimeoutMs));
}

void TVtDispatchThread::SaveIfDue() {
    if (FSaveDue && std::chrono::steady_clock::now() >= FNextSave) SaveBindings();
}

void TVtDispatchThread::SaveBindings() {
    FSaveDue = false;
    try {
        FRegistry.SaveDispatchIDs();
        // A save drops the bindings that have expired.
        BindingsChanged();
        FLastSaveError.clear();
    } catch (const std::exception& e) {
        // Tried again a second later; a failure that persists (a full disk)
        // is logged once, not every second.
        FSaveDue = true;
        if (FLastSaveError != e.what()) AddLogMessage(lmError, std::string(texts::SaveIDsException) + e.what());
        FLastSaveError = e.what();
    }
    // Counted from the end of the save, so that even a slow save leaves the
    // thread most of its time for dispatching.
    FNextSave = std::chrono::steady_clock::now() + SaveInterval;
}

void TVtDispatchThread::BindingsChanged() {
    FBindingCount.store(FRegistry.Count(), std::memory_order_relaxed);
    FBindingsChanged = true;
}

void TVtDispatchThread::PublishBindingsIfDue() {
    if (!FBindingsChanged) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < FNextBindingsPublish) return;
    auto list = std::make_shared<const std::vector<TVtBindingInfo>>(FRegistry.BindingList());
    {
        std::lock_guard lock(FBindingsLock);
        FBindings = std::move(list);
    }
    FBindingsChanged = false;
    FNextBindingsPublish = now + std::chrono::seconds(1);
}

std::shared_ptr<const std::vector<TVtBindingInfo>> TVtDispatchThread::Bindings() const {
    std::lock_guard lock(FBindingsLock);
    return FBindings;
}

void TVtDispatchThread::MarkPass() {
    FLastPass.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool TVtDispatchThread::Stalled(std::chrono::steady_clock::duration limit) const {
    if (FQueue.IsEmpty()) return false;
    const std::chrono::steady_clock::time_point last{
        std::chrono::steady_clock::duration(FLastPass.load(std::memory_order_relaxed))};
    return std::chrono::steady_clock::now() - last > limit;
}

void TVtDispatchThread::Execute() {
    os::SetCurrentThreadName("vt-dispatch");
    if (VtHost() == nullptr) return;
    os::LowerCurrentThreadPriority();
    try {
        while (!Terminated()) {
            switch (FSignal.WaitFor(WaitTimeout())) {
                case wrSignaled:
                    if (FQueue.RequestEmpty()) {
                        FQueue.SetRequestEmpty(false);
                        FQueue.Empty(true);
                    } else {
                        FBacklogPeak = std::max(FBacklogPeak, FQueue.BacklogBytes());
                        ReturnMemoryDuringBacklog();
                        for (int n = 0; n < kMaxMessagesPerWake && !FQueue.IsEmpty() && !Terminated() &&
                                        !FQueue.RequestEmpty();
                             ++n)
                            DispatchNextMessage();
                    }
                    if (FQueue.IsEmpty()) {
                        // Nothing may stay buffered in the process while idle.
                        NotifyQueueEmptied();
                        ReturnMemoryAfterBacklog();
                        FSignal.ResetEvent();
                        // A message appended between the test and the reset
                        // would otherwise wait for the time-out.
                        if (!FQueue.IsEmpty()) FSignal.SetEvent();
                    }
                    break;
                case wrTimeout:
                    if (!FQueue.IsEmpty()) FSignal.SetEvent();
                    break;
                default:
                    break;
            }
            SaveIfDue();
            if (FCloseFilesRequested.exchange(false, std::memory_order_acq_rel)) {
                FRegistry.ForEachTransporter([](TVtTransporter& t) { t.CloseFiles(); });
            }
            PublishBindingsIfDue();
            MarkPass();
        }
        if (FDrain.load(std::memory_order_acquire)) Drain();
        NotifyQueueEmptied();
    } catch (const std::exception& e) {
        AddLogMessage(lmError, std::string(texts::DispatchThreadException) + e.what());
    }
}

void TVtDispatchThread::Drain() {
    // Every message was acknowledged to its sender; the receivers are closed,
    // so the queue only shrinks now.
    while (!FQueue.IsEmpty() && std::chrono::steady_clock::now() < FDrainDeadline) {
        DispatchNextMessage();
        SaveIfDue();
    }
    int64_t left = 0;
    while (std::unique_ptr<TVantrelMessage> msg = FQueue.TakeFirst()) {
        ++left;
        RecycleMessage(std::move(msg));
    }
    if (left > 0) AddLogMessage(lmWarning, VtFormat(texts::NotDispatchedAtShutdown, static_cast<int>(left)));
}

void TVtDispatchThread::ReturnMemoryAfterBacklog() {
    // The messages of a big backlog were allocated and freed by other
    // threads; the allocator keeps what they took, in their arenas, for
    // ever unless asked. Small backlogs are left alone: giving memory back
    // costs time, and a busy dispatcher would soon take it again.
    if (FBacklogPeak < kReturnMemoryAfterBytes) return;
    FBacklogPeak = 0;
    os::ReturnFreeMemory();
}

void TVtDispatchThread::ReturnMemoryDuringBacklog() {
    // While a big backlog lasts, the receivers' threads allocate in arenas of
    // their own what this thread frees; each arena keeps its own high-water
    // mark, and together they can hold twice the queue's limit. Now and then
    // the free part is given back; only for a backlog near the limit, since
    // it stalls the receivers' allocations for a moment.
    if (FQueue.BacklogBytes() < FQueue.ByteLimit() / 2) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < FNextMemoryReturn) return;
    FNextMemoryReturn = now + kReturnMemoryEvery;
    os::ReturnFreeMemory();
}

void TVtDispatchThread::NotifyQueueEmptied() {
    // Only the destinations that were given messages can hold any back; with
    // many IDs registered, asking every one would cost more than the work.
    FRegistry.ForEachUsedTransporter([](TVtTransporter& t) {
        try {
            t.QueueEmptied();
        } catch (const std::exception& e) {
            AddLogMessage(lmError, std::string(texts::FlushException) + e.what());
        }
    });
}

void TVtDispatchThread::DispatchNextMessage() {
    std::unique_ptr<TVantrelMessage> msg = FQueue.TakeFirst();
    if (!msg) {
        AddLogMessage(lmWarning, texts::QueueProblem);
        FSignal.ResetEvent();
        return;
    }
    try {
        DispatchMessage(*msg);
    } catch (const std::exception& e) {
        AddLogMessage(lmError, std::string(texts::DispatchMessageException) + e.what());
    }
    RecycleMessage(std::move(msg));
}

std::optional<std::string> TVtDispatchThread::RefuseBySender(const TVantrelMessage& msg) {
    if (msg.SenderTrusted()) return std::nullopt;
    IVtDispatcherHost* host = VtHost();
    const TVtDispatcherSettings* settings = host != nullptr ? host->Settings() : nullptr;
    const std::string allowed =
        settings != nullptr ? settings->Security()->RemoteDestinations : std::string(VtDefaultRemoteDestinations);
    const std::optional<std::string> refused = FirstRefusedDestination(msg.MsgText(), allowed);
    if (!refused) return std::nullopt;
    const std::string sender = msg.SenderAddress().empty() ? std::string(texts::UnknownSender) : msg.SenderAddress();
    std::string text = VtFormat(texts::DestinationNotAllowed, *refused, sender);
    AddLogMessage(lmError, text);
    return text;
}

void TVtDispatchThread::Register(const TVantrelMessage& msg) {
    TVtRegistrationOutcome outcome;
    int32_t result = 0;
    if (std::optional<std::string> refusal = RefuseBySender(msg)) {
        // Nothing of the string is set up: a File destination would already
        // have created its file.
        outcome.State = vrsRefused;
        outcome.Text = std::move(*refusal);
    } else {
        const TVtListeningPorts own = VtHost() != nullptr ? VtHost()->ListeningPorts() : TVtListeningPorts{};
        result = FRegistry.RegisterDispatchID(msg.DispatchID(), msg.MsgText(), &outcome,
                                              [own](const TVtTransporter& t) {
                                                  if (!PointsAtThisDispatcher(t, own, kLoopLookupBound)) return true;
                                                  AddLogMessage(lmError, VtFormat(texts::DestinationPointsHere,
                                                                                  TVtDispatchIDTransporters::Description(t)));
                                                  return false;
                                              });
    }
    if (result > 0) FSaveDue = true;
    BindingsChanged();
    // "kept": the ID was bound already, and that binding stays.
    TVtMetrics::Add(result <= 0         ? Metrics().RegistrationsRefused
                    : outcome.Existing ? Metrics().RegistrationsKept
                                       : Metrics().RegistrationsBound);
    if (outcome.Existing) {
        // The binding in force is what the line names, not the one refused.
        AddLogMessage(lmRegister, FormatBindingText(texts::RegistrationKept, msg, outcome.Text));
    } else {
        const char* format = result > 0 ? texts::RegistrationSucceeded : texts::RegistrationFailed;
        AddLogMessage(lmRegister, FormatBindingText(format, msg, msg.MsgText()));
    }
    if (msg.Origin() != 0) FOutcomes.Record(msg.Origin(), msg.DispatchID(), outcome.State, std::move(outcome.Text));
}

void TVtDispatchThread::DispatchMessage(TVantrelMessage& msg) {
    if (const std::shared_ptr<TVtResultTicket>& ticket = msg.ResultTicket()) {
        ticket->Answer(FOutcomes.Find(msg.Origin(), msg.DispatchID()));
        return;
    }
    switch (msg.MsgType()) {
        case vmtRegister:
            Register(msg);
            return;
        case vmtUnregister: {
            const TVtTransporter* bound = FRegistry.Find(msg.DispatchID());
            if (bound == nullptr) return;
            const std::string description = TVtDispatchIDTransporters::Description(*bound);
            FRegistry.Delete(msg.DispatchID());
            BindingsChanged();
            FSaveDue = true;
            AddLogMessage(lmUnregister, FormatBindingText(texts::Unregistration, msg, description));
            return;
        }
        default:
            break;
    }
    if (!FTestHoldFifo.empty() && msg.DispatchID() == VtTestHoldDispatchID) {
        os::WaitForFifoReader(FTestHoldFifo);
        return;
    }
    if (IVtDispatcherHost* host = VtHost(); host != nullptr) {
        if (const TVtDispatcherSettings* settings = host->Settings(); settings != nullptr) {
            const int32_t type = msg.MsgType();
            if (type >= 0 && type < VantrelMessagesCount && settings->BlockedMessages().test(static_cast<size_t>(type))) {
                TVtMetrics::Add(Metrics().BlockedByType);
                return;
            }
            if (!msg.Category().empty() && settings->Categories().GetBlocked(msg.Category())) {
                TVtMetrics::Add(Metrics().BlockedByCategory);
                return;
            }
        }
    }
    if (TVtTransporter* t = LocateTransporter(msg.DispatchID())) {
        TVtMetrics::Add(Metrics().Dispatched);
        t->SendMessage(msg);
    } else {
        TVtMetrics::Add(Metrics().Unrouted);
        AddLogMessage(lmWarning, VtFormat(texts::TransporterNotFound, msg.DispatchID()));
    }
}

TVtTransporter* TVtDispatchThread::LocateTransporter(const std::string& dispatchID) {
    try {
        return FRegistry.FindForMessage(dispatchID);
    } catch (const std::exception& e) {
        AddLogMessage(lmError, VtFormat(texts::TransporterNotLocated, dispatchID, std::string(e.what())));
        return nullptr;
    }
}

// ===========================================================================
// TVtRegistrationOutcomes

void TVtRegistrationOutcomes::Record(uint64_t origin, const std::string& dispatchID, int32_t state, std::string text) {
    TKey key{origin, dispatchID};
    const auto it = FItems.find(key);
    if (it != FItems.end()) {
        it->second.Answer = {state, std::move(text)};
        FOrder.splice(FOrder.end(), FOrder, it->second.Pos);
        return;
    }
    if (FItems.size() >= FLimit) {
        FItems.erase(FOrder.front());
        FOrder.pop_front();
    }
    FOrder.push_back(key);
    FItems.emplace(std::move(key), TEntry{{state, std::move(text)}, std::prev(FOrder.end())});
}

TVtRegistrationAnswer TVtRegistrationOutcomes::Find(uint64_t origin, std::string_view dispatchID) const {
    const auto it = FItems.find(TKey{origin, std::string(dispatchID)});
    if (it == FItems.end()) return {vrsNone, {}};
    return it->second.Answer;
}

}  // namespace vt
