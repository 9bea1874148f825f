#include "core/VtDispatcherGlobal.h"

#include "core/VtText.h"

namespace vt {
namespace {
std::atomic<IVtDispatcherHost*> gHost{nullptr};
}

TLogMessageType StrToLogMessageType(std::string_view name) {
    for (size_t i = 0; i < LogMessageTypeNames.size(); ++i)
        if (SameTextAscii(LogMessageTypeNames[i], name)) return static_cast<TLogMessageType>(i);
    return lmRegister;
}

void SetVtHost(IVtDispatcherHost* host) { gHost.store(host, std::memory_order_release); }

IVtDispatcherHost* VtHost() { return gHost.load(std::memory_order_acquire); }

void VtLog(TLogMessageType type, std::string_view text) {
    if (IVtDispatcherHost* host = VtHost()) host->AddLogMessage(type, text);
}

}  // namespace vt
