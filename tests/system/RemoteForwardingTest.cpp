// Two real vtdispatcher programs on loopback: A forwards over TCP or UDP to
// B, which writes the forwarded messages to a log file of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/VtClientChannels.h"
#include "codec/VantrelMessageUtils.h"
#include "core/VantrelMessage.h"
#include "platform/VtOs.h"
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

TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("SystemTest");
    m.SetComputerName("HOST1");
    m.SetProcessID(4242);
    m.SetTimeStamp({3600000, 739000});
    return m;
}

std::string AllLines(const TDispatcherProcess& d) {
    std::string all;
    for (const std::string& l : d.LogLines()) all += l + "\n";
    return all;
}

class RemoteForwarding : public ::testing::Test {
protected:
    // Each program takes the folder variables that are set when it starts,
    // so B's folders and B come first, then A's.
    void SetUp() override {
        FoldersB.emplace();
        B.emplace(*FoldersB);
        ASSERT_TRUE(B->Start());
        FoldersA.emplace();
        A.emplace(*FoldersA);
        ASSERT_TRUE(A->Start());
    }
    void TearDown() override {
        A.reset();
        B.reset();
        FoldersA.reset();
        FoldersB.reset();
    }

    // Sends messages to A's TCP port, each answered.
    void SendToA(const std::vector<TVantrelMessage>& msgs) {
        TVtTcpChannel channel("127.0.0.1", A->TcpPort());
        for (const TVantrelMessage& m : msgs) channel.Send(vmfUTF8Packet, m.AsTransportPacket());
    }
    void RegisterAtA(const std::string& id, const std::string& dest) {
        SendToA({Entry(91, id, dest)});
        ASSERT_TRUE(A->WaitForLog("Dispatch ID " + id.substr(0, 8) + " registered")) << AllLines(*A);
    }
    std::vector<test::TVtlRecord> WaitForRecords(const fs::path& file, size_t n) {
        std::vector<test::TVtlRecord> r;
        WaitUntil([&] {
            r = test::ReadVtlRecords(file);
            return r.size() >= n;
        });
        return r;
    }

    std::optional<TTempFolders> FoldersB;
    std::optional<TDispatcherProcess> B;
    std::optional<TTempFolders> FoldersA;
    std::optional<TDispatcherProcess> A;
};

TEST_F(RemoteForwarding, BWritesTheForwardedMessagesUnderAsIdAndUnregisteringOnAReachesBOnce) {
    struct TCase {
        std::string Name;
        bool Udp;
        std::string More;
    } cases[] = {{"TCP", false, ""}, {"TCP compressed", false, ";Compressed=True"}, {"UDP", true, ""}};
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string id = "App" + std::to_string(++n);
        const fs::path file = FoldersB->Root() / (id + ".vtl");
        const std::string dest = std::string(c.Udp ? "UDP" : "TCP") + "[Host=127.0.0.1;Port=" +
                                 std::to_string(c.Udp ? B->UdpPort() : B->TcpPort()) + c.More +
                                 ";RemoteDestinationDetails=File[Path=" + file.string() + "]]";
        const size_t bLinesBefore = B->LogLines().size();
        RegisterAtA(id, dest);
        SendToA({Entry(1, id, "first " + c.Name), Entry(2, id, "second \xC3\xA9")});

        const auto records = WaitForRecords(file, 2);
        ASSERT_EQ(records.size(), 2u) << AllLines(*A) << AllLines(*B);
        TVantrelMessage first, second;
        first.SetAsTransportPacket(records[0].Payload);
        second.SetAsTransportPacket(records[1].Payload);
        EXPECT_EQ(first.MsgText(), "first " + c.Name);
        EXPECT_EQ(second.MsgText(), "second \xC3\xA9");
        EXPECT_EQ(first.AppName(), "SystemTest");
        const std::string remoteId = first.DispatchID();
        ASSERT_EQ(remoteId.size(), 38u) << remoteId;
        EXPECT_EQ(remoteId.front(), '{');
        EXPECT_EQ(second.DispatchID(), remoteId);

        // B bound A's ID first: its registration line names the remote
        // dispatcher as the application and the file as the destination.
        const auto bLines = B->LogLines();
        size_t registrations = 0;
        for (size_t i = bLinesBefore; i < bLines.size(); ++i) {
            if (bLines[i].find("Dispatch ID " + remoteId.substr(0, 8) + " registered by") == std::string::npos) continue;
            ++registrations;
            EXPECT_NE(bLines[i].find("/Remote VtDispatcher (PID "), std::string::npos) << bLines[i];
            EXPECT_NE(bLines[i].find(file.string()), std::string::npos) << bLines[i];
        }
        EXPECT_EQ(registrations, 1u) << AllLines(*B);

        // Removing the binding on A destroys the destination, which
        // unregisters at B exactly once.
        const std::string unregistered = "Dispatch ID " + remoteId.substr(0, 8) + " unregistered by";
        SendToA({Entry(92, id, "")});
        ASSERT_TRUE(B->WaitForLog(unregistered)) << AllLines(*A) << AllLines(*B);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(B->CountLog(unregistered), 1u) << AllLines(*B);
        EXPECT_EQ(A->CountLog("SendMessage Exception"), 0u) << AllLines(*A);
    }
}

TEST_F(RemoteForwarding, AnUnreachableRemoteIsLoggedAndDispatchingGoesOn) {
    const fs::path local = FoldersA->Root() / "local.vtl";
    const fs::path other = FoldersA->Root() / "other.vtl";
    RegisterAtA("Listed", "TCP[Host=127.0.0.1;Port=" + std::to_string(test::FreeTcpPort()) + "],File[Path=" +
                              local.string() + "]");
    RegisterAtA("Other", "File[Path=" + other.string() + "]");
    SendToA({Entry(1, "Listed", "one"), Entry(1, "Other", "elsewhere"), Entry(1, "Listed", "two")});

    const auto records = WaitForRecords(local, 2);
    ASSERT_EQ(records.size(), 2u) << AllLines(*A);
    ASSERT_EQ(WaitForRecords(other, 1).size(), 1u) << AllLines(*A);
    TVantrelMessage m;
    m.SetAsTransportPacket(records[0].Payload);
    EXPECT_EQ(m.MsgText(), "one");
    // The file after the TCP destination sees the remote dispatch ID.
    EXPECT_EQ(m.DispatchID().size(), 38u) << m.DispatchID();
    // Registration and first message, then the registration again (the
    // remote never had it) and the second message.
    EXPECT_TRUE(WaitUntil([&] { return A->CountLog("\tError\tTCP SendMessage Exception (") == 4; })) << AllLines(*A);
}

// B stops and starts again on the same ports while A forwards to it over
// UDP. What A sends while B is down is lost, nothing else: no message may
// fail because B's system refused an earlier datagram.
TEST_F(RemoteForwarding, OverUdpARestartOfBLosesOnlyWhatWasSentWhileItWasDown) {
    const fs::path file = FoldersB->Root() / "udp.vtl";
    const fs::path sync = FoldersA->Root() / "sync.vtl";
    RegisterAtA("App", "UDP[Host=127.0.0.1;Port=" + std::to_string(B->UdpPort()) +
                           ";RemoteDestinationDetails=File[Path=" + file.string() + "]]");
    RegisterAtA("Sync", "File[Path=" + sync.string() + "]");
    SendToA({Entry(1, "App", "up")});
    ASSERT_EQ(WaitForRecords(file, 1).size(), 1u) << AllLines(*A) << AllLines(*B);

    const std::vector<std::string> ports = {"-TCPPort=" + std::to_string(B->TcpPort()),
                                            "-UDPPort=" + std::to_string(B->UdpPort())};
    ASSERT_EQ(B->Stop(), 0);
    SendToA({Entry(1, "App", "down 1"), Entry(1, "App", "down 2"), Entry(1, "App", "down 3"),
             Entry(1, "Sync", "after the down messages")});
    // A has handed them all to the UDP destination once its own file has the
    // message queued after them; that destination sends on a thread of its
    // own, which takes a moment more.
    ASSERT_EQ(WaitForRecords(sync, 1).size(), 1u) << AllLines(*A);
    std::this_thread::sleep_for(1s);
    // The new B takes B's folders from the environment, where A's are now.
    FoldersB->PointEnvironmentHere();
    B.emplace(*FoldersB, ports, false);
    ASSERT_TRUE(B->Start()) << AllLines(*B);
    ASSERT_TRUE(B->WaitForLog("UDP Receiver Started", 10s, 0)) << AllLines(*B);
    SendToA({Entry(1, "App", "back 1"), Entry(1, "App", "back 2"), Entry(1, "App", "back 3")});

    const auto records = WaitForRecords(file, 4);
    std::vector<std::string> texts;
    for (const test::TVtlRecord& r : records) {
        TVantrelMessage m;
        m.SetAsTransportPacket(r.Payload);
        texts.push_back(m.MsgText());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"up", "back 1", "back 2", "back 3"})) << AllLines(*A) << AllLines(*B);
    EXPECT_EQ(A->CountLog("UDP SendMessage Exception"), 0u) << AllLines(*A);
}

// A name service that never answers, preloaded into the dispatcher: a TCP
// or HTTP destination whose host name hangs costs its message the connect
// bound (5 s), no more, and the messages of other IDs are dispatched while
// the look-up still hangs (it hangs for 30 s).
TEST(RemoteForwardingLookUps, AHostNameThatNeverResolvesCostsTheBoundAndOtherIDsGoOn) {
    TTempFolders folders;
    folders.SetEnv("LD_PRELOAD", VT_HANGING_LOOKUP_PATH);
    // Under AddressSanitizer the preloaded library comes before its runtime.
    const std::optional<std::string> asan = os::GetEnv("ASAN_OPTIONS");
    folders.SetEnv("ASAN_OPTIONS", (asan ? *asan + ":" : std::string()) + "verify_asan_link_order=0");
    TDispatcherProcess a(folders);
    ASSERT_TRUE(a.Start()) << AllLines(a);
    const fs::path local = folders.Root() / "local.vtl";
    TVtTcpChannel channel("127.0.0.1", a.TcpPort());
    const auto send = [&](int32_t type, const std::string& id, const std::string& text) {
        channel.Send(vmfUTF8Packet, Entry(type, id, text).AsTransportPacket());
    };
    send(91, "ByTcp", "TCP[Host=dispatcher.hang.test;Registered=True]");
    send(91, "ByHttp", "HTTP[URL=http://web.hang.test/in;Registered=True]");
    send(91, "Local", "File[Path=" + local.string() + "]");
    send(1, "ByTcp", "costs the bound");
    send(1, "Local", "one");
    send(1, "ByHttp", "costs the bound too");
    send(1, "Local", "two");

    std::vector<test::TVtlRecord> records;
    WaitUntil(
        [&] {
            records = test::ReadVtlRecords(local);
            return records.size() >= 2;
        },
        25s);
    ASSERT_EQ(records.size(), 2u) << AllLines(a);
    // Each remote waits on its own thread, so the file did not wait for
    // them; their failures come once their bounds have passed.
    const std::string tcpLine =
        "\tError\tTCP SendMessage Exception (Cannot reach the dispatcher at TCP "
        "dispatcher.hang.test:3434: the host name could not be resolved within 5 s)";
    const std::string httpLine =
        "\tError\tHTTP SendMessage Exception (Cannot reach web.hang.test: the host name could not "
        "be resolved within 5 s)";
    EXPECT_TRUE(WaitUntil([&] { return a.CountLog(tcpLine) + a.CountLog(httpLine) >= 2; }, 25s)) << AllLines(a);
    EXPECT_EQ(a.CountLog(tcpLine), 1u) << AllLines(a);
    EXPECT_EQ(a.CountLog(httpLine), 1u) << AllLines(a);
}

}  // namespace
}  // namespace vt
