// The dispatch thread.

#include <exception>

#include "base/VtText.h"
#include "config/VtDispatcherSettings.h"
#include "core/VtLogTexts.h"
#include "core/VtMessagePool.h"
#include "dispatch/VantrelDispatcher.h"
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
    FThread = std::thread([this] { Execute(); });
}

TVtDispatchThread::~TVtDispatchThread() {
    Terminate();
    // Wake an idle thread at once instead of after its wait time-out.
    FSignal.SetEvent();
    WaitFor();
    try {
        FRegistry.SaveDispatchIDs();
    } catch (const std::exception& e) {
        AddLogMessage(lmError, std::string(texts::SaveIDsException) + e.what());
    }
}

void TVtDispatchThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TVtDispatchThread::RequestCloseFiles() {
    FCloseFilesRequested.store(true, std::memory_order_release);
    FSignal.SetEvent();
}

void TVtDispatchThread::AddLogMessage(TLogMessageType type, std::string_view text) { VtLog(type, text); }

void TVtDispatchThread::Execute() {
    os::SetCurrentThreadName("vt-dispatch");
    if (VtHost() == nullptr) return;
    os::LowerCurrentThreadPriority();
    try {
        while (!Terminated()) {
            switch (FSignal.WaitFor(kWaitTimeoutMs)) {
                case wrSignaled:
                    if (FQueue.RequestEmpty()) {
                        FQueue.SetRequestEmpty(false);
                        FQueue.Empty(true);
                    } else {
                        for (int n = 0; n < kMaxMessagesPerWake && !FQueue.IsEmpty() && !Terminated() &&
                                        !FQueue.RequestEmpty();
                             ++n)
                            DispatchNextMessage();
                    }
                    if (FQueue.IsEmpty()) {
                        // Nothing may stay buffered in the process while idle.
                        NotifyQueueEmptied();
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
            if (FCloseFilesRequested.exchange(false, std::memory_order_acq_rel)) {
                FRegistry.ForEachTransporter([](TVtTransporter& t) { t.CloseFiles(); });
            }
        }
        NotifyQueueEmptied();
    } catch (const std::exception& e) {
        AddLogMessage(lmError, std::string(texts::DispatchThreadException) + e.what());
    }
}

void TVtDispatchThread::NotifyQueueEmptied() {
    if (!FDispatchedSinceEmpty) return;
    FDispatchedSinceEmpty = false;
    FRegistry.ForEachTransporter([](TVtTransporter& t) {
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
    FDispatchedSinceEmpty = true;
    try {
        DispatchMessage(*msg);
    } catch (const std::exception& e) {
        AddLogMessage(lmError, std::string(texts::DispatchMessageException) + e.what());
    }
    RecycleMessage(std::move(msg));
}

void TVtDispatchThread::DispatchMessage(TVantrelMessage& msg) {
    switch (msg.MsgType()) {
        case vmtRegister: {
            const int32_t result = FRegistry.RegisterDispatchID(msg.DispatchID(), msg.MsgText());
            const char* format = result > 0 ? texts::RegistrationSucceeded : texts::RegistrationFailed;
            if (result > 0) FRegistry.SaveDispatchIDs();
            AddLogMessage(lmRegister, FormatBindingText(format, msg, msg.MsgText()));
            return;
        }
        case vmtUnregister: {
            int idx = 0;
            if (!FRegistry.Find(msg.DispatchID(), idx)) return;
            const std::string description = TVtDispatchIDTransporters::Description(FRegistry.GetTransporter(idx));
            FRegistry.Delete(idx);
            FRegistry.SaveDispatchIDs();
            AddLogMessage(lmUnregister, FormatBindingText(texts::Unregistration, msg, description));
            return;
        }
        default:
            break;
    }
    if (IVtDispatcherHost* host = VtHost(); host != nullptr) {
        if (const TVtDispatcherSettings* settings = host->Settings(); settings != nullptr) {
            const int32_t type = msg.MsgType();
            if (type >= 0 && type < VantrelMessagesCount && settings->BlockedMessages().test(static_cast<size_t>(type)))
                return;
            if (!msg.Category().empty() && settings->Categories().GetBlocked(msg.Category())) return;
        }
    }
    if (TVtTransporter* t = LocateTransporter(msg.DispatchID())) {
        t->SendMessage(msg);
    } else {
        AddLogMessage(lmWarning, VtFormat(texts::TransporterNotFound, msg.DispatchID()));
    }
}

TVtTransporter* TVtDispatchThread::LocateTransporter(const std::string& dispatchID) {
    try {
        int idx = 0;
        if (!FRegistry.Find(dispatchID, idx)) return nullptr;
        return &FRegistry.GetTransporter(idx);
    } catch (const std::exception& e) {
        AddLogMessage(lmError, VtFormat(texts::TransporterNotLocated, dispatchID, std::string(e.what())));
        return nullptr;
    }
}

}  // namespace vt
