#pragma once
// The transport packet: the message's packet text in UTF-8
// ("<BOM>" + AsString + "<EOM>"), plain or as one zlib stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/VtErrors.h"
#include "core/VantrelMessage.h"

namespace vt {

// No inflated packet may grow beyond this.
inline constexpr size_t VtMaxInflatedSize = 64u * 1024 * 1024;

// "<BOM>" + AsString + "<EOM>" in UTF-8.
std::string EncodeUtf8Packet(const TVantrelMessage& msg);
// The UTF-8 packet as one zlib stream.
std::string EncodeCompressedPacket(const TVantrelMessage& msg);

// One zlib stream (RFC 1950) at zlib's default level.
std::string CompressPacketBytes(std::string_view bytes);
// One gzip stream (RFC 1952) of the bytes at zlib's default level, as a web
// request body with "Content-Encoding: gzip"; EVtError when zlib fails.
std::string GzipBytes(std::string_view bytes);

// Inflates one zlib stream; an empty input gives an empty result. Corrupt or
// truncated data, or an inflated size above VtMaxInflatedSize, is an
// EVtDecodeError; so are bytes after the end of the stream.
std::string DecompressPacketBytes(const uint8_t* data, size_t length);
// The same, decoded as UTF-8 text (invalid sequences become U+FFFD).
std::string DecompressPacketText(const uint8_t* data, size_t length);

}  // namespace vt
