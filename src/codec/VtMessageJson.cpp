/*
 * Turns a message into one line of JSON. AppendJsonString writes escaped string literals, and
 * AppendJsonMessageFields writes every field as members through it. JsonMessageLine wraps those
 * members in braces and a line feed. The time stamp appears three ways: as raw Date/Time numbers,
 * as LocalTime text and as ISO Time.
 */
#include "codec/VtMessageJson.h"

#include "base/VtText.h"
#include "core/VtClock.h"

namespace vt {

void AppendJsonString(std::string& out, std::string_view raw) {
    const std::string text = SanitizeUtf8(raw);
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // The loop runs over bytes of the sanitized text; bytes of multi-byte UTF-8 sequences are 0x80
    // or above and go out unchanged through the default branch.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

void AppendJsonMessageFields(std::string& out, const TVantrelMessage& m) {
    // MsgType is the only member written without a leading comma; every later append starts with
    // one, so it must stay first.
    out += "\"MsgType\":" + std::to_string(m.MsgType());
    out += ",\"MsgContent\":" + std::to_string(m.MsgContent());
    const auto str = [&](const char* key, const std::string& v) {
        out += ",\"";
        out += key;
        out += "\":";
        AppendJsonString(out, v);
    };
    str("DispatchID", m.DispatchID());
    str("MsgText", m.MsgText());
    str("Details", m.Details());
    out += ",\"TimeStamp\":{\"Date\":" + std::to_string(m.TimeStamp().Date) +
           ",\"Time\":" + std::to_string(m.TimeStamp().Time) + "}";
    const std::string local = FormatTimeStamp(m.TimeStamp());
    out += ",\"LocalTime\":";
    // An empty formatted time means the stamp holds no valid time; writing null keeps the member
    // present.
    if (local.empty())
        out += "null";
    else
        AppendJsonString(out, local);
    out += ",\"ProcessID\":" + std::to_string(m.ProcessID());
    str("ThreadName", m.ThreadName());
    str("AppName", m.AppName());
    str("ComputerName", m.ComputerName());
    str("TypeName", m.TypeName());
    str("Category", m.Category());
    out += ",\"CategoryColor\":" + std::to_string(m.CategoryColor());
    out += ",\"CategoryFontColor\":" + std::to_string(m.CategoryFontColor());
    const std::string iso = FormatIsoTimeStamp(m.TimeStamp());
    out += ",\"Time\":";
    if (iso.empty())
        out += "null";
    else
        AppendJsonString(out, iso);
}

std::string JsonMessageLine(const TVantrelMessage& m) {
    std::string out = "{";
    AppendJsonMessageFields(out, m);
    out += "}\n";
    return out;
}

}  // namespace vt
