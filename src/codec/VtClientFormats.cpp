/*
 * Maps each payload format to its wire code and its short name and sends a message to the encoder
 * for that format. It also cuts UTF-8 text to a byte limit on a character boundary. Each switch
 * covers every enumerator; the return after it falls back to the packet format for a value outside
 * the enum.
 */
#include "codec/VtClientFormats.h"

#include <array>
#include <utility>

#include "core/VtFormatCodes.h"

namespace vt {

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
// This single table serves both FormatName and FormatFromName, so the two directions always agree;
// FormatFromName compares names exactly, case included.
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

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Here text.size() is above maxBytes, so text[n] exists. Example: "aé" is 61 C3 A9; with
    // maxBytes 2, text[2] is the continuation byte A9, so n steps back to 1 and only "a" is kept.
    size_t n = maxBytes;
    // Step back over continuation bytes to the start of the character that
    // would be cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

}  // namespace vt
