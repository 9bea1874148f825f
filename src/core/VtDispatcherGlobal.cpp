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
constexpr std::string_view kSecretName = "ProxyPassword";

// Where "ProxyPassword=" (any letter case) next occurs from `from` on.
size_t FindSecretOption(std::string_view text, size_t from) {
    const size_t n = kSecretName.size() + 1;
    for (size_t i = from; i + n <= text.size(); ++i)
        if (text[i + kSecretName.size()] == '=' && SameTextAscii(text.substr(i, kSecretName.size()), kSecretName))
            return i;
    return std::string_view::npos;
}

// The end of the value that starts at `start`, found as the destination
// parser finds it: an option item ends at a ";" outside brackets, and the
// options end at the "]" that closes the bracket they stand in. Brackets
// inside the value nest; every other character, quotes included, is part
// of the value. Without either end the value runs to the end of the text.
size_t SecretValueEnd(std::string_view text, size_t start) {
    int depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (--depth < 0) return i;
        } else if (c == ';' && depth <= 0) {
            return i;
        }
    }
    return text.size();
}
}  // namespace

bool IsSecretOptionName(std::string_view name) { return SameTextAscii(name, kSecretName); }

std::string MaskSecrets(std::string_view text) {
    std::string out;
    size_t pos = 0;
    for (size_t at = FindSecretOption(text, 0); at != std::string_view::npos; at = FindSecretOption(text, pos)) {
        const size_t valueStart = at + kSecretName.size() + 1;
        const size_t valueEnd = SecretValueEnd(text, valueStart);
        out.append(text.substr(pos, valueStart - pos));
        if (valueEnd > valueStart) out.append("***");
        pos = valueEnd;
    }
    out.append(text.substr(pos));
    return out;
}

namespace {
thread_local TVtLogCapture* tCapture = nullptr;
}

TVtLogCapture::TVtLogCapture() : FOuter(tCapture) { tCapture = this; }

TVtLogCapture::~TVtLogCapture() { tCapture = FOuter; }

void VtLog(TLogMessageType type, std::string_view text) {
    if (type == lmError && tCapture != nullptr) tCapture->Add(MaskSecrets(text));
    IVtDispatcherHost* host = VtHost();
    if (host == nullptr) return;
    if (FindSecretOption(text, 0) == std::string_view::npos) {
        host->AddLogMessage(type, text);
    } else {
        host->AddLogMessage(type, MaskSecrets(text));
    }
}

}  // namespace vt
