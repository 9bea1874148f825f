/*
 * Tests the command-line parser: which arguments count as switches, how names and values split at
 * "=", how lookups pick the last matching item under a switch-character set and a case rule, and
 * the shared instance built from main's arguments. Parsing happens once, on the first lookup, with
 * the switch characters set at that moment. Later changes to the set or to the case rule only
 * filter the items already parsed. Switch characters are decoded from UTF-8, and only code points
 * up to 255 can belong to a set. Lookups report an index among the switch items, not among the raw
 * arguments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/VtErrors.h"
#include "config/VtCommandLine.h"

namespace vt {
namespace {

// The set of "-" and "/" used by MakeLine, where ignoreCase defaults to true.
const TVtSwitchChars kSlashAndHyphen = MakeSwitchChars("-/");

TVtCommandLine MakeLine(std::vector<std::string> args, bool ignoreCase = true) {
    return TVtCommandLine(std::move(args), kSlashAndHyphen, ignoreCase);
}

TEST(CommandLine, LooksUpSwitchesWithSlashAndHyphenIgnoringCase) {
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        const char* Switch;
        int Idx;  // -1: not found
        const char* Option;
    };
    // Idx counts switch items only. In the last-occurrence case "plain" is skipped, so the second
    // /TCPPort is item 2, not argument 3.
    const Case cases[] = {
        {"slash", {"/TCPPort=4000", "-udpport=4001"}, "TCPPort", 0, "4000"},
        {"hyphen, other case", {"/TCPPort=4000", "-udpport=4001"}, "UDPPort", 1, "4001"},
        {"last occurrence wins", {"/TCPPort=1", "plain", "-UDPPort=9", "/TCPPort=2"}, "TCPPort", 2, "2"},
        {"value keeps later =", {"/Path=C:\\a=b"}, "Path", 0, "C:\\a=b"},
        {"switch without value", {"/Verbose"}, "Verbose", 0, ""},
        {"empty value", {"-Name="}, "Name", 0, ""},
        {"value with blanks", {"-LogFile=/tmp/a b.log"}, "LogFile", 0, "/tmp/a b.log"},
        {"no switch character", {"TCPPort=4000"}, "TCPPort", -1, ""},
        {"other punctuation", {"+TCPPort=4000"}, "TCPPort", -1, ""},
        {"name is not a prefix match", {"/TCPPortX=1"}, "TCPPort", -1, ""},
        {"lookup is not a prefix match", {"/TCP=1"}, "TCPPort", -1, ""},
        {"switch character alone", {"-"}, "", 0, ""},
        {"empty name with value", {"/=5"}, "", 0, "5"},
        {"double hyphen is part of the name", {"--help"}, "help", -1, ""},
        {"double hyphen name", {"--help"}, "-help", 0, ""},
        {"empty arguments are skipped", {"", "-A=1"}, "A", 0, "1"},
        {"Latin-1 letters fold", {"-\xC3\x89T\xC3\xA9=1"}, "\xC3\xA9t\xC3\x89", 0, "1"},
        // U+012D and U+022F end in the bytes of "-" and "/"; above 255 they are
        // never switch characters.
        {"character above 255 (low byte -)", {"\xC4\xADTCPPort=1"}, "TCPPort", -1, ""},
        {"character above 255 (low byte /)", {"\xC8\xAFTCPPort=1"}, "TCPPort", -1, ""},
        {"value not valid UTF-8", {"-Name=a\xFF"}, "Name", 0, "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TVtCommandLine line = MakeLine(c.Args);
        // The three lookups must agree: index -1, FindOption false and an empty value go together.
        // A switch without a value also gives an empty value.
        EXPECT_EQ(line.GetOptionIdx(c.Switch), c.Idx);
        EXPECT_EQ(line.FindOption(c.Switch), c.Idx >= 0);
        EXPECT_EQ(line.GetOption(c.Switch), c.Option);
    }
}

TEST(CommandLine, ItemsHoldTheSwitchesInArgumentOrder) {
    // Four items: "first" and "x=y" lack a switch character, the empty argument is skipped, and
    // "/" alone is an item with an empty name.
    const TVtCommandLine line = MakeLine({"first", "/A=1", "", "-B", "x=y", "/C=d=e", "/"});
    ASSERT_EQ(line.Count(), 4);
    struct Want {
        const char* Switch;
        char32_t SwitchChar;
        const char* Option;
    };
    const Want want[] = {{"A", U'/', "1"}, {"B", U'-', ""}, {"C", U'/', "d=e"}, {"", U'/', ""}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(line[i].Switch, want[i].Switch);
        EXPECT_EQ(line[i].SwitchChar, want[i].SwitchChar);
        EXPECT_EQ(line[i].OptionChar, U'=');
        EXPECT_EQ(line[i].Option, want[i].Option);
    }
    EXPECT_EQ(line.OptionChar(), U'=');
}

TEST(CommandLine, ItemIndexOutsideTheListThrows) {
    const TVtCommandLine line = MakeLine({"-A"});
    // Item accepts only 0 to Count()-1 and throws EVtListError otherwise, including for index 0 of
    // an empty line.
    EXPECT_THROW(line.Item(-1), EVtListError);
    EXPECT_THROW(line.Item(1), EVtListError);
    EXPECT_THROW(MakeLine({}).Item(0), EVtListError);
}

TEST(CommandLine, SwitchCharactersAboveAsciiAreDecodedFromUtf8) {
    // "§" is U+00A7, two bytes in UTF-8; its first byte alone must not count.
    const TVtSwitchChars section = MakeSwitchChars("\xC2\xA7");
    EXPECT_TRUE(section.test(0xA7));
    EXPECT_FALSE(section.test(0xC2));
    EXPECT_EQ(section.count(), 1u);
    // Characters above 255 cannot be members and are left out.
    EXPECT_EQ(MakeSwitchChars("\xE2\x80\x94-").count(), 1u);

    // "\xC2Raw=2" starts with a lead byte followed by an ASCII letter, which is invalid UTF-8, so
    // it is not a switch and Count is 1.
    const TVtCommandLine line({"\xC2\xA7Opt=1", "\xC2Raw=2"}, section, true);
    ASSERT_EQ(line.Count(), 1);
    EXPECT_EQ(line[0].SwitchChar, U'\u00A7');
    EXPECT_EQ(line[0].Switch, "Opt");
    EXPECT_EQ(line.GetOption("opt"), "1");
}

TEST(CommandLine, BadUtf8FirstByteIsNeverASwitch) {
    // A lone 0xAD byte decodes as U+FFFD, not as the Latin-1 soft hyphen.
    const TVtCommandLine line({"\xADName=1"}, MakeSwitchChars("\xC2\xAD"), true);
    EXPECT_EQ(line.Count(), 0);
}

TEST(CommandLine, SwitchCharsArgumentRestrictsTheLookup) {
    const TVtSwitchChars hyphen = MakeSwitchChars("-");
    const TVtSwitchChars slash = MakeSwitchChars("/");

    const TVtCommandLine onlySlash = MakeLine({"/TCPPort=4000"});
    // A switch-character argument narrows the lookup to items whose switch character is in it,
    // without parsing again.
    EXPECT_EQ(onlySlash.GetOptionIdx("TCPPort", hyphen), -1);
    EXPECT_FALSE(onlySlash.FindOption("TCPPort", hyphen));
    EXPECT_EQ(onlySlash.GetOptionIdx("TCPPort", slash), 0);

    // The last occurrence among those with an accepted switch character wins.
    const TVtCommandLine both = MakeLine({"-TCPPort=1", "/TCPPort=2", "-X"});
    EXPECT_EQ(both.GetOptionIdx("TCPPort", hyphen), 0);
    EXPECT_EQ(both.GetOptionIdx("TCPPort", slash), 1);
    EXPECT_EQ(both.GetOptionIdx("TCPPort"), 1);
    // An empty set matches no item.
    EXPECT_EQ(both.GetOptionIdx("TCPPort", TVtSwitchChars()), -1);
}

TEST(CommandLine, CaseRuleOfTheLookup) {
    const TVtCommandLine lower = MakeLine({"/tcpport=4000"});
    EXPECT_FALSE(lower.FindOption("TCPPort", kSlashAndHyphen, false));
    EXPECT_TRUE(lower.FindOption("TCPPort", kSlashAndHyphen, true));

    const TVtCommandLine exact = MakeLine({"/TCPPort=4000"});
    EXPECT_TRUE(exact.FindOption("TCPPort", kSlashAndHyphen, false));

    // An instance that respects case uses that rule in the shorter forms, and
    // the full form overrides it.
    const TVtCommandLine strict = MakeLine({"/tcpport=4000", "/TCPPort=5000"}, false);
    // Default lookups on a case-sensitive instance match exactly: "TCPPort" finds item 1 and
    // "tcpport" finds item 0. Passing true ignores case, and the last match, item 1, wins.
    EXPECT_EQ(strict.GetOptionIdx("TCPPort"), 1);
    EXPECT_EQ(strict.GetOptionIdx("tcpport"), 0);
    EXPECT_EQ(strict.GetOptionIdx("tcpport", kSlashAndHyphen), 0);
    EXPECT_EQ(strict.GetOptionIdx("tcpport", kSlashAndHyphen, true), 1);
    // "TcpPort" matches neither item exactly, so the value is empty.
    EXPECT_EQ(strict.GetOption("TcpPort"), "");
    EXPECT_FALSE(strict.FindOption("\xC3\xA9"));

    // Case-sensitive comparison is exact, also for Latin-1 letters.
    const TVtCommandLine latin = MakeLine({"-\xC3\xA9"}, false);
    EXPECT_FALSE(latin.FindOption("\xC3\x89"));
    EXPECT_TRUE(latin.FindOption("\xC3\xA9"));
}

TEST(CommandLine, ParsesOnceWithTheSwitchCharactersOfTheFirstLookup) {
    // Settings made before the first lookup decide what is parsed.
    TVtCommandLine early({"+A=1", "-B=2"}, MakeSwitchChars("-"), true);
    // Set before any lookup, "+" replaces "-" for the single parse, so only "+A=1" becomes an
    // item.
    early.SetSwitchChars(MakeSwitchChars("+"));
    EXPECT_EQ(early.GetOption("A"), "1");
    EXPECT_EQ(early.Count(), 1);

    // Later changes only filter the items already parsed.
    TVtCommandLine line({"+A=1", "-B=2"}, MakeSwitchChars("-"), true);
    // This first lookup parses with "-", so from here on only "-B=2" is an item.
    EXPECT_EQ(line.GetOption("B"), "2");
    line.SetSwitchChars(MakeSwitchChars("+-"));
    // "+A" was never parsed, so adding "+" later cannot find it.
    EXPECT_FALSE(line.FindOption("A"));
    EXPECT_EQ(line.Count(), 1);
    line.SetSwitchChars(MakeSwitchChars("+"));
    // With "+" only, the parsed "-B" item is filtered out.
    EXPECT_FALSE(line.FindOption("B"));
    EXPECT_TRUE(line.SwitchChars().test('+'));

    line.SetSwitchChars(MakeSwitchChars("-"));
    // The new case rule applies to later lookups of the parsed items.
    line.SetIgnoreCase(false);
    EXPECT_FALSE(line.IgnoreCase());
    EXPECT_FALSE(line.FindOption("b"));
    EXPECT_TRUE(line.FindOption("B"));
}

TEST(CommandLine, ConcurrentFirstLookupsParseOnce) {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> args;
        // 201 arguments with S5 given twice, so "last" must win and Count must be 201, whichever
        // thread parses.
        for (int i = 0; i < 200; ++i) args.push_back("-S" + std::to_string(i) + "=" + std::to_string(i * 7));
        args.push_back("-S5=last");
        const TVtCommandLine line = MakeLine(std::move(args));

        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                if (line.GetOption("s" + std::to_string(10 + t)) != std::to_string((10 + t) * 7)) ++wrong;
                if (line.GetOption("S5") != "last") ++wrong;
                if (line.Count() != 201) ++wrong;
            });
        }
        go = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(CommandLine, SharedInstanceSkipsTheProgramNameAndAcceptsBothSwitchCharacters) {
    const char* argv[] = {"/usr/bin/-Prog=x", "-TCPPort=4000", "/udpport=4001", "LogFile=x", nullptr};
    // argc 4 covers the four strings before the nullptr. argv[0] is skipped even though it starts
    // with "/", and "LogFile=x" has no switch character, so 2 items remain.
    InitVtCommandLine(4, argv);
    TVtCommandLine& shared = VtCommandLine();
    EXPECT_TRUE(shared.IgnoreCase());
    EXPECT_EQ(shared.Count(), 2);
    EXPECT_FALSE(shared.FindOption("Prog"));
    EXPECT_EQ(shared.GetOption("tcpport"), "4000");
    EXPECT_EQ(shared.GetOption("UDPPort"), "4001");
    EXPECT_EQ(shared.GetOption("LogFile"), "");

    // A new start-up replaces the instance; a reference to the old one stays usable.
    InitVtCommandLine(std::vector<std::string>{"/TCPPort=5000"});
    EXPECT_EQ(VtCommandLine().GetOption("TCPPort"), "5000");
    EXPECT_EQ(shared.GetOption("TCPPort"), "4000");

    // With no arguments at all, the line is empty and lookups return empty values.
    InitVtCommandLine(0, nullptr);
    EXPECT_EQ(VtCommandLine().Count(), 0);
    EXPECT_EQ(VtCommandLine().GetOption("TCPPort"), "");
}

}  // namespace
}  // namespace vt
