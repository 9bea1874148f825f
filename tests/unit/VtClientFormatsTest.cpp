/*
 * Unit tests for the client-side message encoders and readers: a fixed-layout binary record, plain
 * and zlib-compressed transport packets, XML in UTF-8 and UTF-16, and a base64 UDP datagram, plus
 * format names and codes, time stamp conversion and the message builder. Most tests build one
 * fully populated message with Sample, encode it, decode it with the matching reader (FromBinary,
 * FromXml or SetAsTransportPacket) and compare through test::Dump, so any field a format loses
 * shows up as a difference. The builder test fixes the clock with SetVtNowForTesting and resets it
 * with std::nullopt right after the only call that reads it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/VtText.h"
#include "client/VtClientMessage.h"
#include "codec/VantrelMessageUtils.h"
#include "codec/VtClientFormats.h"
#include "core/VtClock.h"
#include "platform/VtOs.h"
#include "support/MessageDump.h"

namespace vt {
namespace {

using namespace std::string_literals;

// Views the string's bytes as unsigned for the codec calls; the pointer is valid only while the
// string lives and is not modified.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads a little-endian 32-bit value at byte offset off. Each char goes through unsigned char
// first so a byte such as 0xC0 is not sign-extended into the high bits: bytes 01 EE FF C0 give
// 0xC0FFEE01. The caller keeps off + 4 within the string.
uint32_t LE32At(const std::string& s, size_t off) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])) << (8 * i);
    return v;
}

// A message with every field set to something of its own.
TVantrelMessage Sample() {
    TVantrelMessage m;
    m.SetMsgType(3);
    m.SetMsgContent(7);
    m.SetDispatchID("App-ID");
    m.SetMsgText("Hello | \"quoted\" = world");
    m.SetDetails("line one");
    // Time 50829123 ms is 14:07:09.123 (14*3600000 + 7*60000 + 9*1000 + 123), and date 738950 is
    // 45356 + 693594, which the ClientMessage test below shows to be 5 March 2024.
    m.SetTimeStamp(TTimeStamp{50829123, 738950});
    // The high bit is set so that a signed or truncated write of the process id would show.
    m.SetProcessID(0xC0FFEE01u);
    m.SetThreadName("Worker 7");
    m.SetAppName("sample.exe");
    m.SetComputerName("BOX-1");
    m.SetTypeName("TSample");
    m.SetCategory("Net");
    m.SetCategoryColor(0x00332211);
    m.SetCategoryFontColor(0x00010203);
    return m;
}

TVantrelMessage FromBinary(const std::string& payload) {
    TVantrelMessage m;
    MessageFromBinaryRecord(m, Bytes(payload), payload.size());
    return m;
}

TVantrelMessage FromXml(const std::string& payload, bool utf16) {
    TVantrelMessage m;
    std::string warnings;
    // The utf16 flag picks which XML format constant the reader is told the bytes are in.
    MessageFromXml(m, utf16 ? vmfVer4_UnicodeXml : vmfVer4_UTF8Xml, Bytes(payload), payload.size(), warnings);
    EXPECT_EQ(warnings, "") << "the encoder's XML should parse cleanly";
    return m;
}

TEST(ClientFormats, BinaryRecordPutsEveryFieldAtItsOffset) {
    const TVantrelMessage m = Sample();
    const std::string r = EncodeBinaryRecord(m);
    // A fixed header of 243 bytes followed by the two variable texts: here 243 + 24 + 8 = 275
    // bytes.
    ASSERT_EQ(r.size(), 243u + m.MsgText().size() + m.Details().size());
    // Header layout checked below: type at 0, time of day at 4 and date at 8 (time before date), a
    // zero word at 12, the two text lengths at 16 and 20, the process id at 24, then the
    // NUL-padded arrays and the two colours up to offset 243.
    EXPECT_EQ(LE32At(r, 0), 3u);
    EXPECT_EQ(LE32At(r, 4), 50829123u);
    EXPECT_EQ(LE32At(r, 8), 738950u);
    EXPECT_EQ(LE32At(r, 12), 0u);
    EXPECT_EQ(LE32At(r, 16), m.MsgText().size());
    EXPECT_EQ(LE32At(r, 20), m.Details().size());
    EXPECT_EQ(LE32At(r, 24), 0xC0FFEE01u);
    // Each array: the text, then NUL padding to the next field.
    EXPECT_EQ(r.substr(28, 26), "Worker 7"s + std::string(18, '\0'));
    EXPECT_EQ(r.substr(54, 42), "App-ID"s + std::string(36, '\0'));
    EXPECT_EQ(r.substr(96, 16), "BOX-1"s + std::string(11, '\0'));
    EXPECT_EQ(r.substr(112, 41), "sample.exe"s + std::string(31, '\0'));
    EXPECT_EQ(r.substr(153, 41), "Net"s + std::string(38, '\0'));
    EXPECT_EQ(LE32At(r, 194), 0x00332211u);
    EXPECT_EQ(LE32At(r, 198), 0x00010203u);
    EXPECT_EQ(r.substr(202, 41), "TSample"s + std::string(34, '\0'));
    EXPECT_EQ(r.substr(243), m.MsgText() + m.Details());
}

TEST(ClientFormats, BinaryRecordReadsBackAsTheSameMessage) {
    TVantrelMessage m = Sample();
    m.SetMsgText("Grüße, €, 😀");
    m.SetDetails("two\r\nlines");
    TVantrelMessage back = FromBinary(EncodeBinaryRecord(m));
    EXPECT_EQ(test::Dump(back), test::Dump(m));  // MsgContent is 7 on both sides: the record cannot carry another

    // Whatever content is set, the record reads back with 7, so this value is not carried.
    m.SetMsgContent(1234);
    back = FromBinary(EncodeBinaryRecord(m));
    EXPECT_EQ(back.MsgContent(), 7);
}

TEST(ClientFormats, BinaryRecordCutsTextsToTheirArraysOnCharacterBoundaries) {
    struct Case {
        std::string Thread;    // 26-byte array
        std::string Expected;  // what the reader finds
    };
    // Worked case: 25 'a' plus "é" (C3 A9) is 27 bytes. Cutting at 26 would keep a lone C3, so the
    // whole character is dropped and 25 bytes remain. By contrast, 24 'a' plus "é" is exactly 26
    // bytes and survives.
    const Case cases[] = {
        {std::string(26, 'a'), std::string(26, 'a')},                  // fills the array, no NUL
        {std::string(27, 'a'), std::string(26, 'a')},                  // one byte too many
        {std::string(25, 'a') + "é", std::string(25, 'a')},            // 2-byte character across the end
        {std::string(24, 'a') + "é", std::string(24, 'a') + "é"},      // ends exactly at the end
        {std::string(24, 'a') + "€", std::string(24, 'a')},            // 3-byte character across the end
        {std::string(23, 'a') + "😀", std::string(23, 'a')},           // 4-byte character across the end
        {std::string(22, 'a') + "😀", std::string(22, 'a') + "😀"},
    };
    for (const Case& c : cases) {
        TVantrelMessage m = Sample();
        m.SetThreadName(c.Thread);
        const std::string r = EncodeBinaryRecord(m);
        EXPECT_EQ(FromBinary(r).ThreadName(), c.Expected) << c.Thread;
        // The next field is untouched.
        EXPECT_EQ(r.substr(54, 6), "App-ID");
    }
    // The other arrays by their sizes.
    TVantrelMessage m = Sample();
    // Each array is overfilled so the read-back length equals its capacity: 42 for the dispatch
    // id, 16 for the computer name, and 41 for the app, category and type names.
    m.SetDispatchID(std::string(50, 'd'));
    m.SetComputerName(std::string(20, 'c'));
    m.SetAppName(std::string(50, 'p'));
    m.SetCategory(std::string(50, 'g'));
    m.SetTypeName(std::string(50, 't'));
    const TVantrelMessage back = FromBinary(EncodeBinaryRecord(m));
    EXPECT_EQ(back.DispatchID(), std::string(42, 'd'));
    EXPECT_EQ(back.ComputerName(), std::string(16, 'c'));
    EXPECT_EQ(back.AppName(), std::string(41, 'p'));
    EXPECT_EQ(back.Category(), std::string(41, 'g'));
    EXPECT_EQ(back.TypeName(), std::string(41, 't'));
}

TEST(ClientFormats, EncodersWriteOnlyValidUtf8) {
    TVantrelMessage m = Sample();
    // Invalid input: a stray 0xFF in the text, and a lead byte 0xC3 with nothing after it at the
    // end of the thread name.
    m.SetMsgText("bad \xFF byte");
    m.SetThreadName("t\xC3");
    const std::string packet = EncodeUtf8Packet(m);
    EXPECT_TRUE(IsValidUtf8(packet));
    // The bad byte becomes U+FFFD (EF BF BD) rather than being dropped or copied through.
    EXPECT_NE(packet.find("bad \xEF\xBF\xBD byte"), std::string::npos);

    const std::string record = EncodeBinaryRecord(m);
    // Only the tail after offset 243 is checked, because the header holds raw integers that need
    // not be UTF-8.
    EXPECT_TRUE(IsValidUtf8(record.substr(243)));
    // The four bytes of "t" plus U+FFFD fit in the 26-byte thread array, so the replacement
    // survives the cut.
    EXPECT_EQ(FromBinary(record).ThreadName(), "t\xEF\xBF\xBD");

    EXPECT_TRUE(IsValidUtf8(EncodeXmlMessage(m, false)));
}

TEST(ClientFormats, PacketAndCompressedPacketCarryTheTransportPacket) {
    const TVantrelMessage m = Sample();
    const std::string packet = EncodeUtf8Packet(m);
    EXPECT_EQ(packet, m.AsTransportPacket());
    const std::string z = EncodeCompressedPacket(m);
    ASSERT_GE(z.size(), 2u);
    // The low four bits of a zlib stream's first byte give the compression method, and 8 means
    // deflate.
    EXPECT_EQ(static_cast<unsigned char>(z[0]) & 0x0F, 8) << "a zlib stream (deflate)";
    // Both readers are checked: the byte form must equal the uncompressed packet, and the text
    // form must rebuild the whole message.
    EXPECT_EQ(DecompressPacketBytes(Bytes(z), z.size()), packet);
    TVantrelMessage back;
    back.SetAsTransportPacket(DecompressPacketText(Bytes(z), z.size()));
    EXPECT_EQ(test::Dump(back), test::Dump(m));
}

TEST(ClientFormats, XmlReadsBackInBothEncodings) {
    for (const bool utf16 : {false, true}) {
        TVantrelMessage m = Sample();
        // The text carries &, quotes and a 4-byte character, and the details carry <, > and &
        // across a line break. All must come back as set, apart from the line endings.
        m.SetMsgText("Grüße & 😀 \"q\" 'a'");
        m.SetDetails("x < y & z > w\nsecond");
        const TVantrelMessage back = FromXml(EncodeXmlMessage(m, utf16), utf16);
        TVantrelMessage expected = m;
        // The reader ends every line of the details with CR LF.
        expected.SetDetails("x < y & z > w\r\nsecond\r\n");
        EXPECT_EQ(test::Dump(back), test::Dump(expected)) << (utf16 ? "UTF-16" : "UTF-8");
    }
}

TEST(ClientFormats, XmlUtf16IsLittleEndianWithSurrogatePairs) {
    TVantrelMessage m = Sample();
    m.SetMsgText("😀");
    const std::string x = EncodeXmlMessage(m, true);
    // UTF-16 output is a whole number of 2-byte units and starts with "<?" as 3C 00 3F 00:
    // little-endian, with no byte order mark in front.
    ASSERT_EQ(x.size() % 2, 0u);
    EXPECT_EQ(x.substr(0, 4), "<\0?\0"s);
    EXPECT_NE(x.find("\x3D\xD8\x00\xDE"s), std::string::npos);  // U+1F600 as D83D DE00
}

TEST(ClientFormats, XmlColoursComeBackAsTheMessageColours) {
    struct Case {
        int32_t Color;
        int32_t Expected;  // the XML element carries 24 bits
    };
    // The top byte is dropped, so 0xFF332211 comes back as 0x00332211. Values that fit in 24 bits,
    // including 0 and 0x00FFFFFF, come back unchanged.
    const Case cases[] = {
        {0x000000FF, 0x000000FF},  // red
        {0x00FF0000, 0x00FF0000},  // blue
        {0x00332211, 0x00332211},
        {0x00FFFFFF, 0x00FFFFFF},  // white: no colour
        {0, 0},
        {static_cast<int32_t>(0xFF332211u), 0x00332211},
    };
    for (const Case& c : cases) {
        TVantrelMessage m = Sample();
        m.SetCategoryColor(c.Color);
        // The background and font colours get the same value, so both elements are checked in each
        // case.
        m.SetCategoryFontColor(c.Color);
        const TVantrelMessage back = FromXml(EncodeXmlMessage(m, false), false);
        EXPECT_EQ(back.CategoryColor(), c.Expected) << std::hex << c.Color;
        EXPECT_EQ(back.CategoryFontColor(), c.Expected) << std::hex << c.Color;
    }
}

TEST(ClientFormats, XmlTextsCannotBreakTheMarkup) {
    TVantrelMessage m = Sample();
    m.SetMsgText("</MsgText><Category>evil</Category>");
    m.SetAppName("a>b");
    m.SetDispatchID("A&B");
    const std::string xml = EncodeXmlMessage(m, false);
    const TVantrelMessage back = FromXml(xml, false);
    // The injected Category element is escaped, so the reader still finds the real category.
    EXPECT_EQ(back.Category(), "Net");
    // Other texts than the details are read without decoding references: "&"
    // comes back as it is, while "<" and ">" arrive in their escaped form.
    EXPECT_EQ(back.DispatchID(), "A&B");
    EXPECT_EQ(back.AppName(), "a&gt;b");
    EXPECT_EQ(back.MsgText(), "&lt;/MsgText&gt;&lt;Category&gt;evil&lt;/Category&gt;");
}

TEST(ClientFormats, XmlLeavesOutNulSoTheRestOfTheMessageSurvives) {
    TVantrelMessage m = Sample();
    m.SetMsgText("a\0b"s);
    const TVantrelMessage back = FromXml(EncodeXmlMessage(m, false), false);
    // The NUL is removed rather than ending the text, and the time stamp still reads back, so the
    // rest of the message is not cut off.
    EXPECT_EQ(back.MsgText(), "ab");
    EXPECT_EQ(back.TimeStamp(), m.TimeStamp());
}

TEST(ClientFormats, XmlNeedsAValidTimeStamp) {
    // Each stamp is out of range: date 0; a negative time; 86400000 ms, one past a day's last
    // millisecond 86399999; and date 3652060, one past 9999-12-31 (3652059 in the next test).
    for (const TTimeStamp ts : {TTimeStamp{0, 0}, TTimeStamp{-1, 738950}, TTimeStamp{86400000, 738950},
                                TTimeStamp{0, 3652060}}) {
        TVantrelMessage m = Sample();
        m.SetTimeStamp(ts);
        EXPECT_THROW(EncodeXmlMessage(m, false), EVtClientError) << ts.Date << "." << ts.Time;
    }
}

TEST(ClientFormats, XmlTimeStampTextReadsBackToTheSameTimeStamp) {
    const TTimeStamp stamps[] = {
        {0, 1},                       // 0001-01-01 00:00:00.000
        {86399999, 3652059},          // 9999-12-31 23:59:59.999
        {50829123, 738950},           // an ordinary day
        {43200000, DayNumberFromDate(2024, 2, 29) + VtTimeStampDateDelta},  // leap day
    };
    for (const TTimeStamp ts : stamps) {
        const std::string text = FormatTimeStamp(ts);
        // Every valid stamp here gives the 23 characters of yyyy-mm-dd hh:nn:ss.zzz, with the year
        // padded to four digits.
        ASSERT_EQ(text.size(), 23u);
        EXPECT_EQ(XmlTimeStampToDateTime(text), ts) << text;
    }
    EXPECT_EQ(FormatTimeStamp({0, 1}), "0001-01-01 00:00:00.000");
    EXPECT_EQ(FormatTimeStamp({86399999, 3652059}), "9999-12-31 23:59:59.999");
    // A zero stamp formats as an empty string instead of throwing.
    EXPECT_EQ(FormatTimeStamp({0, 0}), "");
}

TEST(ClientFormats, UdpDatagramCarriesTheBase64Packet) {
    TVantrelMessage m = Sample();
    m.SetMsgText("price 5 €");
    const std::string d = EncodeUdpDatagram(m);
    // The datagram is "<MSG>", then the packet format code 0x7F000004 in decimal (2130706436),
    // "&", the base64 length in decimal, "<DTL>" and the base64 text.
    const std::string prefix = "<MSG>2130706436&";
    ASSERT_TRUE(d.starts_with(prefix)) << d;
    const size_t dtl = d.find("<DTL>");
    ASSERT_NE(dtl, std::string::npos);
    const std::string base64 = d.substr(dtl + 5);
    // The decimal field between the prefix and <DTL> must equal the base64 length; for example
    // "<MSG>2130706436&12<DTL>" is followed by 12 base64 characters.
    EXPECT_EQ(d.substr(prefix.size(), dtl - prefix.size()), std::to_string(base64.size()));
    TVantrelMessage back;
    back.SetAsTransportPacket(DecodeBase64Packet(base64));
    TVantrelMessage expected = m;
    expected.SetMsgText("price 5 ?");  // one byte per character: "€" cannot be carried
    EXPECT_EQ(test::Dump(back), test::Dump(expected));
}

TEST(ClientFormats, UdpDatagramRefusesAPacketTooLargeForIt) {
    TVantrelMessage m = Sample();
    // 45000 bytes of text still fit. 50000 bytes of text plus 50000 of details do not, and raise
    // EVtClientError instead of producing a datagram.
    m.SetMsgText(std::string(45000, 'x'));
    EXPECT_NO_THROW(EncodeUdpDatagram(m));
    m.SetMsgText(std::string(50000, 'x'));
    m.SetDetails(std::string(50000, 'y'));
    EXPECT_THROW(EncodeUdpDatagram(m), EVtClientError);
}

TEST(ClientFormats, FormatNamesAndCodes) {
    struct Case {
        const char* Name;
        TVtPayloadFormat Format;
        int32_t Code;
    };
    // Each format maps to one lower-case name and one code, and the name lookup works in both
    // directions.
    const Case cases[] = {
        {"packet", TVtPayloadFormat::Packet, 0x7F000004},   {"compressed", TVtPayloadFormat::Compressed, 0x7F000005},
        {"binary", TVtPayloadFormat::Binary, 0x7F000000},   {"xml", TVtPayloadFormat::Xml, 0x7F000003},
        {"xml16", TVtPayloadFormat::Xml16, 0x7F000002},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatFromName(c.Name), c.Format);
        EXPECT_EQ(FormatName(c.Format), c.Name);
        EXPECT_EQ(FormatCodeOf(c.Format), c.Code);
    }
    // Names match case-sensitively, so "XML" yields an empty result.
    EXPECT_FALSE(FormatFromName("XML"));
}

TEST(ClientMessage, TimeStampsCountDaysFrom1January0001PlusOne) {
    // Day numbers start at 1 for 0001-01-01, so 1899-12-30, day 0 of the clock's count, is 693594
    // here.
    EXPECT_EQ(TimeStampFromLocalTime({1, 1, 1, 0, 0, 0, 0}), (TTimeStamp{0, 1}));
    EXPECT_EQ(TimeStampFromLocalTime({1899, 12, 30, 0, 0, 0, 0}).Date, 693594);
    EXPECT_EQ(TimeStampFromLocalTime({2024, 3, 5, 14, 7, 9, 123}),
              (TTimeStamp{((14 * 60 + 7) * 60 + 9) * 1000 + 123, 45356 + 693594}));
    os::TLocalTime t{};
    // The reverse conversion must split the same stamp back into each local-time field.
    ASSERT_TRUE(LocalTimeFromTimeStamp({50829123, 45356 + 693594}, t));
    EXPECT_EQ(t.Year, 2024);
    EXPECT_EQ(t.Month, 3);
    EXPECT_EQ(t.Day, 5);
    EXPECT_EQ(t.Hour, 14);
    EXPECT_EQ(t.Minute, 7);
    EXPECT_EQ(t.Second, 9);
    EXPECT_EQ(t.Millisecond, 123);
}

TEST(ClientMessage, BuilderStampsSenderThreadAndLocalTime) {
    // The clock is fixed so the stamp can be compared with the conversion of the same millisecond
    // value.
    SetVtNowForTesting(1709647629123);  // some moment in March 2024
    TVtMessageBuilder builder(TVtSenderIdentity{4242, "app", "HOST"});
    builder.SetDispatchID("ID1");
    const TVantrelMessage m = builder.LogEntry(2, "text", "details", "Cat");
    EXPECT_EQ(m.TimeStamp(), TimeStampFromLocalTime(os::ToLocalTime(1709647629123)));
    SetVtNowForTesting(std::nullopt);
    EXPECT_EQ(m.MsgType(), 2);
    EXPECT_EQ(m.DispatchID(), "ID1");
    EXPECT_EQ(m.MsgText(), "text");
    EXPECT_EQ(m.Details(), "details");
    EXPECT_EQ(m.Category(), "Cat");
    EXPECT_EQ(m.ProcessID(), 4242u);
    EXPECT_EQ(m.AppName(), "app");
    EXPECT_EQ(m.ComputerName(), "HOST");
    // A message built on the thread that runs this test is named "Main".
    EXPECT_EQ(m.ThreadName(), "Main");

    // Registration carries its argument as the text, uses message type 91 and keeps the dispatch
    // id set earlier; unregistration uses type 92.
    const TVantrelMessage reg = builder.Registration("Viewer,File[Path=x.vtl]");
    EXPECT_EQ(reg.MsgType(), 91);
    EXPECT_EQ(reg.MsgText(), "Viewer,File[Path=x.vtl]");
    EXPECT_EQ(reg.DispatchID(), "ID1");
    EXPECT_EQ(builder.Unregistration().MsgType(), 92);
}

TEST(ClientMessage, OtherThreadsAreNotMain) {
    TVtMessageBuilder builder(TVtSenderIdentity{1, "app", "HOST"});
    std::string name;
    // The name is read on a separate thread that is joined before the checks, so the write to name
    // is complete.
    std::thread([&] { name = builder.LogEntry(0, "x").ThreadName(); }).join();
    EXPECT_NE(name, "Main");
    EXPECT_FALSE(name.empty());
}

TEST(ClientMessage, IdentityOfThisProcess) {
    const TVtSenderIdentity id = TVtSenderIdentity::OfThisProcess();
    EXPECT_EQ(id.ProcessID, os::CurrentProcessId());
    // The app name matches the test binary's name, and the computer name is at most 15 characters.
    EXPECT_EQ(id.AppName, "vt_unit_tests");
    EXPECT_LE(id.ComputerName.size(), 15u);
}

}  // namespace
}  // namespace vt
