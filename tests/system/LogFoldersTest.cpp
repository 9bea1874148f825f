// Where the real vtdispatcher writes log files: paths written with
// backslashes, and the folders that RestrictFolders=1 confines log files to,
// with registrations and messages sent by vtsend as an application would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codec/VtlRecord.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"
#include "support/VtlRecords.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;

class LogFolders : public ::testing::TestWithParam<bool> {
protected:
    // Starts the dispatcher with the folder variable Logs and RestrictFolders
    // as given by the test parameter.
    void Start(bool restrict) {
        fs::create_directories(Logs());
        fs::create_directories(Outside());
        TTempFolders::WriteFile(Dispatcher.SettingsFile(), "[NamedPaths]\r\nLogs=" + Logs().string() +
                                                               "\r\nRestrictFolders=" + (restrict ? "1" : "0") +
                                                               "\r\n");
        ASSERT_TRUE(Dispatcher.Start()) << Log();
    }

    fs::path Logs() const { return Folders.Root() / "logs"; }
    fs::path Outside() const { return Folders.Root() / "outside"; }

    test::TToolResult Send(std::vector<std::string> args) {
        args.insert(args.begin(), VT_VTSEND_PATH);
        return Tools.Run(args);
    }
    void Register(const std::string& id, const std::string& dest) {
        const test::TToolResult r = Send({"--id", id, "--register", dest});
        ASSERT_EQ(r.Status, 0) << r.Err;
    }
    void Message(const std::string& id, const std::string& text) {
        const test::TToolResult r = Send({"--id", id, text});
        ASSERT_EQ(r.Status, 0) << r.Err;
    }
    // The message texts of a .vtl file, once it holds at least `n` records.
    std::vector<std::string> WaitForTexts(const fs::path& file, size_t n) {
        std::vector<std::string> texts;
        WaitUntil([&] {
            texts.clear();
            for (const test::TVtlRecord& r : test::ReadVtlRecords(file.string())) texts.push_back(DecodeVtlRecord(r).MsgText());
            return texts.size() >= n;
        });
        return texts;
    }
    std::string Log() const {
        return fs::exists(Dispatcher.LogFile()) ? TTempFolders::ReadFile(Dispatcher.LogFile()) : std::string();
    }

    TTempFolders Folders;
    TDispatcherProcess Dispatcher{Folders};
    test::TToolRunner Tools{Folders};
};

INSTANTIATE_TEST_SUITE_P(, LogFolders, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Restricted" : "Free"; });

TEST_P(LogFolders, BackslashSeparatesFoldersInTheFilePath) {
    Start(GetParam());
    fs::create_directories(Logs() / "sub");
    Register("Win", "File[Path=$(Logs)\\sub\\app.vtl]");
    Register("WinParts", "File[Path=$(Logs)\\parts.vtl;MaxSize=1024]");
    Message("Win", "from a Windows path");
    Message("WinParts", "into the first part");
    EXPECT_EQ(WaitForTexts(Logs() / "sub" / "app.vtl", 1), (std::vector<std::string>{"from a Windows path"})) << Log();
    EXPECT_EQ(WaitForTexts(Logs() / "parts_0001.vtl", 1), (std::vector<std::string>{"into the first part"})) << Log();
    // Nothing beside the folder with a backslash in its name.
    for (const auto& e : fs::directory_iterator(Folders.Root()))
        EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();
    EXPECT_EQ(Dispatcher.CountLog("\tError\t"), 0u) << Log();
}

TEST_F(LogFolders, RestrictedFoldersFollowNoLinkOutOfThem) {
    Start(true);
    TTempFolders::WriteFile(Outside() / "secret.vtl", "secret");
    fs::create_symlink("../outside/secret.vtl", Logs() / "ln.vtl");
    const std::string refused = " lies outside the permitted folders or is reached through a link leading out of them";

    // The name written (extension replaced) is a link out of the folder.
    Register("Leak", "File[Path=$(Logs)\\ln.txt]");
    Message("Leak", "leak");
    EXPECT_TRUE(Dispatcher.WaitForLog("Error\tLog file not written: " + (Logs() / "ln.vtl").string() + refused))
        << Log();

    // A file that becomes a link after the registration.
    Register("Late", "File[Path=$(Logs)/late.vtl]");
    Message("Late", "inside");
    EXPECT_EQ(WaitForTexts(Logs() / "late.vtl", 1), (std::vector<std::string>{"inside"})) << Log();
    fs::remove(Logs() / "late.vtl");
    fs::create_symlink("../outside/secret.vtl", Logs() / "late.vtl");
    Message("Late", "leak");
    EXPECT_TRUE(Dispatcher.WaitForLog("Error\tLog file not written: " + (Logs() / "late.vtl").string() + refused))
        << Log();

    EXPECT_EQ(TTempFolders::ReadFile(Outside() / "secret.vtl"), "secret");
    EXPECT_EQ(Dispatcher.CountLog("Invalid Destination"), 0u) << Log();
}

// The settings file a package writes for the service: made by the program
// itself, it lets log files into its Logs folder and nowhere else.
TEST_F(LogFolders, ServiceTemplateAllowsLogFilesOnlyInItsLogsFolder) {
    fs::create_directories(Logs());
    fs::create_directories(Outside());
    const test::TToolResult made =
        Tools.Run({TDispatcherProcess::ProgramPath(), "--settings-template=" + Logs().string()});
    ASSERT_EQ(made.Status, 0) << made.Err;
    TTempFolders::WriteFile(Dispatcher.SettingsFile(), made.Out);
    ASSERT_TRUE(Dispatcher.Start()) << Log();

    Register("Inside", "File[Path=$(Logs)/inside.vtl]");
    Message("Inside", "kept");
    EXPECT_EQ(WaitForTexts(Logs() / "inside.vtl", 1), (std::vector<std::string>{"kept"})) << Log();
    // The sender learns at once that these are refused.
    for (const std::string& path : {(Outside() / "outside.vtl").string(), std::string("$(Logs)/../outside/up.vtl")}) {
        SCOPED_TRACE(path);
        const test::TToolResult r = Send({"--id", "Refused", "--register", "File[Path=" + path + "]"});
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Err.find("Path not allowed"), std::string::npos) << r.Err;
    }
    Message("Inside", "last");
    EXPECT_EQ(WaitForTexts(Logs() / "inside.vtl", 2), (std::vector<std::string>{"kept", "last"})) << Log();
    EXPECT_TRUE(fs::is_empty(Outside()));
}

}  // namespace
}  // namespace vt
