#pragma once
// The binary message record: a fixed part of 32-bit little-endian integers
// and NUL-padded UTF-8 character arrays, then the message text and the
// details. The layout below is the one both the reader and the writer use.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/VtErrors.h"
#include "core/VantrelMessage.h"

namespace vt {

// Offsets of the fixed part's integers.
inline constexpr size_t VtBinMsgTypeOffset = 0;
inline constexpr size_t VtBinTimeOffset = 4;
inline constexpr size_t VtBinDateOffset = 8;
// 12..15: written as zero, not read.
inline constexpr size_t VtBinMsgTextLengthOffset = 16;
inline constexpr size_t VtBinDetailsLengthOffset = 20;
inline constexpr size_t VtBinProcessIDOffset = 24;
inline constexpr size_t VtBinCategoryColorOffset = 194;
inline constexpr size_t VtBinCategoryFontColorOffset = 198;

// Offsets and sizes of the character arrays.
inline constexpr size_t VtBinThreadNameOffset = 28;
inline constexpr size_t VtBinThreadNameSize = 26;
inline constexpr size_t VtBinDispatchIDOffset = 54;
inline constexpr size_t VtBinDispatchIDSize = 42;
inline constexpr size_t VtBinComputerNameOffset = 96;
inline constexpr size_t VtBinComputerNameSize = 16;
inline constexpr size_t VtBinAppNameOffset = 112;
inline constexpr size_t VtBinAppNameSize = 41;
inline constexpr size_t VtBinCategoryOffset = 153;
inline constexpr size_t VtBinCategorySize = 41;
inline constexpr size_t VtBinTypeNameOffset = 202;
inline constexpr size_t VtBinTypeNameSize = 41;

// Size of the fixed part of a binary message record.
inline constexpr size_t VtBinaryRecordFixedSize = 243;

// The fields follow one another without gaps.
static_assert(VtBinProcessIDOffset + 4 == VtBinThreadNameOffset);
static_assert(VtBinThreadNameOffset + VtBinThreadNameSize == VtBinDispatchIDOffset);
static_assert(VtBinDispatchIDOffset + VtBinDispatchIDSize == VtBinComputerNameOffset);
static_assert(VtBinComputerNameOffset + VtBinComputerNameSize == VtBinAppNameOffset);
static_assert(VtBinAppNameOffset + VtBinAppNameSize == VtBinCategoryOffset);
static_assert(VtBinCategoryOffset + VtBinCategorySize == VtBinCategoryColorOffset);
static_assert(VtBinCategoryColorOffset + 4 == VtBinCategoryFontColorOffset);
static_assert(VtBinCategoryFontColorOffset + 4 == VtBinTypeNameOffset);
static_assert(VtBinTypeNameOffset + VtBinTypeNameSize == VtBinaryRecordFixedSize);

// Fills `msg` from a binary message record. A record shorter than its fixed
// part plus its declared text lengths, or with a negative length, is an
// EVtDecodeError and leaves `msg` unchanged.
void MessageFromBinaryRecord(TVantrelMessage& msg, const uint8_t* data, size_t length);

// The binary message record: 243 fixed bytes (texts cut to their arrays on
// character boundaries, NUL-padded), then the message text and the details.
// MsgContent has no place in it.
std::string EncodeBinaryRecord(const TVantrelMessage& msg);

}  // namespace vt
