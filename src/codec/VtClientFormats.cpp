#include "codec/VtClientFormats.h"

#include <array>

#include "core/VtClock.h"
#include "base/VtText.h"
#include "codec/VantrelMessageUtils.h"
#include "codec/VantrelMessageUtils.h"

namespace vt {
namespace {

void PutLE32(std::string& out, size_t offset, uint32_t v) {
    out[offset] = static_cast<char>(v & 0xFF);
    out[offset + 1] = static_cast<char>((v >> 8) & 0xFF);
    out[offset + 2] = static_cast<char>((v >> 16) & 0xFF);
    out[offset + 3] = static_cast<char>((v >> 24) & 0xFF);
}

void PutArray(std::string& out, size_t offset, size_t size, const std::string& text) {
    const std::string clean = SanitizeUtf8(text);
    const std::string_view cut = CutUtf8(clean, size);
    out.replace(offset, cut.size(), cut);
}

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

void AppendElement(std::string& out, std::string_view name, std::string_view value, bool details = false) {
    out.push_back('<');
    out += name;
    out.push_back('>');
    const std::string clean = SanitizeUtf8(value);
    if (details)
        AppendDetailsText(out, clean);
    else
        AppendPlainText(out, clean);
    out += "</";
    out += name;
    out += ">\n";
}

// The reader exchanges the red and blue bytes of the 0xRRGGBB it reads.
int32_t XmlColor(int32_t bgr) {
    const uint32_t v = static_cast<uint32_t>(bgr);
    return static_cast<int32_t>(((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF));
}

}  // namespace

int32_t FormatCodeOf(TVtPayloadFormat format) {
    switch (format) {
        case TVtPayloadFormat::Packet: return vmfUTF8Packet;
        case TVtPayloadFormat::Compressed: return vmfCompressedPacket;
        case TVtPayloadFormat::Binary: return vmfBinaryRecordA;
        case TVtPayloadFormat::Xml: return vmfVer4_UTF8Xml;
        case TVtPayloadFormat::Xml16: return vmfVer4_UnicodeXml;
    }
    return vmfUTF8Packet;
}

namespace {
constexpr std::array<std::pair<TVtPayloadFormat, std::string_view>, 5> kFormatNames{{
    {TVtPayloadFormat::Packet, "packet"},
    {TVtPayloadFormat::Compressed, "compressed"},
    {TVtPayloadFormat::Binary, "binary"},
    {TVtPayloadFormat::Xml, "xml"},
    {TVtPayloadFormat::Xml16, "xml16"},
}};
}  // namespace

std::string_view FormatName(TVtPayloadFormat format) {
    for (const auto& [f, name] : kFormatNames)
        if (f == format) return name;
    return "packet";
}

std::optional<TVtPayloadFormat> FormatFromName(std::string_view name) {
    for (const auto& [f, n] : kFormatNames)
        if (n == name) return f;
    return std::nullopt;
}

std::string EncodePayload(const TVantrelMessage& msg, TVtPayloadFormat format) {
    switch (format) {
        case TVtPayloadFormat::Packet: return EncodeUtf8Packet(msg);
        case TVtPayloadFormat::Compressed: return EncodeCompressedPacket(msg);
        case TVtPayloadFormat::Binary: return EncodeBinaryRecord(msg);
        case TVtPayloadFormat::Xml: return EncodeXmlMessage(msg, false);
        case TVtPayloadFormat::Xml16: return EncodeXmlMessage(msg, true);
    }
    return EncodeUtf8Packet(msg);
}

std::string EncodeUtf8Packet(const TVantrelMessage& msg) {
    std::string packet;
    msg.AppendAsTransportPacket(packet);
    SanitizeUtf8InPlace(packet);
    return packet;
}

std::string EncodeCompressedPacket(const TVantrelMessage& msg) {
    return CompressPacketBytes(EncodeUtf8Packet(msg));
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t n = maxBytes;
    // Step back over continuation bytes to the start of the character that
    // would be cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string EncodeBinaryRecord(const TVantrelMessage& msg) {
    const std::string text = SanitizeUtf8(msg.MsgText());
    const std::string details = SanitizeUtf8(msg.Details());
    if (text.size() > INT32_MAX || details.size() > INT32_MAX - text.size())
        throw EVtClientError("The message is too large for a binary message record");
    std::string out(VtBinaryRecordFixedSize, '\0');
    PutLE32(out, 0, static_cast<uint32_t>(msg.MsgType()));
    PutLE32(out, 4, static_cast<uint32_t>(msg.TimeStamp().Time));
    PutLE32(out, 8, static_cast<uint32_t>(msg.TimeStamp().Date));
    PutLE32(out, 16, static_cast<uint32_t>(text.size()));
    PutLE32(out, 20, static_cast<uint32_t>(details.size()));
    PutLE32(out, 24, msg.ProcessID());
    PutArray(out, 28, VtBinThreadNameSize, msg.ThreadName());
    PutArray(out, 54, VtBinDispatchIDSize, msg.DispatchID());
    PutArray(out, 96, VtBinComputerNameSize, msg.ComputerName());
    PutArray(out, 112, VtBinAppNameSize, msg.AppName());
    PutArray(out, 153, VtBinCategorySize, msg.Category());
    PutLE32(out, 194, static_cast<uint32_t>(msg.CategoryColor()));
    PutLE32(out, 198, static_cast<uint32_t>(msg.CategoryFontColor()));
    PutArray(out, 202, VtBinTypeNameSize, msg.TypeName());
    out += text;
    out += details;
    return out;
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
    AppendElement(xml, "MsgType", std::to_string(msg.MsgType()));
    AppendElement(xml, "DispatchID", msg.DispatchID());
    AppendElement(xml, "MsgText", msg.MsgText());
    AppendElement(xml, "Details", msg.Details(), true);
    AppendElement(xml, "TimeStamp", time);
    // The reader takes a signed 32-bit integer: an ID above 2147483647 goes
    // as its negative bit pattern and comes back whole.
    AppendElement(xml, "ProcessID", std::to_string(static_cast<int32_t>(msg.ProcessID())));
    AppendElement(xml, "ThreadName", msg.ThreadName());
    AppendElement(xml, "ComputerName", msg.ComputerName());
    AppendElement(xml, "AppName", msg.AppName());
    AppendElement(xml, "TypeName", msg.TypeName());
    AppendElement(xml, "Category", msg.Category());
    AppendElement(xml, "CategoryColor", std::to_string(XmlColor(msg.CategoryColor())));
    AppendElement(xml, "CategoryFontColor", std::to_string(XmlColor(msg.CategoryFontColor())));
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

std::string EncodeUdpDatagram(const TVantrelMessage& msg) { return UdpDatagramFromPacket(EncodeUtf8Packet(msg)); }

std::string UdpDatagramFromPacket(std::string_view packetText) {
    const std::string base64 = EncodeBase64Packet(packetText);
    if (base64.size() > VtMaxUdpBase64Size)
        throw EVtClientError("The message is too large for a UDP datagram (" + std::to_string(base64.size()) +
                             " base64 characters, at most " + std::to_string(VtMaxUdpBase64Size) + ")");
    return UdpDatagramFromBase64(base64);
}

std::string UdpDatagramFromBase64(std::string_view base64) {
    std::string out = "<MSG>" + std::to_string(vmfUTF8Packet) + "&" + std::to_string(base64.size()) + "<DTL>";
    out += base64;
    return out;
}

}  // namespace vt
