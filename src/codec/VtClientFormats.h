#pragma once
// The payload formats a client can send a dispatcher, by name and code, and
// the encoder of each: the UTF-8 transport packet, the compressed packet, the
// binary message record and the XML message text in UTF-8 and UTF-16LE. Each
// format's writer lives next to its reader in its own header (included here);
// so does the UDP datagram's. Each encoder writes only valid UTF-8 (or
// UTF-16) text: bad byte sequences in a message become U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/VtErrors.h"
#include "codec/VtBase64.h"
#include "codec/VtBinaryRecord.h"
#include "codec/VtFraming.h"
#include "codec/VtPacket.h"
#include "codec/VtXmlMessage.h"
#include "core/VantrelMessage.h"

namespace vt {

enum class TVtPayloadFormat { Packet, Compressed, Binary, Xml, Xml16 };

// The format code that names the payload on the wire.
int32_t FormatCodeOf(TVtPayloadFormat format);
// "packet", "compressed", "binary", "xml", "xml16".
std::string_view FormatName(TVtPayloadFormat format);
std::optional<TVtPayloadFormat> FormatFromName(std::string_view name);

// The payload bytes of `msg` in `format`.
std::string EncodePayload(const TVantrelMessage& msg, TVtPayloadFormat format);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// character boundary.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

}  // namespace vt
