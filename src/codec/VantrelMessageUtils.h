#pragma once
// Payload formats: the message format codes and the readers that turn each
// payload into a TVantrelMessage. Every reader takes the payload with its byte
// length, never reads beyond it, and reports a failure by throwing
// EVtDecodeError; none writes a log line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/VantrelMessage.h"
#include "core/VtFormatCodes.h"
#include "base/VtErrors.h"

namespace vt {

// Size of the fixed part of a binary message record.
inline constexpr size_t VtBinaryRecordFixedSize = 243;
// No inflated packet may grow beyond this.
inline constexpr size_t VtMaxInflatedSize = 64u * 1024 * 1024;

// Fills `msg` from a binary message record. A record shorter than its fixed
// part plus its declared text lengths, or with a negative length, is an
// EVtDecodeError and leaves `msg` unchanged.
void MessageFromBinaryRecord(TVantrelMessage& msg, const uint8_t* data, size_t length);

// Parses an XML message text (UTF-8 for vmfVer4_UTF8Xml, UTF-16LE otherwise,
// up to the first NUL byte or code unit) and fills `msg`; `warnings` receives
// the parser's warning lines, each followed by CR LF ("" when none).
void MessageFromXml(TVantrelMessage& msg, int32_t formatCode, const uint8_t* data, size_t length,
                    std::string& warnings);

// Reads "yyyy-mm-dd hh:nn:ss.zzz" at fixed positions (separators ignored);
// an invalid date or time is an EVtDecodeError.
TTimeStamp XmlTimeStampToDateTime(std::string_view text);

// Inflates one zlib stream; an empty input gives an empty result. Corrupt or
// truncated data, or an inflated size above VtMaxInflatedSize, is an
// EVtDecodeError; so are bytes after the end of the stream.
std::string DecompressPacketBytes(const uint8_t* data, size_t length);
// The same, decoded as UTF-8 text (invalid sequences become U+FFFD).
std::string DecompressPacketText(const uint8_t* data, size_t length);

// Decodes the base64 form of a packet: every decoded byte is the character of
// the same code (U+0000 to U+00FF), returned as UTF-8. A character outside
// the alphabet (blanks included), a length that is not a multiple of 4 or a
// misplaced "=" is an EVtDecodeError.
std::string DecodeBase64Packet(std::string_view text);

// Each UTF-16 code unit of `text` becomes one byte (above U+00FF: "?"),
// then standard Base64 with "=" padding and no line breaks.
std::string EncodeBase64Packet(std::string_view text);

// One zlib stream (RFC 1950) at zlib's default level.
std::string CompressPacketBytes(std::string_view bytes);

}  // namespace vt
