/*
 * Tests the settings check, which reads a dispatcher settings file and returns its problems, each
 * with a line number and a text. The fixture writes the given text into a temporary folder as
 * VtDispatcher.ini, with "{root}" replaced by that folder, then runs CheckSettingsFile on it. A
 * table-driven test compares each problem's line, and a piece of its text, in order. Other tests
 * cover passwords hidden in echoed lines, the "line N:" prefix, a missing file, Describe, how
 * CheckSettingsIni differs from the file check, and that the check leaves the file and the process
 * host as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/VtIniFile.h"
#include "host/VtSettingsCheck.h"
#include "support/RecordingHost.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;

// A settings file in a temporary folder. "{root}" in a text stands for a
// folder that exists ("{root}/logs" too).
class VtSettingsCheck : public ::testing::Test {
protected:
    // The logs subfolder is created so that folder variables pointing at "{root}/logs" name a
    // folder that exists.
    void SetUp() override { fs::create_directories(FFolders.Root() / "logs"); }

    std::string Root() const { return FFolders.Root().string(); }

    // Each "{root}" is replaced by the temporary folder's path; 6 is the length of "{root}". The
    // search starts over from the beginning after each replacement.
    std::vector<TVtSettingsProblem> Check(std::string text) {
        for (size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
            text.replace(at, 6, Root());
        const fs::path file = FFolders.Root() / "VtDispatcher.ini";
        test::TTempFolders::WriteFile(file, text);
        // CheckSettingsFile gives nullopt only for a missing file, and the file was just written.
        // If it still fails, an empty list comes back, so the case fails on its problem count
        // instead of crashing.
        std::optional<std::vector<TVtSettingsProblem>> problems = CheckSettingsFile(file.string());
        EXPECT_TRUE(problems.has_value());
        return problems.value_or(std::vector<TVtSettingsProblem>{});
    }

    // Joins ToString() of each problem with newlines. An empty string means no problems, and a
    // failure message shows every problem at once.
    static std::string Lines(const std::vector<TVtSettingsProblem>& problems) {
        std::string out;
        for (const TVtSettingsProblem& p : problems) out += p.ToString() + "\n";
        return out;
    }

    test::TTempFolders FFolders;
};

// A valid file that still uses the edge forms the checker must accept. It has a BOM and CRLF line
// ends, numbers written as 0x1 and $D6A, blanks around values, a bracketed IPv6 address and empty
// items in BindAddress. It also chains folder variables through $(Base) and $(Logs), and has a
// second section, "[categories]", that differs only in case.
TEST_F(VtSettingsCheck, CleanFileHasNoProblems) {
    const auto problems = Check(
        "\xEF\xBB\xBF[Settings]\r\nUIMode=2\r\n"
        "[Ports]\r\nMonitorPorts=0x1\r\nTCPPort=$D6A\r\nUDPPort= 3435 \r\nBindAddress=127.0.0.1, [::1],,\r\n"
        "[Categories]\r\nDebug=1\r\nAudit=0\r\n"
        "[NamedPaths]\r\nBase={root}\r\nLogs=$(Base)/logs\r\nRestrictFolders=1\r\n"
        "[Dispatcher]\r\nDisabled=0\r\nBlockedMessages=0101\r\n"
        "[Team]\r\nDestinationDetails=File[Path=$(Logs)/team.vtl;MaxSize=1024;KeepOpen=True]\r\n"
        "[categories]\r\nTrace=0\r\n");
    EXPECT_EQ(Lines(problems), "");
}

// One table row: Name for the trace, Text for the file, and the problems expected in the order
// they are reported.
struct TCase {
    const char* Name;
    const char* Text;
    // Each expected problem: its line and a piece of its text, in order.
    std::vector<std::pair<int, const char*>> Expected;
};

// Each row runs through the fixture's Check, so it gets a fresh file in the same temporary folder.
// Rows cover value ranges, unknown sections and keys, repeated keys, line counting, TLS, folder
// variables with their loops, and alias destinations.
TEST_F(VtSettingsCheck, ReportsEachProblemWithItsLine) {
    const TCase cases[] = {
        {"UIMode not a number", "[Settings]\nUIMode=stealth\n", {{2, "\"UIMode\" in [Settings] is not a number: \"stealth\""}}},
        {"UIMode above the range", "[Settings]\nUIMode=3\n", {{2, "\"UIMode\" in [Settings] is 3, not 0, 1 or 2"}}},
        {"UIMode below the range", "[Settings]\nUIMode=-1\n", {{2, "is -1"}}},
        {"ports", "[Ports]\nTCPPort=abc\nUDPPort=70000\n",
         {{2, "\"TCPPort\" in [Ports] is not a number: \"abc\""}, {3, "\"UDPPort\" in [Ports] is 70000, not a port"}}},
        {"bind addresses that are none", "[Ports]\nTCPPort=1\nBindAddress= 127.0.0.1, localhost,[::1], 10.0.0.1:80\n",
         {{3, "\"BindAddress\" in [Ports]: \"localhost\" is not an IPv4 or IPv6 address"},
          {3, "\"10.0.0.1:80\" is not"}}},
        {"Booleans that are words",
         "[Ports]\nMonitorPorts=yes\n[NamedPaths]\nRestrictFolders=on\n[Dispatcher]\nDisabled=true\n",
         {{2, "\"MonitorPorts\""}, {4, "\"RestrictFolders\""}, {6, "\"Disabled\""}}},
        {"blocked set with other characters", "[Dispatcher]\nBlockedMessages=01x1\n", {{2, "\"BlockedMessages\""}}},
        {"queue limits out of range", "[Queue]\nMaxMessages=0\nMaxMegabytes=1048577\n",
         {{2, "\"MaxMessages\" in [Queue] is 0, not from 1 to 2147483647"},
          {3, "\"MaxMegabytes\" in [Queue] is 1048577, not from 1 to 1048576"}}},
        {"names compared without case", "[ports]\ntcpport=abc\n", {{2, "not a number"}}},
        {"the first of two keys is the one read, the second is reported",
         "[Ports]\nTCPPort=1\ntcpport=abc\n",
         {{3, "\"tcpport\" in [Ports] is given again (first on line 2); the first one is used"}}},
        {"a section that is neither known nor an alias", "[Other]\nNotAnAlias=whatever\nMore=1\n",
         {{1, "unknown section [Other] (neither a settings section nor an alias"}}},
        {"an alias is no unknown section; its other keys are unknown",
         "[Team]\nColour=red\nDestinationDetails=File[Path={root}/a.vtl]\n",
         {{2, "unknown key \"Colour\" in [Team]"}}},
        {"unknown keys of the known sections", "[Settings]\nUIModus=1\n[Ports]\nTCPPorts=1\n[Dispatcher]\nDisable=1\n",
         {{2, "unknown key \"UIModus\" in [Settings]"}, {4, "unknown key \"TCPPorts\" in [Ports]"},
          {6, "unknown key \"Disable\" in [Dispatcher]"}}},
        {"DestinationDetails in a settings section is unknown there", "[Ports]\nDestinationDetails=Viewer\n",
         {{2, "unknown key \"DestinationDetails\" in [Ports]"}}},
        {"categories and folder variables take any name", "[Categories]\nAnything Goes=1\n[NamedPaths]\nWhatever={root}\n",
         {}},
        {"category values other than 0 or 1",
         "[Categories]\nA=yes\nB=01\nC=\nD=0\nE=1\n",
         {{2, "category \"A\" in [Categories] is \"yes\", not 0 or 1"}, {3, "\"B\""}, {4, "\"C\""}}},
        {"a category given twice", "[Categories]\nAlpha=1\nalpha=0\n",
         {{3, "\"alpha\" in [Categories] is given again (first on line 2)"}}},
        {"a folder variable given twice", "[NamedPaths]\nLogs={root}\nLOGS=/nowhere\n", {{3, "\"LOGS\" in [NamedPaths] is given again"}}},
        {"an alias key given twice", "[Team]\nDestinationDetails=Viewer\nDestinationDetails=Nowhere\n",
         {{3, "\"DestinationDetails\" in [Team] is given again"}}},
        {"lines that are no entry", "[Ports]\nTCPPort\n[Categories]\n=1\n",
         {{2, "[Ports] line without \"=\": \"TCPPort\""}, {4, "[Categories] line without a name before \"=\""}}},
        {"line numbers count comments, blanks and CR-only line ends",
         "\xEF\xBB\xBF; comment\r\n\r\n[Ports]\rTCPPort=1\n  \nUDPPort=x\r\n", {{6, "\"UDPPort\""}}},
        {"TLS port and flag that are none", "[TLS]\nPort=70000\nTrustClientCertificates=yes\n",
         {{2, "\"Port\" in [TLS] is 70000, not a port"}, {3, "\"TrustClientCertificates\" in [TLS] is not a number"}}},
        {"TLS port without its files", "[TLS]\nPort=3436\n", {{2, "\"Certificate\" in [TLS] is needed when Port is not 0"}}},
        {"TLS certificate that is not there", "[TLS]\nPort=3436\nCertificate={root}/none.pem\nPrivateKey={root}/none.key\n",
         {{3, "/none.pem\" cannot be read: no such file"}}},
        {"TLS files need no check while the port is 0", "[TLS]\nPort=0\nCertificate={root}/none.pem\n", {}},
        {"folder variable naming a missing folder", "[NamedPaths]\nLogs={root}/nope\n",
         {{2, "folder variable \"Logs\" names a missing folder: "}}},
        {"folder variable naming no folder", "[NamedPaths]\nLogs=\n", {{2, "folder variable \"Logs\" names no folder"}}},
        {"folder variable using an unknown one", "[NamedPaths]\nLogs=$(Nope)/x\n",
         {{2, "\"Logs\" uses the unknown folder variable \"Nope\""}}},
        {"folder variable with an unclosed reference", "[NamedPaths]\nLogs=$(Base\n", {{2, "without \")\""}}},
        {"folder variable using itself", "[NamedPaths]\nLogs=$(logs)/x\n",
         {{2, "\"Logs\" leads back to itself: $(Logs) -> $(Logs)"}}},
        {"two folder variables using each other", "[NamedPaths]\nA=$(B)/x\nB=$(A)/y\n",
         {{2, "\"A\" leads back to itself: $(A) -> $(B) -> $(A)"}, {3, "\"B\" leads back to itself"}}},
        {"folder variable using a loop it is not part of", "[NamedPaths]\nA=$(B)/x\nB=$(B)\n",
         {{2, "\"A\" cannot be expanded"}, {3, "\"B\" leads back to itself"}}},
        {"folder variable built from others", "[NamedPaths]\nBase={root}\nLogs=$(Base)/logs\nMore=$(Logs)/../logs\n",
         {}},
        {"folder variable with backslashes as separators", "[NamedPaths]\nBase={root}\nUp=$(Base)\\..\\\n", {}},
        {"alias with an unknown destination", "[Team]\nDestinationDetails=Nowhere[X=1]\n",
         {{2, "alias \"Team\": Invalid Destination: Unknown destination \"Nowhere\""}}},
        {"alias without Path", "[Team]\nDestinationDetails=File[MaxSize=1]\n", {{2, "Path option not specified"}}},
        {"alias with an unknown option and a bad Boolean",
         "[Team]\nDestinationDetails=File[Path={root}/a.vtl;Colour=red;KeepOpen=yes]\n",
         {{2, "Unknown option \"Colour=red\""}, {2, "Unknown option \"KeepOpen=yes\""}}},
        {"alias with an unknown folder variable", "[Team]\nDestinationDetails=File[Path=$(Nope)/a.vtl]\n",
         {{2, "Unknown Folder variable"}}},
        {"alias outside the permitted folders",
         "[NamedPaths]\nLogs={root}/logs\nRestrictFolders=1\n[Team]\nDestinationDetails=File[Path=/etc/a.vtl]\n",
         {{5, "alias \"Team\": Invalid Destination: Path not allowed"}}},
        {"alias inside the permitted folders",
         "[NamedPaths]\nLogs={root}/logs\nRestrictFolders=1\n[Team]\nDestinationDetails=File[Path=$(Logs)/a.vtl]\n",
         {}},
        {"empty alias", "[Team]\nDestinationDetails=\n", {{2, "No Active destinations"}}},
        {"problems in line order",
         "[Team]\nDestinationDetails=Nowhere\n[Settings]\nUIMode=9\n[NamedPaths]\nLogs=$(X)\n",
         {{2, "Nowhere"}, {4, "UIMode"}, {6, "Logs"}}},
    };
    // ASSERT_EQ returns from the whole test body, so a wrong problem count stops the rows after
    // it. Matching problem by problem is skipped in that case.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto problems = Check(c.Text);
        ASSERT_EQ(problems.size(), c.Expected.size()) << Lines(problems);
        for (size_t i = 0; i < problems.size(); ++i) {
            EXPECT_EQ(problems[i].Line, c.Expected[i].first) << problems[i].Text;
            EXPECT_NE(problems[i].Text.find(c.Expected[i].second), std::string::npos)
                << problems[i].Text << "\n  wanted: " << c.Expected[i].second;
        }
    }
}

TEST_F(VtSettingsCheck, BrokenLinesShowNoPassword) {
    const auto problems = Check(
        "[Team]\nDestinationDetails=Viewer\n=HTTP[URL=http://h/;ProxyPassword=hunter2]\n"
        "[Other]\nDestinationDetails=Viewer\nHTTP[URL=x]ProxyPassword\n");
    const std::string all = Lines(problems);
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    EXPECT_NE(all.find("line 3: [Team] line without a name before \"=\": \"=HTTP[URL=http://h/;ProxyPassword=***]\""),
              std::string::npos)
        << all;
}

TEST_F(VtSettingsCheck, ProblemTextStartsWithItsLine) {
    const auto problems = Check("[Settings]\nUIMode=x\n");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].ToString(), "line 2: \"UIMode\" in [Settings] is not a number: \"x\"");
}

// A missing file gives nullopt, not an empty problem list. The check must not create the file's
// folder either, so fs::exists on the parent stays false.
TEST_F(VtSettingsCheck, MissingFileIsNoProblemAndIsNotCreated) {
    const fs::path file = FFolders.Root() / "absent" / "absent.ini";
    EXPECT_FALSE(CheckSettingsFile(file.string()).has_value());
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(VtSettingsCheck, DescribeNamesTheFileAndTheLine) {
    EXPECT_EQ((TVtSettingsProblem{7, "text"}.Describe("/etc/x.ini")), "/etc/x.ini line 7: text");
    EXPECT_EQ((TVtSettingsProblem{0, "text"}.Describe("/etc/x.ini")), "/etc/x.ini: text");
}

// What the running dispatcher checks at each load: the same as the file
// check, but without building the aliases' destinations.
TEST_F(VtSettingsCheck, IniCheckLeavesOutTheAliasesDestinations) {
    const std::string text = "[Team]\nDestinationDetails=Nowhere\nColour=red\n[Ports]\nTCPPort=x\n";
    const auto fromFile = Check(text);
    TVtIniFile ini;
    ini.SetText(text);
    EXPECT_EQ(Lines(CheckSettingsIni(ini)),
              "line 3: unknown key \"Colour\" in [Team]\n"
              "line 5: \"TCPPort\" in [Ports] is not a number: \"x\"\n");
    EXPECT_EQ(Lines(fromFile),
              "line 2: alias \"Team\": Invalid Destination: Unknown destination \"Nowhere\"\n"
              "line 3: unknown key \"Colour\" in [Team]\n"
              "line 5: \"TCPPort\" in [Ports] is not a number: \"x\"\n");
}

// Creating TRecordingHost makes it what VtHost() returns. The check must not put another host in
// its place or log into it, and the file, with its CRLF line ends, must read back byte for byte.
TEST_F(VtSettingsCheck, LeavesTheFileAndTheProcessHostAsTheyWere) {
    test::TRecordingHost host;
    const std::string text = "[Team]\r\nDestinationDetails=Nowhere\r\n";
    const auto problems = Check(text);
    EXPECT_EQ(problems.size(), 1u);
    EXPECT_EQ(VtHost(), &host);
    // What the check found is not logged as the dispatcher's own.
    EXPECT_TRUE(host.Log().empty());
    EXPECT_EQ(test::TTempFolders::ReadFile(FFolders.Root() / "VtDispatcher.ini"), text);
}

}  // namespace
}  // namespace vt
