#include "codec/VtBinaryRecord.h"

#include <climits>
#include <cstring>

#include "base/VtByteOrder.h"
#include "base/VtText.h"
#include "codec/VtClientFormats.h"
#include "core/VtLogTexts.h"

namespace vt {
namespace {

// The character arrays with the message fields they carry: the reader and
// the writer both go through this table.
struct TArrayField {
    size_t Offset;
    size_t Size;
    const std::string& (TVantrelMessage::*Get)() const;
    void (TVantrelMessage::*Set)(std::string);
};

constexpr TArrayField kArrayFields[] = {
    {VtBinThreadNameOffset, VtBinThreadNameSize, &TVantrelMessage::ThreadName, &TVantrelMessage::SetThreadName},
    {VtBinDispatchIDOffset, VtBinDispatchIDSize, &TVantrelMessage::DispatchID, &TVantrelMessage::SetDispatchID},
    {VtBinComputerNameOffset, VtBinComputerNameSize, &TVantrelMessage::ComputerName, &TVantrelMessage::SetComputerName},
    {VtBinAppNameOffset, VtBinAppNameSize, &TVantrelMessage::AppName, &TVantrelMessage::SetAppName},
    {VtBinCategoryOffset, VtBinCategorySize, &TVantrelMessage::Category, &TVantrelMessage::SetCategory},
    {VtBinTypeNameOffset, VtBinTypeNameSize, &TVantrelMessage::TypeName, &TVantrelMessage::SetTypeName},
};

int32_t GetLE32Signed(const uint8_t* p) { return static_cast<int32_t>(GetLE32(p)); }

// The bytes up to the first NUL, or all `size` of them when there is none,
// as UTF-8 text with every bad sequence replaced by U+FFFD.
std::string TextUpToNul(const uint8_t* p, size_t size) {
    if (const void* nul = std::memchr(p, 0, size)) size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
    std::string s(reinterpret_cast<const char*>(p), size);
    SanitizeUtf8InPlace(s);
    return s;
}

}  // namespace

void MessageFromBinaryRecord(TVantrelMessage& msg, const uint8_t* data, size_t length) {
    // Everything is checked before the message is touched: a record that is
    // refused leaves it as it was, and nothing beyond `length` is read.
    if (length < VtBinaryRecordFixedSize)
        throw EVtDecodeError(
            VtFormat(texts::BinaryRecordTooShort, length, static_cast<unsigned long long>(VtBinaryRecordFixedSize)));
    const int32_t msgTextLength = GetLE32Signed(data + VtBinMsgTextLengthOffset);
    const int32_t detailsLength = GetLE32Signed(data + VtBinDetailsLengthOffset);
    if (msgTextLength < 0 || detailsLength < 0)
        throw EVtDecodeError(VtFormat(texts::BinaryRecordNegativeLength, msgTextLength, detailsLength));
    const unsigned long long needed = static_cast<unsigned long long>(VtBinaryRecordFixedSize) +
                                      static_cast<unsigned long long>(msgTextLength) +
                                      static_cast<unsigned long long>(detailsLength);
    if (length < needed) throw EVtDecodeError(VtFormat(texts::BinaryRecordTooShort, length, needed));

    const uint8_t* const msgText = data + VtBinaryRecordFixedSize;
    const uint8_t* const details = msgText + msgTextLength;

    // The record carries no MsgContent: it keeps its default, as every field
    // the record does not set.
    msg.Clear();
    msg.SetMsgText(TextUpToNul(msgText, static_cast<size_t>(msgTextLength)));
    msg.SetDetails(TextUpToNul(details, static_cast<size_t>(detailsLength)));
    // Through the setter, so that a content code sent as type lands in MsgContent.
    msg.SetMsgType(GetLE32Signed(data + VtBinMsgTypeOffset));
    msg.SetTimeStamp(TTimeStamp{GetLE32Signed(data + VtBinTimeOffset), GetLE32Signed(data + VtBinDateOffset)});
    msg.SetProcessID(GetLE32(data + VtBinProcessIDOffset));
    for (const TArrayField& f : kArrayFields) (msg.*f.Set)(TextUpToNul(data + f.Offset, f.Size));
    msg.SetCategoryColor(GetLE32Signed(data + VtBinCategoryColorOffset));
    msg.SetCategoryFontColor(GetLE32Signed(data + VtBinCategoryFontColorOffset));
}

std::string EncodeBinaryRecord(const TVantrelMessage& msg) {
    const std::string text = SanitizeUtf8(msg.MsgText());
    const std::string details = SanitizeUtf8(msg.Details());
    if (text.size() > INT32_MAX || details.size() > INT32_MAX - text.size())
        throw EVtClientError("The message is too large for a binary message record");
    std::string out(VtBinaryRecordFixedSize, '\0');
    const auto put = [&out](size_t offset, uint32_t v) { PutLE32(out.data() + offset, v); };
    put(VtBinMsgTypeOffset, static_cast<uint32_t>(msg.MsgType()));
    put(VtBinTimeOffset, static_cast<uint32_t>(msg.TimeStamp().Time));
    put(VtBinDateOffset, static_cast<uint32_t>(msg.TimeStamp().Date));
    put(VtBinMsgTextLengthOffset, static_cast<uint32_t>(text.size()));
    put(VtBinDetailsLengthOffset, static_cast<uint32_t>(details.size()));
    put(VtBinProcessIDOffset, msg.ProcessID());
    for (const TArrayField& f : kArrayFields) {
        const std::string clean = SanitizeUtf8((msg.*f.Get)());
        const std::string_view cut = CutUtf8(clean, f.Size);
        out.replace(f.Offset, cut.size(), cut);
    }
    put(VtBinCategoryColorOffset, static_cast<uint32_t>(msg.CategoryColor()));
    put(VtBinCategoryFontColorOffset, static_cast<uint32_t>(msg.CategoryFontColor()));
    out += text;
    out += details;
    return out;
}

}  // namespace vt
