/*
 * Builds outgoing messages for an instrumented process. Stamped fills the type, dispatch ID,
 * current time, process ID, calling thread's display name, application name and computer name.
 * LogEntry, Registration and Unregistration each start from Stamped and then add their own text
 * fields.
 */
#include "client/VtClientMessage.h"

#include <filesystem>

#include "base/VtText.h"
#include "config/VantrelPlatform.h"
#include "core/VtClock.h"
#include "platform/VtOs.h"
#include "platform/VtOsThreadName.h"

namespace vt {
TVtSenderIdentity TVtSenderIdentity::OfThisProcess() {
    TVtSenderIdentity id;
    id.ProcessID = os::CurrentProcessId();
    // Only the file name of the executable path is kept. It passes through SanitizeUtf8 so that
    // the message carries valid UTF-8.
    id.AppName = SanitizeUtf8(std::filesystem::path(os::ExecutablePath()).filename().string());
    id.ComputerName = SanitizeUtf8(GetLocalComputerName());
    return id;
}

std::string CurrentThreadDisplayName() {
    if (os::IsMainThread()) return "Main";
    return SanitizeUtf8(os::CurrentThreadName());
}

TVantrelMessage TVtMessageBuilder::Stamped(int32_t msgType) const {
    TVantrelMessage m;
    m.SetMsgType(msgType);
    m.SetDispatchID(FDispatchID);
    m.SetTimeStamp(VtTimeStampNow());
    m.SetProcessID(FIdentity.ProcessID);
    // The thread name is read on every call, so a builder shared between threads stamps each
    // message with the thread that made it.
    m.SetThreadName(CurrentThreadDisplayName());
    m.SetAppName(FIdentity.AppName);
    m.SetComputerName(FIdentity.ComputerName);
    return m;
}

TVantrelMessage TVtMessageBuilder::LogEntry(int32_t msgType, std::string_view text, std::string_view details,
                                            std::string_view category) const {
    TVantrelMessage m = Stamped(msgType);
    m.SetMsgText(SanitizeUtf8(text));
    m.SetDetails(SanitizeUtf8(details));
    m.SetCategory(SanitizeUtf8(category));
    return m;
}

TVantrelMessage TVtMessageBuilder::Registration(std::string_view destination) const {
    TVantrelMessage m = Stamped(vmtRegister);
    // The destination travels in the message text field.
    m.SetMsgText(SanitizeUtf8(destination));
    return m;
}

TVantrelMessage TVtMessageBuilder::Unregistration() const { return Stamped(vmtUnregister); }

}  // namespace vt
