#include "codec/VtXmlMessage.h"

#include <algorithm>
#include <cstring>

#include "base/VtIntText.h"
#include "base/VtText.h"
#include "codec/DxXmlParser.h"
#include "core/VtClock.h"
#include "core/VtLogTexts.h"

namespace vt {
namespace {

// Day number of 1 January 0001 is 1; 30 December 1899 is 693594.
constexpr int32_t kDateDelta = 693594;
// A time stamp quoted in an error is cut to this many characters.
constexpr size_t kQuotedTimeStampUnits = 40;

// The payload as UTF-8 up to its first NUL byte; bad sequences are replaced
// when the parser takes the text.
std::string Utf8PayloadText(const uint8_t* data, size_t length) {
    if (length == 0) return {};
    const void* nul = std::memchr(data, 0, length);
    if (nul != nullptr) length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    return std::string(reinterpret_cast<const char*>(data), length);
}

// UTF-16LE up to the first NUL code unit; an odd last byte is no code unit,
// and a surrogate without its partner becomes U+FFFD.
std::string Utf16LePayloadText(const uint8_t* data, size_t length) {
    const size_t units = length / 2;
    const auto unit = [data](size_t k) {
        return static_cast<char16_t>(data[2 * k] | (static_cast<unsigned>(data[2 * k + 1]) << 8));
    };
    std::string out;
    size_t k = 0;
    // ASCII, the bulk of every message, goes straight across.
    out.resize(units);
    for (; k < units; ++k) {
        const char16_t u = unit(k);
        if (u == 0 || u >= 0x80) break;
        out[k] = static_cast<char>(u);
    }
    out.resize(k);
    for (; k < units; ++k) {
        const char16_t u = unit(k);
        if (u == 0) break;
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char16_t low = unit(k + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00u));
                ++k;
                continue;
            }
        }
        AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD there
    }
    return out;
}

// Splits into lines at CR LF, CR or LF, up to a NUL if any, and ends every
// line, the last one included, with CR LF.
std::string CrLfLines(std::string_view s) {
    const size_t nul = s.find('\0');
    if (nul != std::string_view::npos) s = s.substr(0, nul);
    std::string out;
    out.reserve(s.size() + 2);
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && s[j] != '\r' && s[j] != '\n') ++j;
        out.append(s.substr(i, j - i));
        out.append("\r\n");
        if (j < s.size() && s[j] == '\r') ++j;
        if (j < s.size() && s[j] == '\n') ++j;
        i = j;
    }
    return out;
}

// 0xRRGGBB as sent, 0x00BBGGRR as kept: the same exchange of the red and blue
// bytes turns either into the other, so the reader and the writer share it.
int32_t SwapRedBlue(int32_t value) {
    const auto v = static_cast<uint32_t>(value) & 0xFFFFFFu;
    return static_cast<int32_t>((v >> 16) + (v & 0xFF00u) + ((v & 0xFFu) << 16));
}

// The fields' elements, by the names the reader looks for and the writer writes.
enum TField {
    fDetails, fMsgText, fMsgType, fDispatchID, fTimeStamp, fProcessID, fThreadName,
    fComputerName, fAppName, fTypeName, fCategory, fCategoryColor, fCategoryFontColor, kFieldCount
};
constexpr std::string_view kElementNames[kFieldCount] = {
    "Details", "MsgText", "MsgType", "DispatchID", "TimeStamp", "ProcessID", "ThreadName",
    "ComputerName", "AppName", "TypeName", "Category", "CategoryColor", "CategoryFontColor"};

// Text of an element other than Details: the reader takes it unchanged.
void AppendPlainText(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\0': break;
            default: out.push_back(c);
        }
    }
}

// Details: the reader decodes character references.
void AppendDetailsText(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\0': break;
            default: out.push_back(c);
        }
    }
}

void AppendElement(std::string& out, TField field, std::string_view value) {
    const std::string_view name = kElementNames[field];
    out.push_back('<');
    out += name;
    out.push_back('>');
    const std::string clean = SanitizeUtf8(value);
    if (field == fDetails)
        AppendDetailsText(out, clean);
    else
        AppendPlainText(out, clean);
    out += "</";
    out += name;
    out += ">\n";
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

TTimeStamp XmlTimeStampToDateTime(std::string_view text) {
    // The fields sit at fixed character positions; a UTF-16 sender counts
    // code units, so a text with other than ASCII characters in front is
    // looked at as UTF-16 up to the last field.
    constexpr size_t kFieldEnd = 23;
    const std::string_view head = text.substr(0, kFieldEnd);
    const bool ascii =
        std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string units;  // one byte per code unit, '?' for any unit that is no ASCII character
    if (!ascii) {
        size_t i = 0;
        while (i < text.size() && units.size() < kFieldEnd) {
            const char32_t cp = DecodeUtf8(text, i);
            units.push_back(cp < 0x80 ? static_cast<char>(cp) : '?');
            if (cp >= 0x10000) units.push_back('?');  // the second half of the pair
        }
    }
    const std::string_view chars = ascii ? head : std::string_view(units);
    // Positions from 1, as written in the format "yyyy-mm-dd hh:nn:ss.zzz";
    // '?' is no digit, so a piece with other characters reads as 0.
    const auto field = [chars](size_t from, size_t count) {
        return from - 1 < chars.size() ? Int32TextOr(chars.substr(from - 1, count), 0) : 0;
    };
    const int year = field(1, 4), month = field(6, 2), day = field(9, 2);
    const int hour = field(12, 2), minute = field(15, 2), second = field(18, 2), msec = field(21, 3);

    const auto fail = [text](const char* why) {
        std::string quoted = Utf16Prefix(text, kQuotedTimeStampUnits);
        if (Utf16Length(text) > kQuotedTimeStampUnits) quoted += "...";
        return EVtDecodeError(VtFormat(texts::XmlInvalidTimeStamp, quoted, why));
    };
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        throw fail(texts::XmlNoSuchDate);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        throw fail(texts::XmlNoSuchTime);
    TTimeStamp ts;
    ts.Date = DayNumberFromDate(year, month, day) + kDateDelta;
    ts.Time = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
    return ts;
}

void MessageFromXml(TVantrelMessage& msg, int32_t formatCode, const uint8_t* data, size_t length,
                    std::string& warnings) {
    if (data == nullptr) length = 0;
    std::string text =
        formatCode == vmfVer4_UTF8Xml ? Utf8PayloadText(data, length) : Utf16LePayloadText(data, length);
    TDxXmlParser parser;
    parser.Parse(std::move(text));

    warnings.clear();
    for (const std::string& line : parser.Warnings()) {
        warnings.append(line);
        warnings.append("\r\n");
    }

    // Each field comes from the first element of its name in document order;
    // one walk finds them all.
    TDxTagNode* found[kFieldCount];
    parser.Root()->FindEach(kElementNames, found);
    const auto value = [&found](TField f) { return found[f] != nullptr ? found[f]->GetPCData() : std::string(); };
    const auto integer = [&value](TField f) { return Int32TextOr(value(f), 0); };

    msg.SetDetails(CrLfLines(DecodeEntities(value(fDetails))));
    msg.SetMsgText(value(fMsgText));
    msg.SetMsgType(integer(fMsgType));
    msg.SetDispatchID(value(fDispatchID));
    if (found[fTimeStamp] == nullptr) throw EVtDecodeError(texts::XmlNoTimeStamp);
    msg.SetTimeStamp(XmlTimeStampToDateTime(value(fTimeStamp)));
    msg.SetProcessID(static_cast<uint32_t>(integer(fProcessID)));
    msg.SetThreadName(value(fThreadName));
    msg.SetComputerName(value(fComputerName));
    msg.SetAppName(value(fAppName));
    msg.SetTypeName(value(fTypeName));
    msg.SetCategory(value(fCategory));
    msg.SetCategoryColor(SwapRedBlue(integer(fCategoryColor)));
    msg.SetCategoryFontColor(SwapRedBlue(integer(fCategoryFontColor)));
}

std::string EncodeXmlMessage(const TVantrelMessage& msg, bool utf16) {
    const std::string time = FormatTimeStamp(msg.TimeStamp());
    if (time.empty())
        throw EVtClientError("The XML message format needs a valid time stamp (got date " +
                             std::to_string(msg.TimeStamp().Date) + ", time " +
                             std::to_string(msg.TimeStamp().Time) + ")");
    std::string xml = utf16 ? "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                            : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<VantrelMessage>\n";
    AppendElement(xml, fMsgType, std::to_string(msg.MsgType()));
    AppendElement(xml, fDispatchID, msg.DispatchID());
    AppendElement(xml, fMsgText, msg.MsgText());
    AppendElement(xml, fDetails, msg.Details());
    AppendElement(xml, fTimeStamp, time);
    // The reader takes a signed 32-bit integer: an ID above 2147483647 goes
    // as its negative bit pattern and comes back whole.
    AppendElement(xml, fProcessID, std::to_string(static_cast<int32_t>(msg.ProcessID())));
    AppendElement(xml, fThreadName, msg.ThreadName());
    AppendElement(xml, fComputerName, msg.ComputerName());
    AppendElement(xml, fAppName, msg.AppName());
    AppendElement(xml, fTypeName, msg.TypeName());
    AppendElement(xml, fCategory, msg.Category());
    AppendElement(xml, fCategoryColor, std::to_string(SwapRedBlue(msg.CategoryColor())));
    AppendElement(xml, fCategoryFontColor, std::to_string(SwapRedBlue(msg.CategoryFontColor())));
    xml += "</VantrelMessage>\n";
    if (!utf16) return xml;
    const std::u16string units = Utf8ToUtf16(xml);
    std::string out;
    out.reserve(units.size() * 2);
    for (const char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

}  // namespace vt
