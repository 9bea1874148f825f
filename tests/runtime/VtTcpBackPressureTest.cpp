// Back-pressure: a TCP connection stops reading while the queue's backlog is
// above the queue's limit (TVantrelMessageQueue::WaitForRoom), with a small
// limit so that the tests stay quick. The local channel holds its
// connections back on its own (VtLocalHoldBackTest); UDP drops.

#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "receivers/VtReceivers.h"
#include "support/ReceiverTestSupport.h"
#include "transporters/VtTransporters.h"

namespace vt {
namespace {

using test::Bytes;
using test::TLogEntry;
using test::TTcpTestClient;
using namespace std::chrono_literals;

constexpr int64_t kLimit = 100;

Bytes Frames(int count) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
        const Bytes f = test::PacketFrame(test::Packet("MsgText=" + std::to_string(i)));
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

class TcpBackPressureConcurrent : public ::testing::Test {
protected:
    void SetUp() override {
        Receiver.SetPort(0);
        Receiver.SetActive(true);
        ASSERT_TRUE(Receiver.Listening());
        Host.ClearLog();
    }
    std::unique_ptr<TTcpTestClient> Connect() {
        auto c = std::make_unique<TTcpTestClient>();
        EXPECT_TRUE(c->Connect(Receiver.ListeningPort()));
        return c;
    }
    // Every queued message's text, taken until `n` arrived or the time is up.
    std::vector<std::string> TakeTexts(size_t n, std::chrono::milliseconds limit) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            if (auto m = Queue.TakeFirst())
                out.push_back(m->MsgText());
            else
                std::this_thread::sleep_for(1ms);
        }
        return out;
    }

    TVtEvent Event{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue Queue{&Event, kLimit};
    test::TRecordingHost Host;
    TVtTcpReceiver Receiver{Queue};
};

TEST_F(TcpBackPressureConcurrent, AConnectionHeldBackByAFullQueueResumesAndLosesNothing) {
    constexpr int kCount = 20000;
    // Nobody takes messages until the queue has been full for a while; then
    // everything is taken.
    int64_t heldAt = 0;
    std::vector<std::string> texts;
    std::thread dispatcher([&] {
        test::WaitUntil([&] { return Queue.Backlog() > kLimit; }, 20s);
        std::this_thread::sleep_for(300ms);
        heldAt = Queue.Backlog();
        texts = TakeTexts(kCount, 30s);
    });
    auto c = Connect();
    const Bytes replies = c->Exchange(Frames(kCount), kCount * 4, 40s);
    dispatcher.join();

    EXPECT_GT(heldAt, kLimit);
    // One read (16 KiB at first) overshoots the limit, but no more.
    EXPECT_LT(heldAt, kCount / 4) << "the connection went on reading into a full queue";
    EXPECT_EQ(replies, test::Replies(kCount));
    ASSERT_EQ(texts.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(texts[static_cast<size_t>(i)], std::to_string(i));
    EXPECT_EQ(Queue.Backlog(), 0);
    EXPECT_TRUE(Host.Log().empty());
}

// Many connections held back at once, each in the middle of a buffer of
// frames: every one resumes where it stopped once the queue has room, and
// none loses or reorders a frame.
TEST_F(TcpBackPressureConcurrent, ManyConnectionsHeldInTheMiddleOfTheirFramesAllResumeInOrder) {
    constexpr int kConnections = 8, kEach = 1500;
    std::vector<std::unique_ptr<TTcpTestClient>> clients;
    for (int c = 0; c < kConnections; ++c) {
        clients.push_back(Connect());
        Bytes all;
        for (int i = 0; i < kEach; ++i) {
            const Bytes f = test::PacketFrame(test::Packet("MsgText=" + std::to_string(c) + "-" + std::to_string(i)));
            all.insert(all.end(), f.begin(), f.end());
        }
        clients.back()->Send(all);
    }
    // The queue stays full for a while: every connection is held.
    ASSERT_TRUE(test::WaitUntil([&] { return Queue.Backlog() > kLimit; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(Queue.Backlog(), kConnections * kEach / 2) << "connections went on reading into a full queue";
    // Then it is taken slowly, so that the connections are held and resumed
    // many times.
    std::map<std::string, std::vector<int>> perConnection;
    size_t taken = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (taken < static_cast<size_t>(kConnections * kEach) && std::chrono::steady_clock::now() < deadline) {
        auto m = Queue.TakeFirst();
        if (!m) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const std::string t = m->MsgText();
        const size_t dash = t.find('-');
        perConnection[t.substr(0, dash)].push_back(std::stoi(t.substr(dash + 1)));
        ++taken;
    }
    ASSERT_EQ(perConnection.size(), static_cast<size_t>(kConnections));
    for (const auto& [name, seq] : perConnection) {
        ASSERT_EQ(seq.size(), static_cast<size_t>(kEach)) << name;
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seq[static_cast<size_t>(i)], i) << name;
    }
    for (auto& c : clients) EXPECT_EQ(c->Read(kEach * 4, 10s), test::Replies(kEach));
    EXPECT_TRUE(Host.Log().empty());
}

TEST_F(TcpBackPressureConcurrent, DeactivatingEndsAConnectionHeldBackByAFullQueueAtOnce) {
    auto c = Connect();
    c->Send(Frames(3000));
    // The frames of the read that went past the limit are queued, then the
    // connection waits.
    int64_t held = 0;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            const int64_t before = Queue.Backlog();
            std::this_thread::sleep_for(20ms);
            held = Queue.Backlog();
            return held > kLimit && held == before;
        },
        10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Queue.Backlog(), held) << "the connection went on reading into a full queue";
    ASSERT_EQ(Receiver.OpenConnections(), 1u);

    const auto start = std::chrono::steady_clock::now();
    auto stopped = std::async(std::launch::async, [&] { Receiver.SetActive(false); });
    const bool prompt = stopped.wait_for(5s) == std::future_status::ready;
    if (!prompt) Queue.Empty(false);  // room for the stuck connection, so that the test ends
    stopped.get();
    EXPECT_TRUE(prompt) << "the connection went on waiting for room in the queue";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(Receiver.OpenConnections(), 0u);
    EXPECT_EQ(Queue.Backlog(), prompt ? held : 0) << "nothing more was read";
    // The connection's end after the stop is not logged as an error.
    EXPECT_EQ(Host.Log(), (std::vector<TLogEntry>{{lmInfo, "TCP Receiver Stopped"}}));
}

// The copy-data receiver queues what it is given whatever the backlog: its
// connections are held back before they are read (the local channel's
// business). UDP has no way to hold a sender back: its datagram is dropped.
TEST(ReceiverBackPressure, AboveTheLimitTheCopyDataReceiverQueuesAndUdpDrops) {
    test::TRecordingHost host;
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue queue(&event, 0);
    queue.AddMessage(std::make_unique<TVantrelMessage>());
    ASSERT_TRUE(queue.OverLimit());

    TVtCopyDataReceiver local(queue);
    const std::string packet = test::Packet("MsgText=local");
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    EXPECT_EQ(local.HandleWMCopyData(vmfUTF8Packet, bytes, packet.size()), 1);
    EXPECT_EQ(queue.Backlog(), 2);

    asio::io_context io;
    TVtUdpReceiver udp(queue, io);
    const std::string b64 = TVtTransporter::EncodeBase64(test::Packet("MsgText=udp"));
    const std::string datagram = "<MSG>2130706436&" + std::to_string(b64.size()) + "<DTL>" + b64;
    udp.HandleDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    EXPECT_EQ(queue.Backlog(), 2);
    EXPECT_EQ(udp.DroppedDatagrams(), 1u);

    queue.TakeFirst();
    EXPECT_EQ(queue.TakeFirst()->MsgText(), "local");
    udp.HandleDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size());
    EXPECT_EQ(queue.TakeFirst()->MsgText(), "udp");
    EXPECT_EQ(udp.DroppedDatagrams(), 1u);
}

}  // namespace
}  // namespace vt
