/*
 * Unit tests fix how TVantrelMessage stores its fields and how it converts them to and from
 * pipe-delimited "Name=value" text and the <BOM>...<EOM> transport packet. They check which codes
 * the setters accept, and which codes move between MsgType and MsgContent. They check the writer's
 * item order, quoting and the optional items it leaves out. They check the readers' key matching,
 * blank skipping, quote handling, number and time stamp parsing, UTF-8 repair and the errors they
 * raise. Most tests build an expected message with Make and compare through Dump, so a failure
 * names the differing field.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "core/VantrelMessage.h"

namespace vt {
namespace {

using namespace std::string_literals;

// Field values a message is checked against; readable in a failure report.
std::string Dump(const TVantrelMessage& m) {
    // Lists every accessor, including the optional fields AsString may leave out, so comparing two
    // dumps shows exactly which field differs. The time stamp prints date before time, the same
    // order the text form uses.
    return "MsgType=" + std::to_string(m.MsgType()) + " MsgContent=" + std::to_string(m.MsgContent()) +
           " DispatchID=[" + m.DispatchID() + "] MsgText=[" + m.MsgText() + "] Details=[" + m.Details() +
           "] TimeStamp=" + std::to_string(m.TimeStamp().Date) + "." + std::to_string(m.TimeStamp().Time) +
           " ProcessID=" + std::to_string(m.ProcessID()) + " ThreadName=[" + m.ThreadName() + "] AppName=[" +
           m.AppName() + "] ComputerName=[" + m.ComputerName() + "] TypeName=[" + m.TypeName() +
           "] Category=[" + m.Category() + "] CategoryColor=" + std::to_string(m.CategoryColor()) +
           " CategoryFontColor=" + std::to_string(m.CategoryFontColor());
}

// Builds a default message and hands it to the callback, so an expected message can be written
// inline inside a case table. The callback fills the local message, which is then returned by
// value.
TVantrelMessage Make(const std::function<void(TVantrelMessage&)>& fill) {
    TVantrelMessage m;
    fill(m);
    return m;
}

// A fresh message does not start all zero: MsgContent is 7 and CategoryColor is 0x00FFFFFF. Its
// text holds only the eight items that are written even when empty, each with an empty or zero
// value.
TEST(VantrelMessage, NewMessageHasDefaultsAndTheirText) {
    const TVantrelMessage m;
    EXPECT_EQ(m.MsgType(), 0);
    EXPECT_EQ(m.MsgContent(), 7);
    EXPECT_EQ(m.TimeStamp(), TTimeStamp{});
    EXPECT_EQ(m.CategoryColor(), 0x00FFFFFF);
    EXPECT_EQ(m.CategoryFontColor(), 0);
    EXPECT_EQ(m.AsString(), "MsgType=0|MsgContent=7|MsgText=|TimeStamp=0.0|ProcessID=0|ThreadName=|AppName=|ComputerName=");
}

// SetMsgType sorts every value into one of three outcomes. A type code stays in MsgType. A content
// code sets MsgType to 0 and is stored in MsgContent instead. Any other value sets MsgType to 0
// and leaves MsgContent alone.
TEST(VantrelMessage, MsgTypeKeepsTypeCodesAndMovesContentCodes) {
    struct Case {
        int32_t Value;
        int32_t Type;     // MsgType afterwards
        int32_t Content;  // MsgContent afterwards, starting from 1000
    };
    // Each row gives the value, then the expected MsgType and MsgContent. For example, 4 gives
    // type 0 and content 4 because it moves. 15 gives type 0 with content still 1000 because it is
    // neither kind of code. Negatives and values of 1000 or more are never type codes.
    const Case cases[] = {
        {0, 0, 1000},   {1, 1, 1000},   {3, 3, 1000},   {4, 0, 4},      {5, 0, 5},      {7, 0, 7},
        {8, 8, 1000},   {14, 14, 1000}, {15, 0, 1000},  {16, 0, 16},    {22, 0, 22},    {23, 23, 1000},
        {30, 30, 1000}, {31, 0, 31},    {36, 0, 36},    {37, 37, 1000}, {38, 0, 38},    {39, 39, 1000},
        {40, 40, 1000}, {41, 0, 41},    {42, 42, 1000}, {43, 43, 1000}, {44, 0, 44},    {45, 45, 1000},
        {46, 0, 1000},  {47, 0, 1000},  {90, 0, 1000},  {91, 91, 1000}, {92, 92, 1000}, {93, 93, 1000},
        {94, 0, 1000},  {95, 0, 1000},  {999, 0, 1000}, {1000, 0, 1000}, {-1, 0, 1000}, {INT32_MIN, 0, 1000},
        {INT32_MAX, 0, 1000},
        // Negative values whose low bits look like codes are still not codes.
        {static_cast<int32_t>(0x80000005u), 0, 1000},
    };
    for (const Case& c : cases) {
        TVantrelMessage m;
        // Type 3 and content 1000 are set first, so each row shows what the tested value did to
        // both fields. A refused value resets MsgType from 3 to 0, and MsgContent still holding
        // 1000 shows that nothing moved into it.
        m.SetMsgContent(1000);
        m.SetMsgType(3);
        m.SetMsgType(c.Value);
        EXPECT_EQ(m.MsgType(), c.Type) << c.Value;
        EXPECT_EQ(m.MsgContent(), c.Content) << c.Value;
    }
}

// SetMsgContent keeps the listed content codes and every tested value from 1000 upward. Every
// other value, including type codes, 999 and negatives, sets MsgContent back to the default 7
// rather than keeping the previous value.
TEST(VantrelMessage, MsgContentKeepsContentCodesOnly) {
    const int32_t kept[] = {4, 5, 6, 7, 16, 22, 31, 36, 38, 41, 44, 1000, 1001, 123456, INT32_MAX};
    const int32_t refused[] = {0, 1, 3, 8, 15, 23, 30, 37, 39, 40, 42, 43, 45, 46, 47, 91, 92, 93, 999, -5,
                               -1, INT32_MIN, static_cast<int32_t>(0x80000005u)};
    for (int32_t v : kept) {
        TVantrelMessage m;
        m.SetMsgContent(v);
        EXPECT_EQ(m.MsgContent(), v) << v;
    }
    for (int32_t v : refused) {
        TVantrelMessage m;
        m.SetMsgContent(1000);
        m.SetMsgContent(v);
        EXPECT_EQ(m.MsgContent(), 7) << v;
    }
}

// The input colours hold alpha in the top byte above three colour bytes. The stored value clears
// the top byte and reverses the order of the other three, so 0x80112233 becomes 0x00332211 and
// 0xFFA1B2C3 becomes 0x00C3B2A1.
TEST(VantrelMessage, AlphaColorsDropAlphaAndSwapRedAndBlue) {
    TVantrelMessage m;
    m.SetCategoryAlphaColors(0x80112233, 0xFFA1B2C3);
    EXPECT_EQ(m.CategoryColor(), 0x00332211);
    EXPECT_EQ(m.CategoryFontColor(), 0x00C3B2A1);
}

// AsString writes items in the field order of the property table. MsgType, MsgContent, MsgText,
// TimeStamp, ProcessID, ThreadName, AppName and ComputerName appear even when empty. DispatchID,
// Details, TypeName and Category appear only when non-empty, and the two colours appear only when
// they differ from "no colour".
TEST(VantrelMessage, WritesItemsInOrderOmittingEmptyOptionalOnes) {
    struct Case {
        const char* Name;
        TVantrelMessage Msg;
        std::string Text;
    };
    // The text of a default message. Cases that only add trailing optional items append to it.
    const std::string base = "MsgType=0|MsgContent=7|MsgText=|TimeStamp=0.0|ProcessID=0|ThreadName=|AppName=|ComputerName=";
    const Case cases[] = {
        {"documented example", Make([](TVantrelMessage& m) {
             // The space in this value makes the writer wrap the whole item, name included, in
             // double quotes, as the expected text shows.
             m.SetMsgText("two words");
             // TTimeStamp takes the time first and the date second, but the text writes date then
             // time, giving TimeStamp=738000.3600000.
             m.SetTimeStamp({3600000, 738000});
             m.SetProcessID(1234);
             m.SetThreadName("Main");
             m.SetAppName("App.exe");
             m.SetComputerName("PC1");
         }),
         "MsgType=0|MsgContent=7|\"MsgText=two words\"|TimeStamp=738000.3600000|ProcessID=1234|"
         "ThreadName=Main|AppName=App.exe|ComputerName=PC1"},
        {"every field", Make([](TVantrelMessage& m) {
             // 91 is a type code, so it stays in MsgType, and the later SetMsgContent(1000) then
             // fills the content item with no interference.
             m.SetMsgType(91);
             m.SetMsgContent(1000);
             m.SetDispatchID("Id");
             m.SetMsgText("Viewer");
             m.SetDetails("D");
             m.SetTimeStamp({-1, -2});
             // ProcessID is unsigned and is written as 4294967295, while the negative time stamp
             // parts are written signed as -2.-1.
             m.SetProcessID(4294967295u);
             m.SetThreadName("T");
             m.SetAppName("A");
             m.SetComputerName("C");
             m.SetTypeName("N");
             m.SetCategory("Cat");
             // Colours are written as plain decimal numbers. 255 and 65280 both differ from "no
             // colour", so both colour items appear at the end of the text.
             m.SetCategoryColor(255);
             m.SetCategoryFontColor(65280);
         }),
         "MsgType=91|MsgContent=1000|DispatchID=Id|MsgText=Viewer|Details=D|TimeStamp=-2.-1|"
         "ProcessID=4294967295|ThreadName=T|AppName=A|ComputerName=C|TypeName=N|Category=Cat|"
         "CategoryColor=255|CategoryFontColor=65280"},
        {"white background with alpha is no colour",
         Make([](TVantrelMessage& m) { m.SetCategoryColor(static_cast<int32_t>(0xFFFFFFFFu)); }), base},
        {"alpha alone is a colour", Make([](TVantrelMessage& m) { m.SetCategoryColor(0x01000000); }),
         base + "|CategoryColor=16777216"},
        {"colour with alpha is written whole",
         Make([](TVantrelMessage& m) { m.SetCategoryColor(static_cast<int32_t>(0xFF000005u)); }),
         base + "|CategoryColor=-16777211"},
        {"black font with alpha is no colour",
         Make([](TVantrelMessage& m) { m.SetCategoryFontColor(static_cast<int32_t>(0xFF000000u)); }), base},
        {"font colour", Make([](TVantrelMessage& m) { m.SetCategoryFontColor(1); }),
         base + "|CategoryFontColor=1"},
        {"quotes doubled inside a quoted item", Make([](TVantrelMessage& m) { m.SetMsgText("say \"hi\""); }),
         "MsgType=0|MsgContent=7|\"MsgText=say \"\"hi\"\"\"|TimeStamp=0.0|ProcessID=0|ThreadName=|AppName=|"
         "ComputerName="},
        {"a lone quote forces quoting", Make([](TVantrelMessage& m) { m.SetAppName("\""); }),
         "MsgType=0|MsgContent=7|MsgText=|TimeStamp=0.0|ProcessID=0|ThreadName=|\"AppName=\"\"\"|"
         "ComputerName="},
        {"delimiter forces quoting", Make([](TVantrelMessage& m) { m.SetDispatchID("a|b"); }),
         "MsgType=0|MsgContent=7|\"DispatchID=a|b\"|MsgText=|TimeStamp=0.0|ProcessID=0|ThreadName=|"
         "AppName=|ComputerName="},
        {"control byte forces quoting", Make([](TVantrelMessage& m) { m.SetCategory("\x01"); }),
         base + "|\"Category=\x01\""},
        {"line break forces quoting", Make([](TVantrelMessage& m) { m.SetTypeName("a\r\nb"); }),
         base + "|\"TypeName=a\r\nb\""},
        {"NUL, '=' and non-ASCII do not", Make([](TVantrelMessage& m) {
             // Appending '\0' to a std::string keeps it as a real byte of the value, which a plain
             // literal would end at. The expected text shows the writer neither quotes nor drops
             // it.
             m.SetMsgText("a=b\xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80"s + '\0');
         }),
         "MsgType=0|MsgContent=7|MsgText=a=b\xC2\xA0\xE2\x80\xA8\xF0\x9F\x98\x80"s + '\0' +
             "|TimeStamp=0.0|ProcessID=0|ThreadName=|AppName=|ComputerName="},
    };
    // Each case is checked in both output forms. The packet must be exactly the text between the
    // two marks, with nothing escaped or added.
    for (const Case& c : cases) {
        EXPECT_EQ(c.Msg.AsString(), c.Text) << c.Name;
        EXPECT_EQ(c.Msg.AsTransportPacket(), "<BOM>" + c.Text + "<EOM>") << c.Name;
    }
}

// The Append forms add to the end of the given string without clearing it. That is why the "head:"
// prefix survives and two calls can be chained into one buffer.
TEST(VantrelMessage, AppendFormsAddToWhatIsThere) {
    TVantrelMessage m;
    m.SetMsgText("x");
    std::string out = "head:";
    m.AppendAsTransportPacket(out);
    m.AppendAsString(out);
    EXPECT_EQ(out, "head:<BOM>" + m.AsString() + "<EOM>" + m.AsString());
}

// Each case text is read once by SetAsString and once by SetAsTransportPacket, and the two results
// must be equal. Both readers therefore accept framed and unframed text under the same rules.
TEST(VantrelMessage, ReadsPacketText) {
    struct Case {
        std::string Text;
        TVantrelMessage Expected;
    };
    // The end mark is stripped only when the text begins with an exact <BOM>. In that case any
    // letter case of <EOM> is accepted, and only one end mark comes off, so
    // "<BOM>MsgText=<EOM><EOM>" leaves MsgText as "<EOM>". Without the start mark, "x<EOM>" stays
    // in the value.
    const Case cases[] = {
        {"<BOM>MsgType=1|MsgText=x<eom>", Make([](TVantrelMessage& m) {
             m.SetMsgType(1);
             m.SetMsgText("x");
         })},
        {"MsgType=1|MsgText=x<EOM>", Make([](TVantrelMessage& m) {
             m.SetMsgType(1);
             m.SetMsgText("x<EOM>");
         })},
        // Not framed ("<bom>" is not the mark): its one item has an unknown name.
        {"<bom>MsgType=1", TVantrelMessage()},
        {"<BOM><EOM>", TVantrelMessage()},
        {"<BOM>MsgText=<EOM><EOM>", Make([](TVantrelMessage& m) { m.SetMsgText("<EOM>"); })},
        {"", TVantrelMessage()},
        // Keys ignore the case of A to Z; values are taken unchanged.
        {"msgtype=2|DISPATCHID=Id|appname=App", Make([](TVantrelMessage& m) {
             // Mixed-case keys select the same fields as the exact names, while the value "Id"
             // keeps its own case.
             m.SetMsgType(2);
             m.SetDispatchID("Id");
             m.SetAppName("App");
         })},
        // Unknown keys and items without "=" are ignored.
        {"Foo=1|MsgType|=3|MsgText=t", Make([](TVantrelMessage& m) { m.SetMsgText("t"); })},
        // Only the first "=" separates the name.
        {"Details==a=b=", Make([](TVantrelMessage& m) { m.SetDetails("=a=b="); })},
        // An unquoted space ends the item; what follows is an item of its own.
        {"MsgText=a b|AppName=c", Make([](TVantrelMessage& m) {
             // The space after "a" ends the MsgText item, so "b" becomes an item of its own. It
             // has no "=", so it is ignored.
             m.SetMsgText("a");
             m.SetAppName("c");
         })},
        {"MsgText=a AppName=b", Make([](TVantrelMessage& m) {
             m.SetMsgText("a");
             m.SetAppName("b");
         })},
        // Blanks around items and delimiters are skipped; empty items are harmless.
        {" \t\r\n MsgType=1 \n|\t AppName=a || |Category=c |", Make([](TVantrelMessage& m) {
             m.SetMsgType(1);
             m.SetAppName("a");
             m.SetCategory("c");
         })},
        // Quoted items: doubled quotes read as one, "|" and blanks kept.
        {"\"MsgText=a \"\"b\"\" | c\r\n\"|AppName=x", Make([](TVantrelMessage& m) {
             // Inside quotes, the bar, the spaces and the CR LF stay part of the value, and each
             // doubled quote yields one quote character.
             m.SetMsgText("a \"b\" | c\r\n");
             m.SetAppName("x");
         })},
        {"\"MsgText=\"\"\"\"\"", Make([](TVantrelMessage& m) { m.SetMsgText("\"\""); })},
        // Text right after a closing quote starts the next item.
        {"\"MsgText=a\"AppName=b", Make([](TVantrelMessage& m) {
             m.SetMsgText("a");
             m.SetAppName("b");
         })},
        // Without a closing quote the item runs to the end.
        {"\"MsgText=a|AppName=b", Make([](TVantrelMessage& m) { m.SetMsgText("a|AppName=b"); })},
        {"\"MsgText=a\"\"", Make([](TVantrelMessage& m) { m.SetMsgText("a\""); })},
        // Later items override earlier ones with the same key.
        {"MsgText=a|msgtext=b", Make([](TVantrelMessage& m) { m.SetMsgText("b"); })},
        {"MsgContent=5|MsgType=31", Make([](TVantrelMessage& m) { m.SetMsgContent(31); })},
        {"MsgType=5|MsgContent=1000", Make([](TVantrelMessage& m) { m.SetMsgContent(1000); })},
        // Numeric values follow the integer text rule.
        {"MsgType=$5B|ProcessID=0xFFFFFFFF|CategoryColor=$FF000005|CategoryFontColor=-1",
         Make([](TVantrelMessage& m) {
             // $5B is hexadecimal 91, and 0xFFFFFFFF fits ProcessID's unsigned range, so both
             // hexadecimal prefixes are accepted. $FF000005 is read as a 32-bit pattern that gives
             // a negative colour.
             m.SetMsgType(91);
             m.SetProcessID(0xFFFFFFFFu);
             m.SetCategoryColor(static_cast<int32_t>(0xFF000005u));
             m.SetCategoryFontColor(-1);
         })},
        {"\"MsgType= 92\"", Make([](TVantrelMessage& m) { m.SetMsgType(92); })},
        {"MsgType=15|MsgContent=999", TVantrelMessage()},
        // Time stamps: date first; a bad part becomes 0 and never raises.
        {"TimeStamp=738000.3600000", Make([](TVantrelMessage& m) { m.SetTimeStamp({3600000, 738000}); })},
        {"TimeStamp=738000", TVantrelMessage()},
        {"TimeStamp=738000.abc", Make([](TVantrelMessage& m) { m.SetTimeStamp({0, 738000}); })},
        {"TimeStamp=x.5", Make([](TVantrelMessage& m) { m.SetTimeStamp({5, 0}); })},
        {"TimeStamp=1.2.3", Make([](TVantrelMessage& m) { m.SetTimeStamp({0, 1}); })},
        {"TimeStamp=-1.$10", Make([](TVantrelMessage& m) { m.SetTimeStamp({16, -1}); })},
        {"TimeStamp=1.99999999999", Make([](TVantrelMessage& m) { m.SetTimeStamp({0, 1}); })},
        {"TimeStamp=|TimeStamp=.", TVantrelMessage()},
        // The time is read from at most 20 characters after the ".".
        {"TimeStamp=1.00000000000000000123", Make([](TVantrelMessage& m) { m.SetTimeStamp({123, 1}); })},
        {"TimeStamp=1.000000000000000000123", Make([](TVantrelMessage& m) { m.SetTimeStamp({12, 1}); })},
        {"TimeStamp=1.00000000000000000012x", Make([](TVantrelMessage& m) { m.SetTimeStamp({12, 1}); })},
        {"TimeStamp=5.6|TimeStamp=7", TVantrelMessage()},
        // A NUL ends the text: the rest of its item and all later items are lost.
        {"MsgText=ab\0cd|AppName=x"s, Make([](TVantrelMessage& m) { m.SetMsgText("ab"); })},
        {"<BOM>\"MsgText=a\0b\"|AppName=x<EOM>"s, Make([](TVantrelMessage& m) { m.SetMsgText("a"); })},
        // Bytes that are not UTF-8 become U+FFFD.
        {"MsgText=a\xFF" "b|AppName=\xC3", Make([](TVantrelMessage& m) {
             // The lone lead byte \xC3, cut off by the end of the text, is replaced just like the
             // stray \xFF inside "ab". Each becomes one three-byte replacement sequence.
             m.SetMsgText("a\xEF\xBF\xBD" "b");
             m.SetAppName("\xEF\xBF\xBD");
         })},
        {"MsgText=\xE2\x82\xAC\xF0\x9F\x98\x80", Make([](TVantrelMessage& m) {
             m.SetMsgText("\xE2\x82\xAC\xF0\x9F\x98\x80");
         })},
    };
    // The first read is compared through Dump so a mismatch names the field. The packet read is
    // then compared to it with operator==.
    for (const Case& c : cases) {
        TVantrelMessage m;
        m.SetAsString(c.Text);
        EXPECT_EQ(Dump(m), Dump(c.Expected)) << c.Text;
        TVantrelMessage p;
        p.SetAsTransportPacket(c.Text);
        EXPECT_EQ(p, m) << c.Text;
    }
}

// Reading starts from a default message. Fields set by an earlier read that the new text does not
// mention go back to their defaults instead of keeping old values.
TEST(VantrelMessage, ReadingResetsEveryFieldFirst) {
    TVantrelMessage m;
    m.SetAsString("MsgType=3|MsgContent=1000|DispatchID=d|MsgText=t|Details=x|TimeStamp=1.2|ProcessID=3|"
                  "ThreadName=a|AppName=b|ComputerName=c|TypeName=n|Category=k|CategoryColor=1|"
                  "CategoryFontColor=2");
    m.SetAsString("<BOM>MsgText=only<EOM>");
    EXPECT_EQ(Dump(m), Dump(Make([](TVantrelMessage& e) { e.SetMsgText("only"); })));
}

// A value that does not parse throws EVtConvertError, and a parsed number outside its field's
// range throws EVtRangeError. Items before the bad one stay applied and later ones are not. The
// reset at the start of reading has already cleared the "old" text, which is why Expected never
// holds it.
TEST(VantrelMessage, BadNumericValueRaisesAndKeepsEarlierItems) {
    struct Case {
        std::string Text;
        bool RangeError;
        std::string What;
        TVantrelMessage Expected;  // state after the failed read
    };
    // Two hundred nines overflow every integer field and exceed the 64-byte limit for values
    // quoted in the error text. The message therefore shows only the first 64 characters followed
    // by "...".
    const std::string longValue(200, '9');
    const Case cases[] = {
        {"MsgType=1|MsgText=kept|MsgType=abc|AppName=lost", false,
         "'abc' is not a valid integer value for MsgType", Make([](TVantrelMessage& m) {
             m.SetMsgType(1);
             m.SetMsgText("kept");
         })},
        {"MsgText=kept|ProcessID=-1|AppName=lost", true, "Value -1 is out of range for ProcessID (0..4294967295)",
         Make([](TVantrelMessage& m) { m.SetMsgText("kept"); })},
        {"ProcessID=4294967296", true, "Value 4294967296 is out of range for ProcessID (0..4294967295)",
         TVantrelMessage()},
        {"msgcontent=2147483648", true,
         "Value 2147483648 is out of range for MsgContent (-2147483648..2147483647)", TVantrelMessage()},
        {"CategoryColor=$100000000", true,
         "Value $100000000 is out of range for CategoryColor (-2147483648..2147483647)", TVantrelMessage()},
        {"CategoryFontColor=", false, "'' is not a valid integer value for CategoryFontColor", TVantrelMessage()},
        {"\"MsgType=1 \"", false, "'1 ' is not a valid integer value for MsgType", TVantrelMessage()},
        {"ProcessID=1.5", false, "'1.5' is not a valid integer value for ProcessID", TVantrelMessage()},
        // "TimeStamp" in another letter case is a property assignment that
        // cannot convert its value.
        {"AppName=kept|timestamp=1.2", false, "'1.2' is not a valid time stamp value for TimeStamp",
         Make([](TVantrelMessage& m) { m.SetAppName("kept"); })},
        {"TIMESTAMP=", false, "'' is not a valid time stamp value for TimeStamp", TVantrelMessage()},
        // A long value is cut short in the error text.
        {"MsgType=" + longValue, true,
         "Value " + longValue.substr(0, 64) + "... is out of range for MsgType (-2147483648..2147483647)",
         TVantrelMessage()},
    };
    for (const Case& c : cases) {
        TVantrelMessage m;
        // Setting "old" before every read shows that the failed read has already reset the message
        // rather than leaving it as it was.
        m.SetMsgText("old");
        try {
            m.SetAsString(c.Text);
            ADD_FAILURE() << "no error for " << c.Text;
        } catch (const EVtRangeError& e) {
            EXPECT_TRUE(c.RangeError) << c.Text;
            EXPECT_EQ(std::string(e.what()), c.What);
        } catch (const EVtConvertError& e) {
            EXPECT_FALSE(c.RangeError) << c.Text;
            EXPECT_EQ(std::string(e.what()), c.What);
        }
        EXPECT_EQ(Dump(m), Dump(c.Expected)) << c.Text;
    }
}

// When the 64-byte cut would split a multi-byte character, the quoted value stops before that
// character. Here that keeps 63 bytes, so the error text stays valid UTF-8.
TEST(VantrelMessage, ErrorTextCutsLongValuesOnCharacterBoundaries) {
    // 63 ASCII bytes then a 3-byte character across the 64-byte limit.
    const std::string value = std::string(63, 'a') + "\xE2\x82\xAC" + "tail";
    TVantrelMessage m;
    try {
        m.SetAsString("MsgType=" + value);
        FAIL();
    } catch (const EVtConvertError& e) {
        EXPECT_EQ(std::string(e.what()), "'" + std::string(63, 'a') + "...' is not a valid integer value for MsgType");
    }
}

// The list of awkward texts is rotated through the eight string fields, so every text lands in
// every field once. Each message must come back identical through both the packet and the plain
// text, with numeric fields at extreme values.
TEST(VantrelMessage, EveryFieldSurvivesWriteAndReadWithAwkwardTexts) {
    const std::string awkward[] = {
        "two words",
        "say \"hi\"",
        "\"",
        "\"\"\"",
        "a|b",
        "|",
        "line\r\nbreak\n",
        "\ttab",
        " leading and trailing ",
        "key=value=more",
        "=",
        "<BOM>x<EOM>",
        "caf\xC3\xA9 \xE2\x82\xAC",
        "\xF0\x9F\x98\x80\xF0\x90\x8D\x88",
        "\xE6\x97\xA5\xE6\x9C\xAC\"|\"",
        "ends with quote\"",
        "\x01\x1F",
    };
    const size_t n = std::size(awkward);
    for (size_t i = 0; i < n; ++i) {
        // text(k) picks the entry k places after i, wrapping at n. Field k therefore holds a
        // different text on each pass, and after n passes every text has sat in every field.
        const auto text = [&](size_t k) { return awkward[(i + k) % n]; };
        TVantrelMessage m;
        m.SetMsgType(30);
        // Adding i keeps each pass's content value distinct and above 1000, a range SetMsgContent
        // keeps unchanged.
        m.SetMsgContent(2000000 + static_cast<int32_t>(i));
        m.SetDispatchID(text(0));
        m.SetMsgText(text(1));
        m.SetDetails(text(2));
        // These parts are written as TimeStamp=3652059.86399999 and must parse back to the same
        // two numbers.
        m.SetTimeStamp({86399999, 3652059});
        m.SetProcessID(4000000000u);
        m.SetThreadName(text(3));
        m.SetAppName(text(4));
        m.SetComputerName(text(5));
        m.SetTypeName(text(6));
        m.SetCategory(text(7));
        // Negative colours are written whole rather than being treated as "no colour", so
        // INT32_MIN and -2 test the signed text form on the way back.
        m.SetCategoryColor(INT32_MIN);
        m.SetCategoryFontColor(-2);

        TVantrelMessage back;
        back.SetAsTransportPacket(m.AsTransportPacket());
        EXPECT_EQ(Dump(back), Dump(m)) << m.AsString();
        TVantrelMessage back2;
        back2.SetAsString(m.AsString());
        EXPECT_EQ(back2, m);
    }
}

// The reader is handed text that belongs to the very message it resets. The test only passes if
// the reader still sees the whole text after clearing MsgText and Category at the start of the
// read.
TEST(VantrelMessage, ReadsTextHeldInItsOwnFields) {
    TVantrelMessage inner;
    inner.SetMsgType(2);
    inner.SetMsgText("inner text with spaces");
    inner.SetAppName("App");

    TVantrelMessage m;
    // The packet of inner becomes m's MsgText and is then read back into m itself, so m must end
    // up equal to inner.
    m.SetMsgText(inner.AsTransportPacket());
    m.SetAsTransportPacket(m.MsgText());
    EXPECT_EQ(m, inner);

    m.SetCategory("MsgText=x");  // short enough to sit in the string object itself
    // Reading from Category also clears Category, so only MsgText "x" is left afterwards.
    m.SetAsString(m.Category());
    EXPECT_EQ(Dump(m), Dump(Make([](TVantrelMessage& e) { e.SetMsgText("x"); })));
}

// Assign overwrites every field of the target, including Details, which was set beforehand. Copy
// construction gives an equal message, and Clear returns a message to the default state.
TEST(VantrelMessage, CopyAndAssignTakeEveryField) {
    TVantrelMessage src;
    src.SetAsString("MsgType=91|MsgContent=1000|DispatchID=d|MsgText=t|Details=x|TimeStamp=1.2|ProcessID=3|"
                    "ThreadName=a|AppName=b|ComputerName=c|TypeName=n|Category=k|CategoryColor=1|"
                    "CategoryFontColor=2");
    TVantrelMessage dst;
    dst.SetDetails("something else");
    dst.Assign(src);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(TVantrelMessage(src), src);
    dst.Clear();
    EXPECT_EQ(dst, TVantrelMessage());
}

// Properties returns the table and reports its length through the count argument. The names must
// run in the same order in which AsString writes its items.
TEST(VantrelMessage, PropertyTableListsTheFourteenNamesInFieldOrder) {
    size_t count = 0;
    const TVantrelMessageProperty* props = TVantrelMessage::Properties(count);
    std::vector<std::string_view> names;
    for (size_t i = 0; i < count; ++i) names.push_back(props[i].Name);
    const std::vector<std::string_view> expected = {
        "MsgType", "MsgContent", "DispatchID", "MsgText", "Details", "TimeStamp", "ProcessID",
        "ThreadName", "AppName", "ComputerName", "TypeName", "Category", "CategoryColor", "CategoryFontColor"};
    EXPECT_EQ(names, expected);
}

// Unquoted values must end at a blank, a control byte or a bar, but not at the bytes just beside
// those, nor at DEL or the bytes of a UTF-8 character. Whatever follows the end must then read as
// the next item.
TEST(VantrelMessage, AnUnquotedItemEndsAtTheFirstBlankOrBarWhereverItStands) {
    // Values of every length up to a few words, made of the bytes next to
    // the ones that end an item ("!" after the space, "{" and "}" beside
    // "|", DEL, and the bytes of a UTF-8 character), each ended by every
    // kind of end.
    const std::string fill = "a!{}\x7F\xC3\xA9z~";  // "é" as its two bytes
    // Values of length 0 to 24 place each end marker at every offset from the start of the value.
    // A reader that scans several bytes at a time therefore meets an end at every position within
    // its step.
    for (size_t length = 0; length <= 24; ++length) {
        std::string value;
        while (value.size() < length) value += fill.substr(0, length - value.size());
        // A cut through the middle of "é" leaves a byte that is not UTF-8.
        if (length > 0 && (static_cast<unsigned char>(value.back()) == 0xC3)) value.back() = 'c';
        // The multi-byte ends mix blanks with the bar, so blanks before and after a delimiter must
        // be skipped without becoming part of the value or an item.
        for (const std::string end : {" ", "\t", "\x01", "\x1F", "|", " | ", "\r\n|"}) {
            const std::string text = "MsgText=" + value + end + "AppName=q";
            TVantrelMessage m;
            m.SetAsString(text);
            EXPECT_EQ(m.MsgText(), value) << testing::PrintToString(text);
            EXPECT_EQ(m.AppName(), "q") << testing::PrintToString(text);
        }
        // And at the end of the text.
        TVantrelMessage m;
        // With no end marker, the value runs to the end of the text and must still be taken whole.
        m.SetAsString("MsgText=" + value);
        EXPECT_EQ(m.MsgText(), value) << length;
    }
}

// FindProperty compares names exactly except for the case of ASCII letters. Extra characters, a
// trailing space, an empty name or a letter outside A to Z makes it return nullptr.
TEST(VantrelMessage, FindsPropertiesIgnoringTheCaseOfAToZOnly) {
    struct Case {
        const char* Name;
        const char* Found;  // nullptr: none
    };
    const Case cases[] = {
        {"MsgType", "MsgType"},
        {"MSGTYPE", "MsgType"},
        {"categoryfontcolor", "CategoryFontColor"},
        {"Category", "Category"},
        {"CategoryC", nullptr},
        {"MsgType ", nullptr},
        {"", nullptr},
        {"D\xC4\xB1spatchID", nullptr},  // dotless i is not an I
        {"\xC3\x84ppName", nullptr},
        {"MsgTypf", nullptr},             // the length and first letter of four names
        {"CategoryFontColorX", nullptr},  // longer than every name
    };
    for (const Case& c : cases) {
        const TVantrelMessageProperty* p = TVantrelMessage::FindProperty(c.Name);
        if (c.Found == nullptr) {
            EXPECT_EQ(p, nullptr) << c.Name;
        } else {
            ASSERT_NE(p, nullptr) << c.Name;
            EXPECT_EQ(p->Name, c.Found);
        }
    }
    // Every name finds itself, in any case.
    size_t count = 0;
    const TVantrelMessageProperty* props = TVantrelMessage::Properties(count);
    for (size_t i = 0; i < count; ++i) {
        // Each name is also tried in all-lower and all-upper spelling. The result is compared by
        // address, so the lookup must return the entry in the table itself.
        std::string lower(props[i].Name), upper(props[i].Name);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (const std::string& name : {std::string(props[i].Name), lower, upper})
            EXPECT_EQ(TVantrelMessage::FindProperty(name), &props[i]) << name;
    }
}

// Property setters convert text as the reader does and then call the field setters, so "5" given
// to MsgType lands in MsgContent. "$10" gives ProcessID 16.
TEST(VantrelMessage, PropertySettersAssignFromText) {
    TVantrelMessage m;
    TVantrelMessage::FindProperty("msgtype")->Set(m, "5");
    TVantrelMessage::FindProperty("ProcessID")->Set(m, "$10");
    TVantrelMessage::FindProperty("ComputerName")->Set(m, "PC 1");
    EXPECT_EQ(m.MsgType(), 0);
    EXPECT_EQ(m.MsgContent(), 5);
    EXPECT_EQ(m.ProcessID(), 16u);
    EXPECT_EQ(m.ComputerName(), "PC 1");
    // The TimeStamp property refuses "1.2", which SetAsString accepts under the exact key
    // TimeStamp. Only that exact key takes the time stamp path when reading.
    EXPECT_THROW(TVantrelMessage::FindProperty("TimeStamp")->Set(m, "1.2"), EVtConvertError);
    EXPECT_THROW(TVantrelMessage::FindProperty("CategoryColor")->Set(m, "red"), EVtConvertError);
    // Neither refused conversion changed the time stamp.
    EXPECT_EQ(m.TimeStamp(), TTimeStamp{});
}

}  // namespace
}  // namespace vt
