#include "core/VantrelMessage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "base/VtErrors.h"
#include "base/VtIntText.h"
#include "base/VtText.h"
#include "core/VtFormatCodes.h"
#include "core/VtLogTexts.h"

namespace vt {
namespace {

// Type codes kept by SetMsgType (all below 96) and content codes below 1000
// kept by SetMsgContent (all below 48), as bit sets over the code.
constexpr uint64_t Bits(std::initializer_list<int> codes) {
    uint64_t b = 0;
    for (int c : codes) b |= uint64_t{1} << c;
    return b;
}
constexpr uint64_t kTypeCodesLow = Bits({0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 23, 24, 25, 26, 27, 28, 29,
                                         30, 37, 39, 40, 42, 43, 45});
constexpr uint64_t kTypeCodesHigh = Bits({91 - 64, 92 - 64, 93 - 64});
constexpr uint64_t kContentCodes = Bits({4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 31, 32, 33, 34, 35, 36,
                                         38, 41, 44});

bool IsTypeCode(uint32_t v) {
    if (v < 64) return (kTypeCodesLow >> v) & 1;
    if (v < 96) return (kTypeCodesHigh >> (v - 64)) & 1;
    return false;
}

bool IsSmallContentCode(uint32_t v) { return v < 48 && ((kContentCodes >> v) & 1); }

// Bytes that force an item into quotes: the control characters from 0x01,
// the space, the double quote and the delimiter. Bytes of multi-byte UTF-8
// characters are all 0x80 or above and never do.
constexpr std::array<bool, 256> kNeedsQuote = [] {
    std::array<bool, 256> t{};
    for (int c = 0x01; c <= 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['|'] = true;
    return t;
}();

bool NeedsQuoting(std::string_view v) {
    for (const char c : v)
        if (kNeedsQuote[static_cast<unsigned char>(c)]) return true;
    return false;
}

// Appends `key` (with its "=") and `value` as one item, quoted when needed.
void AppendTextItem(std::string& out, std::string_view key, std::string_view value) {
    if (!NeedsQuoting(value)) {
        out.append(key);
        out.append(value);
        return;
    }
    out.push_back('"');
    out.append(key);
    size_t start = 0;
    for (;;) {
        const size_t q = value.find('"', start);
        if (q == std::string_view::npos) break;
        out.append(value.substr(start, q + 1 - start));
        out.push_back('"');
        start = q + 1;
    }
    out.append(value.substr(start));
    out.push_back('"');
}

template <class T>
void AppendInt(std::string& out, T v) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Error texts quote the value as received; a value of megabytes must not
// become a log line of megabytes.
std::string ValueForError(std::string_view v) {
    constexpr size_t kMax = 64;
    if (v.size() <= kMax) return std::string(v);
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    std::string s(v.substr(0, cut));
    s += "...";
    return s;
}

int32_t Int32Value(std::string_view value, const char* property) {
    int32_t v = 0;
    switch (ParseInt32Text(value, v)) {
        case TIntTextResult::Ok:
            return v;
        case TIntTextResult::OutOfRange:
            throw EVtRangeError(VtFormat(texts::MessageValueOutOfRange, ValueForError(value), property,
                                         "-2147483648..2147483647"));
        case TIntTextResult::NotANumber:
            break;
    }
    throw EVtConvertError(VtFormat(texts::MessageValueNotInteger, ValueForError(value), property));
}

uint32_t UInt32Value(std::string_view value, const char* property) {
    uint32_t v = 0;
    switch (ParseUInt32Text(value, v)) {
        case TIntTextResult::Ok:
            return v;
        case TIntTextResult::OutOfRange:
            throw EVtRangeError(
                VtFormat(texts::MessageValueOutOfRange, ValueForError(value), property, "0..4294967295"));
        case TIntTextResult::NotANumber:
            break;
    }
    throw EVtConvertError(VtFormat(texts::MessageValueNotInteger, ValueForError(value), property));
}

// Validity check with an ASCII fast path: eight bytes at a time until the
// first byte with the high bit set, then the full decoder from there.
bool IsValidUtf8Fast(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return IsValidUtf8(s.substr(i));
    return true;
}

bool PointsInto(std::string_view text, const std::string& s) {
    const std::less<const char*> lt;
    return !lt(text.data(), s.data()) && lt(text.data(), s.data() + s.size());
}

// U+0001 to U+0020. A NUL has ended the text before splitting; counting it
// as blank too keeps the splitting loop moving forward whatever it is given.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Where an unquoted item ends: at the first blank or "|". Eight bytes are
// looked at together while none of them can be one; the last few one by one.
const char* UnquotedItemEnd(const char* p, const char* const end) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighBits = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        // Whether some byte is below 0x21, or is "|" (a zero byte after the
        // exclusive or): the usual tests for a byte below a bound, exact as
        // to whether there is one.
        const uint64_t bars = w ^ (kOnes * '|');
        if ((((w - kOnes * 0x21) & ~w) | ((bars - kOnes) & ~bars)) & kHighBits) break;
        p += 8;
    }
    while (p < end && !IsBlank(*p) && *p != '|') ++p;
    return p;
}

}  // namespace

void TVantrelMessage::Clear() {
    FMsgType = 0;
    FMsgContent = vmtDefaultContent;
    FDispatchID.clear();
    FMsgText.clear();
    FDetails.clear();
    FTimeStamp = TTimeStamp{};
    FProcessID = 0;
    FThreadName.clear();
    FAppName.clear();
    FComputerName.clear();
    FTypeName.clear();
    FCategory.clear();
    FCategoryColor = vmtNoCategoryColor;
    FCategoryFontColor = vmtNoCategoryFontColor;
    FRouting = TRouting{};
}

TVtResultTicket::~TVtResultTicket() {
    try {
        Answer({vrsUnanswered, {}});
    } catch (...) {
        // Out of memory while answering: the receiver's own bound ends its wait.
    }
}

void TVtResultTicket::Answer(TVtRegistrationAnswer answer) {
    TAnswerFn fn = std::move(FAnswer);
    FAnswer = nullptr;
    if (fn) fn(std::move(answer));
}

uint64_t NewMessageOrigin() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

size_t TVantrelMessage::HeapBytes() const {
    size_t n = 0;
    for (const std::string* s : {&FDispatchID, &FMsgText, &FDetails, &FThreadName, &FAppName, &FComputerName,
                                 &FTypeName, &FCategory})
        n += s->capacity();
    return n;
}

// Comparisons are on the value taken as unsigned, so negative values are
// never codes.
void TVantrelMessage::SetMsgType(int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    if (IsTypeCode(u)) {
        FMsgType = value;
        return;
    }
    // A content code sent as type: the sender's older habit; keep the content.
    if (IsSmallContentCode(u)) SetMsgContent(value);
    FMsgType = 0;
}

void TVantrelMessage::SetMsgContent(int32_t value) {
    FMsgContent = (IsSmallContentCode(static_cast<uint32_t>(value)) || value >= 1000) ? value : vmtDefaultContent;
}

void TVantrelMessage::SetCategoryAlphaColors(uint32_t color, uint32_t fontColor) {
    const auto toBgr = [](uint32_t argb) {
        return static_cast<int32_t>(((argb & 0xFF) << 16) | (argb & 0xFF00) | ((argb >> 16) & 0xFF));
    };
    FCategoryColor = toBgr(color);
    FCategoryFontColor = toBgr(fontColor);
}

std::string TVantrelMessage::AsString() const {
    std::string s;
    AppendAsString(s);
    return s;
}

void TVantrelMessage::AppendAsString(std::string& out) const {
    out.reserve(out.size() + 192 + FDispatchID.size() + FMsgText.size() + FDetails.size() + FThreadName.size() +
                FAppName.size() + FComputerName.size() + FTypeName.size() + FCategory.size());
    out.append("MsgType=");
    AppendInt(out, FMsgType);
    out.append("|MsgContent=");
    AppendInt(out, FMsgContent);
    if (!FDispatchID.empty()) {
        out.push_back('|');
        AppendTextItem(out, "DispatchID=", FDispatchID);
    }
    out.push_back('|');
    AppendTextItem(out, "MsgText=", FMsgText);
    if (!FDetails.empty()) {
        out.push_back('|');
        AppendTextItem(out, "Details=", FDetails);
    }
    // The date comes first here although Time is the first part of the record.
    out.append("|TimeStamp=");
    AppendInt(out, FTimeStamp.Date);
    out.push_back('.');
    AppendInt(out, FTimeStamp.Time);
    out.append("|ProcessID=");
    AppendInt(out, FProcessID);
    out.push_back('|');
    AppendTextItem(out, "ThreadName=", FThreadName);
    out.push_back('|');
    AppendTextItem(out, "AppName=", FAppName);
    out.push_back('|');
    AppendTextItem(out, "ComputerName=", FComputerName);
    if (!FTypeName.empty()) {
        out.push_back('|');
        AppendTextItem(out, "TypeName=", FTypeName);
    }
    if (!FCategory.empty()) {
        out.push_back('|');
        AppendTextItem(out, "Category=", FCategory);
    }
    // Only the colour bits decide whether there is a colour; the whole value
    // (alpha byte included) is written when there is.
    if ((static_cast<uint32_t>(FCategoryColor) & 0xFFFFFF) != 0xFFFFFF) {
        out.append("|CategoryColor=");
        AppendInt(out, FCategoryColor);
    }
    if ((static_cast<uint32_t>(FCategoryFontColor) & 0xFFFFFF) != 0) {
        out.append("|CategoryFontColor=");
        AppendInt(out, FCategoryFontColor);
    }
}

std::string TVantrelMessage::AsTransportPacket() const {
    std::string s;
    AppendAsTransportPacket(s);
    return s;
}

void TVantrelMessage::AppendAsTransportPacket(std::string& out) const {
    out.append("<BOM>");
    AppendAsString(out);
    out.append("<EOM>");
}

const TVantrelMessageProperty* TVantrelMessage::Properties(size_t& count) {
    using M = TVantrelMessage;
    using V = std::string_view;
    // Lambdas declared here share the class's access to its fields. String
    // values are assigned into the existing buffers.
    static constexpr TVantrelMessageProperty kProperties[] = {
        {"MsgType", [](M& m, V v) { m.SetMsgType(Int32Value(v, "MsgType")); }},
        {"MsgContent", [](M& m, V v) { m.SetMsgContent(Int32Value(v, "MsgContent")); }},
        {"DispatchID", [](M& m, V v) { m.FDispatchID.assign(v); }},
        {"MsgText", [](M& m, V v) { m.FMsgText.assign(v); }},
        {"Details", [](M& m, V v) { m.FDetails.assign(v); }},
        {"TimeStamp",
         [](M&, V v) {
             throw EVtConvertError(VtFormat(texts::MessageValueNotTimeStamp, ValueForError(v), "TimeStamp"));
         }},
        {"ProcessID", [](M& m, V v) { m.FProcessID = UInt32Value(v, "ProcessID"); }},
        {"ThreadName", [](M& m, V v) { m.FThreadName.assign(v); }},
        {"AppName", [](M& m, V v) { m.FAppName.assign(v); }},
        {"ComputerName", [](M& m, V v) { m.FComputerName.assign(v); }},
        {"TypeName", [](M& m, V v) { m.FTypeName.assign(v); }},
        {"Category", [](M& m, V v) { m.FCategory.assign(v); }},
        {"CategoryColor", [](M& m, V v) { m.FCategoryColor = Int32Value(v, "CategoryColor"); }},
        {"CategoryFontColor", [](M& m, V v) { m.FCategoryFontColor = Int32Value(v, "CategoryFontColor"); }},
    };
    count = std::size(kProperties);
    return kProperties;
}

const TVantrelMessageProperty* TVantrelMessage::FindProperty(std::string_view name) {
    size_t count = 0;
    const TVantrelMessageProperty* props = Properties(count);
    // The names of each length (at most four share one); the length and the
    // first letter then rule out all but one name.
    constexpr size_t kLongest = 17, kPerLength = 5;
    static const auto byLength = [props, count] {
        std::array<std::array<uint8_t, kPerLength>, kLongest + 1> t{};
        for (auto& names : t) names.fill(0xFF);
        for (size_t i = 0; i < count; ++i) {
            auto& names = t.at(props[i].Name.size());
            const auto free = std::find(names.begin(), names.end(), 0xFF);
            if (free + 1 >= names.end()) throw std::logic_error("too many property names of one length");
            *free = static_cast<uint8_t>(i);
        }
        return t;
    }();
    if (name.empty() || name.size() > kLongest) return nullptr;
    const char first = AsciiUpper(name[0]);
    for (const uint8_t i : byLength[name.size()]) {
        if (i == 0xFF) break;
        const std::string_view n = props[i].Name;
        if (n[0] == first && SameTextAscii(n, name)) return &props[i];
    }
    return nullptr;
}

namespace {

// One item of the packet text applied to the message.
void ApplyItem(TVantrelMessage& msg, std::string_view item) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return;  // no name: ignored
    const std::string_view name = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (name == "TimeStamp") {
        // "Date.Time"; a part that is not an integer becomes 0, and so does
        // the whole time stamp without a ".". Never an error.
        TTimeStamp ts;
        const size_t dot = value.find('.');
        if (dot != std::string_view::npos) {
            ts.Date = Int32TextOr(value.substr(0, dot), 0);
            ts.Time = Int32TextOr(value.substr(dot + 1, 20), 0);
        }
        msg.SetTimeStamp(ts);
        return;
    }
    if (const TVantrelMessageProperty* p = TVantrelMessage::FindProperty(name)) p->Set(msg, value);
}

}  // namespace

void TVantrelMessage::SetAsString(std::string_view text) {
    // Holds the text only when it must be copied: when it lies inside one of
    // this message's own strings (Clear would overwrite it) or is not valid
    // UTF-8 (each bad sequence becomes U+FFFD).
    std::string own;
    for (const std::string* s : {&FDispatchID, &FMsgText, &FDetails, &FThreadName, &FAppName, &FComputerName,
                                 &FTypeName, &FCategory}) {
        if (PointsInto(text, *s)) {
            own.assign(text);
            text = own;
            break;
        }
    }
    if (!IsValidUtf8Fast(text)) {
        own = SanitizeUtf8(text);
        text = own;
    }

    // Framing: "<BOM>" in this letter case only; the end mark is then removed
    // in any letter case. Checked on the whole text, before a NUL cuts it.
    if (text.starts_with("<BOM>")) {
        text.remove_prefix(5);
        if (text.size() >= 5 && SameTextAscii(text.substr(text.size() - 5), "<EOM>")) text.remove_suffix(5);
    }
    // A NUL ends the text. (An empty view may carry a null pointer, which
    // memchr must not be given.)
    if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size()))
        text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));

    Clear();

    // Splits into items and applies each as soon as it is read. An item is
    // either quoted (doubled quotes inside, running to the end without a
    // closing quote) or runs up to the first blank or "|". A trailing "|"
    // would add an empty item, which has no name and changes nothing.
    const char* p = text.data();
    const char* const end = p + text.size();
    std::string undoubled;  // a quoted item whose doubled quotes had to be undone
    while (p < end && IsBlank(*p)) ++p;
    while (p < end) {
        std::string_view item;
        if (*p == '"') {
            const char* const start = ++p;
            const char* itemEnd = end;
            bool doubled = false;
            while (p < end) {
                const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
                if (q == nullptr) {
                    p = end;
                    break;
                }
                if (q + 1 < end && q[1] == '"') {
                    doubled = true;
                    p = q + 2;
                    continue;
                }
                itemEnd = q;
                p = q + 1;
                break;
            }
            item = std::string_view(start, static_cast<size_t>(itemEnd - start));
            if (doubled) {
                undoubled.clear();
                for (size_t i = 0; i < item.size(); ++i) {
                    undoubled.push_back(item[i]);
                    if (item[i] == '"' && i + 1 < item.size() && item[i + 1] == '"') ++i;
                }
                item = undoubled;
            }
        } else {
            const char* const start = p;
            p = UnquotedItemEnd(p, end);
            item = std::string_view(start, static_cast<size_t>(p - start));
        }
        ApplyItem(*this, item);
        while (p < end && IsBlank(*p)) ++p;
        if (p < end && *p == '|') {
            ++p;
            while (p < end && IsBlank(*p)) ++p;
        }
    }
}

}  // namespace vt
