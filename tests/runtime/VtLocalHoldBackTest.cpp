// The local channel's hold-back: while the queue is above its limit no
// connection is read, so a sender that outruns the dispatch thread blocks on
// its full socket instead of filling the dispatcher's memory; once the queue
// drains it goes on, and nothing it sent is lost.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/VtFormatCodes.h"
#include "net/VtLocalPacketServer.h"
#include "receivers/VtReceivers.h"
#include "support/ReceiverTestSupport.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}
std::string Packet(uint32_t dwData, const std::string& payload) {
    return LE32(dwData) + LE32(static_cast<uint32_t>(payload.size())) + payload;
}

std::string Text(int i) { return "entry " + std::to_string(i) + " " + std::string(16000, static_cast<char>('a' + i % 26)); }

class LocalHoldBackConcurrent : public ::testing::Test, public test::TQueueFixture {
protected:
    // The local channel's wiring: packets go to a copy-data receiver, and the
    // queue's limit holds the connections back (unless `holdBack` says
    // otherwise).
    void Open(std::function<bool()> holdBack) {
        TVtLocalPacketHandlers h;
        h.Packet = [this](uint64_t session, uint32_t dwData, std::span<const uint8_t> payload) -> uint32_t {
            return static_cast<uint32_t>(Receiver.HandleWMCopyData(dwData, payload.data(), payload.size(), session));
        };
        h.HoldBack = std::move(holdBack);
        std::filesystem::create_directories(Folders.Runtime());
        Server.emplace(Io, SocketPath(), std::move(h), TVtLocalServerTexts{"in use %s", "failed %s %s"});
        Server->Open();
        Loop = std::thread([this] { Io.run(); });
    }
    void TearDown() override {
        asio::post(Io, [this] { Server.reset(); });
        Guard.reset();
        Io.stop();
        if (Loop.joinable()) Loop.join();
    }
    std::string SocketPath() const { return (Folders.Runtime() / "server.sock").string(); }

    test::TTempFolders Folders;
    TVtCopyDataReceiver Receiver{Queue};
    asio::io_context Io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Guard{asio::make_work_guard(Io)};
    std::optional<TVtLocalPacketServer> Server;
    std::thread Loop;
};

TEST_F(LocalHoldBackConcurrent, ASenderBlocksWhileTheQueueIsFullAndLosesNothing) {
    constexpr int kLimit = 5;
    constexpr int kCount = 300;  // about 5 MB: far more than the sockets hold
    Queue.SetLimits(kLimit, int64_t{1} << 40);
    Open([this] { return Queue.OverLimit(); });

    test::TLocalStreamClient client(SocketPath());
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; i < kCount; ++i) {
            TVantrelMessage m;
            m.SetMsgText(Text(i));
            client.Write(Packet(static_cast<uint32_t>(vmfUTF8Packet), m.AsTransportPacket()));
            ++written;
        }
    });

    // Nobody takes from the queue: the writer gets stuck well before the end,
    // and the queue stays near its limit (one read holds a few packets).
    ASSERT_TRUE(test::WaitUntil([&] { return Queue.OverLimit(); }));
    int stuckAt = -1;
    test::WaitUntil([&] {
        const int before = written.load();
        std::this_thread::sleep_for(200ms);
        stuckAt = written.load();
        return stuckAt == before;
    });
    EXPECT_LT(stuckAt, kCount) << "the sender was never held back";
    EXPECT_LE(Queue.Backlog(), kLimit + 5);

    // The dispatch thread catches up: everything arrives, once and in order.
    std::vector<std::string> texts = TakeTexts(kCount, 60s);
    writer.join();
    ASSERT_EQ(texts.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(texts[static_cast<size_t>(i)], Text(i)) << i;
    // Every packet was answered 1.
    EXPECT_EQ(client.Read(4 * kCount, 10s), [] {
        std::string all;
        for (int i = 0; i < kCount; ++i) all += LE32(1);
        return all;
    }());
}

TEST_F(LocalHoldBackConcurrent, ClosingTheServerEndsAHeldBackConnection) {
    Open([] { return true; });
    test::TLocalStreamClient client(SocketPath());
    TVantrelMessage m;
    m.SetMsgText("never read");
    client.Write(Packet(static_cast<uint32_t>(vmfUTF8Packet), m.AsTransportPacket()));
    EXPECT_EQ(client.Read(4, 200ms), "") << "held back: nothing is read, nothing answered";

    std::promise<void> closed;
    asio::post(Io, [&] {
        Server->Close();
        closed.set_value();
    });
    closed.get_future().wait();
    EXPECT_EQ(client.Read(4, 5s), "");
    EXPECT_TRUE(client.Closed) << "the connection outlived the server";
    EXPECT_TRUE(Queue.IsEmpty());
}

}  // namespace
}  // namespace vt
