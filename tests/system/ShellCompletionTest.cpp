// The bash completion of the four programs, sourced into a real bash with
// bash-completion and asked for the candidates of a few command lines; the
// options come from the built programs' own --help.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TTempFolders;
using test::TToolRunner;

const char* const kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Quotes a word for the shell.
std::string Quoted(const std::string& word) {
    std::string q(1, '\'');
    for (const char c : word) {
        // A single quote cannot appear inside single quotes, so it becomes '\'' (close, escaped
        // quote, reopen): it's turns into 'it'\''s'.
        if (c == '\'') q.append("'\\''");
        else q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

struct TCase {
    std::string Name;
    // The command line as bash splits it; the last word is the one completed.
    std::vector<std::string> Words;
    std::vector<std::string> Expected;  // each must be a candidate
    bool Exact = false;                 // and nothing else may be
    std::string Prefix;                 // every candidate starts with it
};

// Builds one bash script that sources bash-completion and then the programs' completion file,
// defines try, and calls try once per case in order. It returns one candidate list per "#case"
// marker. Exit status 3, 4 or 5 means a source failed or a program had no completion registered,
// and the status check below catches it.
std::vector<std::vector<std::string>> Complete(TTempFolders& folders, const std::vector<TCase>& cases) {
    std::string script = "source ";
    script.append(Quoted(kBashCompletion)).append(" || exit 3\nsource ").append(Quoted(VT_COMPLETION_FILE));
    // try sets COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT as bash would on Tab. It finds the
    // -F function registered for the program's base name and calls it with the command, the
    // current word and the previous word, then prints a marker and each reply.
    script += " || exit 4\n"
              "try() {\n"
                         "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
                         "  COMPREPLY=()\n"
                         "  local how; how=$(complete -p \"${1##*/}\") || exit 5\n"
                         "  local fn=${how#*-F }; fn=${fn%% *}\n"
                         "  \"$fn\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                         "  echo '#case'; printf '%s\\n' \"${COMPREPLY[@]}\"\n"
                         "}\n";
    for (const TCase& c : cases) {
        script += "try";
        for (const std::string& w : c.Words) script.append(" ").append(Quoted(w));
        script += "\n";
    }
    TToolRunner runner(folders);
    const test::TToolResult r = runner.Run({"/bin/bash", "--norc", "--noprofile", "-c", script});
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::vector<std::string>> out;
    size_t start = 0;
    while (start < r.Out.size()) {
        size_t end = r.Out.find('\n', start);
        if (end == std::string::npos) end = r.Out.size();
        const std::string line = r.Out.substr(start, end - start);
        // Lines before the first marker and empty lines are dropped. A case with no candidates
        // still yields its own empty list.
        if (line == "#case") {
            out.emplace_back();
        } else if (!out.empty() && !line.empty()) {
            out.back().push_back(line);
        }
        // After the last line, end + 1 moves past the final newline and ends the loop.
        start = end + 1;
    }
    return out;
}

TEST(ShellCompletion, OffersOptionsFromHelpAndTheKnownValues) {
    if (!fs::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
    TTempFolders folders;
    const std::string vtsend = VT_VTSEND_PATH;
    const std::string vtlcat = VT_VTLCAT_PATH;
    const std::string viewer = VT_VTLIVEVIEWER_PATH;
    const std::string dispatcher = test::TDispatcherProcess::ProgramPath();
    const std::string logs = (folders.Root() / "logs").string();
    fs::create_directories(logs);
    // Filename completion needs real files: the "/a" prefix matches only app.vtl, and "/o" matches
    // only other.txt.
    TTempFolders::WriteFile(logs + "/app.vtl", "");
    TTempFolders::WriteFile(logs + "/other.txt", "");

    const std::vector<TCase> cases = {
        {"options from --help", {vtsend, "--re"}, {"--register"}, false, "--re"},
        {"every option", {vtsend, "-"}, {"--id", "--format", "--tcp", "--udp", "--count", "--help", "--version"}, false, "-"},
        {"listed choices", {vtsend, "--format", ""}, {"packet", "compressed", "binary", "xml", "xml16"}, false, ""},
        {"the viewer's socket is a file", {viewer, "--socket", logs + "/a"}, {logs + "/app.vtl"}, true, ""},
        {"colour choices", {viewer, "--color", ""}, {"auto", "always", "never"}, true, ""},
        {"viewer options", {viewer, "--j"}, {"--json"}, true, ""},
        {"log files", {vtlcat, logs + "/a"}, {logs + "/app.vtl"}, true, ""},
        {"vtlcat options", {vtlcat, "--j"}, {"--json"}, true, ""},
        {"switches in any case", {dispatcher, "-logf"}, {"-LogFile="}, true, ""},
        {"switch names", {dispatcher, "-"}, {"-TCPPort=", "-Settings=", "--check", "--help-topic", "--version"}, false, "-"},
        {"a switch's file after \"=\"", {dispatcher, "-Settings", "=", logs + "/o"}, {logs + "/other.txt"}, true, ""},
        {"help topics", {dispatcher, "--help-topic", "d"}, {"destinations"}, true, ""},
        {"service commands", {dispatcher, "service", "st"}, {"status", "start", "stop"}, true, ""},
        {"the service word", {dispatcher, "se"}, {"service"}, true, ""},
        {"nothing after the service command", {dispatcher, "service", "start", ""}, {}, true, ""},
    };
    const auto results = Complete(folders, cases);
    // If a try call exits before printing its marker, the lists no longer line up with the cases,
    // so the counts must match before indexing.
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const TCase& c = cases[i];
        const std::vector<std::string>& got = results[i];
        SCOPED_TRACE(c.Name + ": " + ::testing::PrintToString(got));
        for (const std::string& e : c.Expected) EXPECT_NE(std::find(got.begin(), got.end(), e), got.end()) << e;
        if (c.Exact) {
            // Every expected candidate was found above, so equal sizes leave no room for any other
            // candidate unless replies repeat.
            EXPECT_EQ(got.size(), c.Expected.size());
        }
        // rfind(prefix, 0) == 0 tests "starts with". An empty Prefix always passes.
        for (const std::string& g : got) EXPECT_EQ(g.rfind(c.Prefix, 0), 0u) << g;
    }
}

}  // namespace
}  // namespace vt
