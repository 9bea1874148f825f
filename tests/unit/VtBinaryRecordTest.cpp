// The binary message record, writer and reader together.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "base/VtText.h"
#include "codec/VtBinaryRecord.h"
#include "support/MessageDump.h"

namespace vt {
namespace {

using namespace std::string_literals;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TVantrelMessage FromRecord(const std::string& record) {
    TVantrelMessage m;
    MessageFromBinaryRecord(m, Bytes(record), record.size());
    return m;
}

// The character arrays with their sizes as the record has them (written out
// here, not taken from the header, so that a wrong size there shows).
struct TArray {
    const char* Name;
    size_t Size;
    void (TVantrelMessage::*Set)(std::string);
    const std::string& (TVantrelMessage::*Get)() const;
    char Filler;  // each array its own letter: texts that land in another array show
};

const TArray kArrays[] = {
    {"ThreadName", 26, &TVantrelMessage::SetThreadName, &TVantrelMessage::ThreadName, 't'},
    {"DispatchID", 42, &TVantrelMessage::SetDispatchID, &TVantrelMessage::DispatchID, 'd'},
    {"ComputerName", 16, &TVantrelMessage::SetComputerName, &TVantrelMessage::ComputerName, 'c'},
    {"AppName", 41, &TVantrelMessage::SetAppName, &TVantrelMessage::AppName, 'a'},
    {"Category", 41, &TVantrelMessage::SetCategory, &TVantrelMessage::Category, 'g'},
    {"TypeName", 41, &TVantrelMessage::SetTypeName, &TVantrelMessage::TypeName, 'n'},
};

// The longest prefix of whole characters of at most `size` bytes, found by
// walking the characters (the writer steps back from the cut instead).
std::string WholeCharactersUpTo(const std::string& text, size_t size) {
    size_t end = 0, pos = 0;
    while (pos < text.size()) {
        DecodeUtf8(text, pos);
        if (pos > size) break;
        end = pos;
    }
    return text.substr(0, end);
}

TEST(BinaryRecordRoundTrip, ArraysKeepTheWholeCharactersThatFit) {
    struct Case {
        size_t Short;      // filler bytes fewer than the array holds
        std::string Char;  // then this character, then more text
    };
    const Case cases[] = {
        {0, ""},              // exactly full
        {1, ""},              // one byte free
        {0, "x"},             // one byte too many
        {1, "\xC3\xA9"},      // é across the end
        {2, "\xC3\xA9"},      // é ending exactly there
        {1, "\xC3\xBF"},      // U+00FF across the end
        {1, "\xC4\x80"},      // U+0100 across the end
        {1, "\xE2\x82\xAC"},  // € with one, two or all three bytes inside
        {2, "\xE2\x82\xAC"},
        {3, "\xE2\x82\xAC"},
        {1, "\xF0\x9F\x98\x80"},  // 😀 with one, three or all four bytes inside
        {3, "\xF0\x9F\x98\x80"},
        {4, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        TVantrelMessage m;
        m.SetMsgType(2);
        m.SetMsgText("text");
        m.SetDetails("details");
        for (const TArray& a : kArrays) (m.*a.Set)(std::string(a.Size - c.Short, a.Filler) + c.Char + c.Char + "tail");
        const std::string record = EncodeBinaryRecord(m);
        ASSERT_EQ(record.size(), 243u + 4 + 7);
        const TVantrelMessage back = FromRecord(record);
        for (const TArray& a : kArrays) {
            const std::string expected = WholeCharactersUpTo((m.*a.Get)(), a.Size);
            EXPECT_EQ((back.*a.Get)(), expected) << a.Name << ", " << c.Short << " short, then " << c.Char;
        }
        EXPECT_EQ(back.MsgText(), "text");
        EXPECT_EQ(back.Details(), "details");
    }
}

TEST(BinaryRecordRoundTrip, MessagesThatFitReadBackWhole) {
    std::string longText;
    while (longText.size() < 100000) longText += "Grüße € 😀 line\r\n";
    struct Case {
        const char* What;
        int32_t Type;
        TTimeStamp Time;
        uint32_t ProcessID;
        int32_t Color, FontColor;
        std::string Text, Details, Short;  // Short goes into every array
    };
    const Case cases[] = {
        {"empty texts", 0, {0, 0}, 0, 0, 0, "", "", ""},
        {"ordinary", 3, {50829123, 738950}, 4711, 0x00332211, 0x00010203, "Order shipped", "two\r\nlines", "Svc"},
        {"extreme numbers", 93, {-1, INT32_MIN}, 0xFFFFFFFFu, INT32_MIN, -1, "x", "y", "z"},
        {"largest numbers", 1, {INT32_MAX, INT32_MAX}, 0x80000000u, INT32_MAX, 0x7F000000, "a", "b", "c"},
        {"long multibyte texts", 45, {86399999, 3652059}, 1, 0x00FFFFFF, 0, longText, longText + longText, "é€😀"},
    };
    for (const Case& c : cases) {
        TVantrelMessage m;
        m.SetMsgType(c.Type);
        ASSERT_EQ(m.MsgType(), c.Type) << c.What << ": the table should use type codes";
        m.SetTimeStamp(c.Time);
        m.SetProcessID(c.ProcessID);
        m.SetCategoryColor(c.Color);
        m.SetCategoryFontColor(c.FontColor);
        m.SetMsgText(c.Text);
        m.SetDetails(c.Details);
        for (const TArray& a : kArrays) (m.*a.Set)(c.Short);
        const std::string record = EncodeBinaryRecord(m);
        EXPECT_EQ(record.size(), 243u + c.Text.size() + c.Details.size()) << c.What;
        EXPECT_EQ(test::Dump(FromRecord(record)), test::Dump(m)) << c.What;
    }
}

TEST(BinaryRecordRoundTrip, EveryTruncationOfAWrittenRecordIsRefused) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID("App");
    m.SetMsgText("héllo");
    m.SetDetails("wörld");
    const std::string record = EncodeBinaryRecord(m);
    TVantrelMessage before;
    before.SetMsgText("untouched");
    for (size_t n = 0; n < record.size(); ++n) {
        TVantrelMessage target = before;
        EXPECT_THROW(MessageFromBinaryRecord(target, Bytes(record), n), EVtDecodeError) << n << " bytes";
        EXPECT_EQ(test::Dump(target), test::Dump(before)) << n << " bytes";
    }
    EXPECT_EQ(test::Dump(FromRecord(record)), test::Dump(m));
}

}  // namespace
}  // namespace vt
