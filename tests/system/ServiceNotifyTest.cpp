// The real vtdispatcher under a stand-in service manager: a datagram socket
// of the test's own in NOTIFY_SOCKET. READY=1 only once every receiver takes
// clients, RELOADING=1 (with the monotonic time) and READY=1 around a reload,
// STOPPING=1 at the stop, the STATUS= line, and the watchdog's keep-alive,
// which stops while the dispatch thread is held and comes back after.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/VtClientChannels.h"
#include "core/VantrelMessage.h"
#include "support/DispatcherProcess.h"
#include "support/NotifySocket.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::TNotifySocket;
using test::TTempFolders;

TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("NotifyTest");
    m.SetComputerName("HOST1");
    m.SetProcessID(77);
    return m;
}

// The monotonic clock in microseconds, as the service manager reads it.
uint64_t MonotonicMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool IsStatus(const std::string& datagram, const std::string& text) {
    return TNotifySocket::Value(datagram, "STATUS") == text;
}

class ServiceNotify : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "VANTREL_TEST_HOLD_FIFO"})
            Folders.SetEnv(name, std::nullopt);
    }

    // From here on, programs started tell the test's socket.
    void Listen() {
        Notify.emplace(Folders.Root() / "notify.sock");
        Folders.SetEnv("NOTIFY_SOCKET", Notify->Path());
    }

    std::string Log() const { return D.LogText(); }
    std::string File(const char* name) const { return "File[Path=" + (Folders.Root() / name).string() + "]"; }
    void RegisterOverTcp(const std::string& id) {
        TVtTcpChannel tcp("127.0.0.1", D.TcpPort());
        tcp.SendMessage(Entry(91, id, File("r.vtl")), TVtPayloadFormat::Packet);
        ASSERT_TRUE(D.WaitForLog("Dispatch ID " + id + " registered")) << Log();
    }

    TTempFolders Folders;
    TDispatcherProcess D{Folders};
    std::optional<TNotifySocket> Notify;
};

TEST_F(ServiceNotify, ReadyComesOnlyWhenTheLocalSocketTcpAndUdpTakeClients) {
    Listen();
    ASSERT_TRUE(D.Launch());
    const std::optional<size_t> ready = Notify->WaitFor("READY=1", 20s);
    ASSERT_TRUE(ready) << Notify->Text() << Log();
    // Nothing said before: no READY=1 ahead of the sockets.
    EXPECT_EQ(*ready, 0u) << Notify->Text();

    // Right away, each receiver: a connection that is refused, or a datagram
    // sent to a port nobody has bound yet, would lose the registration.
    // TCP and UDP first: the local socket's replies wait for the main loop.
    {
        TVtTcpChannel tcp("127.0.0.1", D.TcpPort());
        TVtUdpChannel udp("127.0.0.1", D.UdpPort());
        udp.SendMessage(Entry(91, "Udp", File("u.vtl")), TVtPayloadFormat::Packet);
        TVtLocalChannel local(D.SocketPath());
        tcp.SendMessage(Entry(91, "Tcp", File("t.vtl")), TVtPayloadFormat::Packet);
        local.SendMessage(Entry(91, "Local", File("l.vtl")), TVtPayloadFormat::Packet);
    }
    for (const char* id : {"Local", "Tcp", "Udp"})
        EXPECT_TRUE(D.WaitForLog(std::string("Dispatch ID ") + id + " registered")) << id << "\n" << Log();
    EXPECT_EQ(D.Stop(), 0);
}

// A port in use is logged and the dispatcher runs without that receiver, as
// it does outside a service: READY=1 does not wait for it, and the status
// line names it.
TEST_F(ServiceNotify, AReceiverThatCannotListenDoesNotHoldReadyBack) {
    // Started before the socket is there, so that it tells nobody.
    TTempFolders blockerFolders;
    TDispatcherProcess blocker(blockerFolders);
    ASSERT_TRUE(blocker.Start());
    Folders.PointEnvironmentHere();
    Listen();
    TDispatcherProcess d(
        Folders, {"-TCPPort=" + std::to_string(blocker.TcpPort()), "-UDPPort=" + std::to_string(test::FreeUdpPort())},
        false);
    ASSERT_TRUE(d.Launch());
    ASSERT_TRUE(Notify->WaitFor("READY=1", 20s)) << Notify->Text() << d.LogText();
    const std::optional<size_t> status =
        Notify->WaitFor([](const std::string& g) { return TNotifySocket::Value(g, "STATUS").has_value(); });
    ASSERT_TRUE(status) << Notify->Text();
    EXPECT_EQ(TNotifySocket::Value(Notify->Received()[*status], "STATUS"),
              "Queue 0 messages, 0 bindings, TCP not listening");
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_EQ(blocker.Stop(), 0);
}

// A reload that applies the file and one that cannot read it both end in
// READY=1: the service manager must not be left waiting in "reloading".
TEST_F(ServiceNotify, ReloadSaysReloadingWithTheClockThenReady) {
    struct TCase {
        const char* Name;
        bool Unreadable;
        const char* Logged;
    };
    for (const TCase c : {TCase{"settings file read", false, "Settings reloaded from"},
                          TCase{"settings file unreadable", true, "Settings could not be reloaded from"}}) {
        SCOPED_TRACE(c.Name);
        TTempFolders folders;
        TNotifySocket notify(folders.Root() / "notify.sock");
        folders.SetEnv("NOTIFY_SOCKET", notify.Path());
        TDispatcherProcess d(folders);
        TTempFolders::WriteFile(d.SettingsFile(), "[Ports]\r\nMonitorPorts=1\r\n");
        ASSERT_TRUE(d.Start());
        ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Text();
        {
            TVtTcpChannel tcp("127.0.0.1", d.TcpPort());
            tcp.SendMessage(Entry(91, "Bound", "File[Path=" + (folders.Root() / "b.vtl").string() + "]"),
                            TVtPayloadFormat::Packet);
        }
        ASSERT_TRUE(d.WaitForLog("Dispatch ID Bound registered")) << d.LogText();
        if (c.Unreadable) {
            fs::remove(d.SettingsFile());
            fs::create_directory(d.SettingsFile());
        }
        notify.Drain();

        const uint64_t before = MonotonicMicroseconds();
        d.Signal("HUP");
        const std::optional<size_t> reloading = notify.WaitFor("RELOADING=1");
        const uint64_t after = MonotonicMicroseconds();
        ASSERT_TRUE(reloading) << notify.Text() << d.LogText();
        EXPECT_EQ(*reloading, 0u) << notify.Text();
        // The time travels in the same datagram, and is the time of the reload.
        const std::optional<std::string> usec = TNotifySocket::Value(notify.Received()[*reloading], "MONOTONIC_USEC");
        ASSERT_TRUE(usec) << notify.Text();
        const uint64_t at = std::stoull(*usec);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);

        ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Text() << d.LogText();
        EXPECT_TRUE(d.WaitForLog(c.Logged)) << d.LogText();
        // The status after the reload counts the binding made before it.
        EXPECT_TRUE(notify.WaitFor([](const std::string& g) { return IsStatus(g, "Queue 0 messages, 1 binding"); }))
            << notify.Text();
        EXPECT_EQ(notify.Count("RELOADING=1"), 1u) << notify.Text();
        EXPECT_EQ(d.Stop(), 0);
    }
}

TEST_F(ServiceNotify, StopSaysStopping) {
    Listen();
    ASSERT_TRUE(D.Start());
    ASSERT_TRUE(Notify->WaitFor("READY=1")) << Notify->Text();
    EXPECT_EQ(Notify->Count("STOPPING=1"), 0u);
    EXPECT_EQ(D.Stop(), 0);
    // The program has ended: its datagrams are all in the socket by now.
    const std::optional<size_t> stopping = Notify->WaitFor("STOPPING=1", 1s);
    ASSERT_TRUE(stopping) << Notify->Text();
    while (Notify->Receive(200ms)) {}
    // Not ready again once the stop began.
    for (size_t i = *stopping; i < Notify->Received().size(); ++i)
        EXPECT_FALSE(TNotifySocket::Has(Notify->Received()[i], "READY=1")) << Notify->Text();
}

// The status line follows the dispatcher without a reload: a binding made
// after the start shows in a later line.
TEST_F(ServiceNotify, StatusLineIsRefreshedWhileRunning) {
    Listen();
    ASSERT_TRUE(D.Start());
    EXPECT_TRUE(Notify->WaitFor([](const std::string& g) { return IsStatus(g, "Queue 0 messages, 0 bindings"); }))
        << Notify->Text();
    RegisterOverTcp("One");
    RegisterOverTcp("Two");
    EXPECT_TRUE(Notify->WaitFor([](const std::string& g) { return IsStatus(g, "Queue 0 messages, 2 bindings"); }, 30s))
        << Notify->Text();
    EXPECT_EQ(D.Stop(), 0);
}

// WATCHDOG_PID names the process the keep-alive is asked of: another one's
// watchdog is none of the dispatcher's business.
TEST_F(ServiceNotify, WatchdogOnlyWhenAskedOfThisProcess) {
    struct TCase {
        const char* Name;
        std::optional<std::string> Pid;
        bool On;
    };
    for (const TCase& c :
         {TCase{"no WATCHDOG_PID", std::nullopt, true}, TCase{"another process's", std::to_string(1), false}}) {
        SCOPED_TRACE(c.Name);
        TTempFolders folders;
        TNotifySocket notify(folders.Root() / "notify.sock");
        folders.SetEnv("NOTIFY_SOCKET", notify.Path());
        folders.SetEnv("WATCHDOG_USEC", "1000000");
        folders.SetEnv("WATCHDOG_PID", c.Pid);
        TDispatcherProcess d(folders);
        ASSERT_TRUE(d.Start());
        ASSERT_TRUE(notify.WaitFor("READY=1")) << notify.Text();
        if (c.On) {
            EXPECT_TRUE(d.WaitForLog("Service watchdog on: keep-alive every 500 ms")) << d.LogText();
            EXPECT_TRUE(notify.WaitFor("WATCHDOG=1")) << notify.Text();
        } else {
            // Four half intervals, and the start before them.
            EXPECT_FALSE(notify.WaitFor("WATCHDOG=1", 2s)) << notify.Text();
            EXPECT_EQ(d.CountLog("Service watchdog on"), 0u) << d.LogText();
        }
        EXPECT_EQ(d.Stop(), 0);
    }
}

// The keep-alive comes every half interval while the dispatch thread makes
// progress, stops while the thread is held in the middle of a message with
// more waiting, and comes back once it moves again.
TEST_F(ServiceNotify, WatchdogStopsWhileTheDispatchThreadIsHeld) {
    const fs::path fifo = Folders.Root() / "hold.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Folders.SetEnv("VANTREL_TEST_HOLD_FIFO", fifo.string());
    Folders.SetEnv("WATCHDOG_USEC", "1000000");
    Listen();
    ASSERT_TRUE(D.Start());
    ASSERT_TRUE(Notify->WaitFor("READY=1")) << Notify->Text();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Notify->WaitFor("WATCHDOG=1")) << i << "\n" << Notify->Text() << Log();

    TVtTcpChannel tcp("127.0.0.1", D.TcpPort());
    tcp.SendMessage(Entry(1, "VtTestHold", "holds the dispatch thread"), TVtPayloadFormat::Packet);
    for (int i = 0; i < 3; ++i) tcp.SendMessage(Entry(1, "Waiting", "queued behind it"), TVtPayloadFormat::Packet);
    ASSERT_TRUE(D.WaitForLog("Dispatch thread has made no progress for over 500 ms", 20s)) << Log();
    // The line is written instead of a keep-alive: everything sent before it
    // has arrived, and nothing may come after it while the thread is held.
    Notify->Drain();
    EXPECT_FALSE(Notify->WaitFor("WATCHDOG=1", 2s)) << Notify->Text();
    EXPECT_TRUE(D.Running());

    // Opening the FIFO's other end lets the thread go on.
    { std::ifstream release(fifo); }
    ASSERT_TRUE(D.WaitForLog("Dispatch thread makes progress again")) << Log();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Notify->WaitFor("WATCHDOG=1")) << i << "\n" << Notify->Text();
    EXPECT_EQ(D.Stop(), 0);
}

}  // namespace
}  // namespace vt
