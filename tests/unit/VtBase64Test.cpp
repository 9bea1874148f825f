// The Base64 form of a packet, writer and reader together.

#include <gtest/gtest.h>

#include <string>

#include "base/VtText.h"
#include "codec/VtBase64.h"

namespace vt {
namespace {

using namespace std::string_literals;

TEST(Base64RoundTrip, WritesTheStandardTextAndReadsBackWhatOneByteACharacterCarries) {
    struct Case {
        std::string Text;      // UTF-8, as the writer takes it
        std::string Base64;    // what it writes
        std::string ReadBack;  // what the reader makes of that
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "f"},
        {"fo", "Zm8=", "fo"},
        {"foo", "Zm9v", "foo"},
        {"foob", "Zm9vYg==", "foob"},
        {"fooba", "Zm9vYmE=", "fooba"},
        {"foobar", "Zm9vYmFy", "foobar"},
        {"\0"s, "AA==", "\0"s},
        {"\x7F\xC2\x80", "f4A=", "\x7F\xC2\x80"},                                // U+007F, U+0080: one byte each
        {"\xC3\xBF", "/w==", "\xC3\xBF"},                                        // U+00FF, the last that is carried
        {"\xC4\x80", "Pw==", "?"},                                               // U+0100, the first that is not
        {"\xC3\xBE\xC3\xBF\xC4\x80\xC4\x81", "/v8/Pw==", "\xC3\xBE\xC3\xBF??"},  // U+00FE U+00FF U+0100 U+0101
        {"\xEF\xBF\xBF", "Pw==", "?"},                                           // U+FFFF: one code unit
        {"\xF0\x90\x80\x80", "Pz8=", "??"},                                      // U+10000: two code units
        {"\xFF", "Pw==", "?"},                                                   // a bad byte reads as U+FFFD
    };
    for (const Case& c : cases) {
        const std::string base64 = EncodeBase64Packet(c.Text);
        EXPECT_EQ(base64, c.Base64) << testing::PrintToString(c.Text);
        EXPECT_EQ(DecodeBase64Packet(base64), c.ReadBack) << testing::PrintToString(c.Text);
    }
}

TEST(Base64RoundTrip, EveryCarriedCharacterAtEveryPlaceOfAGroup) {
    // A character in the first, second or third byte of a group lands in a
    // different pair of alphabet characters, and the padding differs with
    // the length; every one of U+0000..U+00FF must come back in each. Up to
    // eight plain bytes before it put it in the first or the second group of
    // the reader's two-group steps, or after them.
    for (char32_t cp = 0; cp <= 0xFF; ++cp) {
        for (size_t before = 0; before < 9; ++before) {
            for (size_t after = 0; after < 3; ++after) {
                std::string text(before, 'A');
                AppendUtf8(text, cp);
                text.append(after, 'z');
                const size_t units = before + 1 + after;
                const std::string base64 = EncodeBase64Packet(text);
                ASSERT_EQ(base64.size(), (units + 2) / 3 * 4) << static_cast<unsigned>(cp);
                ASSERT_EQ(DecodeBase64Packet(base64), text)
                    << static_cast<unsigned>(cp) << " " << before << " " << after;
            }
        }
    }
}

}  // namespace
}  // namespace vt
