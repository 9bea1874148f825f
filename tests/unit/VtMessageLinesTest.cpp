/*
 * Tests how a message becomes readable terminal lines or a JSON line, how the category colour is
 * chosen and written as a 24-bit escape, and how viewer packets are decoded. Coloured builds the
 * shared test message. ReadableLines takes a flag for colour, and the result of UseColor is meant
 * to feed that flag. DecodeViewerPacket takes a code and the payload bytes, and it must throw
 * EVtError on anything it cannot decode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/VtErrors.h"
#include "client/VtMessageLines.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

// Only the category colours vary between callers. The text fields and the timestamp stay fixed, so
// outputs can be compared as whole lines.
TVantrelMessage Coloured(const std::string& category, int32_t back, int32_t font) {
    TVantrelMessage m;
    m.SetMsgType(3);
    m.SetCategory(category);
    m.SetCategoryColor(back);
    m.SetCategoryFontColor(font);
    m.SetAppName("App");
    m.SetMsgText("text");
    m.SetTimeStamp({3723004, 739000});
    return m;
}

TEST(CategoryColors, EscapeFollowsTheColoursThatCount) {
    struct TCase {
        int32_t Back;
        int32_t Font;
        std::string Escape;
    };
    // Colours are stored blue-green-red. 0x00112233 gives red 0x33=51, green 0x22=34 and blue
    // 0x11=17. With the top byte masked off, 0xFFFFFFFF and 0xFF000000 still count as white and
    // black, the values that produce no escape.
    const TCase cases[] = {
        // White background and black text are "no colour".
        {0x00FFFFFF, 0, ""},
        {static_cast<int32_t>(0xFFFFFFFF), static_cast<int32_t>(0xFF000000), ""},
        // Stored blue-green-red: the low byte is red.
        {0x000000FF, 0, "\x1b[48;2;255;0;0;38;2;0;0;0m"},
        {0x00112233, 0x00FFFFFF, "\x1b[48;2;51;34;17;38;2;255;255;255m"},
        // A text colour alone leaves the terminal's background.
        {0x00FFFFFF, 0x0000FF00, "\x1b[38;2;0;255;0m"},
        // Only the colour bits count; the top byte is ignored.
        {static_cast<int32_t>(0x7F0000FF), 0, "\x1b[48;2;255;0;0;38;2;0;0;0m"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Back << " " << c.Font);
        EXPECT_EQ(CategoryColorEscape(Coloured("Net", c.Back, c.Font)), c.Escape);
    }
}

TEST(MessageLines, ColourWrapsOnlyTheCategory) {
    const TVantrelMessage m = Coloured("Net", 0x000000FF, 0x00FFFFFF);
    const std::string plain = ReadableLines(m, false);
    const std::string coloured = ReadableLines(m, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // The first 23 characters are the date and time. They are taken from the plain output, so the
    // expected lines do not depend on how the timestamp is rendered.
    const std::string date = plain.substr(0, 23);
    EXPECT_EQ(plain, date + "    3  -         Net       App           text\n");
    // The escape and its reset \x1b[0m wrap only "Net". The padding after the category is the same
    // as in the plain line, so colour does not shift the columns.
    EXPECT_EQ(coloured, date + "    3  -         \x1b[48;2;255;0;0;38;2;255;255;255mNet\x1b[0m       App           text\n");
}

TEST(MessageLines, NothingFromTheMessageReachesTheTerminalAsAControlSequence) {
    // Escape characters, C1 controls and stray bytes in any field are shown
    // as text, also when colours are on: the only escapes are the viewer's.
    TVantrelMessage m = Coloured("\x1b[2J", 0x000000FF, 0);
    m.SetAppName("a\xC2\x9B" "31m");
    // A lone 0x9B byte is not valid UTF-8, so it becomes U+FFFD (EF BF BD). BEL is shown as \x07.
    m.SetMsgText("t\x9B" "1m\x07");
    // CR LF in Details splits it into lines, each indented four spaces. The OSC sequence inside is
    // shown as text.
    m.SetDetails("d\x1b]0;title\x07\r\nnext");
    const std::string out = ReadableLines(m, true);
    size_t escapes = 0;
    for (size_t i = out.find('\x1b'); i != std::string::npos; i = out.find('\x1b', i + 1)) ++escapes;
    EXPECT_EQ(escapes, 2u) << out;  // the colour and its reset
    // The escaped category text is followed directly by the reset, so the colour still wraps the
    // category even after escaping.
    EXPECT_NE(out.find("\\x1B[2J\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("a\\u009B31m"), std::string::npos) << out;
    EXPECT_NE(out.find("t\xEF\xBF\xBD" "1m\\x07"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    d\\x1B]0;title\\x07\n    next\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x9B'), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

TEST(MessageLines, AnEmptyCategoryGetsNoColour) {
    // The category colour here is not white, and colour is on, yet an empty category still
    // produces no escape at all.
    const std::string out = ReadableLines(Coloured("", 0x000000FF, 0), true);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

TEST(MessageLines, JsonHasEveryFieldWithItsSpecialCharactersEscaped) {
    TVantrelMessage m;
    m.SetMsgType(2);
    m.SetDispatchID("Id \"1\"");
    m.SetMsgText("back\\slash\ttab\x01");
    m.SetDetails("a\r\nb");
    m.SetTimeStamp({0, 0});
    m.SetProcessID(4000000000u);
    m.SetThreadName("T");
    m.SetAppName("\xFF");
    m.SetComputerName("PC");
    m.SetTypeName("Info");
    m.SetCategory("C");
    m.SetCategoryColor(-16777211);
    m.SetCategoryFontColor(255);
    EXPECT_EQ(JsonMessageLine(m),
              "{\"MsgType\":2,\"MsgContent\":7,\"DispatchID\":\"Id \\\"1\\\"\",\"MsgText\":\"back\\\\slash\\ttab\\u0001\","
              "\"Details\":\"a\\r\\nb\",\"TimeStamp\":{\"Date\":0,\"Time\":0},\"LocalTime\":null,\"ProcessID\":4000000000,"
              "\"ThreadName\":\"T\",\"AppName\":\"\xEF\xBF\xBD\",\"ComputerName\":\"PC\",\"TypeName\":\"Info\","
              "\"Category\":\"C\",\"CategoryColor\":-16777211,\"CategoryFontColor\":255,\"Time\":null}\n");
}

// Auto needs both a terminal and COLORTERM set to truecolor or 24bit; 256color is not enough.
// Always ignores both inputs, and Never wins over both.
TEST(MessageLines, ColourChoice) {
    struct TCase {
        TVtColorChoice Choice;
        const char* ColorTerm;
        bool Terminal;
        bool Color;
    };
    const TCase cases[] = {
        {TVtColorChoice::Auto, "truecolor", true, true},  {TVtColorChoice::Auto, "24bit", true, true},
        {TVtColorChoice::Auto, "truecolor", false, false}, {TVtColorChoice::Auto, "", true, false},
        {TVtColorChoice::Auto, "256color", true, false},  {TVtColorChoice::Always, "", false, true},
        {TVtColorChoice::Never, "truecolor", true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.Choice) << " " << c.ColorTerm << " " << c.Terminal);
        EXPECT_EQ(UseColor(c.Choice, c.ColorTerm, c.Terminal), c.Color);
    }
}

// A view over the string's bytes, with no copy. It is valid only while the string lives and is
// unchanged.
std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ViewerPackets, DecodesPlainAndCompressedPackets) {
    TVantrelMessage m = Coloured("Net", 0x000000FF, 0);
    m.SetDetails("d\xE2\x82\xAC");
    const std::string packet = m.AsTransportPacket();
    // The same message must come back from the plain packet and from its compressed form sent with
    // the other code. An empty payload decodes to a default message.
    EXPECT_EQ(DecodeViewerPacket(0x7F000004, Bytes(packet)), m);
    const std::string z = TVtTransporter::CompressPacket(packet);
    EXPECT_EQ(DecodeViewerPacket(0x7F000005, Bytes(z)), m);
    EXPECT_EQ(DecodeViewerPacket(0x7F000004, {}), TVantrelMessage());
}

TEST(ViewerPackets, RejectsWhatItCannotDecode) {
    struct TCase {
        uint32_t Code;
        std::string Payload;
        std::string Why;
    };
    // Each case gives a code, a payload, and text that the error's what() must contain. An empty
    // Why accepts any EVtError.
    const TCase cases[] = {
        {0x7F000000, std::string(243, '\0'), "0x7F000000"},
        {0x12345678, "<BOM>MsgText=x<EOM>", "0x12345678"},
        {0x7F000004, "<BOM>MsgType=abc<EOM>", "MsgType"},
        {0x7F000005, "not a zlib stream", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Payload);
        try {
            DecodeViewerPacket(c.Code, Bytes(c.Payload));
            // Reached only when nothing was thrown. An exception of any type other than EVtError
            // leaves the test and fails it.
            ADD_FAILURE() << "no error";
        } catch (const EVtError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Why), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace vt
