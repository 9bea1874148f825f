/*
 * Tests that turn systemctl's answers to a `show` query into an installed flag, a numeric state
 * and a service account, and that the dispatcher service functions reach systemctl only through a
 * TVtCommandRunner passed in. A runner takes the argument vector and gives back the exit code with
 * the output, or nullopt when the program could not be run at all. The tests either feed fixed
 * answers, record the calls, or return nullopt to get the failure results. The last test runs the
 * real runner against a missing program and a shell.
 */
#include <gtest/gtest.h>

#include "config/VtServiceControl.h"

namespace vt {
namespace {

// Name only labels the case in failure traces; Exit and Answer are what systemctl gave, and
// Installed, State and Account are the expected results. Whenever Installed is false, State is 0
// and Account is "".
struct TShowCase {
    const char* Name;
    int Exit;
    const char* Answer;
    bool Installed;
    uint32_t State;
    const char* Account;
};

// Answers as systemctl gives them for `show --property=LoadState,ActiveState,SubState,User`.
const TShowCase kShowCases[] = {
    {"running", 0, "LoadState=loaded\nActiveState=active\nSubState=running\nUser=vantrel\n", true, 4, "vantrel"},
    {"stopped", 0, "LoadState=loaded\nActiveState=inactive\nSubState=dead\nUser=vantrel\n", true, 1, "vantrel"},
    {"failed", 0, "LoadState=loaded\nActiveState=failed\nSubState=failed\nUser=vantrel\n", true, 1, "vantrel"},
    {"starting", 0, "LoadState=loaded\nActiveState=activating\nSubState=start\nUser=vantrel\n", true, 2, "vantrel"},
    {"stopping", 0, "LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\nUser=vantrel\n", true, 3,
     "vantrel"},
    {"reloading", 0, "LoadState=loaded\nActiveState=reloading\nSubState=reload\nUser=vantrel\n", true, 4, "vantrel"},
    {"unknown active state", 0, "LoadState=loaded\nActiveState=maintenance\nUser=vantrel\n", true, 0, "vantrel"},
    {"properties in another order", 0, "User=daemon\nSubState=running\nActiveState=active\nLoadState=loaded\n", true,
     4, "daemon"},
    {"no User= runs as root", 0, "LoadState=loaded\nActiveState=active\nSubState=running\nUser=\n", true, 4, "root"},
    {"CRLF line ends", 0, "LoadState=loaded\r\nActiveState=active\r\nUser=vantrel\r\n", true, 4, "vantrel"},
    // systemd answers for a unit it does not know as if it were stopped.
    {"unit not found", 0, "LoadState=not-found\nActiveState=inactive\nSubState=dead\nUser=\n", false, 0, ""},
    {"no systemd as init", 1, "", false, 0, ""},
    {"systemctl failed after some output", 1, "LoadState=loaded\nActiveState=active\nUser=vantrel\n", false, 0, ""},
    {"answer without LoadState", 0, "ActiveState=active\nUser=vantrel\n", false, 0, ""},
    {"empty answer", 0, "", false, 0, ""},
};

// SCOPED_TRACE(c.Name) makes a failure name its case, because all cases run inside one test.
TEST(VtServiceControl, MapsSystemctlAnswersToStateAndAccount) {
    for (const TShowCase& c : kShowCases) {
        SCOPED_TRACE(c.Name);
        const TVtServiceStatus s = ParseServiceShow(c.Answer, c.Exit);
        EXPECT_EQ(s.Installed, c.Installed);
        EXPECT_EQ(s.State, c.State);
        EXPECT_EQ(s.Account, c.Account);
    }
}

// The fake runner records each argument vector and answers every call as a loaded, active unit, so
// every function gets a usable answer.
TEST(VtServiceControl, FunctionsAskSystemctlWithAFixedArgumentList) {
    std::vector<std::vector<std::string>> calls;
    const TVtCommandRunner run = [&](const std::vector<std::string>& argv) -> std::optional<std::pair<int, std::string>> {
        calls.push_back(argv);
        return std::make_pair(0, std::string("LoadState=loaded\nActiveState=active\nUser=vantrel\n"));
    };
    EXPECT_EQ(GetDispatcherServiceState(run), 4u);
    EXPECT_EQ(GetDispatcherServiceAccount(run), "vantrel");
    EXPECT_TRUE(IsDispatcherServiceInstalled(run));
    StartDispatcherService(run);
    StopDispatcherService(run);
    // Five calls for five functions: each one runs systemctl once and nothing is reused between
    // calls. Start and stop use --no-block.
    ASSERT_EQ(calls.size(), 5u);
    const std::vector<std::string> show = {"systemctl", "show", "VantrelDispatcher.service",
                                           "--property=LoadState,ActiveState,SubState,User"};
    EXPECT_EQ(calls[0], show);
    EXPECT_EQ(calls[2], show);
    EXPECT_EQ(calls[3], (std::vector<std::string>{"systemctl", "--no-block", "start", "VantrelDispatcher.service"}));
    EXPECT_EQ(calls[4], (std::vector<std::string>{"systemctl", "--no-block", "stop", "VantrelDispatcher.service"}));
}

// A runner that returns nullopt stands for a systemctl that could not be started. Each query then
// falls back to 0, "" or false, and ControlDispatcherService gives nullopt.
TEST(VtServiceControl, SystemctlThatCannotRunGivesTheFailureResults) {
    const TVtCommandRunner missing = [](const std::vector<std::string>&) -> std::optional<std::pair<int, std::string>> {
        return std::nullopt;
    };
    EXPECT_EQ(GetDispatcherServiceState(missing), 0u);
    EXPECT_EQ(GetDispatcherServiceAccount(missing), "");
    EXPECT_FALSE(IsDispatcherServiceInstalled(missing));
    EXPECT_EQ(ControlDispatcherService("start", missing), std::nullopt);
    StopDispatcherService(missing);  // nothing reported, nothing raised
}

// A program that cannot be found comes back as nullopt, not as an exit code. A program that ran
// and failed, like this shell with exit 3, still gives its code and its full standard output.
TEST(VtServiceControl, RealRunnerReportsAMissingProgramAsNothingLearned) {
    const TVtCommandRunner run = SystemCommandRunner(std::chrono::seconds(5));
    EXPECT_EQ(run({"vt-no-such-program-here"}), std::nullopt);
    const auto ok = run({"/bin/sh", "-c", "printf 'LoadState=loaded\\n'; exit 3"});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->first, 3);
    EXPECT_EQ(ok->second, "LoadState=loaded\n");
}

}  // namespace
}  // namespace vt
