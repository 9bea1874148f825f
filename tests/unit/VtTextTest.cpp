#include <gtest/gtest.h>

#include "base/VtIntText.h"
#include "base/VtText.h"
#include "core/VtDispatcherGlobal.h"
#include "support/PieceStrings.h"

namespace vt {
namespace {

TEST(IntText, ParsesTheIntegerTextForms) {
    struct Case {
        const char* Text;
        TIntTextResult Result;
        int32_t Value;
    };
    const Case cases[] = {
        {"0", TIntTextResult::Ok, 0},
        {"123456789", TIntTextResult::Ok, 123456789},
        {"000000007", TIntTextResult::Ok, 7},
        {"1234567890", TIntTextResult::Ok, 1234567890},
        {"12345678a", TIntTextResult::NotANumber, 0},
        {"1234567 8", TIntTextResult::NotANumber, 0},
        {"  42", TIntTextResult::Ok, 42},
        {"+7", TIntTextResult::Ok, 7},
        {"-2147483648", TIntTextResult::Ok, INT32_MIN},
        {"2147483647", TIntTextResult::Ok, INT32_MAX},
        {"2147483648", TIntTextResult::OutOfRange, 0},
        {"-2147483649", TIntTextResult::OutOfRange, 0},
        {"99999999999999999999999999", TIntTextResult::OutOfRange, 0},
        {"$10", TIntTextResult::Ok, 16},
        {"x1f", TIntTextResult::Ok, 31},
        {"X1F", TIntTextResult::Ok, 31},
        {"0x10", TIntTextResult::Ok, 16},
        {"0X10", TIntTextResult::Ok, 16},
        {"-$10", TIntTextResult::Ok, -16},
        {"$FFFFFFFF", TIntTextResult::Ok, -1},
        {"$100000000", TIntTextResult::OutOfRange, 0},
        {"", TIntTextResult::NotANumber, 0},
        {"   ", TIntTextResult::NotANumber, 0},
        {"-", TIntTextResult::NotANumber, 0},
        {"$", TIntTextResult::NotANumber, 0},
        {"0x", TIntTextResult::NotANumber, 0},
        {"abc", TIntTextResult::NotANumber, 0},
        {"12 ", TIntTextResult::NotANumber, 0},
        {"1.5", TIntTextResult::NotANumber, 0},
        {"$G", TIntTextResult::NotANumber, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(ParseInt32Text(c.Text, v), c.Result) << c.Text;
        if (c.Result == TIntTextResult::Ok) {
            EXPECT_EQ(v, c.Value) << c.Text;
        }
    }
}

TEST(IntText, UnsignedRangeIsZeroTo4294967295) {
    uint32_t v = 0;
    EXPECT_EQ(ParseUInt32Text("4294967295", v), TIntTextResult::Ok);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(ParseUInt32Text("4294967296", v), TIntTextResult::OutOfRange);
    EXPECT_EQ(ParseUInt32Text("-1", v), TIntTextResult::OutOfRange);
    EXPECT_EQ(ParseUInt32Text("-0", v), TIntTextResult::Ok);
    EXPECT_EQ(ParseUInt32Text("$FFFFFFFF", v), TIntTextResult::Ok);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(ParseUInt32Text("z", v), TIntTextResult::NotANumber);
    EXPECT_EQ(Int32TextOr("zz", 3434), 3434);
    EXPECT_EQ(Int32TextOr("0x10", 3434), 16);
}

TEST(Utf8, BadSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string In, Out;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xC3", R},                          // truncated
        {"\xE2\x82", R},                      // truncated, one maximal subpart
        {"\xC0\xAF", R + R},                  // overlong: two bad bytes
        {"\xED\xA0\x80", R + R + R},          // encoded surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {R, R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SanitizeUtf8(c.In), c.Out);
        EXPECT_EQ(IsValidUtf8(c.In), c.In == c.Out);
    }
}

TEST(Utf16, LengthsAndPrefixesCountCodeUnits) {
    const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    EXPECT_EQ(Utf16Length("abc"), 3u);
    EXPECT_EQ(Utf16Length("\xC3\xA9"), 1u);
    EXPECT_EQ(Utf16Length(smile), 2u);
    EXPECT_EQ(Utf16Prefix("ABCDEFGHIJ", 8), "ABCDEFGH");
    EXPECT_EQ(Utf16Prefix("ABC", 8), "ABC");
    EXPECT_EQ(Utf16Prefix("ABCDEF" + smile, 8), "ABCDEF" + smile);
    EXPECT_EQ(Utf16Prefix("ABCDEFG" + smile, 8), "ABCDEFG\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("x\xC3\xA9" + smile)), "x\xC3\xA9" + smile);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(CaseFolding, FoldsAsciiAndLatin1) {
    EXPECT_TRUE(SameTextCI("Alpha", "aLPHA"));
    EXPECT_TRUE(SameTextCI("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));  // Été / éTÉ
    EXPECT_FALSE(SameTextCI("\xC3\x97", "\xC3\xB7"));                  // × is not ÷
    EXPECT_LT(CompareTextCI("alpha", "Beta"), 0);
    EXPECT_GT(CompareTextCI("gamma", "BETA"), 0);
    EXPECT_LT(CompareTextCI("ab", "ABC"), 0);
    EXPECT_TRUE(SameTextAscii("Warning", "WARNING"));
    EXPECT_FALSE(SameTextAscii("\xC3\xA9", "\xC3\x89"));
}

// Every pair of short strings built from ASCII, Latin-1 letters in both
// cases, a character that does not fold and stray UTF-8 bytes compares as
// the folded code points do, whatever prefix the two share; their folded
// texts (hash keys) are equal exactly when the two compare equal.
TEST(CaseFolding, CompareMatchesTheFoldedCodePointsForEveryPair) {
    const std::vector<std::string> pieces = {"a", "A", "b", "Z", "\xC3\xA9", "\xC3\x89", "\xC3\x97", "\xC3", "\xA9"};
    const std::vector<std::string> texts = test::StringsOfPieces(pieces, 3);
    const auto folded = [](const std::string& s) {
        std::u32string out;
        for (size_t pos = 0; pos < s.size();) out.push_back(FoldCase(DecodeUtf8(s, pos)));
        return out;
    };
    std::vector<std::u32string> expected;
    for (const std::string& t : texts) expected.push_back(folded(t));
    for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = 0; j < texts.size(); ++j) {
            const int want = expected[i] < expected[j] ? -1 : expected[j] < expected[i] ? 1 : 0;
            const int got = CompareTextCI(texts[i], texts[j]);
            ASSERT_EQ((got > 0) - (got < 0), want) << "\"" << texts[i] << "\" vs \"" << texts[j] << "\"";
            ASSERT_EQ(FoldTextCI(texts[i]) == FoldTextCI(texts[j]), want == 0)
                << "\"" << texts[i] << "\" vs \"" << texts[j] << "\"";
        }
    }
}

TEST(LogMessageTypes, ShortNamesMapBothWays) {
    EXPECT_EQ(LogMessageTypeNames[lmSetting], "Setting");
    EXPECT_EQ(StrToLogMessageType("warning"), lmWarning);
    EXPECT_EQ(StrToLogMessageType("UNREG"), lmUnregister);
    EXPECT_EQ(StrToLogMessageType("Info"), lmInfo);
    EXPECT_EQ(StrToLogMessageType("nonsense"), lmRegister);
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// The whole value is masked, ending where the destination parser ends it:
// at a ";" outside brackets or at the "]" that closes its options. Quotes
// are ordinary characters of the value.
TEST(SecretMasking, ProxyPasswordValuesAreHiddenWhole) {
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"HTTP[URL=x;ProxyPassword=s3cret;ProxyPort=8080]", "HTTP[URL=x;ProxyPassword=***;ProxyPort=8080]"},
        {"HTTP[URL=x;proxypassword=s3cret]", "HTTP[URL=x;proxypassword=***]"},
        {"HTTP[URL=x;ProxyPassword=se\"cret42]", "HTTP[URL=x;ProxyPassword=***]"},
        {"HTTP[ProxyPassword=\"two words\";ProxyPort=1]", "HTTP[ProxyPassword=***;ProxyPort=1]"},
        {"HTTP[ProxyPassword=a\"]\"b]", "HTTP[ProxyPassword=***]\"b]"},
        {"HTTP[ProxyPassword=a[b]c;ProxyPort=1]", "HTTP[ProxyPassword=***;ProxyPort=1]"},
        {"HTTP[ProxyPassword=a[b;c]d],Viewer", "HTTP[ProxyPassword=***],Viewer"},
        {"HTTP[ProxyPassword=a,b;URL=x]", "HTTP[ProxyPassword=***;URL=x]"},
        {"Dispatch ID app registered by H/A (PID 1, category C): Viewer,HTTP[URL=x;ProxyPassword=se\"c;ProxyPort=1],"
         "File[Path=/a.vtl]",
         "Dispatch ID app registered by H/A (PID 1, category C): Viewer,HTTP[URL=x;ProxyPassword=***;ProxyPort=1],"
         "File[Path=/a.vtl]"},
        {"TCP[Host=h;RemoteDestinationDetails=HTTP[ProxyPassword=p\"1]],HTTP[ProxyPassword=p2",
         "TCP[Host=h;RemoteDestinationDetails=HTTP[ProxyPassword=***]],HTTP[ProxyPassword=***"},
        // A value nothing ends runs to the end of the text.
        {"Unknown option \"PROXYPASSWORD=a b\" in destination \"File\"", "Unknown option \"PROXYPASSWORD=***"},
        {"ProxyPassword=", "ProxyPassword="},
        {"HTTP[ProxyPassword=;URL=x]", "HTTP[ProxyPassword=;URL=x]"},
        {"no secrets here", "no secrets here"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskSecrets(c.In), c.Out) << c.In;
        // Masking a masked text changes nothing.
        EXPECT_EQ(MaskSecrets(c.Out), c.Out) << c.Out;
    }
}

// A URL may carry a password before its host; only the password goes.
TEST(SecretMasking, UrlPasswordsAreHiddenAndTheRestOfTheUrlKept) {
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"HTTP[URL=https://me:s3cret@logs.example.com/v;Alias=A]", "HTTP[URL=https://me:***@logs.example.com/v;Alias=A]"},
        {"OTLP[URL=http://u:p@[::1]:4318]", "OTLP[URL=http://u:***@[::1]:4318]"},
        {"HTTP[URL=http://u:p@h]", "HTTP[URL=http://u:***@h]"},
        {"post to http://u:a:b@c@host:80?x=1 failed", "post to http://u:***@host:80?x=1 failed"},  // the last "@"
        {"\"http://u:pw@h\" and https://v:pw2@k/x", "\"http://u:***@h\" and https://v:***@k/x"},
        // Nothing that is not a password.
        {"http://user@host/a", "http://user@host/a"},
        {"http://u:@host", "http://u:@host"},
        {"http://host:8080/path@x:y", "http://host:8080/path@x:y"},
        {"http://host:8080 mail a:b@c", "http://host:8080 mail a:b@c"},
        {"://", "://"},
        {"a://b:c@", "a://b:***@"},
        // With a proxy password in the same text.
        {"HTTP[URL=http://u:p@h;ProxyPassword=q]", "HTTP[URL=http://u:***@h;ProxyPassword=***]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskSecrets(c.In), c.Out) << c.In;
        EXPECT_EQ(MaskSecrets(c.Out), c.Out) << c.Out;
    }
}

// Header values are secrets (tokens, keys); their names stay readable.
TEST(SecretMasking, HeaderValuesAreHiddenAndTheirNamesKept) {
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {
        {"OTLP[URL=x;Headers=Authorization:Bearer abc,X-Team:blue;BatchSize=5]",
         "OTLP[URL=x;Headers=Authorization:***,X-Team:***;BatchSize=5]"},
        {"OTLP[headers=api-key:k1]", "OTLP[headers=api-key:***]"},
        // An item without a name may be all value.
        {"OTLP[Headers=justsecret,X:y]", "OTLP[Headers=***,X:***]"},
        {"OTLP[Headers=X:a[b;c]d],Viewer", "OTLP[Headers=X:***],Viewer"},
        {"OTLP[Headers=X:;URL=x]", "OTLP[Headers=X:;URL=x]"},
        {"OTLP[Headers=A:1;ProxyPassword=p]", "OTLP[Headers=A:***;ProxyPassword=***]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MaskSecrets(c.In), c.Out) << c.In;
        EXPECT_EQ(MaskSecrets(c.Out), c.Out) << c.Out;
    }
    EXPECT_TRUE(IsSecretOptionName("HEADERS"));
}

}  // namespace
}  // namespace vt
