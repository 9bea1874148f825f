// The real vtdispatcher's host services: --check on settings files,
// --help-topic with a stand-in xdg-open, and `service` with a stand-in
// systemctl that answers as systemd does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/VtOs.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TTempFolders;

// Status keeps -1 when the dispatcher had to be killed after the 30 s wait, so any test that
// checks the status fails in that case as well.
struct TResult {
    int Status = -1;
    std::string Out;
    std::string Err;
};

// Each test gets fresh temporary folders, and every run of the dispatcher has FakeBin at the front
// of its PATH, so a script written there under a program's name is what the dispatcher finds and
// runs in place of that program.
class HostServices : public ::testing::Test {
protected:
    // FakeBin must exist before FakeProgram writes into it, and CommonData before a test writes
    // the default VtDispatcher.ini there.
    void SetUp() override {
        fs::create_directories(FakeBin());
        fs::create_directories(FFolders.CommonData());
    }

    fs::path FakeBin() const { return FFolders.Root() / "fakebin"; }
    // A single record file is shared by all scripts and is replaced on each call, so it holds only
    // the last call's arguments; tests remove it between calls.
    fs::path Record() const { return FFolders.Root() / "record.txt"; }

    // A program on the front of PATH that writes its arguments, one a line,
    // to the record file, then prints `output` and exits with `status`.
    void FakeProgram(const std::string& name, const std::string& output = "", int status = 0) {
        const fs::path p = FakeBin() / name;
        // The output is kept in a side file and printed with cat, so any text can be answered
        // without quoting it for the shell.
        TTempFolders::WriteFile(FakeBin() / (name + ".out"), output);
        // The arguments go to a .tmp file that is then renamed, so WaitForRecord, which waits only
        // for the file to exist, never reads it half written. For example, `systemctl --no-block
        // start X` leaves "--no-block\nstart\nX\n".
        TTempFolders::WriteFile(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + Record().string() + ".tmp\"\nmv \"" +
                                       Record().string() + ".tmp\" \"" + Record().string() + "\"\ncat \"" +
                                       (FakeBin() / (name + ".out")).string() + "\"\nexit " + std::to_string(status) +
                                       "\n");
        // Read, write and execute for the owner, so the script can be run.
        fs::permissions(p, fs::perms::owner_all);
    }

    TResult Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {test::TDispatcherProcess::ProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        os::TProcessOptions o;
        o.StdinFile = "/dev/null";
        // The counter gives each call its own pair of files (out1/err1, out2/err2, ...), so a
        // second Run in one test never reads an earlier run's output.
        o.StdoutFile = (FFolders.Root() / ("out" + std::to_string(++FRuns))).string();
        o.StderrFile = (FFolders.Root() / ("err" + std::to_string(FRuns))).string();
        // The system folders follow FakeBin so the scripts still find sh, mv and cat.
        o.Env.emplace_back("PATH", FakeBin().string() + ":/usr/bin:/bin");
        const int32_t pid = os::StartProcess(argv, o);
        TResult r;
        // No value means the program had not ended within 30 s.
        const auto status = os::WaitProcess(pid, std::chrono::seconds(30));
        if (!status) {
            // Killed and reaped, then its output files are still read below so the failure shows
            // what it wrote.
            os::SignalProcess(pid, "KILL");
            os::WaitProcess(pid, std::chrono::seconds(5));
            ADD_FAILURE() << "vtdispatcher did not end";
        } else {
            r.Status = *status;
        }
        // A missing file reads as empty text.
        r.Out = fs::exists(o.StdoutFile) ? TTempFolders::ReadFile(o.StdoutFile) : "";
        r.Err = fs::exists(o.StderrFile) ? TTempFolders::ReadFile(o.StderrFile) : "";
        return r;
    }

    // Polls up to 250 × 20 ms, about 5 s, because the record can appear only after Run has
    // returned; gives "" if it never appears.
    std::string WaitForRecord() {
        for (int i = 0; i < 250 && !fs::exists(Record()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fs::exists(Record()) ? TTempFolders::ReadFile(Record()) : "";
    }

    TTempFolders FFolders;
    int FRuns = 0;
};

TEST_F(HostServices, CheckPassesAGoodFileAndStartsNothing) {
    const fs::path ini = FFolders.Root() / "good.ini";
    // CRLF line endings, and a destination path built from the Logs folder variable.
    TTempFolders::WriteFile(ini, "[Ports]\r\nTCPPort=3434\r\n[NamedPaths]\r\nLogs=" + FFolders.Root().string() +
                                     "\r\n[Team]\r\nDestinationDetails=File[Path=$(Logs)/t.vtl]\r\n");
    const TResult r = Run({"--check", "-Settings=" + ini.string()});
    EXPECT_EQ(r.Status, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Out, ini.string() + ": no problems found\n");
    // Nothing ran: no local socket, no dispatcher log.
    EXPECT_FALSE(fs::exists(FFolders.Runtime() / "VtDispatcher.sock"));
    EXPECT_EQ(r.Err, "");
}

TEST_F(HostServices, CheckListsEveryProblemWithItsLineAndFails) {
    const fs::path ini = FFolders.Root() / "bad.ini";
    TTempFolders::WriteFile(ini,
                            "[Settings]\nUIMode=7\n[Ports]\nTCPPort=abc\n[NamedPaths]\nA=$(B)\nB=$(A)\n"
                            "[Team]\nDestinationDetails=Nowhere\n");
    // The settings option is given as "/settings=" here and as "-Settings=" in the test above, so
    // both spellings must be accepted.
    const TResult r = Run({"--check", "/settings=" + ini.string()});
    EXPECT_EQ(r.Status, 1);
    const std::string at = ini.string() + " line ";
    // Each of the five problems is named with its line number: 2, 4, 6, 7 and 9. Both folder
    // variables of the A–B loop are reported, each from its own side.
    EXPECT_EQ(r.Out, at + "2: \"UIMode\" in [Settings] is 7, not 0, 1 or 2\n" + at +
                         "4: \"TCPPort\" in [Ports] is not a number: \"abc\"\n" + at +
                         "6: folder variable \"A\" leads back to itself: $(A) -> $(B) -> $(A)\n" + at +
                         "7: folder variable \"B\" leads back to itself: $(B) -> $(A) -> $(B)\n" + at +
                         "9: alias \"Team\": Invalid Destination: Unknown destination \"Nowhere\"\n" + ini.string() +
                         ": 5 problems\n");
}

TEST_F(HostServices, CheckReadsTheSettingsFileOfTheDataFolderByDefault) {
    const fs::path ini = FFolders.CommonData() / "VtDispatcher.ini";
    TTempFolders::WriteFile(ini, "[Ports]\nUDPPort=99999\n");
    // Without a settings option, --check reads VtDispatcher.ini from the common data folder.
    TResult r = Run({"--check"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Out.find(ini.string() + " line 2: \"UDPPort\""), std::string::npos) << r.Out;
    fs::remove(ini);
    r = Run({"--check"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, ini.string() + ": no settings file: defaults in force\n");
    // Checking must not create the missing settings file.
    EXPECT_FALSE(fs::exists(ini));
}

TEST_F(HostServices, HelpTopicOpensTheInstalledPageWithXdgOpen) {
    FakeProgram("xdg-open");
    // The topic "Settings" is expected as the lower-case page settings.html under
    // share/doc/vantrel of the install folder.
    const fs::path page = FFolders.Install() / "share/doc/vantrel/settings.html";
    TTempFolders::WriteFile(page, "<html></html>");
    FFolders.SetEnv("VANTREL_INSTALL_PATH", FFolders.Install().string());
    const TResult r = Run({"--help-topic", "Settings"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // xdg-open gets the page path as its only argument.
    EXPECT_EQ(WaitForRecord(), page.string() + "\n");
}

TEST_F(HostServices, HelpTopicWithoutItsPageSaysSoAndOpensNothing) {
    FakeProgram("xdg-open");
    // A trailing slash on the install path still gives a single slash in the expected message
    // below.
    FFolders.SetEnv("VANTREL_INSTALL_PATH", FFolders.Install().string() + "/");
    const TResult r = Run({"--help-topic=Nope"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "Vantrel Help File (" + FFolders.Install().string() +
                         "/share/doc/vantrel/nope.html) could not be found.\n");
    // A grace period, so that an xdg-open started late would have written the record before the
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(HostServices, ServiceStatusShowsStateNumberAndAccount) {
    // Each case is the text systemctl prints and its exit status, then the exit status and line
    // expected from the dispatcher.
    struct TCase {
        const char* Answer;
        int SystemctlStatus;
        int Status;
        const char* Out;
    };
    const TCase cases[] = {
        {"LoadState=loaded\nActiveState=active\nSubState=running\nUser=vantrel\n", 0, 0,
         "VantrelDispatcher.service: running (state 4), account vantrel\n"},
        {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nUser=\n", 0, 3,
         "VantrelDispatcher.service: stopped (state 1), account root\n"},
        {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nUser=\n", 0, 3,
         "VantrelDispatcher.service: not installed (or systemd cannot be asked), state 0\n"},
        {"", 1, 3, "VantrelDispatcher.service: not installed (or systemd cannot be asked), state 0\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Answer);
        // The script is rewritten for each case, so every case has its own answer and exit status.
        FakeProgram("systemctl", c.Answer, c.SystemctlStatus);
        const TResult r = Run({"service", "status"});
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_EQ(r.Out, c.Out);
        // The same show query with the same four properties is expected whatever the answer is.
        EXPECT_EQ(WaitForRecord(), "show\nVantrelDispatcher.service\n--property=LoadState,ActiveState,SubState,User\n");
        // Removed so that the next case waits for its own record, not this one.
        fs::remove(Record());
    }
}

TEST_F(HostServices, ServiceStartAndStopAskSystemdAndReportItsFailure) {
    FakeProgram("systemctl");
    TResult r = Run({"service", "start"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    // --no-block is expected before the command for both start and stop.
    EXPECT_EQ(WaitForRecord(), "--no-block\nstart\nVantrelDispatcher.service\n");
    // Removed so that the stop call's record is not taken for the start call's.
    fs::remove(Record());
    // This systemctl now exits with 4, and that status must appear in the dispatcher's error
    // output.
    FakeProgram("systemctl", "", 4);
    r = Run({"service", "stop"});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(WaitForRecord(), "--no-block\nstop\nVantrelDispatcher.service\n");
    EXPECT_NE(r.Err.find("systemctl ended with status 4"), std::string::npos) << r.Err;
    r = Run({"service", "restart"});
    // "restart" ends with 2, unlike the 1 of a systemctl failure, and there is no record check for
    // it.
    EXPECT_EQ(r.Status, 2);
}

}  // namespace
}  // namespace vt
