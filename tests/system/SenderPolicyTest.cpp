// What senders outside the trusted addresses may do with the real
// vtdispatcher, how often reloads run, and the destinations it refuses
// whoever asks: loops back into itself and strings with too many
// destinations. The tests run on loopback, which is trusted by default, so
// they move the trusted range elsewhere to play an untrusted sender.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/DispatcherProcess.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"
#include "support/ToolRunner.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::TDispatcherProcess;
using test::TTempFolders;

std::string BigEndian(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (3 - i)));
    return s;
}

// The reload command in a TCP control frame, and its reply.
const std::string kReloadFrame = BigEndian(0x7F000064) + BigEndian(93);
const std::string kReply = BigEndian(1);

class SenderPolicy : public ::testing::Test {
protected:
    bool Start(const std::string& security) {
        TTempFolders::WriteFile(Dispatcher.SettingsFile(), "[Security]\r\n" + security);
        return Dispatcher.Start();
    }
    test::TToolResult Vtsend(bool overTcp, std::vector<std::string> args) {
        if (overTcp) args.insert(args.begin(), {"--tcp", "127.0.0.1:" + std::to_string(Dispatcher.TcpPort())});
        args.insert(args.begin(), VT_VTSEND_PATH);
        return Tools.Run(args);
    }
    std::string Log() const { return Dispatcher.LogText(); }

    TTempFolders Folders;
    TDispatcherProcess Dispatcher{Folders};
    test::TToolRunner Tools{Folders};
};

TEST_F(SenderPolicy, AnUntrustedSenderRegistersOnlyTheListedDestinations) {
    struct TCase {
        const char* Name;
        std::string Security;
        bool OverTcp;
        bool Bound;
    };
    const TCase cases[] = {
        {"untrusted, File not listed", "TrustedAddresses=10.0.0.0/8\r\nRemoteDestinations=Viewer\r\n", true, false},
        {"untrusted, File listed", "TrustedAddresses=10.0.0.0/8\r\nRemoteDestinations=File\r\n", true, true},
        {"the local channel is always trusted", "TrustedAddresses=10.0.0.0/8\r\nRemoteDestinations=\r\n", false, true},
        {"loopback trusted by default", "RemoteDestinations=Viewer\r\n", true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempFolders folders;
        TDispatcherProcess dispatcher(folders);
        TTempFolders::WriteFile(dispatcher.SettingsFile(), "[Security]\r\n" + c.Security);
        ASSERT_TRUE(dispatcher.Start());
        const std::string file = (folders.Root() / "remote.vtl").string();
        std::vector<std::string> args = {VT_VTSEND_PATH, "--id", "Remote", "--register", "File[Path=" + file + "]", "hello"};
        if (c.OverTcp) args.insert(args.begin() + 1, {"--tcp", "127.0.0.1:" + std::to_string(dispatcher.TcpPort())});
        test::TToolRunner tools(folders);
        const test::TToolResult r = tools.Run(args);
        const std::string refusal = "Destination File may not be registered from 127.0.0.1";
        if (c.Bound) {
            EXPECT_EQ(r.Status, 0) << r.Err;
            EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(file); }));
            EXPECT_EQ(dispatcher.CountLog(refusal), 0u);
        } else {
            EXPECT_EQ(r.Status, 1);
            EXPECT_NE(r.Err.find(refusal), std::string::npos) << r.Err;
            EXPECT_TRUE(dispatcher.WaitForLog("Error\t" + refusal));
            EXPECT_TRUE(dispatcher.WaitForLog("Reg\tDispatch ID Remote could not be registered by "));
            // Nothing of the string was set up.
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST_F(SenderPolicy, ReloadRequestsFromUntrustedSendersAreIgnoredWithOneWarning) {
    ASSERT_TRUE(Start("TrustedAddresses=10.0.0.0/8\r\n"));
    for (int connection = 0; connection < 2; ++connection) {
        test::TTcpClient c(Dispatcher.TcpPort());
        for (int i = 0; i < 3; ++i) {
            c.Write(kReloadFrame);
            EXPECT_EQ(c.Read(4), kReply);  // answered as always
        }
    }
    ASSERT_TRUE(Dispatcher.WaitForLog("Warning\tReload requests from 127.0.0.1 ignored")) << Log();
    // A trusted reload (SIGHUP) shows that nothing of the ignored ones is
    // waiting to run either.
    Dispatcher.Signal("HUP");
    ASSERT_TRUE(Dispatcher.WaitForLog("Settings reloaded from")) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Dispatcher.CountLog("Settings reloaded from"), 1u) << Log();
    EXPECT_EQ(Dispatcher.CountLog("Reload requests from"), 1u) << Log();
}

TEST_F(SenderPolicy, ABurstOfReloadRequestsRunsOncePerSecondAndTheLastIsNotLost) {
    ASSERT_TRUE(Start("TrustedAddresses=127.0.0.0/8,::1\r\n"));
    test::TTcpClient c(Dispatcher.TcpPort());
    c.Write(kReloadFrame);
    EXPECT_EQ(c.Read(4), kReply);
    ASSERT_TRUE(Dispatcher.WaitForLog("Settings reloaded from")) << Log();
    // Changed right after the first reload: only a reload after this point
    // sees it, and every request below comes within that reload's second
    // or just after it.
    TTempFolders::WriteFile(Dispatcher.SettingsFile(), "[Queue]\r\nMaxMessages=7\r\n");
    for (int i = 0; i < 20; ++i) {
        c.Write(kReloadFrame);
        EXPECT_EQ(c.Read(4), kReply);
    }
    EXPECT_TRUE(Dispatcher.WaitForLog("Queue limits changed: 7 messages")) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The first, and one for the whole burst (two when the burst straddled
    // the end of a second; never one per request).
    const size_t reloads = Dispatcher.CountLog("Settings reloaded from");
    EXPECT_GE(reloads, 2u) << Log();
    EXPECT_LE(reloads, 3u) << Log();
}

TEST_F(SenderPolicy, DestinationsBackIntoThisDispatcherAreRefused) {
    ASSERT_TRUE(Start(""));
    const std::string tcpPort = std::to_string(Dispatcher.TcpPort());
    const std::string udpPort = std::to_string(Dispatcher.UdpPort());
    struct TCase {
        std::string Destination;
        std::string Shown;  // as the error names it
    };
    const TCase cases[] = {
        {"TCP[Host=127.0.0.1;Port=" + tcpPort + "]", "TCP"},
        {"TCP[Host=localhost;Port=" + tcpPort + "]", "TCP"},
        {"UDP[Host=::1;Port=" + udpPort + "]", "UDP"},
        {"HTTP[URL=http://127.0.0.1:" + tcpPort + "]", "HTTP"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Destination);
        const std::string id = "Loop" + std::to_string(++n);
        const test::TToolResult r = Vtsend(false, {"--id", id, "--register", c.Destination, "x"});
        EXPECT_EQ(r.Status, 1);
        EXPECT_NE(r.Err.find("Destination " + c.Shown), std::string::npos) << r.Err;
        EXPECT_NE(r.Err.find("points at this dispatcher"), std::string::npos) << r.Err;
        EXPECT_TRUE(Dispatcher.WaitForLog("Reg\tDispatch ID " + id + " could not be registered by ")) << Log();
    }
    // Another port of this machine is no loop.
    const test::TToolResult other =
        Vtsend(false, {"--id", "Elsewhere", "--register", "UDP[Host=127.0.0.1;Port=9]", "x"});
    EXPECT_EQ(other.Status, 0) << other.Err;
}

TEST_F(SenderPolicy, AStringWithMoreThan32DestinationsIsRefused) {
    ASSERT_TRUE(Start(""));
    const auto viewers = [](int count) {
        std::string s = "Viewer";
        for (int i = 1; i < count; ++i) s += ",Viewer";
        return s;
    };
    const test::TToolResult over = Vtsend(false, {"--id", "Many", "--register", viewers(33), "x"});
    EXPECT_EQ(over.Status, 1);
    EXPECT_NE(over.Err.find("Invalid Destination: more than 32 destinations specified"), std::string::npos) << over.Err;
    EXPECT_TRUE(Dispatcher.WaitForLog("Error\tInvalid Destination: more than 32 destinations specified")) << Log();
}

}  // namespace
}  // namespace vt
