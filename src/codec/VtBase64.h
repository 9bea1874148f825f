#pragma once
// The Base64 form of a packet, as the UDP datagram carries it: one byte per
// character, so only the characters U+0000 to U+00FF travel unchanged.

#include <string>
#include <string_view>

#include "base/VtErrors.h"

namespace vt {

// Decodes the base64 form of a packet: every decoded byte is the character of
// the same code (U+0000 to U+00FF), returned as UTF-8. A character outside
// the alphabet (blanks included), a length that is not a multiple of 4 or a
// misplaced "=" is an EVtDecodeError.
std::string DecodeBase64Packet(std::string_view text);

// Each UTF-16 code unit of `text` becomes one byte (above U+00FF: "?"),
// then standard Base64 with "=" padding and no line breaks.
std::string EncodeBase64Packet(std::string_view text);

}  // namespace vt
