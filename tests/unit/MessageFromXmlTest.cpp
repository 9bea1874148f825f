/*
 * Tests MessageFromXml, which fills a TVantrelMessage from an XML buffer in UTF-8 or UTF-16LE. It
 * also tests XmlTimeStampToDateTime, which turns a TimeStamp text into milliseconds since midnight
 * and a day number. Helpers turn strings into byte buffers and send every decode through FromXml,
 * so ExpectFullMessage checks the same full message in each encoding. Parameterised suites pin the
 * conversion of each field and the time stamp positions. Other tests cover NUL ends, surrogates,
 * faulty markup with warnings, and the decode errors raised when the time stamp is missing or
 * invalid.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/VtText.h"
#include "codec/VantrelMessageUtils.h"
#include "core/VtClock.h"

namespace vt {
namespace {

// Day numbers of the time stamps below (1 January 0001 is 1).
constexpr int32_t kDate20240305 = 738950;

// Touches every field with one oddity each: an escaped ampersand in MsgText; in Details, character
// references, a bare LF and a named reference that is not decoded; and colours in decimal and in
// $-prefixed hex.
const char* const kFullMessage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<Message>\r\n"
    "  <MsgType>1</MsgType>\r\n"
    "  <DispatchID>OrderSvc</DispatchID>\r\n"
    "  <MsgText>Order 4711 &amp; more</MsgText>\r\n"
    "  <Details>Carrier: DHL&#13;&#10;Weight: 2 kg\nGrü&szlig;e</Details>\r\n"
    "  <TimeStamp>2024-03-05 14:07:09.123</TimeStamp>\r\n"
    "  <ProcessID>48213</ProcessID>\r\n"
    "  <ThreadName>Worker-07</ThreadName>\r\n"
    "  <ComputerName>SRV01</ComputerName>\r\n"
    "  <AppName>OrderSvc.exe</AppName>\r\n"
    "  <TypeName>Information</TypeName>\r\n"
    "  <Category>Shipping</Category>\r\n"
    "  <CategoryColor>16711680</CategoryColor>\r\n"
    "  <CategoryFontColor>$123456</CategoryFontColor>\r\n"
    "</Message>\r\n";

std::vector<uint8_t> Utf8Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Writes each code unit low byte first, so the result is UTF-16LE without a byte-order mark.
std::vector<uint8_t> Utf16LeBytes(const std::u16string& text) {
    std::vector<uint8_t> out;
    for (char16_t u : text) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::vector<uint8_t> Utf16LeBytes(const std::string& utf8) { return Utf16LeBytes(Utf8ToUtf16(utf8)); }

// The warning text is preset to a non-empty value, so a test that expects an empty result proves
// MessageFromXml replaced it.
TVantrelMessage FromXml(int32_t code, const std::vector<uint8_t>& bytes, std::string* warnings = nullptr) {
    TVantrelMessage msg;
    std::string w = "stale";
    MessageFromXml(msg, code, bytes.data(), bytes.size(), w);
    if (warnings) *warnings = w;
    return msg;
}

TVantrelMessage FromUtf8(const std::string& text, std::string* warnings = nullptr) {
    return FromXml(vmfVer4_UTF8Xml, Utf8Bytes(text), warnings);
}

// Decoding throws without a valid TimeStamp, so tests about other fields wrap their body in this
// one.
std::string WithTimeStamp(const std::string& body) {
    return "<m><TimeStamp>2024-03-05 14:07:09.123</TimeStamp>" + body + "</m>";
}

void ExpectFullMessage(const TVantrelMessage& m) {
    EXPECT_EQ(m.MsgType(), 1);
    // MsgType 1 leaves MsgContent at 7, the same value a message without a MsgType element gets.
    EXPECT_EQ(m.MsgContent(), 7);
    EXPECT_EQ(m.DispatchID(), "OrderSvc");
    EXPECT_EQ(m.MsgText(), "Order 4711 &amp; more");
    // Only Details has references decoded. Here &#13;&#10; and the bare LF each become one CRLF,
    // and the undecoded named reference loses its semicolon. A final CRLF is appended.
    EXPECT_EQ(m.Details(), "Carrier: DHL\r\nWeight: 2 kg\r\nGr\xC3\xBC&szlige\r\n");
    // 14:07:09.123 is 14*3600000 + 7*60000 + 9*1000 + 123 = 50829123 milliseconds since midnight.
    EXPECT_EQ(m.TimeStamp(), (TTimeStamp{50829123, kDate20240305}));
    EXPECT_EQ(m.ProcessID(), 48213u);
    EXPECT_EQ(m.ThreadName(), "Worker-07");
    EXPECT_EQ(m.ComputerName(), "SRV01");
    EXPECT_EQ(m.AppName(), "OrderSvc.exe");
    EXPECT_EQ(m.TypeName(), "Information");
    EXPECT_EQ(m.Category(), "Shipping");
    // Colours arrive as 0xRRGGBB and are kept byte-swapped: 16711680 is 0xFF0000 and is stored as
    // 0x0000FF, and $123456 becomes 0x563412.
    EXPECT_EQ(m.CategoryColor(), 0x0000FF);
    EXPECT_EQ(m.CategoryFontColor(), 0x563412);
}

TEST(MessageFromXml, ReadsEveryFieldFromUtf8) {
    std::string warnings;
    ExpectFullMessage(FromUtf8(kFullMessage, &warnings));
    EXPECT_EQ(warnings, "");
}

TEST(MessageFromXml, ReadsEveryFieldFromUtf16) {
    // Built from the same UTF-8 text, so any difference from the UTF-8 test comes from the UTF-16
    // decoding alone.
    std::vector<uint8_t> bytes = Utf16LeBytes(std::string(kFullMessage));
    ExpectFullMessage(FromXml(vmfVer4_UnicodeXml, bytes));
    // With a terminating NUL and whatever follows it.
    bytes.push_back(0);
    bytes.push_back(0);
    // The MsgText after the NUL unit must not replace the first one, which shows that decoding
    // stops at that unit.
    for (uint8_t b : Utf16LeBytes(std::string("<MsgText>after</MsgText>"))) bytes.push_back(b);
    ExpectFullMessage(FromXml(vmfVer4_UnicodeXml, bytes));
    // With an odd trailing byte.
    bytes = Utf16LeBytes(std::string(kFullMessage));
    // A single byte cannot form a code unit and must be dropped without changing any field.
    bytes.push_back('<');
    ExpectFullMessage(FromXml(vmfVer4_UnicodeXml, bytes));
    // With a byte-order mark.
    std::u16string withMark = Utf8ToUtf16(kFullMessage);
    // The mark must be skipped rather than read as text in front of the XML declaration.
    withMark.insert(withMark.begin(), char16_t{0xFEFF});
    bytes = Utf16LeBytes(withMark);
    ExpectFullMessage(FromXml(vmfVer4_UnicodeXml, bytes));
}

TEST(MessageFromXml, EveryCodeButUtf8ReadsUtf16) {
    const std::vector<uint8_t> bytes = Utf16LeBytes(std::string(kFullMessage));
    // vmfBinaryRecordA is not an XML code, yet it is decoded as UTF-16 like the Unicode XML code.
    ExpectFullMessage(FromXml(vmfBinaryRecordA, bytes));
    EXPECT_THROW(FromXml(vmfVer4_UTF8Xml, bytes), EVtDecodeError);  // "<", NUL: nothing after
}

TEST(MessageFromXml, StopsAtTheFirstNulByte) {
    std::string text = WithTimeStamp("<MsgText>kept</MsgText>");
    text += '\0';
    // The second root after the NUL would otherwise supply an AppName.
    text += "<m><MsgText>ignored</MsgText><AppName>ignored</AppName></m>";
    const TVantrelMessage m = FromUtf8(text);
    EXPECT_EQ(m.MsgText(), "kept");
    EXPECT_EQ(m.AppName(), "");
}

TEST(MessageFromXml, Utf16SurrogatesPairUpOrBecomeReplacementCharacters) {
    std::u16string text = Utf8ToUtf16(WithTimeStamp("<MsgText>@</MsgText><AppName>@</AppName><Category>@</Category>"));
    std::u16string out;
    int at = 0;
    for (char16_t u : text) {
        if (u != u'@') {
            out.push_back(u);
            continue;
        }
        if (at == 0) out += u"a\xD83D\xDE00z";  // a pair
        if (at == 1) out += u"a\xD83Dz";        // a high half alone
        if (at == 2) out += u"a\xDE00z";        // a low half alone
        ++at;
    }
    // Each @ was replaced by one test string, so MsgText, AppName and Category each carry one
    // surrogate case.
    const TVantrelMessage m = FromXml(vmfVer4_UnicodeXml, Utf16LeBytes(out));
    EXPECT_EQ(m.MsgText(), "a\xF0\x9F\x98\x80z");
    // A lone half of either kind becomes the replacement character U+FFFD, and its neighbours
    // survive.
    EXPECT_EQ(m.AppName(), "a\xEF\xBF\xBDz");
    EXPECT_EQ(m.Category(), "a\xEF\xBF\xBDz");

    // A high half as the very last unit, and right before the NUL.
    std::u16string cut = Utf8ToUtf16(WithTimeStamp("<MsgText>x</MsgText>"));
    // The dangling high half lies after the root element, so it must neither throw nor disturb the
    // field already read.
    cut.push_back(0xD83D);
    EXPECT_EQ(FromXml(vmfVer4_UnicodeXml, Utf16LeBytes(cut)).MsgText(), "x");
    std::vector<uint8_t> bytes = Utf16LeBytes(cut);
    bytes.push_back(0);
    bytes.push_back(0);
    EXPECT_NO_THROW(FromXml(vmfVer4_UnicodeXml, bytes));
}

TEST(MessageFromXml, InvalidUtf8BecomesReplacementCharacters) {
    // Two invalid bytes give two replacement characters, one each, rather than one for the run.
    const TVantrelMessage m = FromUtf8(WithTimeStamp("<MsgText>a\xFF\xC3z</MsgText>"));
    EXPECT_EQ(m.MsgText(), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

// One row of the XmlFields suite: the XML placed after the TimeStamp, the field to read back, and
// its expected value as text.
struct FieldCase {
    const char* Body;
    const char* Field;
    std::string Expected;
};

// An unknown field name yields "?", so a misspelled row fails instead of comparing empty strings.
std::string FieldValue(const TVantrelMessage& m, const std::string& field) {
    if (field == "MsgType") return std::to_string(m.MsgType());
    if (field == "MsgContent") return std::to_string(m.MsgContent());
    if (field == "MsgText") return m.MsgText();
    if (field == "Details") return m.Details();
    if (field == "DispatchID") return m.DispatchID();
    if (field == "ProcessID") return std::to_string(m.ProcessID());
    if (field == "AppName") return m.AppName();
    if (field == "CategoryColor") return std::to_string(m.CategoryColor());
    if (field == "CategoryFontColor") return std::to_string(m.CategoryFontColor());
    return "?";
}

// Details rows: each lone CR, lone LF and CRLF counts as one break written as CRLF, and non-empty
// text gets a closing CRLF. The reference &#65536; decodes to a NUL that cuts the text after x. A
// reference without a semicolon is still decoded, and a lone & stays as it is.
class XmlFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(XmlFields, ConvertsTheElementValue) {
    const FieldCase& c = GetParam();
    const TVantrelMessage m = FromUtf8(WithTimeStamp(c.Body));
    EXPECT_EQ(FieldValue(m, c.Field), c.Expected) << c.Body;
}

// Colour and integer rows: $ and 0x mark hex, and $12FF0000 loses its top byte before the swap. -1
// is 0xFFFFFFFF cut to 0xFFFFFF. A decimal ProcessID must fit a signed 32-bit value, so 4294967295
// gives 0 while -1 and $FFFFFFFF give 4294967295. A trailing line break makes an integer 0, but a
// leading blank does not.
INSTANTIATE_TEST_SUITE_P(
    Elements, XmlFields,
    ::testing::Values(
        // Colours: 0xRRGGBB arrives, 0x00BBGGRR is kept, the top byte goes.
        FieldCase{"<CategoryColor>16711680</CategoryColor>", "CategoryColor", "255"},
        FieldCase{"<CategoryColor>$12FF0000</CategoryColor>", "CategoryColor", "255"},
        FieldCase{"<CategoryColor>$00FF8040</CategoryColor>", "CategoryColor", std::to_string(0x4080FF)},
        FieldCase{"<CategoryColor>-1</CategoryColor>", "CategoryColor", std::to_string(0xFFFFFF)},
        FieldCase{"<CategoryFontColor>0x0000FF</CategoryFontColor>", "CategoryFontColor", std::to_string(0xFF0000)},
        // An absent colour is 0, not the message's "no colour".
        FieldCase{"", "CategoryColor", "0"}, FieldCase{"", "CategoryFontColor", "0"},
        FieldCase{"<CategoryColor>red</CategoryColor>", "CategoryColor", "0"},
        // References are decoded in Details only.
        FieldCase{"<MsgText>a &lt; b</MsgText>", "MsgText", "a &lt; b"},
        FieldCase{"<Details>a &lt; b</Details>", "Details", "a < b\r\n"},
        FieldCase{"<Details>one\ntwo</Details>", "Details", "one\r\ntwo\r\n"},
        FieldCase{"<Details></Details>", "Details", ""}, FieldCase{"", "Details", ""},
        FieldCase{"<Details>a\r\rb\r</Details>", "Details", "a\r\n\r\nb\r\n"},
        FieldCase{"<Details>a\r\n\r\nb\n\n</Details>", "Details", "a\r\n\r\nb\r\n\r\n"},
        FieldCase{"<Details>\n</Details>", "Details", "\r\n"},
        // A NUL character ends the lines.
        FieldCase{"<Details>x&#65536;y\nz</Details>", "Details", "x\r\n"},
        FieldCase{"<Details>&#13;&#10;&amp,x&</Details>", "Details", "\r\n&,x&\r\n"},
        // Integers: no trailing blanks or line breaks; the type goes through
        // its setter, so a content code lands in MsgContent.
        FieldCase{"<MsgType>1</MsgType>", "MsgType", "1"}, FieldCase{"<MsgType>1\r\n</MsgType>", "MsgType", "0"},
        FieldCase{"<MsgType> 91</MsgType>", "MsgType", "91"}, FieldCase{"<MsgType>5</MsgType>", "MsgType", "0"},
        FieldCase{"<MsgType>5</MsgType>", "MsgContent", "5"}, FieldCase{"", "MsgContent", "7"},
        FieldCase{"<ProcessID>-1</ProcessID>", "ProcessID", "4294967295"},
        FieldCase{"<ProcessID>4294967295</ProcessID>", "ProcessID", "0"},
        FieldCase{"<ProcessID>$FFFFFFFF</ProcessID>", "ProcessID", "4294967295"},
        // Text that is not plain character data contributes nothing.
        FieldCase{"<MsgText><![CDATA[x]]></MsgText>", "MsgText", ""},
        FieldCase{"<MsgText>a<!-- b -->c<?p?><i>d</i></MsgText>", "MsgText", "acd"},
        FieldCase{"<MsgText> keep  blanks\r\n</MsgText>", "MsgText", " keep  blanks\r\n"},
        // Names match without regard to case, anywhere, first one wins.
        FieldCase{"<msgtext>lower</msgtext>", "MsgText", "lower"},
        FieldCase{"<x><MsgText>first</MsgText></x><MsgText>second</MsgText>", "MsgText", "first"},
        // Any node of that caption counts, a processing instruction too.
        FieldCase{"<?MsgText x?><MsgText>second</MsgText>", "MsgText", ""},
        FieldCase{"<DispatchID>a<AppName>b</AppName></DispatchID>", "DispatchID", "ab"},
        FieldCase{"<DispatchID>a<AppName>b</AppName></DispatchID>", "AppName", "b"}));

TEST(MessageFromXml, FaultyMarkupStillYieldsAMessageWithWarnings) {
    std::string warnings;
    // The newline puts the rest on row 2. A bare > in text, an end tag that differs only in case,
    // and an unmatched </b> are all tolerated. Only the > and the </b> raise warnings, each ending
    // in CRLF with column and row as five digits.
    const TVantrelMessage m =
        FromUtf8("<m><TimeStamp>2024-03-05 14:07:09.123</TimeStamp>\n<MsgText>x>y</msgtext><AppName>a</b>", &warnings);
    EXPECT_EQ(m.MsgText(), "x>y");
    EXPECT_EQ(m.AppName(), "a");
    EXPECT_EQ(warnings,
              "Unexpected \">\" encountered  Col: 00011  Row: 00002\r\n"
              "End tag found without matching start tag: </b>  Col: 00036  Row: 00002\r\n");
}

TEST(MessageFromXml, WithoutAValidTimeStampTheMessageFailsToDecode) {
    const std::string bad[] = {
        "<m><MsgText>x</MsgText></m>",
        "<m><TimeStamp>2024-02-30 10:00:00.000</TimeStamp></m>",
        "<m><TimeStamp></TimeStamp></m>",
        "",
    };
    // Covers a missing element, an impossible date, an empty value and empty input.
    for (const std::string& text : bad) EXPECT_THROW(FromUtf8(text), EVtDecodeError) << text;
    TVantrelMessage m;
    std::string warnings;
    // A null buffer of length zero counts as empty input in both encodings, so it too has no
    // TimeStamp.
    EXPECT_THROW(MessageFromXml(m, vmfVer4_UTF8Xml, nullptr, 0, warnings), EVtDecodeError);
    EXPECT_THROW(MessageFromXml(m, vmfVer4_UnicodeXml, nullptr, 0, warnings), EVtDecodeError);
    try {
        FromUtf8("<m><TimeStamp>2024-02-30 10:00:00.000</TimeStamp></m>");
    } catch (const EVtDecodeError& e) {
        EXPECT_STREQ(e.what(), "Invalid time stamp \"2024-02-30 10:00:00.000\" in XML message: no such date");
    }
    try {
        FromUtf8("<m/>");
    } catch (const EVtDecodeError& e) {
        EXPECT_STREQ(e.what(), "XML message without TimeStamp element");
    }
}

// ---------------------------------------------------------------------------
// Time stamps

struct TimeCase {
    // Time is milliseconds since midnight, and Date counts days with 1 January 0001 as 1, so
    // 1899-12-30 is 693594.
    const char* Text;
    int32_t Time;
    int32_t Date;
};

class XmlTimeStamps : public ::testing::TestWithParam<TimeCase> {};

TEST_P(XmlTimeStamps, ReadsFixedPositions) {
    const TimeCase& c = GetParam();
    EXPECT_EQ(XmlTimeStampToDateTime(c.Text), (TTimeStamp{c.Time, c.Date})) << c.Text;
}

// Fields sit at fixed positions, so any separator is accepted and trailing text is ignored. The
// fraction is a whole number from at most three characters: .12 is 12 ms, .5 is 5 ms, and .9999 is
// 999. $7E8 is hex for 2024. 1900-03-01 is 61 days after 1899-12-30 because 1900 has no 29
// February. 738886 is 2024-01-01, so adding 59 gives 29 February.
INSTANTIATE_TEST_SUITE_P(
    Valid, XmlTimeStamps,
    ::testing::Values(TimeCase{"2024-03-05 14:07:09.123", 50829123, kDate20240305},
                      TimeCase{"2024-03-05T14:07:09.123", 50829123, kDate20240305},
                      TimeCase{"2024/03/05-14.07.09,123 and more", 50829123, kDate20240305},
                      TimeCase{"2024\xC3\xA9" "03\xC3\xA9" "05 14:07:09.123", 50829123, kDate20240305},
                      TimeCase{"2024-03-05", 0, kDate20240305}, TimeCase{"2024-03-05 14:07:09.12", 50829012, kDate20240305},
                      TimeCase{"2024-03-05 14:07:09.5", 50829005, kDate20240305},
                      TimeCase{"0001-01-01 00:00:00.000", 0, 1}, TimeCase{"1899-12-30 00:00:00.000", 0, 693594},
                      TimeCase{"1900-03-01 12:00:00.000", 43200000, 693594 + 61},
                      TimeCase{"0001-01-01 12:00:00.000", 43200000, 1},
                      TimeCase{"9999-12-31 23:59:59.999", 86399999, 3652059},
                      TimeCase{"2024-02-29 00:00:00.000", 0, 738886 + 59},
                      TimeCase{"2000-02-29 00:00:00.000", 0, 693594 + 36585},
                      TimeCase{"$7E8-03-05 00:00:00.000", 0, kDate20240305},
                      // Pieces that are no integer count as 0.
                      TimeCase{"2024-03-05 1a:00:00.9999", 999, kDate20240305}));

TEST(XmlTimeStamps, InvalidDatesAndTimesFailToDecode) {
    const char* const bad[] = {
        "2024-02-30 10:00:00.000", "2023-02-29 10:00:00.000", "1900-02-29 00:00:00.000", "2024-04-31 00:00:00.000",
        "2024-00-10 00:00:00.000", "2024-13-01 00:00:00.000", "2024-01-00 00:00:00.000", "0000-01-01 00:00:00.000",
        "2024-03-05 24:00:00.000", "2024-03-05 23:60:00.000", "2024-03-05 23:59:60.000", "2024-03-05 -1:00:00.000",
        "2024-03-05 00:00:00.-01", "", "garbage",
        "2024-03-0",
    };
    // Rejected: 30 February, 29 February outside leap years (including the century year 1900),
    // month or day 0 or out of range, year 0, hour 24, minute or second 60, negative pieces, and
    // text too short to hold a date.
    for (const char* text : bad) EXPECT_THROW(XmlTimeStampToDateTime(text), EVtDecodeError) << text;
    try {
        XmlTimeStampToDateTime("2024-03-05 24:00:00.000");
        FAIL();
    } catch (const EVtDecodeError& e) {
        EXPECT_STREQ(e.what(), "Invalid time stamp \"2024-03-05 24:00:00.000\" in XML message: no such time of day");
    }
    // A long value is quoted cut short.
    try {
        // The quote keeps the first 40 characters, the 10-character date plus 30 x, and then adds
        // "...".
        XmlTimeStampToDateTime("2024-02-30" + std::string(1000, 'x'));
        FAIL();
    } catch (const EVtDecodeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid time stamp \"2024-02-30" + std::string(30, 'x') + "...\" in XML message: no such date");
    }
}

TEST(XmlTimeStamps, DatesAgreeWithTheClock) {
    // The clock's day numbers lie 693594 below those of XmlTimeStampToDateTime, checked on both
    // sides of 1899-12-30.
    EXPECT_EQ(XmlTimeStampToDateTime("2024-01-01").Date, DayNumberFromDate(2024, 1, 1) + 693594);
    EXPECT_EQ(XmlTimeStampToDateTime("1601-07-15").Date, DayNumberFromDate(1601, 7, 15) + 693594);
}

}  // namespace
}  // namespace vt
