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
// Options whose whole value is a secret, and the one whose values are:
// "Headers=name:value,name:value" keeps the header names.
constexpr std::string_view kSecretName = "ProxyPassword";
constexpr std::string_view kHeadersName = "Headers";

// Where "<name>=" (any letter case) of a secret option next occurs from
// `from` on, and which name it is.
size_t FindSecretOption(std::string_view text, size_t from, std::string_view& name) {
    for (size_t i = from; i < text.size(); ++i) {
        for (const std::string_view n : {kSecretName, kHeadersName}) {
            if (i + n.size() + 1 <= text.size() && text[i + n.size()] == '=' && SameTextAscii(text.substr(i, n.size()), n)) {
                name = n;
                return i;
            }
        }
    }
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

// The password of the next URL with one ("scheme://user:password@host")
// from `from` on: its first character and its end, or npos. The part
// before the host ends at "/", "?" or "#" as in any URL, and also where a
// destination string or a log line ends the URL (";", "]", a quote or a
// blank); within it the last "@" ends the password, which starts after the
// first ":".
size_t FindUrlPassword(std::string_view text, size_t from, size_t& end) {
    for (size_t scheme = text.find("://", from); scheme != std::string_view::npos;
         scheme = text.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        size_t stop = start;
        while (stop < text.size()) {
            const char c = text[stop];
            if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '?' || c == '#' || c == ';' || c == ']' ||
                c == '"' || c == '\'')
                break;
            ++stop;
        }
        const std::string_view authority = text.substr(start, stop - start);
        const size_t at = authority.rfind('@');
        if (at == std::string_view::npos) continue;
        const size_t colon = authority.substr(0, at).find(':');
        if (colon == std::string_view::npos || colon + 1 == at) continue;  // no password, or an empty one
        end = start + at;
        return start + colon + 1;
    }
    return std::string_view::npos;
}

std::string MaskUrlPasswords(std::string text) {
    size_t end = 0;
    for (size_t at = FindUrlPassword(text, 0, end); at != std::string_view::npos;
         at = FindUrlPassword(text, at + 3, end))
        text.replace(at, end - at, "***");
    return text;
}

// "name:value,name:value" with every value as "***".
void AppendMaskedHeaders(std::string& out, std::string_view value) {
    bool first = true;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view item = value.substr(0, comma);
        if (!first) out += ',';
        first = false;
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            // No name to keep: all of it may be a value.
            if (!item.empty()) out += "***";
        } else {
            out.append(item.substr(0, colon + 1));
            if (colon + 1 < item.size()) out += "***";
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}
}  // namespace

bool IsSecretOptionName(std::string_view name) {
    return SameTextAscii(name, kSecretName) || SameTextAscii(name, kHeadersName);
}

std::string MaskSecrets(std::string_view text) {
    std::string out;
    size_t pos = 0;
    std::string_view name;
    for (size_t at = FindSecretOption(text, 0, name); at != std::string_view::npos;
         at = FindSecretOption(text, pos, name)) {
        const size_t valueStart = at + name.size() + 1;
        const size_t valueEnd = SecretValueEnd(text, valueStart);
        out.append(text.substr(pos, valueStart - pos));
        if (name == kHeadersName) {
            AppendMaskedHeaders(out, text.substr(valueStart, valueEnd - valueStart));
        } else if (valueEnd > valueStart) {
            out.append("***");
        }
        pos = valueEnd;
    }
    out.append(text.substr(pos));
    return MaskUrlPasswords(std::move(out));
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
    std::string_view secret;
    size_t end = 0;
    if (FindSecretOption(text, 0, secret) == std::string_view::npos &&
        FindUrlPassword(text, 0, end) == std::string_view::npos) {
        host->AddLogMessage(type, text);
    } else {
        host->AddLogMessage(type, MaskSecrets(text));
    }
}

}  // namespace vt
