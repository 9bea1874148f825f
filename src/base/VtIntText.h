#pragma once
// "Integer text": optional leading blanks, an optional sign, then decimal
// digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X".
// Hexadecimal text is a bit pattern: "$FFFFFFFF" is -1 as a signed 32-bit value.

#include <cstdint>
#include <string_view>

namespace vt {

enum class TIntTextResult { Ok, NotANumber, OutOfRange };

TIntTextResult ParseInt32Text(std::string_view text, int32_t& out);
TIntTextResult ParseUInt32Text(std::string_view text, uint32_t& out);

// The value of the text, or `def` when it is not a valid signed 32-bit integer.
int32_t Int32TextOr(std::string_view text, int32_t def);

}  // namespace vt
