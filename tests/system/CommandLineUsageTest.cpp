// The command lines of the built programs as their users type them: every
// usage error ends with exit status 2 and a message naming the mistake, and
// every program tells its version.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DispatcherProcess.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

// Pairs the name a program uses to begin its messages with the path of its built executable.
struct TProgram {
    const char* Name;
    std::string Path;
};

// The programs whose versions are checked. Their order is the order in which
// EveryProgramTellsItsVersion visits them.
const TProgram kPrograms[] = {
    {"vtsend", VT_VTSEND_PATH},
    {"vtlcat", VT_VTLCAT_PATH},
    {"vtliveviewer", VT_VTLIVEVIEWER_PATH},
    {"vtdispatcher", test::TDispatcherProcess::ProgramPath()},
};

// A linear search over kPrograms. An unknown name throws invalid_argument, which ends the test
// instead of running something else.
const std::string& PathOf(const std::string& name) {
    for (const TProgram& p : kPrograms)
        if (name == p.Name) return p.Path;
    throw std::invalid_argument("no program " + name);
}

class CommandLineUsage : public ::testing::Test {
protected:
    // args is taken by value so the program path can be put in front as argv[0] without changing
    // the caller's list.
    test::TToolResult Run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), PathOf(program));
        return R.Run(args);
    }

    // Members are built in declaration order, and R is built from T, so T must stay above R.
    test::TTempFolders T;
    test::TToolRunner R{T};
};

// Each program ends at once: a dispatcher that started instead would be
// stopped after the time-out and counted as a failure.
TEST_F(CommandLineUsage, UsageErrorsEndWithStatus2AndStartNothing) {
    struct TCase {
        const char* Program;
        std::vector<std::string> Args;
        const char* Named;  // what the message on standard error names
    };
    // Each case pairs one wrong command line with a part its message must contain. Several cases
    // show switches quoted exactly as typed, and control bytes such as \x1B shown escaped.
    const TCase cases[] = {
        {"vtsend", {"--bogus", "x"}, "--bogus"},
        {"vtsend", {"--replace"}, "--replace"},
        {"vtsend", {"--count", "0", "x"}, "--count"},
        {"vtsend", {"--format", "yaml", "x"}, "yaml"},
        {"vtsend", {"--tcp", "a", "--udp", "b", "x"}, "--tcp excludes --udp"},
        {"vtsend", {"--timeout", "soon", "x"}, "--timeout"},
        {"vtsend", {"--id"}, "--id"},
        {"vtlcat", {}, "files is required"},
        {"vtlcat", {"--bogus", "x.vtl"}, "--bogus"},
        {"vtlcat", {"-n", "some", "x.vtl"}, "some"},
        {"vtlcat", {"--until", "2024-13-01", "x.vtl"}, "not a time: \"2024-13-01\""},
        {"vtlcat", {"--type", "0x1FFFFFFFF", "x.vtl"}, "0x1FFFFFFFF"},
        {"vtliveviewer", {"--color", "pink"}, "pink"},
        {"vtliveviewer", {"stray"}, "stray"},
        {"vtliveviewer", {"--socket"}, "--socket"},
        {"vtdispatcher", {"-V"}, "unknown switch \"-V\""},
        {"vtdispatcher", {"--verbose"}, "unknown switch \"--verbose\""},
        {"vtdispatcher", {"/Port=1"}, "unknown switch \"/Port\""},
        {"vtdispatcher", {"-TCPPort=4000", "start"}, "unexpected argument \"start\""},
        {"vtdispatcher", {"VtDispatcher.ini"}, "unexpected argument \"VtDispatcher.ini\""},
        {"vtdispatcher", {"TCPPort=4000"}, "unexpected argument \"TCPPort=4000\""},
        {"vtdispatcher", {""}, "unexpected argument \"\""},
        {"vtdispatcher", {"--"}, "unknown switch \"--\""},
        {"vtdispatcher", {"-"}, "unknown switch \"-\""},
        {"vtdispatcher", {"--check", "--Settings"}, "--Settings needs a value"},
        {"vtdispatcher", {"-LogFile="}, "-LogFile needs a value"},
        {"vtdispatcher", {"--check=yes"}, "--check takes no value"},
        {"vtdispatcher", {"--help-topic"}, "--help-topic needs a value"},
        {"vtdispatcher", {"--html"}, "--html is only valid together with --help-destinations"},
        {"vtdispatcher", {"-HTML", "--check"}, "-html is only valid together with --help-destinations"},
        {"vtdispatcher", {"--help-destinations", "--html=yes"}, "--html takes no value"},
        {"vtdispatcher", {"--settings-template="}, "--settings-template needs a value after \"=\""},
        {"vtdispatcher", {"--settings-template=logs"}, "--settings-template takes an absolute folder"},
        {"vtdispatcher", {"/tcpport=70000"}, "-TCPPort needs a port number"},
        {"vtdispatcher", {"-udpport=x"}, "-UDPPort needs a port number"},
        {"vtdispatcher", {"-BindAddress="}, "-BindAddress needs a value"},
        {"vtdispatcher", {"-bindaddress=127.0.0.1,localhost"}, "not an address: \"localhost\""},
        {"vtdispatcher", {"-BindAddress=[127.0.0.1]"}, "not an address: \"[127.0.0.1]\""},
        {"vtdispatcher", {"-BindAddress=1.2.3.4:99,\x1B[2J"}, "not an address: \"1.2.3.4:99\", \"\\x1B[2J\""},
        {"vtdispatcher", {"-Esc\x1B[2J"}, "unknown switch \"-Esc\\x1B[2J\""},
        {"vtdispatcher", {"service", "status", "extra"}, "vtdispatcher service status|start|stop"},
        {"vtdispatcher", {"-TCPPort=0", "service", "status"}, "unexpected argument \"service\""},
    };
    // Gives each case a distinct tag for Start and Finish.
    int run = 0;
    for (const TCase& c : cases) {
        std::string line = c.Program;
        for (const std::string& a : c.Args) line += " " + a;
        SCOPED_TRACE(line);
        std::vector<std::string> argv = c.Args;
        argv.insert(argv.begin(), PathOf(c.Program));
        const std::string tag = "usage" + std::to_string(++run);
        // Start plus Finish with a ten-second limit, rather than Run, bounds how long a program
        // that keeps running can hold up the loop.
        const test::TToolResult r = R.Finish(R.Start(argv, tag), tag, std::chrono::seconds(10));
        EXPECT_EQ(r.Status, 2) << r.Err;
        // rfind with position 0 only matches at the start, so this checks that standard error
        // begins with the program name and ": ".
        EXPECT_EQ(r.Err.rfind(std::string(c.Program) + ": ", 0), 0u) << r.Err;
        EXPECT_NE(r.Err.find(c.Named), std::string::npos) << r.Err;
        // Every usage message points the user to --help.
        EXPECT_NE(r.Err.find("--help"), std::string::npos) << r.Err;
        // No receiver start line, nothing on standard output and no local socket in the runtime
        // folder: the dispatcher ended before starting anything.
        EXPECT_EQ(r.Err.find("Receiver Started"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "");
        EXPECT_FALSE(std::filesystem::exists(T.Runtime() / "VtDispatcher.sock"));
    }
}

TEST_F(CommandLineUsage, EveryProgramTellsItsVersion) {
    for (const TProgram& p : kPrograms) {
        SCOPED_TRACE(p.Name);
        const test::TToolResult r = Run(p.Name, {"--version"});
        EXPECT_EQ(r.Status, 0) << r.Err;
        // VT_VERSION is a string literal, so " " VT_VERSION "\n" is joined at compile time. The
        // output must be exactly the name, a space, the version and one newline.
        EXPECT_EQ(r.Out, std::string(p.Name) + " " VT_VERSION "\n");
        EXPECT_EQ(r.Err, "");
    }
}

// "-", "--" and "/" in any letter case name the same switch.
TEST_F(CommandLineUsage, DispatcherTakesEverySwitchWithAnyPrefixAndCase) {
    // bad.ini holds a non-number port and the common data folder holds a valid file. Exactly one
    // reported problem, in bad.ini, shows that the settings switch picked the named file over the
    // default one.
    const std::filesystem::path bad = T.Root() / "bad.ini";
    test::TTempFolders::WriteFile(bad, "[Ports]\r\nTCPPort=abc\r\n");
    test::TTempFolders::WriteFile(T.CommonData() / "VtDispatcher.ini", "[Ports]\r\nTCPPort=3434\r\n");
    // prefix is a std::string copy of each literal, so prefix + check joins strings instead of
    // adding to a pointer.
    for (const std::string prefix : {"-", "--", "/"}) {
        for (const char* check : {"check", "CHECK"}) {
            for (const char* settings : {"Settings", "settings", "SETTINGS"}) {
                const std::vector<std::string> args = {prefix + check, prefix + settings + "=" + bad.string()};
                SCOPED_TRACE(args[0] + " " + args[1]);
                const test::TToolResult r = Run("vtdispatcher", args);
                // The check ends with status 1 when it finds problems, and reports them on
                // standard output.
                EXPECT_EQ(r.Status, 1) << r.Err;
                EXPECT_EQ(r.Out, bad.string() + " line 2: \"TCPPort\" in [Ports] is not a number: \"abc\"\n" + bad.string() +
                                     ": 1 problem\n");
            }
        }
        // Four spellings of help, each with every prefix, print the usage text on standard output
        // and end with status 0.
        for (const char* help : {"help", "HELP", "h", "?"}) {
            SCOPED_TRACE(prefix + help);
            const test::TToolResult r = Run("vtdispatcher", {prefix + help});
            EXPECT_EQ(r.Status, 0) << r.Err;
            EXPECT_EQ(r.Out.rfind("Usage: vtdispatcher", 0), 0u) << r.Out;
        }
        // The version switch also takes any prefix; only the output is compared here.
        const test::TToolResult version = Run("vtdispatcher", {prefix + "Version"});
        EXPECT_EQ(version.Out, "vtdispatcher " VT_VERSION "\n");
    }
}

// The help on destination strings: text for a person at a terminal, the HTML
// page when asked for or when it goes to a file or a pipe (the build installs
// the page that way).
TEST_F(CommandLineUsage, DestinationHelpIsTextOnATerminalAndHtmlOtherwise) {
    const std::string& program = PathOf("vtdispatcher");
    // A terminal: "script" runs the program on a pseudo-terminal of its own.
    struct TCase {
        const char* Args;
        bool Terminal;
        bool Html;
    };
    const TCase cases[] = {
        {"--help-destinations", true, false},
        {"/HELP-DESTINATIONS", true, false},
        {"--help-destinations --html", true, true},
        {"--html -help-destinations", true, true},
        {"--help-destinations", false, true},
        {"--help-destinations --html", false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Args) + (c.Terminal ? " on a terminal" : " to a file"));
        test::TToolResult r;
        if (c.Terminal) {
            // script runs the program on its own pseudo-terminal. -q keeps script quiet, -e
            // returns the child's status, -f flushes at once and -c gives the command line; the
            // typescript goes to /dev/null, and the output comes back on script's standard output.
            r = R.Run({"script", "-qefc", program + " " + c.Args, "/dev/null"});
        } else {
            // Without a terminal, only the two known switches found in Args are passed, in a fixed
            // order. So "--html -help-destinations" needs no case of its own here.
            std::vector<std::string> args = {program};
            for (const std::string a : {"--help-destinations", "--html"})
                if (std::string(c.Args).find(a) != std::string::npos) args.push_back(a);
            r = R.Run(args);
        }
        EXPECT_EQ(r.Status, 0) << r.Err;
        // Exactly one form must appear: the HTML doctype when HTML is expected, the text heading
        // otherwise.
        EXPECT_EQ(r.Out.find("<!DOCTYPE html>") != std::string::npos, c.Html) << r.Out.substr(0, 200);
        EXPECT_EQ(r.Out.find("DESTINATION STRINGS") != std::string::npos, !c.Html) << r.Out.substr(0, 200);
        // Either form has every destination and an example.
        for (const char* name : {"Viewer", "File", "TCP", "UDP", "HTTP", "MaxParts", "RemoteDestinationDetails"})
            EXPECT_NE(r.Out.find(name), std::string::npos) << name;
        // A full example destination string must be present in either form.
        EXPECT_NE(r.Out.find("File[Path=$(Logs)/app.vtl;MaxSize=1024"), std::string::npos);
    }
}

// The port switches reach the receivers however they are written: the
// receivers listen there from the start, without moving.
TEST_F(CommandLineUsage, DispatcherListensOnPortSwitchesWrittenAnyWay) {
    // Free ports are picked up front and passed in two different spellings. usePortSwitches is
    // false, so these two switches are the only port arguments given.
    const uint16_t tcp = test::FreeTcpPort(), udp = test::FreeUdpPort();
    test::TDispatcherProcess d(T, {"--tcpport=" + std::to_string(tcp), "/UDPPORT=" + std::to_string(udp)},
                               /*usePortSwitches=*/false);
    ASSERT_TRUE(d.Start());
    // Connecting succeeds only if the TCP receiver listens on the port given by the switch.
    test::TTcpClient c(tcp);
    // No "switching from port" line, so the receivers did not start elsewhere and move.
    EXPECT_EQ(d.CountLog("switching from port"), 0u);
    EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace vt
