// The command lines of the built programs as their users type them: every
// usage error ends with exit status 2 and a message naming the mistake, and
// every program tells its version.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

struct TProgram {
    const char* Name;
    std::string Path;
};

const TProgram kPrograms[] = {
    {"vtsend", VT_VTSEND_PATH},
    {"vtlcat", VT_VTLCAT_PATH},
    {"vtliveviewer", VT_VTLIVEVIEWER_PATH},
    {"vtdispatcher", test::TDispatcherProcess::ProgramPath()},
};

const std::string& PathOf(const std::string& name) {
    for (const TProgram& p : kPrograms)
        if (name == p.Name) return p.Path;
    throw std::invalid_argument("no program " + name);
}

class CommandLineUsage : public ::testing::Test {
protected:
    test::TToolResult Run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), PathOf(program));
        return R.Run(args);
    }

    test::TTempFolders T;
    test::TToolRunner R{T};
};

TEST_F(CommandLineUsage, ToolsEndUsageErrorsWithStatus2) {
    struct TCase {
        const char* Program;
        std::vector<std::string> Args;
        const char* Named;  // what the message on standard error names
    };
    const TCase cases[] = {
        {"vtsend", {"--bogus", "x"}, "--bogus"},
        {"vtsend", {"one", "two"}, "two"},
        {"vtsend", {"--count", "0", "x"}, "--count"},
        {"vtsend", {"--format", "yaml", "x"}, "yaml"},
        {"vtsend", {"--tcp", "a", "--udp", "b", "x"}, "--tcp excludes --udp"},
        {"vtsend", {"--timeout", "soon", "x"}, "--timeout"},
        {"vtsend", {"--id"}, "--id"},
        {"vtlcat", {}, "files is required"},
        {"vtlcat", {"--bogus", "x.vtl"}, "--bogus"},
        {"vtliveviewer", {"--color", "pink"}, "pink"},
        {"vtliveviewer", {"stray"}, "stray"},
        {"vtliveviewer", {"--socket"}, "--socket"},
    };
    for (const TCase& c : cases) {
        std::string line = c.Program;
        for (const std::string& a : c.Args) line += " " + a;
        SCOPED_TRACE(line);
        const test::TToolResult r = Run(c.Program, c.Args);
        EXPECT_EQ(r.Status, 2) << r.Err;
        EXPECT_EQ(r.Err.rfind(std::string(c.Program) + ": ", 0), 0u) << r.Err;
        EXPECT_NE(r.Err.find(c.Named), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("--help"), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out, "");
    }
}

TEST_F(CommandLineUsage, EveryProgramTellsItsVersion) {
    for (const TProgram& p : kPrograms) {
        SCOPED_TRACE(p.Name);
        const test::TToolResult r = Run(p.Name, {"--version"});
        EXPECT_EQ(r.Status, 0) << r.Err;
        EXPECT_EQ(r.Out, std::string(p.Name) + " " VT_VERSION "\n");
        EXPECT_EQ(r.Err, "");
    }
}

}  // namespace
}  // namespace vt
