#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/VtDispatcherGlobal.h"
#include "core/VtLogTexts.h"
#include "support/RecordingHost.h"
#include "support/RecordingTransporters.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using test::TLogEntry;
using test::TRecordingHost;
using test::TRecordingTransporter;
using test::TTargetTransporter;
using test::TransporterJournal;

std::string Unknown(const std::string& item, const std::string& dest) {
    return VtFormat(texts::UnknownOption, item, dest);
}

class TransporterOptions : public ::testing::Test {
protected:
    TransporterOptions() { TransporterJournal().clear(); }
    // The option setters that ran, in order ("Label=x", ...).
    static std::vector<std::string> Applied() {
        std::vector<std::string> out;
        for (const std::string& e : TransporterJournal()) {
            const std::string what = e.substr(e.find(": ") + 2);
            if (what.find('=') != std::string::npos) out.push_back(what);
        }
        return out;
    }
    static std::vector<std::string> Errors(const TRecordingHost& host) {
        std::vector<std::string> out;
        for (const TLogEntry& e : host.Log()) {
            EXPECT_EQ(e.Type, lmError) << e.Text;
            out.push_back(e.Text);
        }
        return out;
    }

    TRecordingHost FHost;
};

struct TItemCase {
    const char* Options;
    std::vector<std::string> Applied;  // setters run, in order
    std::vector<std::string> Unknown;  // items reported as unknown options
};

TEST_F(TransporterOptions, ItemsSplitAtSemicolonsOutsideBrackets) {
    const TItemCase cases[] = {
        {"Label=x", {"Label=x"}, {}},
        {"Label=x;Level=5", {"Label=x", "Level=5"}, {}},
        // A ";" inside brackets does not split, at any depth.
        {"Label=File[Path=c:\\x.vtl;MaxSize=10];Level=2", {"Label=File[Path=c:\\x.vtl;MaxSize=10]", "Level=2"}, {}},
        {"Label=a[b[c;d]e;f]g;Level=1", {"Label=a[b[c;d]e;f]g", "Level=1"}, {}},
        // A trailing ";" gives a final empty item, and so does ";;".
        {"Label=x;", {"Label=x"}, {""}},
        {"Label=x;;Level=3", {"Label=x", "Level=3"}, {""}},
        {";Label=x", {"Label=x"}, {""}},
        // The first character of an item never counts as a bracket.
        {"[Label=x;Level=2", {"Level=2"}, {"[Label=x"}},
        {"Level=2;[Label=x;y]", {"Level=2"}, {"[Label=x", "y]"}},
        // A stray "]" only lowers the depth; a ";" at depth 0 or less splits.
        {"Label=a]b;Level=2", {"Label=a]b", "Level=2"}, {}},
        {"Label=a]]x[;Level=2", {"Label=a]]x[", "Level=2"}, {}},
        // An unclosed "[" runs the item to the end of the text.
        {"Label=[a;Level=2", {"Label=[a;Level=2"}, {}},
        // Names ignore letter case; values are kept exactly, blanks included.
        {"lAbEl=Mixed Case", {"Label=Mixed Case"}, {}},
        {"Label= padded ", {"Label= padded "}, {}},
        {"Label=a=b", {"Label=a=b"}, {}},
        {"Label=", {"Label="}, {}},
        // Blanks around a name are part of it.
        {" Label=x", {}, {" Label=x"}},
        // The first value wins, for every occurrence.
        {"Label=a;LABEL=b;label=c", {"Label=a", "Label=a", "Label=a"}, {}},
        {"Level=1;Label=x;Level=2", {"Level=1", "Label=x", "Level=1"}, {}},
        // Unknown names, items without "=" and empty names.
        {"Colour=red", {}, {"Colour=red"}},
        {"Label", {}, {"Label"}},
        {"=x;Label=y", {"Label=y"}, {"=x"}},
        {"Colour=red;Label=x;Size", {"Label=x"}, {"Colour=red", "Size"}},
    };
    for (const TItemCase& c : cases) {
        SCOPED_TRACE(c.Options);
        TransporterJournal().clear();
        FHost.ClearLog();
        TRecordingTransporter t;
        t.SetDestinationDetails("Plain");
        t.SetOptions(c.Options);
        EXPECT_EQ(Applied(), c.Applied);
        std::vector<std::string> expected;
        for (const std::string& item : c.Unknown) expected.push_back(Unknown(item, "Plain"));
        EXPECT_EQ(Errors(FHost), expected);
        EXPECT_EQ(t.InvalidDestinationDetails(), !c.Unknown.empty());
        EXPECT_EQ(t.GetOptions(), c.Options);
    }
}

TEST_F(TransporterOptions, OptionNamesFoldLatin1LettersAsWell) {
    // Names compare as ini names and dispatch IDs do (ASCII and Latin-1), so
    // "É" and "é" are one name in a class that has such an option.
    static const TVtOptionDef defs[] = {
        {"Été", TVtOptionType::Text, "", "", [](TVtTransporter&, const TVtOptionValue&) {}},
    };
    const TVtOptionTable table{defs, nullptr};
    EXPECT_NE(table.Find("ÉTÉ"), nullptr);
    EXPECT_NE(table.Find("été"), nullptr);
    EXPECT_EQ(table.Find("Ete"), nullptr);
}

TEST_F(TransporterOptions, LookupIncludesTheOptionsOfBaseClasses) {
    const TVtOptionTable& table = TTargetTransporter::Table();
    ASSERT_NE(table.Find("retries"), nullptr);
    ASSERT_NE(table.Find("LABEL"), nullptr);
    EXPECT_EQ(table.Find("LABEL")->Name, "Label");
    EXPECT_EQ(table.Find("Target")->Type, TVtOptionType::Text);
    EXPECT_EQ(table.Find("Colour"), nullptr);
    EXPECT_EQ(table.Find(""), nullptr);
    // Options of a derived class are not options of its base.
    EXPECT_EQ(TRecordingTransporter::Table().Find("Target"), nullptr);

    TTargetTransporter t;
    t.SetDestinationDetails("Target");
    t.SetOptions("Target=t;Packed=True;Level=3;Append=true");
    EXPECT_FALSE(t.InvalidDestinationDetails());
    EXPECT_TRUE(t.Compressed());
    EXPECT_EQ(t.FLevel, 3);
    EXPECT_TRUE(t.FAppend);
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(TransporterOptions, IntegerOptionsTakeZeroForTextThatIsNoNumber) {
    const struct {
        const char* Value;
        int32_t Expected;
    } cases[] = {
        {"12", 12},
        {"-7", -7},
        {"+8", 8},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"ten", 0},
        {"", 0},
        {"12kb", 0},
        {"2147483648", 0},
        {"99999999999999999999", 0},
        // Integer text also takes leading blanks and hexadecimal forms.
        {"  42", 42},
        {"$10", 16},
        {"0x1F", 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        TRecordingTransporter t;
        t.SetDestinationDetails("Plain");
        t.FLevel = 999;
        t.SetOptions(std::string("Level=") + c.Value);
        EXPECT_EQ(t.FLevel, c.Expected);
        EXPECT_FALSE(t.InvalidDestinationDetails());
    }
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(TransporterOptions, BooleanOptionsTakeTrueOrFalseInAnyCaseOnly) {
    const struct {
        const char* Value;
        bool Valid;
        bool Expected;
    } cases[] = {
        {"True", true, true},   {"true", true, true},   {"TRUE", true, true},    {"tRuE", true, true},
        {"False", true, false}, {"false", true, false}, {"FALSE", true, false},  {"yes", false, true},
        {"1", false, true},     {"0", false, true},     {"", false, true},       {" True", false, true},
        {"True ", false, true}, {"T", false, true},     {"Truee", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        FHost.ClearLog();
        TRecordingTransporter t;
        t.SetDestinationDetails("Plain");
        t.SetOptions("Packed=True");  // an invalid value keeps this one
        ASSERT_TRUE(t.Compressed());
        const std::string item = std::string("Packed=") + c.Value;
        t.SetOptions(item);
        EXPECT_EQ(t.Compressed(), c.Expected);
        EXPECT_EQ(t.InvalidDestinationDetails(), !c.Valid);
        if (c.Valid)
            EXPECT_TRUE(FHost.Log().empty());
        else
            EXPECT_EQ(Errors(FHost), std::vector<std::string>{Unknown(item, "Plain")});
    }
}

TEST_F(TransporterOptions, AllItemsAreAppliedOrReportedAfterAnError) {
    TRecordingTransporter t;
    t.SetDestinationDetails("Plain");
    t.SetOptions("Packed=yes;Label=after;Colour=red;Level=4");
    EXPECT_TRUE(t.InvalidDestinationDetails());
    EXPECT_EQ(Applied(), (std::vector<std::string>{"Label=after", "Level=4"}));
    EXPECT_EQ(t.FLabel, "after");
    EXPECT_EQ(Errors(FHost), (std::vector<std::string>{Unknown("Packed=yes", "Plain"), Unknown("Colour=red", "Plain")}));
}

TEST_F(TransporterOptions, TheMessageNamesTheDestinationAsItStood) {
    TRecordingTransporter t;
    t.SetDestinationDetails("My Plain %s");
    t.SetOptions("Colour=%d%s");
    EXPECT_EQ(Errors(FHost), std::vector<std::string>{"Invalid Destination: Unknown option \"Colour=%d%s\" in destination "
                                                      "\"My Plain %s\""});
}

// The report of a rejected secret shows the option's name only: its value
// stands before the destination's name in the text, where nothing could
// tell where it ends.
TEST_F(TransporterOptions, ARejectedProxyPasswordIsReportedWithoutItsValue) {
    for (const std::string value : {"hunter2", "se\"cret42", "\" in destination \"x", "a[b;c]d"}) {
        SCOPED_TRACE(value);
        FHost.ClearLog();
        TRecordingTransporter t;
        t.SetDestinationDetails("Plain");
        t.SetOptions("Label=x;proxyPassword=" + value);
        EXPECT_TRUE(t.InvalidDestinationDetails());
        EXPECT_EQ(Errors(FHost), std::vector<std::string>{Unknown("proxyPassword", "Plain")});
    }
}

TEST_F(TransporterOptions, TheSameTextAgainChangesNothing) {
    TRecordingTransporter t;
    t.SetDestinationDetails("Plain");
    // A new transporter has empty options: an empty text is no change.
    t.SetOptions("");
    EXPECT_FALSE(t.InvalidDestinationDetails());
    EXPECT_TRUE(TransporterJournal().empty());

    t.SetOptions("Level=1;Colour=red");
    ASSERT_EQ(FHost.Log().size(), 1u);
    TransporterJournal().clear();
    FHost.ClearLog();
    t.SetOptions("Level=1;Colour=red");
    EXPECT_TRUE(TransporterJournal().empty());
    EXPECT_TRUE(FHost.Log().empty());

    // The comparison is exact: another letter case is a new text.
    t.SetOptions("level=1;Colour=red");
    EXPECT_EQ(Applied(), std::vector<std::string>{"Level=1"});
    EXPECT_EQ(t.GetOptions(), "level=1;Colour=red");

    // Back to empty is a change, and gives one empty item.
    FHost.ClearLog();
    t.SetOptions("");
    EXPECT_EQ(Errors(FHost), std::vector<std::string>{Unknown("", "Plain")});
    EXPECT_EQ(t.GetOptions(), "");
}

TEST_F(TransporterOptions, ManyItemsAreEachAppliedOrReportedOnce) {
    // Thousands of items from one message; the first value of a repeated
    // option holds to the end of the list.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "Level=" + std::to_string(i) + ";Name" + std::to_string(i) + "=x;";
    text += "Label=end";
    TRecordingTransporter t;
    t.SetDestinationDetails("Plain");
    t.SetOptions(text);
    EXPECT_EQ(t.FLevel, 0);  // the first value wins
    EXPECT_EQ(t.FLabel, "end");
    EXPECT_EQ(Applied().size(), 20001u);
    EXPECT_EQ(FHost.Log().size(), 20000u);
    EXPECT_EQ(FHost.Log().front().Text, Unknown("Name0=x", "Plain"));
    EXPECT_EQ(FHost.Log().back().Text, Unknown("Name19999=x", "Plain"));
}

struct TRequiredCase {
    const char* Options;
    bool Missing;                      // the keyword test fails
    std::vector<std::string> Applied;  // setters run, in order
    std::vector<std::string> Unknown;
};

TEST_F(TransporterOptions, RequiredKeywordIsLookedForBeforeAnythingElse) {
    const TRequiredCase cases[] = {
        {"", true, {}, {}},
        {"Label=x", true, {}, {}},
        {"Label=targ et", true, {}, {}},
        {"Target=t", false, {"Target=t"}, {}},
        {"target=t;Retries=2", false, {"Target=t", "Retries=2"}, {}},
        // The test only looks for the text anywhere in the options.
        {"Label=TARGET", false, {"Label=TARGET"}, {}},
        {"Label=x;Colour=targets", false, {"Label=x"}, {"Colour=targets"}},
        {"Label=x;", true, {}, {}},
        {"Target=t;", false, {"Target=t"}, {""}},
    };
    for (const TRequiredCase& c : cases) {
        SCOPED_TRACE(c.Options);
        TransporterJournal().clear();
        FHost.ClearLog();
        TTargetTransporter t;
        t.SetDestinationDetails("Target");
        t.SetOptions(c.Options);
        EXPECT_EQ(Applied(), c.Applied);
        std::vector<std::string> expected;
        if (c.Missing) expected.push_back(VtFormat(test::kTargetMissing, "Target"));
        for (const std::string& item : c.Unknown) expected.push_back(Unknown(item, "Target"));
        EXPECT_EQ(Errors(FHost), expected);
        EXPECT_EQ(t.InvalidDestinationDetails(), c.Missing || !c.Unknown.empty());
        // A missing keyword leaves the options as they were (empty here).
        EXPECT_EQ(t.GetOptions(), c.Missing ? "" : c.Options);
    }
}

TEST_F(TransporterOptions, MissingKeywordKeepsTheEarlierOptions) {
    TTargetTransporter t;
    t.SetDestinationDetails("Target");
    t.SetOptions("Target=a");
    ASSERT_FALSE(t.InvalidDestinationDetails());
    t.SetOptions("Label=b");
    EXPECT_TRUE(t.InvalidDestinationDetails());
    EXPECT_EQ(t.GetOptions(), "Target=a");
    EXPECT_EQ(t.FTarget, "a");
    EXPECT_EQ(t.FLabel, "");
    // The same options again are checked again: the keyword test comes first.
    FHost.ClearLog();
    t.SetOptions("Target=a");
    EXPECT_TRUE(FHost.Log().empty());
    t.SetOptions("");
    EXPECT_EQ(Errors(FHost), std::vector<std::string>{VtFormat(test::kTargetMissing, "Target")});
}

TEST_F(TransporterOptions, ReportsAreDroppedWithoutAHost) {
    TRecordingHost* none = nullptr;
    SetVtHost(none);
    TRecordingTransporter t;
    t.SetDestinationDetails("Plain");
    t.SetOptions("Colour=red");
    EXPECT_TRUE(t.InvalidDestinationDetails());
    SetVtHost(&FHost);
    EXPECT_TRUE(FHost.Log().empty());
}

TEST_F(TransporterOptions, DestinationDetailsAreStoredAsGiven) {
    TRecordingTransporter t;
    EXPECT_EQ(t.GetDestinationDetails(), "");
    EXPECT_EQ(t.GetOptions(), "");
    EXPECT_FALSE(t.InvalidDestinationDetails());
    EXPECT_FALSE(t.Compressed());
    t.SetDestinationDetails(" Plain ");
    EXPECT_EQ(t.GetDestinationDetails(), " Plain ");
    EXPECT_EQ(t.DestinationName(), "Plain");
}

// ---- Base64

TEST(TransporterBase64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // Every character up to U+00FF is one byte: Latin-1, not UTF-8.
        {"\xC3\xA9", "6Q=="},             // é -> E9
        {"\xC3\xBB\xC3\xBF", "+/8="},     // û ÿ -> FB FF: the last two letters of the alphabet
        {"\x01\x7F", "AX8="},
        // A code unit above U+00FF becomes "?"; outside the BMP there are two.
        {"\xE2\x82\xAC", "Pw=="},          // € -> ?
        {"a\xE2\x82\xAC" "b", "YT9i"},     // a?b
        {"\xF0\x9F\x98\x80", "Pz8="},      // 😀 -> ??
        {"x\xF0\x9F\x98\x80", "eD8/"},     // x??
        // A byte that is not UTF-8 is one replacement character: "?".
        {"\xFF", "Pw=="},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TVtTransporter::EncodeBase64(text), expected);
    }
}

TEST(TransporterBase64, KeepsZeroCharactersAndHasNoLineBreaks) {
    EXPECT_EQ(TVtTransporter::EncodeBase64(std::string("\0\0\0\0", 4)), "AAAAAA==");
    const std::string encoded = TVtTransporter::EncodeBase64(std::string(3000, 'a'));
    EXPECT_EQ(encoded.size(), 4000u);
    EXPECT_EQ(encoded.find_first_not_of("YWFh"), std::string::npos);
}

// ---- Packet compression

std::string Inflate(const std::string& z, size_t size) {
    std::string out(size + 1, '\0');
    uLongf outSize = out.size();
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &outSize,
                              reinterpret_cast<const Bytef*>(z.data()), static_cast<uLong>(z.size()));
    EXPECT_EQ(rc, Z_OK);
    out.resize(outSize);
    return out;
}

TEST(TransporterCompression, GivesOneZlibStreamThatInflatesBack) {
    std::string mixed;
    for (int i = 0; i < 200000; ++i) mixed.push_back(static_cast<char>((i * 7919) ^ (i >> 3)));
    const std::string inputs[] = {
        "",
        "<BOM>MsgType=1|MsgText=hello|DispatchID=App<EOM>",
        std::string(100000, 'x'),
        std::string("\0\xFF\0\xFE", 4),
        mixed,
    };
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.size());
        const std::string z = TVtTransporter::CompressPacket(in);
        ASSERT_GE(z.size(), 2u);
        // RFC 1950 header: deflate with a 32 KiB window, default level.
        EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
        EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x9C);
        EXPECT_EQ(Inflate(z, in.size()), in);
    }
}

}  // namespace
}  // namespace vt
