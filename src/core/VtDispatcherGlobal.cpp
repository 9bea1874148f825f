#include "core/VtDispatcherGlobal.h"

#include "base/VtText.h"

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

namespace {
constexpr std::string_view kSecretOption = "proxypassword=";

size_t FindSecretOption(std::string_view text, size_t from) {
    for (size_t i = from; i + kSecretOption.size() <= text.size(); ++i)
        if (SameTextAscii(text.substr(i, kSecretOption.size()), kSecretOption)) return i;
    return std::string_view::npos;
}
}  // namespace

std::string MaskSecrets(std::string_view text) {
    std::string out;
    size_t pos = 0;
    for (size_t at = FindSecretOption(text, 0); at != std::string_view::npos; at = FindSecretOption(text, pos)) {
        const size_t valueStart = at + kSecretOption.size();
        size_t valueEnd = text.find_first_of(";]\"", valueStart);
        if (valueEnd == std::string_view::npos) valueEnd = text.size();
        out.append(text.substr(pos, valueStart - pos));
        if (valueEnd > valueStart) out.append("***");
        pos = valueEnd;
    }
    out.append(text.substr(pos));
    return out;
}

void VtLog(TLogMessageType type, std::string_view text) {
    IVtDispatcherHost* host = VtHost();
    if (host == nullptr) return;
    if (FindSecretOption(text, 0) == std::string_view::npos) {
        host->AddLogMessage(type, text);
    } else {
        host->AddLogMessage(type, MaskSecrets(text));
    }
}

}  // namespace vt
