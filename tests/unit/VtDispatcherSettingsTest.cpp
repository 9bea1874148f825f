/*
 * Tests TVtDispatcherSettings: where its settings file lives, how a missing file is created from
 * the template, how Load reads each value or falls back to a default, and how Save writes values
 * back while keeping the rest of the file. Each fixture test gets fresh temporary folders, so the
 * default file under CommonData starts absent. A test writes raw text there, constructs the
 * settings object (which creates the file if needed and decides PermissionToChange), then calls
 * Load or Save and checks the values or the exact file text. Later tests cover refused names,
 * failing reads that keep the old values, and a reader thread that must only ever see one whole
 * file's values during repeated reloads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/VtErrors.h"
#include "config/VtDispatcherSettings.h"
#include "config/VtIniFile.h"
#include "config/VtSettingsKeys.h"
#include "platform/VtOs.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TTempFolders;

// Prefix that every saved file starts with, as the exact Save expectations below show.
const std::string kBom = "\xEF\xBB\xBF";
// One '0' per blocked message kind, 47 in all: BlockedMessagesAsString gives this when no kind is
// blocked.
const std::string kNoKinds(47, '0');

// Each test gets its own TTempFolders, so tests never see each other's settings files.
class DispatcherSettings : public ::testing::Test {
protected:
    // The path a default-constructed TVtDispatcherSettings uses; the first test checks that the
    // two agree.
    fs::path File() const { return FTmp.CommonData() / "VtDispatcher.ini"; }
    // Writes the exact bytes given, so tests can use LF line ends, odd spacing or broken lines.
    void WriteSettings(const std::string& text) const { TTempFolders::WriteFile(File(), text); }
    // Reads the file back whole, for comparisons against exact expected text.
    std::string ReadSettings() const { return TTempFolders::ReadFile(File()); }

    // A fresh temporary tree per test; CommonData() holds the default settings file.
    TTempFolders FTmp;
};

TEST_F(DispatcherSettings, SettingsFileLiesInTheDispatcherDataFolder) {
    const TVtDispatcherSettings s;
    // The name is the data folder joined with "/VtDispatcher.ini".
    EXPECT_EQ(s.SettingsFileName(), FTmp.CommonData().string() + "/VtDispatcher.ini");
    // Asking for the name again brings a removed folder back.
    fs::remove_all(FTmp.CommonData());
    EXPECT_EQ(s.SettingsFileName(), File().string());
    // SettingsFileName recreates the folder as it answers, so it cannot be treated as a read with
    // no effect.
    EXPECT_TRUE(fs::is_directory(FTmp.CommonData()));
}

// The constructor alone writes the template; the default values are then checked after Load reads
// that template.
TEST_F(DispatcherSettings, MissingFileGivesDefaultsAndIsCreatedAsTheTemplate) {
    // Guards the premise: a fresh fixture has no settings file yet.
    ASSERT_FALSE(fs::exists(File()));
    TVtDispatcherSettings s;
    // A file the constructor has just created can be opened for writing, so permission is granted.
    EXPECT_TRUE(s.PermissionToChange());
    ASSERT_TRUE(fs::is_regular_file(File()));
    // The created file holds exactly the template text.
    EXPECT_EQ(ReadSettings(), VtSettingsTemplate());
    // Nothing is left over from writing it whole.
    for (const auto& e : fs::directory_iterator(FTmp.CommonData())) EXPECT_EQ(e.path(), File());

    // Reading the template back gives the same defaults that the value table below falls back to,
    // such as ports 3434 and 3435.
    s.Load();
    EXPECT_EQ(s.UIMode(), umStealth);
    EXPECT_EQ(s.Categories().Count(), 0);
    EXPECT_TRUE(s.MonitorPorts());
    EXPECT_EQ(s.TCPPort(), 3434);
    EXPECT_EQ(s.UDPPort(), 3435);
    EXPECT_TRUE(s.FolderVariables()->empty());
    EXPECT_FALSE(s.RestrictFolders());
    EXPECT_FALSE(s.Disabled());
    EXPECT_EQ(s.BlockedMessagesCount(), 0);
    // With nothing blocked, the text form is all 47 zeros, not an empty string.
    EXPECT_EQ(s.BlockedMessagesAsString(), kNoKinds);
}

TEST_F(DispatcherSettings, ExplicitFileIsUsedAndItsFolderCreated) {
    // Two folder levels that do not exist yet; the constructor creates them along with the file.
    const fs::path path = FTmp.Root() / "elsewhere" / "deep" / "my.ini";
    TVtDispatcherSettings s(path.string());
    EXPECT_EQ(s.SettingsFileName(), path.string());
    EXPECT_TRUE(s.PermissionToChange());
    EXPECT_TRUE(fs::is_regular_file(path));
    // An explicit path leaves the default file untouched.
    EXPECT_FALSE(fs::exists(File()));
    s.SetTCPPort(4000);
    s.Save();
    // A second object on the same path reads what the first saved.
    TVtDispatcherSettings again(path.string());
    again.Load();
    EXPECT_EQ(again.TCPPort(), 4000);
}

TEST_F(DispatcherSettings, NoPermissionWhenTheFileCannotBeOpenedForWriting) {
    // A directory cannot be opened for writing, not even by root.
    fs::create_directories(File());
    // The constructor decides PermissionToChange by trying to open the path for writing.
    const TVtDispatcherSettings s;
    EXPECT_FALSE(s.PermissionToChange());
}

TEST_F(DispatcherSettings, NoPermissionForAReadOnlyFileButItStillLoads) {
    // Permission bits do not stop root, so the read-only check would not hold there.
    if (os::EffectiveUid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    WriteSettings("[Ports]\nTCPPort=5\n");
    // Owner may read only: opening for writing fails, but opening for reading works.
    fs::permissions(File(), fs::perms::owner_read, fs::perm_options::replace);
    TVtDispatcherSettings s;
    EXPECT_FALSE(s.PermissionToChange());
    // Lack of write permission does not block loading; TCPPort=5 is read as usual.
    s.Load();
    EXPECT_EQ(s.TCPPort(), 5);
}

TEST_F(DispatcherSettings, ReadsEachValueOrItsDefault) {
    using Get = std::function<int(const TVtDispatcherSettings&)>;
    const Get uiMode = [](const TVtDispatcherSettings& s) { return static_cast<int>(s.UIMode()); };
    const Get tcp = [](const TVtDispatcherSettings& s) { return s.TCPPort(); };
    const Get udp = [](const TVtDispatcherSettings& s) { return s.UDPPort(); };
    const Get monitor = [](const TVtDispatcherSettings& s) { return static_cast<int>(s.MonitorPorts()); };
    const Get disabled = [](const TVtDispatcherSettings& s) { return static_cast<int>(s.Disabled()); };
    const Get restrict = [](const TVtDispatcherSettings& s) { return static_cast<int>(s.RestrictFolders()); };
    struct Case {
        const char* Text;
        Get Value;
        int Expected;
    };
    // Section and key names match ignoring case, and blanks around "=" are dropped. Numbers take
    // "0x" and "$" hex, so "0x2" gives umUnrestricted and "$20" gives 32. Text that is not a
    // number, an empty value, or 99999999999 (too big for an int) gives the default. Ports are not
    // range-checked, so -7 is kept. Of two equal keys the first wins (5000). A flag is true for
    // any nonzero number ("2" and "-1"); words like "yes", "no" and "true" give the flag's
    // default. UIMode 258 does not become 2.
    const Case cases[] = {
        {"[Settings]\nUIMode=1", uiMode, umRestricted},
        {"[Settings]\nUIMode=2", uiMode, umUnrestricted},
        {"[Settings]\nUIMode=3", uiMode, umStealth},
        {"[Settings]\nUIMode=-1", uiMode, umStealth},
        {"[Settings]\nUIMode=258", uiMode, umStealth},  // not cut to a byte
        {"[Settings]\nUIMode=x", uiMode, umStealth},
        {"[settings]\nuimode = 0x2", uiMode, umUnrestricted},
        {"[Ports]\nTCPPort=0x10", tcp, 16},
        {"[Ports]\nTCPPort=$20", tcp, 32},
        {"[Ports]\nTCPPort=abc", tcp, 3434},
        {"[Ports]\nTCPPort=", tcp, 3434},
        {"[Ports]\nTCPPort=99999999999", tcp, 3434},
        {"[Ports]\nUDPPort=-7", udp, -7},
        {"[Ports]\nUDPPort=5000\nUDPPort=6000", udp, 5000},
        {"[Ports]\nMonitorPorts=2", monitor, 1},
        {"[Ports]\nMonitorPorts=0", monitor, 0},
        {"[Ports]\nMonitorPorts=no", monitor, 1},
        {"[Dispatcher]\nDisabled=yes", disabled, 0},
        {"[Dispatcher]\nDisabled=1", disabled, 1},
        {"[Dispatcher]\nDisabled=-1", disabled, 1},
        {"[NamedPaths]\nRestrictFolders=1", restrict, 1},
        {"[NamedPaths]\nRestrictFolders=true", restrict, 0},
        {"[Ports]\nRestrictFolders=1", restrict, 0},  // wrong section
    };
    // Each case gets a fresh file and a fresh object, so no value carries over from the case
    // before.
    for (const Case& c : cases) {
        WriteSettings(c.Text);
        TVtDispatcherSettings s;
        s.Load();
        EXPECT_EQ(c.Value(s), c.Expected) << c.Text;
    }
}

// Every line with a name still counts as a category; only its blocked flag depends on the value.
TEST_F(DispatcherSettings, OnlyTheExactValueOneBlocksACategory) {
    struct Case {
        const char* Value;
        bool Blocked;
    };
    // Blanks around the value are dropped (" 1 "), but "01", "true", "2", an empty value and "1;"
    // all count as not blocked.
    const Case cases[] = {{"1", true}, {" 1 ", true}, {"0", false}, {"01", false},
                          {"true", false}, {"2", false}, {"", false}, {"1;", false}};
    for (const Case& c : cases) {
        WriteSettings(std::string("[Categories]\nAlpha=") + c.Value + "\n");
        TVtDispatcherSettings s;
        s.Load();
        ASSERT_EQ(s.Categories().Count(), 1) << c.Value;
        // Looking up "alpha" finds "Alpha", so category lookup ignores case.
        EXPECT_EQ(s.Categories().GetBlocked("alpha"), c.Blocked) << c.Value;
    }
}

TEST_F(DispatcherSettings, CategoriesAreSortedAndTheFirstSpellingAndFlagWin) {
    // "alpha=0" repeats "Alpha" in another case and is dropped. The line with no "=" and the one
    // with an empty name add nothing. "Beta = 1" loses its blanks.
    WriteSettings("[Categories]\ngamma=0\nAlpha=1\nalpha=0\nno equals sign\n=1\nBeta = 1\n");
    TVtDispatcherSettings s;
    s.Load();
    // Three entries, in name order, keeping Alpha's first spelling and its flag (true).
    EXPECT_EQ(s.Categories().Entries(), (std::vector<std::pair<std::string, bool>>{
                                            {"Alpha", true}, {"Beta", true}, {"gamma", false}}));
}

TEST_F(DispatcherSettings, FolderVariablesKeepFileOrderAndLeaveOutRestrictFolders) {
    // "RestrictFolders = 1" sets the flag and is taken out of the list. "Logs = /var/log/app"
    // loses the blanks around "=". Data keeps its second "=" as part of the value.
    WriteSettings(
        "[NamedPaths]\nLogs = /var/log/app\nRestrictFolders = 1\nrestrictfolders=/x\n"
        "Data=/srv/a=b\nloose line\n");
    TVtDispatcherSettings s;
    s.Load();
    // The flag comes from the exactly spelled line; the lower-case one stays a plain variable.
    EXPECT_TRUE(s.RestrictFolders());
    // The name test for RestrictFolders is case-sensitive; a line without "="
    // is kept as it stood.
    EXPECT_EQ(*s.FolderVariables(),
              (TVtFolderVariables{"Logs=/var/log/app", "restrictfolders=/x", "Data=/srv/a=b", "loose line"}));
}

TEST(FolderVariableValue, FindsTheFirstEntryIgnoringCase) {
    // Two spellings of Logs, a value holding "=", an empty value, a line with no "=", and an empty
    // name.
    const TVtFolderVariables vars = {"Logs=/a", "LOGS=/b", "Data=/x=y", "Empty=", "loose", "=/root"};
    struct Case {
        const char* Name;
        const char* Value;
    };
    // The first match ignoring case wins ("logs" gives "/a", not "/b"). The value is everything
    // after the first "=". An empty name finds "=/root". "Log" does not match "Logs". A line
    // without "=", an empty value and a missing name all give "".
    const Case cases[] = {
        {"Logs", "/a"}, {"logs", "/a"}, {"DATA", "/x=y"}, {"Empty", ""},
        {"loose", ""},  {"Missing", ""}, {"", "/root"},    {"Log", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FolderVariableValue(vars, c.Name), c.Value) << c.Name;
}

TEST_F(DispatcherSettings, BlockedMessagesTextMapsPositionsToKinds) {
    // Builds the expected 47-character text: all '0' but '1' at each listed position.
    const auto kinds = [](std::initializer_list<size_t> blocked) {
        std::string text = kNoKinds;
        for (const size_t k : blocked) text[k] = '1';
        return text;
    };
    struct Case {
        std::string Stored;
        std::string Text;  // BlockedMessagesAsString
        int Count;
    };
    // Position i of the stored text sets kind i, and a shorter text leaves the later kinds
    // unblocked. Any character but '1' leaves its kind unblocked ("x1y1 " blocks 1 and 3).
    // Position 46 is the last kind; characters past it are dropped, so 47 zeros followed by "1111"
    // block nothing.
    const Case cases[] = {
        {"0101", kinds({1, 3}), 2},
        {"", kNoKinds, 0},
        {"1", kinds({0}), 1},
        {"x1y1 ", kinds({1, 3}), 2},  // only "1" blocks
        {std::string(46, '0') + "1", kinds({46}), 1},
        {std::string(47, '1'), std::string(47, '1'), 47},
        {kNoKinds + "1111", kNoKinds, 0},  // past the last kind: ignored
    };
    for (const Case& c : cases) {
        WriteSettings("[Dispatcher]\nBlockedMessages=" + c.Stored + "\n");
        TVtDispatcherSettings s;
        s.Load();
        EXPECT_EQ(s.BlockedMessagesAsString(), c.Text) << c.Stored;
        EXPECT_EQ(s.BlockedMessagesCount(), c.Count) << c.Stored;
        // The bitset, the text form and the count must all agree for each of the 47 kinds.
        for (size_t k = 0; k < 47; ++k) EXPECT_EQ(s.BlockedMessages().test(k), c.Text[k] == '1') << c.Stored;
    }
}

TEST_F(DispatcherSettings, SaveWritesEveryValueInTheFileForm) {
    // From an empty file (a missing one would be created as the template).
    WriteSettings("");
    TVtDispatcherSettings s;
    s.Save();
    // Sections in the order Settings, Ports, NamedPaths, Dispatcher, Queue; each line ends in CR
    // LF and each section is followed by a blank line. With no categories and no folder variables
    // there is no Categories section and NamedPaths holds only RestrictFolders.
    EXPECT_EQ(ReadSettings(), kBom +
                                  "[Settings]\r\nUIMode=0\r\n\r\n"
                                  "[Ports]\r\nMonitorPorts=1\r\nTCPPort=3434\r\nUDPPort=3435\r\n\r\n"
                                  "[NamedPaths]\r\nRestrictFolders=0\r\n\r\n"
                                  "[Dispatcher]\r\nDisabled=0\r\nBlockedMessages=" +
                                  kNoKinds + "\r\n\r\n" + "[Queue]\r\nMaxMessages=65536\r\nMaxMegabytes=256\r\n\r\n");

    s.SetUIMode(umUnrestricted);
    s.SetDisabled(true);
    s.SetRestrictFolders(true);
    s.SetMonitorPorts(false);
    // Save writes ports as given; -1 is not refused.
    s.SetTCPPort(-1);
    s.SetUDPPort(65535);
    // Categories() gives access to the settings' own list, so entries added here are saved.
    s.Categories().AddCategory("beta", false);
    s.Categories().AddCategory("Alpha", true);
    s.SetFolderVariables({"Logs=/var/log", "Data=/a=b"});
    TVantrelMessagesSet blocked;
    blocked.set(0);
    blocked.set(46);
    // Kinds 0 and 46, the first and the last: the text is "1", then 45 zeros, then "1".
    s.SetBlockedMessages(blocked);
    s.SetQueueMaxMessages(1000);
    s.SetQueueMaxMegabytes(64);
    s.Save();
    // Categories are written after Queue, in name order (Alpha before beta). NamedPaths now comes
    // last, with the variables in their given order and RestrictFolders after them.
    EXPECT_EQ(ReadSettings(), kBom +
                                  "[Settings]\r\nUIMode=2\r\n\r\n"
                                  "[Ports]\r\nMonitorPorts=0\r\nTCPPort=-1\r\nUDPPort=65535\r\n\r\n"
                                  "[Dispatcher]\r\nDisabled=1\r\nBlockedMessages=1" +
                                  std::string(45, '0') + "1\r\n\r\n" +
                                  "[Queue]\r\nMaxMessages=1000\r\nMaxMegabytes=64\r\n\r\n"
                                  "[Categories]\r\nAlpha=1\r\nbeta=0\r\n\r\n"
                                  "[NamedPaths]\r\nLogs=/var/log\r\nData=/a=b\r\nRestrictFolders=1\r\n\r\n");

    // A fresh object loading the saved file must get back every value set above.
    TVtDispatcherSettings back;
    back.Load();
    EXPECT_EQ(back.UIMode(), umUnrestricted);
    EXPECT_TRUE(back.Disabled());
    EXPECT_TRUE(back.RestrictFolders());
    EXPECT_FALSE(back.MonitorPorts());
    EXPECT_EQ(back.TCPPort(), -1);
    EXPECT_EQ(back.UDPPort(), 65535);
    EXPECT_EQ(back.Categories().Entries(), s.Categories().Entries());
    EXPECT_EQ(*back.FolderVariables(), *s.FolderVariables());
    EXPECT_EQ(back.BlockedMessages(), blocked);
    EXPECT_EQ(back.QueueMaxMessages(), 1000);
    EXPECT_EQ(back.QueueMaxMegabytes(), 64);
}

// The list is kept as written (it is checked where it is used); a file that
// never named addresses gets no key from a save.
TEST_F(DispatcherSettings, BindAddressIsReadAsWrittenAndSavedWhenGiven) {
    // Blanks around the whole value are dropped; the inner blanks and the word that is not an
    // address stay.
    WriteSettings("[Ports]\nBindAddress= 127.0.0.1 , [::1],nonsense\n");
    TVtDispatcherSettings s;
    s.Load();
    EXPECT_EQ(s.BindAddress(), "127.0.0.1 , [::1],nonsense");

    // An empty value on settings that loaded the key still writes the key, with nothing after "=".
    s.SetBindAddress("");
    s.Save();
    EXPECT_NE(ReadSettings().find("\r\nBindAddress=\r\n"), std::string::npos) << ReadSettings();
    s.SetBindAddress("10.0.0.1,::1");
    s.Save();
    TVtDispatcherSettings back;
    back.Load();
    EXPECT_EQ(back.BindAddress(), "10.0.0.1,::1");

    // A file that never had the key: it loads as empty, and the save below adds no key.
    WriteSettings("[Ports]\nTCPPort=1\n");
    TVtDispatcherSettings none;
    none.Load();
    EXPECT_EQ(none.BindAddress(), "");
    none.Save();
    EXPECT_EQ(ReadSettings().find("BindAddress"), std::string::npos) << ReadSettings();
}

// A limit of 0 would stop every sender for good; one that is not a number
// or out of range loads as the default, as a missing one does.
TEST_F(DispatcherSettings, QueueLimitsLoadWithinTheirRangesOrAsTheDefaults) {
    // Each case is the file text and the two limits expected after Load.
    const struct {
        const char* Lines;
        int32_t Messages, Megabytes;
    } cases[] = {
        {"", 65536, 256},
        {"[Queue]\nMaxMessages=10\nMaxMegabytes=1\n", 10, 1},
        {"[Queue]\nMaxMessages=2147483647\nMaxMegabytes=1048576\n", 2147483647, 1048576},
        {"[Queue]\nMaxMessages=0\nMaxMegabytes=0\n", 65536, 256},
        {"[Queue]\nMaxMessages=-5\nMaxMegabytes=1048577\n", 65536, 256},
        {"[Queue]\nMaxMessages=many\nMaxMegabytes=\n", 65536, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Lines);
        WriteSettings(c.Lines);
        TVtDispatcherSettings s;
        // Set to 7 first, so each case proves Load replaces the value even when the key is missing
        // (the empty file gives 65536 and 256, not 7).
        s.SetQueueMaxMessages(7);
        s.SetQueueMaxMegabytes(7);
        s.Load();
        EXPECT_EQ(s.QueueMaxMessages(), c.Messages);
        EXPECT_EQ(s.QueueMaxMegabytes(), c.Megabytes);
    }
}

TEST_F(DispatcherSettings, SaveKeepsAliasSectionsAndForeignKeys) {
    // A comment line, a section the settings object does not use, and an unknown key in a section
    // that it does use.
    WriteSettings(
        "; hand-written\n"
        "[Team]\nDestinationDetails = File[Path=$(Logs)/team.vtl],Viewer\nNote=x\n"
        "[Ports]\nTCPPort=1\nComment=keep me\n"
        "[Categories]\nOld=1\n"
        "[NamedPaths]\nOldVar=/old\nRestrictFolders=1\n");
    TVtDispatcherSettings s;
    s.Load();
    // Emptying the categories and the folder variables removes what the file had for them, as the
    // checks below show.
    s.Categories().Clear();
    s.SetFolderVariables({});
    s.Save();
    // Read through TVtIniFile rather than the settings object, so the check sees what is really in
    // the file.
    const TVtIniFile ini(File().string());
    EXPECT_EQ(ini.SectionLines("Team"),
              (std::vector<std::string>{"DestinationDetails=File[Path=$(Logs)/team.vtl],Viewer", "Note=x"}));
    // The unknown key in Ports survives next to the value that Save rewrote.
    EXPECT_EQ(ini.ReadString("Ports", "Comment", ""), "keep me");
    EXPECT_EQ(ini.ReadString("Ports", "TCPPort", ""), "1");
    // Categories and folder variables are rewritten whole.
    EXPECT_FALSE(ini.SectionExists("Categories"));
    // Only the flag line is left; the old variable "OldVar" is gone.
    EXPECT_EQ(ini.SectionLines("NamedPaths"), (std::vector<std::string>{"RestrictFolders=1"}));
}

TEST_F(DispatcherSettings, SaveKeepsTheFileMode) {
    WriteSettings("");
    // Owner read and write plus group read: a mode that differs from the usual default, so a save
    // that reset the mode would show.
    fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    TVtDispatcherSettings s;
    s.Save();
    // The mode after Save is exactly what it was before.
    EXPECT_EQ(fs::status(File()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Reading takes the first of two equal names, so saving must not let the
// second overwrite it.
TEST_F(DispatcherSettings, SaveKeepsTheFolderVariableThatReadingFinds) {
    TVtDispatcherSettings s;
    // "Logs" and "LOGS" are the same name when case is ignored.
    s.SetFolderVariables({"Logs=/first", "LOGS=/second", "Data=/d"});
    ASSERT_EQ(FolderVariableValue(*s.FolderVariables(), "logs"), "/first");
    s.Save();
    TVtDispatcherSettings back;
    back.Load();
    // The saved file gives the first value back, and the second spelling is not written at all.
    EXPECT_EQ(FolderVariableValue(*back.FolderVariables(), "logs"), "/first");
    EXPECT_EQ(*back.FolderVariables(), (TVtFolderVariables{"Logs=/first", "Data=/d"}));
}

TEST_F(DispatcherSettings, SaveRefusesNamesThatWouldChangeTheFileAndLeavesItUnchanged) {
    // The file each case must leave byte for byte as it was.
    WriteSettings("[Team]\nDestinationDetails=Viewer\n");
    const std::string before = ReadSettings();
    struct Case {
        const char* Name;
        std::function<void(TVtDispatcherSettings&)> Set;
    };
    // Each name or value would add a key, a section or a comment line if it were written into the
    // file. Save must throw EVtIniError instead.
    const Case cases[] = {
        {"category with =", [](TVtDispatcherSettings& s) { s.Categories().AddCategory("a=b", true); }},
        {"category with line break",
         [](TVtDispatcherSettings& s) { s.Categories().AddCategory("x\n[Evil]", true); }},
        {"category beginning with [", [](TVtDispatcherSettings& s) { s.Categories().AddCategory("[Evil]", true); }},
        {"folder variable name beginning with ;", [](TVtDispatcherSettings& s) { s.SetFolderVariables({";x=/a"}); }},
        {"folder with line break",
         [](TVtDispatcherSettings& s) { s.SetFolderVariables({"Logs=/a\r\n[Team]\r\nDestinationDetails=TCP"}); }},
    };
    // A fresh object per case, so a refused value from one case cannot reach the next.
    for (const Case& c : cases) {
        TVtDispatcherSettings s;
        s.Load();
        c.Set(s);
        EXPECT_THROW(s.Save(), EVtIniError) << c.Name;
        // The file is unchanged, so the refusal must come before anything is written.
        EXPECT_EQ(ReadSettings(), before) << c.Name;
    }
}

TEST_F(DispatcherSettings, UnreadableFileChangesNothing) {
    WriteSettings(
        "[Categories]\nAlpha=1\n[NamedPaths]\nLogs=/l\n[Ports]\nTCPPort=1\n[Dispatcher]\nBlockedMessages=1\n");
    TVtDispatcherSettings s;
    s.Load();
    // A directory in place of the file makes the next open fail.
    fs::remove(File());
    fs::create_directory(File());
    // Load throws EVtFileError and keeps every value it had from the earlier load.
    EXPECT_THROW(s.Load(), EVtFileError);
    EXPECT_TRUE(s.Categories().GetBlocked("Alpha"));
    EXPECT_EQ(*s.FolderVariables(), (TVtFolderVariables{"Logs=/l"}));
    EXPECT_EQ(s.TCPPort(), 1);
    EXPECT_EQ(s.BlockedMessagesCount(), 1);
    // Save fails the same way rather than writing elsewhere.
    EXPECT_THROW(s.Save(), EVtFileError);
}

TEST_F(DispatcherSettings, ReloadReplacesEveryValue) {
    WriteSettings("[Categories]\nAlpha=1\nBeta=0\n[NamedPaths]\nLogs=/l\n[Dispatcher]\nBlockedMessages=11\n");
    TVtDispatcherSettings s;
    s.Load();
    // A value changed in memory only; the next Load sets it back to the default.
    s.SetUIMode(umRestricted);
    // The new file names only one category, so every other value must fall back to its default.
    WriteSettings("[Categories]\nGamma=1\n");
    s.Load();
    // Nothing is merged with the first load: Alpha, Beta, Logs and the blocked kinds are all gone.
    EXPECT_EQ(s.Categories().Entries(), (std::vector<std::pair<std::string, bool>>{{"Gamma", true}}));
    EXPECT_TRUE(s.FolderVariables()->empty());
    EXPECT_EQ(s.BlockedMessagesCount(), 0);
    EXPECT_EQ(s.UIMode(), umStealth);
}

TEST_F(DispatcherSettings, SnapshotOfFolderVariablesOutlivesAReplacement) {
    TVtDispatcherSettings s;
    s.SetFolderVariables({"Logs=/a"});
    // The handle taken here keeps the old list alive after SetFolderVariables puts in a new one.
    const TVtFolderVariablesPtr held = s.FolderVariables();
    s.SetFolderVariables({"Logs=/b", "Data=/d"});
    // The held list still reads as it did, while the settings give the new one.
    EXPECT_EQ(*held, (TVtFolderVariables{"Logs=/a"}));
    EXPECT_EQ(*s.FolderVariables(), (TVtFolderVariables{"Logs=/b", "Data=/d"}));
}

// The dispatch thread reads categories, folder variables and blocked kinds
// while the host reloads between two files; it must only ever see one whole
// file's values, never an empty or half-built list.
TEST_F(DispatcherSettings, ConcurrentReloadNeverShowsAPartialState) {
    const std::string fileA = (FTmp.Root() / "a.ini").string();
    const std::string fileB = (FTmp.Root() / "b.ini").string();
    // File A blocks three categories, has two variables with Logs=/a, and blocks three kinds.
    TTempFolders::WriteFile(fileA,
                            "[Categories]\nAlpha=1\nBeta=1\nGamma=1\n"
                            "[NamedPaths]\nLogs=/a\nData=/a\n[Dispatcher]\nBlockedMessages=111\n");
    // File B blocks Alpha too, has one variable with Logs=/b, and blocks one kind. Alpha is
    // blocked in both files, so a read that finds it unblocked can only have seen a list between
    // loads.
    TTempFolders::WriteFile(fileB,
                            "[Categories]\nAlpha=1\nDelta=0\n"
                            "[NamedPaths]\nLogs=/b\n[Dispatcher]\nBlockedMessages=1\n");
    // An own path, so the copies below replace the file that Load reads.
    TVtDispatcherSettings s((FTmp.Root() / "s.ini").string());
    // Start from file A, so the first reload in the loop is a change.
    fs::copy_file(fileA, s.SettingsFileName(), fs::copy_options::overwrite_existing);
    s.Load();

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // The reader loops until stopped, counting every read that matches neither file.
    std::thread reader([&] {
        while (!stop.load()) {
            if (!s.Categories().GetBlocked("alpha")) ++bad;
            // Logs and the list size are read from one snapshot, so a mix of the two files shows
            // as bad.
            const TVtFolderVariablesPtr vars = s.FolderVariables();
            const std::string logs = FolderVariableValue(*vars, "Logs");
            if (!((logs == "/a" && vars->size() == 2) || (logs == "/b" && vars->size() == 1))) ++bad;
            // Only 3 (file A) or 1 (file B) blocked kinds can be seen.
            const size_t n = s.BlockedMessages().count();
            if (n != 1 && n != 3) ++bad;
        }
    });
    // Reload from either file by copying it over the settings file.
    for (int i = 0; i < 200; ++i) {
        // Even passes copy B and odd ones copy A, so the file changes on every one of the 200
        // reloads.
        fs::copy_file(i % 2 == 0 ? fileB : fileA, s.SettingsFileName(), fs::copy_options::overwrite_existing);
        s.Load();
    }
    stop = true;
    reader.join();
    // Any count above zero means the reader saw a partly built state.
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vt
