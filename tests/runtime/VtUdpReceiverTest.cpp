/*
 * Drives the UDP receiver in one process: datagrams go out from plain sockets on loopback, and the
 * fixture's Pump runs the receiver's io_context as the host's main loop would, then drains the
 * shared queue. The cases check which frames are queued and which are dropped without a log line,
 * and the log lines of moving, stopping and restarting the listener. They also cover a port
 * already taken, and the count and delayed warning of datagrams lost while the queue is over its
 * limit. The last cases send a flood from another thread and read the default port from the
 * command line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "config/VtCommandLine.h"
#include "receivers/VtReceivers.h"
#include "support/ReceiverTestSupport.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using asio::ip::udp;
using test::TLogEntry;
using namespace std::chrono_literals;

// Builds the frame the receiver parses: "<MSG>", the code, "&", the decimal length of the base64
// text, "<DTL>", then that text. For the packet "abc" the base64 is "YWJj", 4 characters, giving
// "<MSG>2130706436&4<DTL>YWJj", the first case of the table below.
std::string Frame(std::string_view packet) {
    const std::string b64 = TVtTransporter::EncodeBase64(packet);
    return "<MSG>2130706436&" + std::to_string(b64.size()) + "<DTL>" + b64;
}

// The message the receiver is expected to build from a packet, so a queued message can be compared
// whole with operator== rather than field by field.
TVantrelMessage FromPacket(std::string_view packet) {
    TVantrelMessage m;
    m.SetAsTransportPacket(packet);
    return m;
}

// Binds port 0 to get a port from the system and closes the socket on return; the port is only
// likely to stay free until the test binds it.
uint16_t FreeUdpPort() {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(udp::v4(), 0));
    return s.local_endpoint().port();
}

// Each test gets a receiver already listening on a port the system chose; Queue and Host come from
// TQueueFixture, and the receiver's handlers run only while Pump or a test runs Io.
class UdpReceiver : public ::testing::Test, public test::TQueueFixture {
protected:
    // Port 0 lets the system pick a free port, read back from ListeningPort; the log is cleared
    // last so that each test sees only the lines its own steps cause.
    void SetUp() override {
        Receiver.SetPort(0);
        Receiver.SetActive(true);
        ASSERT_TRUE(Receiver.Listening());
        Port = Receiver.ListeningPort();
        ASSERT_NE(Port, 0);
        Host.ClearLog();
    }

    // A fresh socket per datagram, opened for the address's family so that an IPv6 target gets an
    // IPv6 socket; send_to blocks until the datagram is handed to the system, and the socket
    // closes on return.
    void SendTo(const asio::ip::address& address, uint16_t port, std::string_view datagram) {
        udp::socket s(ClientIo);
        s.open(address.is_v6() ? udp::v6() : udp::v4());
        s.send_to(asio::buffer(datagram.data(), datagram.size()), udp::endpoint(address, port));
    }
    void Send(std::string_view datagram) { SendTo(asio::ip::make_address("127.0.0.1"), Port, datagram); }

    // Runs the main loop, as the host does, until `n` messages are queued or
    // the time is up.
    std::vector<std::unique_ptr<TVantrelMessage>> Pump(size_t n, std::chrono::milliseconds limit = 5s) {
        // Everything taken in the last pass is kept, so the result can hold more than n messages;
        // it holds fewer when the limit runs out first, which callers check by its size.
        std::vector<std::unique_ptr<TVantrelMessage>> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            // A run that finds no work leaves the context stopped, and a stopped context runs
            // nothing until restart, so each pass restarts it before running for 5 ms.
            Io.restart();
            Io.run_for(5ms);
            while (auto m = Queue.TakeFirst()) out.push_back(std::move(m));
        }
        return out;
    }

    asio::io_context ClientIo;
    asio::io_context Io;
    // Declared after Io, so Io is built before the receiver that uses it and destroyed after it.
    TVtUdpReceiver Receiver{Queue, Io};
    uint16_t Port = 0;
};

TEST_F(UdpReceiver, QueuesValidFramesAndDropsTheRestWithoutATrace) {
    const std::string sentinel = Frame("MsgText=sentinel");
    const struct {
        const char* Name;
        std::string Datagram;
        std::optional<std::string> Packet;  // the packet text queued; nullopt: dropped
    } cases[] = {
        {"three-character packet", "<MSG>2130706436&4<DTL>YWJj", "abc"},
        {"trailing CR LF", "<MSG>2130706436&4<DTL>YWJj\r\n", "abc"},
        {"leading blanks", "   <MSG>2130706436&4<DTL>YWJj", "abc"},
        {"length not matching", "<MSG>2130706436&99<DTL>YWJj", "abc"},
        {"a real packet", Frame("<BOM>MsgText=hello|DispatchID=D<EOM>"), "<BOM>MsgText=hello|DispatchID=D<EOM>"},
        {"Latin-1 character", Frame("MsgText=caf\xC3\xA9"), "MsgText=caf\xC3\xA9"},
        {"character above U+00FF", Frame("MsgText=\xE2\x82\xAC"), "MsgText=?"},
        {"compressed code", "<MSG>2130706437&4<DTL>YWJj", std::nullopt},
        {"length 0", "<MSG>2130706436&0<DTL>YWJj", std::nullopt},
        {"no '&'", "<MSG>2130706436<DTL>YWJj", std::nullopt},
        {"no '<DTL>'", "<MSG>2130706436&4YWJj", std::nullopt},
        {"not starting with <MSG>", "x<MSG>2130706436&4<DTL>YWJj", std::nullopt},
        {"faulty base64", "<MSG>2130706436&4<DTL>Y!Jj", std::nullopt},
        {"value a property cannot take", Frame("MsgType=abc"), std::nullopt},
    };
    // Each case is followed by the sentinel, so waiting for one message (case dropped) or two
    // (case queued), with the sentinel last, shows the case was dealt with before the next is
    // sent. Leading blanks, a trailing CR LF and a length field that disagrees with the base64 are
    // tolerated, while a character above U+00FF becomes "?".
    for (const auto& tc : cases) {
        Send(tc.Datagram);
        Send(sentinel);
        auto msgs = Pump(tc.Packet ? 2 : 1);
        ASSERT_EQ(msgs.size(), tc.Packet ? 2u : 1u) << tc.Name;
        if (tc.Packet) {
            // Compared whole, so the queued message must equal one built straight from the
            // expected packet, not only in its text.
            EXPECT_EQ(*msgs[0], FromPacket(*tc.Packet)) << tc.Name;
        }
        EXPECT_EQ(msgs.back()->MsgText(), "sentinel") << tc.Name;
    }
    // No dropped case left a log line: drops of malformed frames are silent.
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(UdpReceiver, TheLargestDatagramsAreTakenWhole) {
    // "MsgText=" plus 48000 characters is 48008 bytes, whose base64 is 4 × 16003 = 64012
    // characters; with the 26-byte header the datagram is 64038 bytes, close to the 65507 bytes an
    // IPv4 UDP datagram can carry.
    const std::string text(48000, 'q');  // base64 of the packet: about 64000 bytes
    Send(Frame("MsgText=" + text));
    auto msgs = Pump(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->MsgText(), text);
}

TEST_F(UdpReceiver, Ipv6LoopbackSendersAreHeard) {
    // Skipped where the system has no ::1; otherwise the receiver must hear IPv6 senders on the
    // same port as IPv4 ones.
    if (!test::Ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback here";
    SendTo(asio::ip::make_address("::1"), Port, Frame("MsgText=six"));
    auto msgs = Pump(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->MsgText(), "six");
}

TEST_F(UdpReceiver, SetPortWhileListeningMovesTheListener) {
    const uint16_t next = FreeUdpPort();
    Receiver.SetPort(next);
    // The move is logged as one switching line followed by one or more listening lines, each
    // naming the new port; their number is left open.
    const std::vector<TLogEntry> moveLog = Host.Log();
    ASSERT_GE(moveLog.size(), 2u);
    // The fixture set port 0, which the switching line names as such rather than as the port the
    // system picked.
    EXPECT_EQ(moveLog[0], (TLogEntry{lmInfo, "UDP Receiver switching from port 0 to port " + std::to_string(next)}));
    for (size_t i = 1; i < moveLog.size(); ++i) {
        EXPECT_EQ(moveLog[i].Type, lmInfo);
        EXPECT_TRUE(test::NamesWildcard(moveLog[i].Text, "UDP Receiver listening on ", next)) << moveLog[i].Text;
    }
    EXPECT_TRUE(Receiver.Listening());
    EXPECT_EQ(Receiver.ListeningPort(), next);
    SendTo(asio::ip::make_address("127.0.0.1"), next, Frame("MsgText=moved"));
    auto msgs = Pump(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->MsgText(), "moved");

    Host.ClearLog();
    // Setting the port it already has does nothing, not even a log line; an out-of-range port
    // throws and leaves the port as it was.
    Receiver.SetPort(next);
    EXPECT_TRUE(Host.Log().empty());
    EXPECT_THROW(Receiver.SetPort(70000), EVtRangeError);
    EXPECT_EQ(Receiver.Port(), next);
}

TEST_F(UdpReceiver, DeactivateStopsListeningAndLaterDatagramsAreNotRead) {
    // Stopping logs exactly one line and closes the socket, so a datagram sent afterwards is never
    // read, even with the loop running for 100 ms.
    Receiver.SetActive(false);
    EXPECT_FALSE(Receiver.Listening());
    EXPECT_EQ(Host.Log(), (std::vector<TLogEntry>{{lmInfo, "UDP Receiver Stopped"}}));
    Send(Frame("MsgText=late"));
    EXPECT_TRUE(Pump(1, 100ms).empty());

    // Started again on a port of the system's choosing.
    Receiver.SetActive(true);
    // Port 0 is still set, so the new listener may get another port; Port is updated because Send
    // targets it.
    ASSERT_TRUE(Receiver.Listening());
    Port = Receiver.ListeningPort();
    Send(Frame("MsgText=again"));
    auto msgs = Pump(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->MsgText(), "again");
}

TEST_F(UdpReceiver, DestroyedWhileListeningLeavesNothingForTheMainLoop) {
    // A second receiver sharing the fixture's queue and loop; it is built with the default port
    // 3435 and moved to 0 before starting, as its first log line shows.
    auto other = std::make_unique<TVtUdpReceiver>(Queue, Io);
    other->SetPort(0);
    other->SetActive(true);
    const uint16_t port = other->ListeningPort();
    // Destroyed while listening: a datagram sent to its old port must not be queued later by a
    // handler left on the shared loop, while the fixture's receiver still works.
    other.reset();
    const std::vector<std::string> log = LogTexts();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 2),
              (std::vector<std::string>{"UDP Receiver switching from port 3435 to port 0", "UDP Receiver Started"}));
    // Port 0 is named as the port the system picked.
    for (size_t i = 2; i < log.size(); ++i)
        EXPECT_TRUE(test::NamesWildcard(log[i], "UDP Receiver listening on ", port)) << log[i];
    // If this datagram were still read, Pump would return it beside or instead of "here" and the
    // checks below would fail.
    SendTo(asio::ip::make_address("127.0.0.1"), port, Frame("MsgText=gone"));
    Send(Frame("MsgText=here"));
    auto msgs = Pump(1);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]->MsgText(), "here");
}

TEST_F(UdpReceiver, PortInUseIsLoggedAndLeavesTheReceiverMarkedActive) {
    // Holds the port so that binding it again fails with address in use.
    udp::socket busy(ClientIo, udp::endpoint(udp::v4(), 0));
    const uint16_t taken = busy.local_endpoint().port();
    TVtUdpReceiver other(Queue, Io);
    // Setting the port on an inactive receiver only stores it, without binding.
    other.SetPort(taken);
    Host.ClearLog();
    other.SetActive(true);
    std::vector<TLogEntry> log = Host.Log();
    // Exactly four lines: started, an error naming the port, the socket warning and stopped; the
    // error is checked alone because its text names the port by wildcard, then removed so the rest
    // can be compared whole.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].Type, lmError);
    EXPECT_TRUE(test::NamesWildcard(log[1].Text, "UDP Receiver is not listening on ", taken)) << log[1].Text;
    log.erase(log.begin() + 1);
    EXPECT_EQ(log,
              (std::vector<TLogEntry>{
                  {lmInfo, "UDP Receiver Started"},
                  {lmWarning, "UDP Receiver could not allocate a socket (" +
                                  asio::error::make_error_code(asio::error::address_in_use).message() + ")"},
                  {lmInfo, "UDP Receiver Stopped"}}));
    // The failed bind leaves the receiver active but not listening.
    EXPECT_TRUE(other.Active());
    EXPECT_FALSE(other.Listening());

    Host.ClearLog();
    // On the listening fixture receiver the same port throws, yet the new port is kept and the old
    // listener is gone.
    EXPECT_THROW(Receiver.SetPort(taken), EVtSocketError);
    EXPECT_EQ(Receiver.Port(), taken);
    EXPECT_FALSE(Receiver.Listening());
}

// UDP cannot hold its senders back: while the queue is above its limit the
// datagrams are dropped and counted, and one warning tells how many once the
// queue has room again (at most one every 10 s).
TEST_F(UdpReceiver, AboveTheQueuesLimitDatagramsAreDroppedCountedAndWarnedAboutOnce) {
    const std::string dropped = "UDP messages dropped: the queue is full";
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const std::string& t : LogTexts()) n += t.find(text) != std::string::npos ? 1 : 0;
        return n;
    };
    // Runs the main loop, taking nothing from the queue.
    const auto runFor = [&](std::chrono::milliseconds d) {
        Io.restart();
        Io.run_for(d);
    };
    // A limit of 1 message, with a second limit of 2^40 that these few messages never reach; the
    // two empty messages put the queue over.
    Queue.SetLimits(1, int64_t{1} << 40);
    Queue.AddMessage(std::make_unique<TVantrelMessage>());
    Queue.AddMessage(std::make_unique<TVantrelMessage>());
    ASSERT_TRUE(Queue.OverLimit());

    for (int i = 0; i < 5; ++i) Send(Frame("MsgText=lost " + std::to_string(i)));
    // Each wait step runs the loop for 5 ms, until all five datagrams are counted as dropped.
    ASSERT_TRUE(test::WaitUntil([&] {
        runFor(5ms);
        return Receiver.DroppedDatagrams() >= 5;
    }));
    // Another 600 ms of the loop while the queue is still full: the count stays at five and no
    // warning appears.
    runFor(600ms);
    EXPECT_EQ(Receiver.DroppedDatagrams(), 5u);
    EXPECT_EQ(Queue.Backlog(), 2) << "nothing dropped is queued";
    EXPECT_EQ(count(dropped), 0u) << "told only when the episode is over";

    // Room again: the episode is told, once, with its count, even though no
    // datagram follows; then datagrams are queued again.
    Queue.Empty(false);
    // Waits, running the loop in 5 ms steps, for the first warning line.
    ASSERT_TRUE(test::WaitUntil([&] {
        runFor(5ms);
        return count(dropped) > 0;
    }));
    // One warning carrying the episode's count, 5, in front of the text.
    EXPECT_EQ(count("5 " + dropped), 1u);
    Send(Frame("MsgText=kept"));
    const auto kept = Pump(1);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->MsgText(), "kept");

    // A second episode so soon after is not told yet, but counted.
    Queue.AddMessage(std::make_unique<TVantrelMessage>());
    Queue.AddMessage(std::make_unique<TVantrelMessage>());
    Send(Frame("MsgText=lost again"));
    ASSERT_TRUE(test::WaitUntil([&] {
        runFor(5ms);
        return Receiver.DroppedDatagrams() >= 6;
    }));
    Queue.Empty(false);
    runFor(600ms);
    // Still one warning, the second episode falling within 10 s of the first; the count is
    // cumulative, 5 + 1 = 6, so telling an episode does not reset it.
    EXPECT_EQ(count(dropped), 1u) << "two warnings within 10 s";
    EXPECT_EQ(Receiver.DroppedDatagrams(), 6u);
}

// Datagrams are read and decoded on the receiver's own thread while the main
// loop reports the drops and the queue fills and empties: every datagram
// that reached the socket is queued or counted as dropped, in the order
// sent, and a stop in the middle of a flood ends cleanly.
TEST(UdpReceiverConcurrent, AFloodIsQueuedInOrderOrCountedWhileTheQueueFillsAndEmpties) {
    // Its own fixture and loop, so the receiver's thread and a sender thread run beside a main
    // loop the test drives itself.
    test::TQueueFixture f;
    asio::io_context io;
    TVtUdpReceiver receiver(f.Queue, io);
    receiver.SetPort(0);
    receiver.SetActive(true);
    ASSERT_TRUE(receiver.Listening());
    const uint16_t port = receiver.ListeningPort();
    // The queue starts above its limit: the first half is dropped.
    f.Queue.SetLimits(40, int64_t{1} << 40);
    // 41 messages against a limit of 40 put the queue over from the start.
    for (int i = 0; i < 41; ++i) f.Queue.AddMessage(std::make_unique<TVantrelMessage>());

    // The sender pauses after the first 1500 datagrams until secondHalf is set, so every datagram
    // of the first half meets a full queue.
    constexpr int kHalf = 1500;
    std::atomic<bool> secondHalf{false}, sent{false};
    std::thread sender([&] {
        asio::io_context clientIo;
        udp::socket s(clientIo, udp::v4());
        const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
        for (int i = 0; i < 2 * kHalf; ++i) {
            if (i == kHalf)
                while (!secondHalf) std::this_thread::sleep_for(1ms);
            const std::string d = Frame("MsgText=" + std::to_string(i));
            s.send_to(asio::buffer(d), to);
            // Bursts, then a pause: the socket's buffer never overflows, so
            // what is lost is lost to the full queue only.
            if (i % 50 == 49) std::this_thread::sleep_for(5ms);
        }
        sent = true;
    });
    // The main loop runs the drop report meanwhile.
    const auto runFor = [&](std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    };
    // Runs the loop in 3 ms steps, for up to 30 s, until all 1500 of the first half are counted as
    // dropped.
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            runFor(3ms);
            return receiver.DroppedDatagrams() >= static_cast<uint64_t>(kHalf);
        },
        30s));
    // Still 41: nothing of the first half was queued.
    EXPECT_EQ(f.Queue.Backlog(), 41);
    // Emptying removes the 41 filler messages before draining, so every message taken below is one
    // the sender numbered, which stoi can parse.
    f.Queue.Empty(false);
    secondHalf = true;
    // Now the queue is taken now and then, so that it has room and fills
    // again as it goes.
    std::vector<int> taken;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    uint64_t accounted = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        runFor(3ms);
        while (auto m = f.Queue.TakeFirst()) taken.push_back(std::stoi(m->MsgText()));
        // Every datagram sent ends either taken from the queue or counted as dropped, so the loop
        // stops once the sender is done and the two add up to 3000.
        accounted = taken.size() + receiver.DroppedDatagrams();
        if (sent && accounted >= static_cast<uint64_t>(2 * kHalf)) break;
    }
    sender.join();
    // Equality shows nothing was lost other than to the queue's limit and nothing was counted
    // twice.
    EXPECT_EQ(accounted, static_cast<uint64_t>(2 * kHalf));
    EXPECT_FALSE(taken.empty());
    // Sorted with no adjacent equal values means strictly increasing: queued in the order sent,
    // each at most once.
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a datagram queued twice";
    // Room again: the drops are told.
    runFor(600ms);
    // The loop ran 600 ms first, so the report of the drops could run now that the queue has room.
    bool told = false;
    for (const std::string& t : f.LogTexts()) told = told || t.find("UDP messages dropped: the queue is full") != std::string::npos;
    EXPECT_TRUE(told);

    // A stop while datagrams keep coming.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        asio::io_context clientIo;
        udp::socket s(clientIo, udp::v4());
        const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
        // The error_code form of send_to is used below, so sends that fail once the receiver stops
        // do not throw in this thread.
        const std::string d = Frame("MsgText=flood");
        asio::error_code ec;
        while (!stop) s.send_to(asio::buffer(d), to, 0, ec);
    });
    // Lets the flood reach the receiver before stopping it mid-stream.
    std::this_thread::sleep_for(50ms);
    receiver.SetActive(false);
    // Listening is false as soon as SetActive(false) returns, with datagrams still arriving.
    EXPECT_FALSE(receiver.Listening());
    stop = true;
    flood.join();
    // A last run of the loop lets any handler left from the stop run before the receiver and loop
    // go out of scope.
    runFor(300ms);
}

TEST(UdpReceiverPort, ComesFromTheCommandLineOr3435) {
    test::TQueueFixture f;
    asio::io_context io;
    const struct {
        std::vector<std::string> Args;
        int32_t Port;
    } cases[] = {
        {{}, 3435}, {{"-UDPPort=4001"}, 4001}, {{"/udpport=0x0FA1"}, 4001}, {{"-UDPPort=65536"}, 3435},
        {{"-UDPPort="}, 3435}, {{"-TCPPort=4001"}, 3435},
    };
    // A missing, empty, out-of-range or unrelated option leaves the default 3435; the slash
    // prefix, any letter case and a hex value are read, 0x0FA1 being 4001.
    for (const auto& tc : cases) {
        InitVtCommandLine(tc.Args);
        TVtUdpReceiver r(f.Queue, io);
        EXPECT_EQ(r.Port(), tc.Port);
        // Constructing a receiver never starts it.
        EXPECT_FALSE(r.Active());
    }
    // Resets the command line so later tests see none of these options.
    InitVtCommandLine(std::vector<std::string>{});
    // None of the rejected values is logged.
    EXPECT_TRUE(f.Host.Log().empty());
}

}  // namespace
}  // namespace vt
