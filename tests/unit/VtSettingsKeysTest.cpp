#include <gtest/gtest.h>

#include <string>

#include "config/VtDispatcherSettings.h"
#include "config/VtIniFile.h"
#include "config/VtSettingsKeys.h"
#include "host/VtSettingsCheck.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

std::string Lines(const std::vector<TVtSettingsProblem>& problems) {
    std::string out;
    for (const TVtSettingsProblem& p : problems) out += p.ToString() + "\n";
    return out;
}

TEST(VtSettingsTemplate, IsUtf8WithBomAndCrlfAndCommentsOnLinesOfTheirOwn) {
    const std::string t = VtSettingsTemplate();
    ASSERT_EQ(t.substr(0, 3), "\xEF\xBB\xBF");
    for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 1)) {
        ASSERT_GT(at, 0u);
        EXPECT_EQ(t[at - 1], '\r') << "at " << at;
    }
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
    // Every key of the table stands uncommented with its default, after a
    // comment line that explains it; a key that is off unless given a value
    // stands commented out with its example.
    for (const TVtSettingsKey& k : VtSettingsKeys()) {
        SCOPED_TRACE(std::string(k.Name));
        const std::string line = k.Example.empty()
                                     ? "\r\n" + std::string(k.Name) + "=" + std::string(k.Default) + "\r\n"
                                     : "\r\n;" + std::string(k.Name) + "=" + std::string(k.Example) + "\r\n";
        const size_t at = t.find(line);
        ASSERT_NE(at, std::string::npos);
        const size_t prev = t.rfind("\r\n", at - 1);
        EXPECT_EQ(t.substr(prev + 2, at - prev - 2), "; " + std::string(k.Explanation));
    }
}

// Loading the template must give exactly what a missing file gives, and the
// check must find nothing in it: the table, the loading rules and the check
// agree.
TEST(VtSettingsTemplate, LoadsAsTheDefaultsAndPassesTheCheck) {
    TVtIniFile ini;
    ini.SetText(VtSettingsTemplate());
    test::TTempFolders folders;
    TVtDispatcherSettings loaded((folders.Root() / "loaded.ini").string());
    TVtDispatcherSettings defaults((folders.Root() / "defaults.ini").string());
    // Values that differ from the defaults, so that a key the template does
    // not set would show.
    loaded.SetUIMode(umUnrestricted);
    loaded.SetMonitorPorts(false);
    loaded.SetTCPPort(1);
    loaded.SetUDPPort(2);
    loaded.SetRestrictFolders(true);
    loaded.SetDisabled(true);
    loaded.SetFolderVariables({"X=/x"});
    loaded.SetBlockedMessages(TVantrelMessagesSet().set(3));
    loaded.LoadFrom(ini);
    EXPECT_EQ(loaded.UIMode(), defaults.UIMode());
    EXPECT_EQ(loaded.MonitorPorts(), defaults.MonitorPorts());
    EXPECT_EQ(loaded.TCPPort(), defaults.TCPPort());
    EXPECT_EQ(loaded.UDPPort(), defaults.UDPPort());
    EXPECT_EQ(loaded.RestrictFolders(), defaults.RestrictFolders());
    EXPECT_EQ(loaded.Disabled(), defaults.Disabled());
    EXPECT_TRUE(loaded.FolderVariables()->empty());
    EXPECT_EQ(loaded.Categories().Count(), 0);
    EXPECT_EQ(loaded.BlockedMessagesAsString(), defaults.BlockedMessagesAsString());
    // A file the template sets every key in: the key lookups must find them.
    for (const TVtSettingsKey& k : VtSettingsKeys())
        EXPECT_EQ(ini.ValueExists(k.Section, k.Name), k.Example.empty()) << k.Section << "/" << k.Name;

    EXPECT_EQ(Lines(CheckSettingsIni(ini)), "");
}

// A service's template names its Logs folder and confines log files to it;
// the plain template keeps the example a comment and allows any folder.
TEST(VtSettingsTemplate, LogsFolderBecomesTheOnlyFolderForLogFiles) {
    TVtIniFile ini;
    ini.SetText(VtSettingsTemplate("/var/log/vantrel"));
    EXPECT_EQ(ini.SectionLines("NamedPaths"),
              (std::vector<std::string>{"Logs=/var/log/vantrel", "RestrictFolders=1"}));
    test::TTempFolders folders;
    TVtDispatcherSettings service((folders.Root() / "service.ini").string());
    service.LoadFrom(ini);
    EXPECT_TRUE(service.RestrictFolders());
    EXPECT_EQ(*service.FolderVariables(), (std::vector<std::string>{"Logs=/var/log/vantrel"}));
    // Only that key changes: the rest of the file is the plain template's.
    std::string expected = VtSettingsTemplate();
    const std::string example = "\r\n;Logs=/var/log/myapp\r\n";
    const std::string restrictOff = "\r\nRestrictFolders=0\r\n";
    ASSERT_NE(expected.find(example), std::string::npos);
    ASSERT_NE(expected.find(restrictOff), std::string::npos);
    expected.replace(expected.find(example), example.size(), "\r\nLogs=/var/log/vantrel\r\n");
    expected.replace(expected.find(restrictOff), restrictOff.size(), "\r\nRestrictFolders=1\r\n");
    EXPECT_EQ(VtSettingsTemplate("/var/log/vantrel"), expected);

    ini.SetText(VtSettingsTemplate());
    EXPECT_EQ(ini.SectionLines("NamedPaths"), (std::vector<std::string>{"RestrictFolders=0"}));
}

TEST(VtSettingsTemplate, ExamplesWorkOnceUncommented) {
    // Taking the ";" off every example line gives a file whose only mistake
    // is the example folder, which does not exist here.
    std::string t = VtSettingsTemplate();
    for (const std::string_view example : {";Debug=1", ";Audit=0", ";Address=127.0.0.1:9434", ";[Team]", ";DestinationDetails="}) {
        const size_t at = t.find(std::string("\r\n") + std::string(example));
        ASSERT_NE(at, std::string::npos) << example;
        t.erase(at + 2, 1);
    }
    t.replace(t.find(";Logs=/var/log/myapp"), 20, "Logs=/");
    TVtIniFile ini;
    ini.SetText(t);
    EXPECT_EQ(Lines(CheckSettingsIni(ini)), "");
    EXPECT_EQ(ini.ReadString("Team", "DestinationDetails", ""), "File[Path=$(Logs)/team.vtl;MaxSize=1024]");
}

TEST(VtSettingsTemplate, FolderMustBeAbsoluteAndOneLine) {
    const struct {
        const char* Folder;
        bool Usable;
    } cases[] = {
        {"/var/log/vantrel", true}, {"/", true},          {"/with space/ü", true}, {"", false},
        {"var/log", false},         {"/a\r\n[Ports]", false}, {"/a\nb", false},   {"/a\tb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUsableTemplateFolder(c.Folder), c.Usable) << c.Folder;
}

}  // namespace
}  // namespace vt
