#pragma once
// Encoders for every payload format a dispatcher reads: the UTF-8 transport
// packet, the compressed packet, the binary message record and the XML message
// text in UTF-8 and UTF-16LE; and the UDP datagram text. Each encoder writes
// only valid UTF-8 (or UTF-16) text: bad byte sequences in a message become
// U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"
#include "base/VtErrors.h"

namespace vt {

enum class TVtPayloadFormat { Packet, Compressed, Binary, Xml, Xml16 };

// The format code that names the payload on the wire.
int32_t FormatCodeOf(TVtPayloadFormat format);
// "packet", "compressed", "binary", "xml", "xml16".
std::string_view FormatName(TVtPayloadFormat format);
std::optional<TVtPayloadFormat> FormatFromName(std::string_view name);

// The payload bytes of `msg` in `format`.
std::string EncodePayload(const TVantrelMessage& msg, TVtPayloadFormat format);

// "<BOM>" + AsString + "<EOM>" in UTF-8.
std::string EncodeUtf8Packet(const TVantrelMessage& msg);
// The UTF-8 packet as one zlib stream.
std::string EncodeCompressedPacket(const TVantrelMessage& msg);

// Sizes of the character arrays of the binary message record.
inline constexpr size_t VtBinThreadNameSize = 26;
inline constexpr size_t VtBinDispatchIDSize = 42;
inline constexpr size_t VtBinComputerNameSize = 16;
inline constexpr size_t VtBinAppNameSize = 41;
inline constexpr size_t VtBinCategorySize = 41;
inline constexpr size_t VtBinTypeNameSize = 41;

// The binary message record: 243 fixed bytes (texts cut to their arrays on
// character boundaries, NUL-padded), then the message text and the details.
// MsgContent has no place in it.
std::string EncodeBinaryRecord(const TVantrelMessage& msg);

// The XML message text, UTF-8 or UTF-16LE. Throws EVtClientError when the
// time stamp is not a valid date and time: the reader refuses such messages.
// MsgContent has no element. Details are written with "&", "<" and ">" as
// character references, which the reader decodes. The other texts are read
// back unchanged, references included, so "&" stays as it is there, while
// "<" and ">" (which would break the markup) are written as "&lt;" and "&gt;"
// and arrive in that form. NUL characters, which would end the text for the
// reader, are left out.
std::string EncodeXmlMessage(const TVantrelMessage& msg, bool utf16);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// character boundary.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

// Largest base64 text the UDP datagram carries (as the dispatcher's own
// senders keep it).
inline constexpr size_t VtMaxUdpBase64Size = 65534;

// "<MSG>2130706436&<length><DTL><base64 of the packet text>". Characters
// above U+00FF arrive as "?". Throws EVtClientError when the base64 text
// would not fit a datagram.
std::string EncodeUdpDatagram(const TVantrelMessage& msg);
// The same for a packet text already made (UTF-8).
std::string UdpDatagramFromPacket(std::string_view packetText);
// The datagram text around a base64 text already made (no size check).
std::string UdpDatagramFromBase64(std::string_view base64);

}  // namespace vt
