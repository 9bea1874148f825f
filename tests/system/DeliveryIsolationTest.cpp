// The real vtdispatcher with a remote that accepts and never answers: other
// bindings go on at once, and a stop delivers what was acknowledged instead
// of throwing it away, within its drain time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/VtClientChannels.h"
#include "core/VantrelMessage.h"
#include "support/ClientTestServers.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/VtlRecords.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;
using TClock = std::chrono::steady_clock;

TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("IsolationTest");
    m.SetComputerName("HOST1");
    m.SetProcessID(77);
    return m;
}

std::string Num(const char* prefix, int n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

std::string AllLines(const TDispatcherProcess& d) {
    std::string all;
    for (const std::string& l : d.LogLines()) all += l + "\n";
    return all;
}

std::vector<std::string> Texts(const fs::path& file) {
    std::vector<std::string> out;
    for (const test::TVtlRecord& r : test::ReadVtlRecords(file)) {
        TVantrelMessage m;
        m.SetAsTransportPacket(r.Payload);
        out.push_back(m.MsgText());
    }
    return out;
}

class DeliveryIsolation : public ::testing::Test {
protected:
    void Start(int drainSeconds) {
        TTempFolders::WriteFile(Folders.CommonData() / "VtDispatcher.ini",
                                "[Shutdown]\r\nDrainSeconds=" + std::to_string(drainSeconds) + "\r\n");
        D.emplace(Folders);
        ASSERT_TRUE(D->Start());
        Channel.emplace("127.0.0.1", D->TcpPort());
    }
    void Send(const TVantrelMessage& m) { Channel->SendMessage(m, TVtPayloadFormat::Packet); }
    void Register(const std::string& id, const std::string& dest) {
        Send(Entry(91, id, dest));
        ASSERT_TRUE(D->WaitForLog("Dispatch ID " + id + " registered")) << AllLines(*D);
    }

    TTempFolders Folders;
    test::TTestStreamServer Stalled{test::TReplyMode::Silent};
    std::optional<TDispatcherProcess> D;
    std::optional<TVtTcpChannel> Channel;
};

TEST_F(DeliveryIsolation, AStalledRemoteDoesNotHoldUpAnotherBindingsFile) {
    Start(1);
    const fs::path file = Folders.Root() / "b.vtl";
    Register("A", "TCP[Host=127.0.0.1;Port=" + std::to_string(Stalled.Port()) + ";Registered=True]");
    Register("B", "File[Path=" + file.string() + "]");
    for (int i = 0; i < 3; ++i) Send(Entry(1, "A", Num("to the stalled remote ", i)));
    const auto sent = TClock::now();
    Send(Entry(1, "B", "to the file"));
    ASSERT_TRUE(WaitUntil([&] { return Texts(file).size() == 1; }, 30s)) << AllLines(*D);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - sent);
    // The remote's first message still waits for its reply (10 s): the file's
    // record did not wait behind it.
    EXPECT_EQ(D->CountLog("TCP SendMessage Exception"), 0u) << AllLines(*D);
    EXPECT_EQ(Texts(file), std::vector<std::string>{"to the file"});
    std::printf("record of B landed %lld ms after it was acknowledged\n", static_cast<long long>(took.count()));
}

TEST_F(DeliveryIsolation, AStopWritesWhatWasAcknowledgedAndCountsWhatTheStalledRemoteDidNotTake) {
    Start(1);
    const fs::path file = Folders.Root() / "x.vtl";
    const std::string tcp = "TCP[Host=127.0.0.1;Port=" + std::to_string(Stalled.Port()) + ";Registered=True]";
    Register("X", tcp + ",File[Path=" + file.string() + "]");
    for (int i = 0; i < 5; ++i) Send(Entry(1, "X", Num("m", i)));
    Channel.reset();
    const auto stopping = TClock::now();
    EXPECT_EQ(D->Stop(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - stopping);
    // One second of drain time, and the process is gone well within two more.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(Texts(file), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_EQ(D->CountLog("5 messages for " + tcp + " were not delivered at shutdown"), 1u) << AllLines(*D);
    std::printf("stop took %lld ms\n", static_cast<long long>(took.count()));
}

TEST_F(DeliveryIsolation, AStopDeliversEverythingQueuedToAFileAndToALiveRemote) {
    // B is a real dispatcher that writes what A forwards.
    TTempFolders foldersB;
    TDispatcherProcess b(foldersB);
    ASSERT_TRUE(b.Start());
    // A takes its folders from the environment, where B's are now.
    Folders.PointEnvironmentHere();
    Start(60);
    const fs::path local = Folders.Root() / "local.vtl";
    const fs::path remote = foldersB.Root() / "remote.vtl";
    Register("Q", "TCP[Host=127.0.0.1;Port=" + std::to_string(b.TcpPort()) +
                      ";RemoteDestinationDetails=File[Path=" + remote.string() + "]],File[Path=" + local.string() +
                      "]");
    // Acknowledged over the local socket as fast as it takes them, then the
    // stop comes at once: what is queued must not be thrown away.
    constexpr int kCount = 3000;
    {
        TVtLocalChannel channel(D->SocketPath());
        for (int i = 0; i < kCount; ++i) channel.SendMessage(Entry(1, "Q", std::to_string(i)), TVtPayloadFormat::Packet);
    }
    EXPECT_EQ(D->Stop(), 0);
    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(Texts(local), expected);
    ASSERT_TRUE(WaitUntil([&] { return Texts(remote).size() >= expected.size(); }, 30s)) << AllLines(b);
    EXPECT_EQ(Texts(remote), expected);
    EXPECT_EQ(D->CountLog("not delivered at shutdown"), 0u) << AllLines(*D);
    EXPECT_EQ(D->CountLog("not dispatched at shutdown"), 0u) << AllLines(*D);
}

}  // namespace
}  // namespace vt
