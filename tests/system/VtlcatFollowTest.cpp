// vtlcat --follow on a log that the real vtdispatcher writes in parts, with
// messages sent by vtsend while it follows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::TTempFolders;

class VtlcatFollow : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Logs());
        TTempFolders::WriteFile(Dispatcher.SettingsFile(), "[NamedPaths]\r\nLogs=" + Logs().string() + "\r\n");
        ASSERT_TRUE(Dispatcher.Start());
    }
    void TearDown() override {
        if (FFollower > 0) {
            os::SignalProcess(FFollower, "KILL");
            os::WaitProcess(FFollower, 5s);
        }
    }

    fs::path Logs() const { return Folders.Root() / "logs"; }

    void Register(const std::string& destination) {
        const test::TToolResult r = Tools.Run({VT_VTSEND_PATH, "--id", "Rot", "--register", destination});
        ASSERT_EQ(r.Status, 0) << r.Err;
    }
    // Sends messages "m<first>" .. "m<last>", zero-padded to three digits.
    void Send(int first, int last) {
        std::string lines;
        for (int i = first; i <= last; ++i) lines += Text(i) + "\n";
        const test::TToolResult r = Tools.Run({VT_VTSEND_PATH, "--id", "Rot", "-"}, lines);
        ASSERT_EQ(r.Status, 0) << r.Err;
    }
    static std::string Text(int i) {
        std::string n = std::to_string(i);
        return "m" + std::string(3 - std::min<size_t>(3, n.size()), '0') + n;
    }
    static std::vector<std::string> Expected(int last) {
        std::vector<std::string> texts;
        for (int i = 1; i <= last; ++i) texts.push_back(Text(i));
        return texts;
    }

    void Follow(const std::string& name) { FFollower = Tools.Start({VT_VTLCAT_PATH, "--follow", name}, "follow"); }
    // The message texts printed so far (the last column of each line).
    std::vector<std::string> Printed() const {
        std::vector<std::string> texts;
        const std::string out = Tools.Out("follow");
        size_t start = 0;
        while (start < out.size()) {
            const size_t end = out.find('\n', start);
            if (end == std::string::npos) break;  // a line still being written
            const std::string line = out.substr(start, end - start);
            texts.push_back(line.substr(line.rfind("  ") + 2));
            start = end + 1;
        }
        return texts;
    }
    bool WaitForPrinted(size_t n) {
        return test::WaitUntil([&] { return Printed().size() >= n; }, 20s);
    }
    test::TToolResult StopFollowing() {
        EXPECT_TRUE(os::SignalProcess(FFollower, "INT"));
        const test::TToolResult r = Tools.Finish(FFollower, "follow", 10s);
        FFollower = 0;
        return r;
    }
    std::vector<std::string> Parts() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(Logs())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TTempFolders Folders;
    TDispatcherProcess Dispatcher{Folders};
    test::TToolRunner Tools{Folders};
    int32_t FFollower = 0;
};

// The messages come in bursts, so a part fills up and the next one is
// started while vtlcat still reads the old one.
TEST_F(VtlcatFollow, FollowsTheNewestPartAcrossRotationsWithNothingLostOrRepeated) {
    // Started before the log exists: it waits for the first part.
    Follow((Logs() / "app.vtl").string());
    Register("File[Path=$(Logs)/app.vtl;MaxSize=2]");
    Send(1, 40);
    Send(41, 80);
    Send(81, 120);
    ASSERT_TRUE(WaitForPrinted(120)) << Printed().size();
    std::this_thread::sleep_for(500ms);  // nothing more may come
    const test::TToolResult r = StopFollowing();
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(Printed(), Expected(120));
    const std::vector<std::string> parts = Parts();
    EXPECT_GE(parts.size(), 4u);  // three rotations at least
    EXPECT_EQ(parts.front(), "app_0001.vtl");
}

// With MaxParts the oldest part is deleted and the others are renamed down
// at every rotation, the part being read included.
TEST_F(VtlcatFollow, FollowsPartsThatAreRenamedAndDeletedByMaxParts) {
    Register("File[Path=$(Logs)/app.vtl;MaxSize=2;MaxParts=3]");
    Send(1, 5);
    Follow((Logs() / "app.vtl").string());
    ASSERT_TRUE(WaitForPrinted(5));
    int sent = 5;
    // Each batch is printed before the next is sent, so no part is deleted
    // before it was read, while the parts move under the reader.
    for (int batch = 0; batch < 10; ++batch) {
        Send(sent + 1, sent + 8);
        sent += 8;
        ASSERT_TRUE(WaitForPrinted(static_cast<size_t>(sent))) << "batch " << batch << ": " << Printed().size();
    }
    std::this_thread::sleep_for(500ms);
    const test::TToolResult r = StopFollowing();
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(Printed(), Expected(sent));
    EXPECT_EQ(Parts(), (std::vector<std::string>{"app_1.vtl", "app_2.vtl", "app_3.vtl"}));
}

TEST_F(VtlcatFollow, ADeletedPartDoesNotEndIt) {
    Register("File[Path=$(Logs)/app.vtl;MaxSize=2]");
    Send(1, 3);
    Follow((Logs() / "app.vtl").string());
    ASSERT_TRUE(WaitForPrinted(3));
    // The part being read is deleted; the dispatcher starts the log again.
    ASSERT_TRUE(fs::remove(Logs() / "app_0001.vtl"));
    std::this_thread::sleep_for(500ms);
    Send(4, 6);
    ASSERT_TRUE(WaitForPrinted(6)) << Printed().size();
    ASSERT_TRUE(fs::exists(Logs() / "app_0001.vtl"));
    Send(7, 30);
    ASSERT_TRUE(WaitForPrinted(30)) << Printed().size();
    const test::TToolResult r = StopFollowing();
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(Printed(), Expected(30));
}

// A single file that is moved away and replaced by a new one of the same
// name (log rotation by another program): the old file's last records come
// first, then the new file from its start.
TEST_F(VtlcatFollow, FollowsAFileReplacedUnderItsName) {
    Register("File[Path=$(Logs)/app.vtl]");
    Send(1, 3);
    Follow((Logs() / "app.vtl").string());
    ASSERT_TRUE(WaitForPrinted(3));
    fs::rename(Logs() / "app.vtl", Logs() / "app.vtl.1");
    Send(4, 6);
    ASSERT_TRUE(WaitForPrinted(6)) << Printed().size();
    const test::TToolResult r = StopFollowing();
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(Printed(), Expected(6));
}

}  // namespace
}  // namespace vt
