// The local packet server's answers given later, from another thread: they
// keep their place among the answers of the connection's other packets, a
// missing one is replaced by the late answer when its time is up, and one
// that comes too late, or after the server has closed, changes nothing.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/VtLocalPacketServer.h"
#include "support/ReceiverTestSupport.h"
#include "support/StreamTestClient.h"
#include "support/TempFolders.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDeferredCode = 100;

std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}
std::string Packet(uint32_t dwData, const std::string& payload = "p") {
    return LE32(dwData) + LE32(static_cast<uint32_t>(payload.size())) + payload;
}

class LocalPacketServerConcurrent : public ::testing::Test {
protected:
    // Packets are answered with their code; code 100 is answered later by
    // the test, or with "LATE" after `timeout`.
    void Open(std::chrono::milliseconds timeout) {
        TVtLocalPacketHandlers h;
        h.Packet = [](uint64_t, uint32_t dwData, std::span<const uint8_t>) -> uint32_t { return dwData; };
        h.Deferred = [this](uint64_t, uint32_t dwData, std::span<const uint8_t>,
                            TVtLocalReply reply) -> std::optional<std::vector<uint8_t>> {
            if (dwData != kDeferredCode) return std::nullopt;
            std::lock_guard lock(Lock);
            Replies.push_back(std::move(reply));
            return std::vector<uint8_t>{'L', 'A', 'T', 'E'};
        };
        h.DeferredTimeout = timeout;
        std::filesystem::create_directories(Folders.Runtime());
        Server.emplace(Io, (Folders.Runtime() / "server.sock").string(), std::move(h),
                       TVtLocalServerTexts{"in use %s", "failed %s %s"});
        Server->Open();
        Loop = std::thread([this] { Io.run(); });
    }
    void TearDown() override {
        asio::post(Io, [this] { Server.reset(); });
        Guard.reset();
        Io.stop();
        if (Loop.joinable()) Loop.join();
    }
    // The reply function of the n-th deferred packet, once it was taken.
    TVtLocalReply ReplyOf(size_t n) {
        TVtLocalReply r;
        test::WaitUntil([&] {
            std::lock_guard lock(Lock);
            if (Replies.size() <= n) return false;
            r = Replies[n];
            return true;
        });
        return r;
    }
    test::TLocalStreamClient Client() { return test::TLocalStreamClient((Folders.Runtime() / "server.sock").string()); }

    test::TTempFolders Folders;
    asio::io_context Io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Guard{asio::make_work_guard(Io)};
    std::optional<TVtLocalPacketServer> Server;
    std::thread Loop;
    std::mutex Lock;
    std::vector<TVtLocalReply> Replies;
};

TEST_F(LocalPacketServerConcurrent, ALaterAnswerKeepsItsPlaceAmongTheOthers) {
    Open(30s);
    auto c = Client();
    c.Write(Packet(1) + Packet(kDeferredCode) + Packet(2) + Packet(kDeferredCode) + Packet(3));
    // Given from another thread, while the connection waits.
    std::thread([r = ReplyOf(0)] { r({'a', 'b'}); }).join();
    std::thread([r = ReplyOf(1)] { r({'c'}); }).join();
    EXPECT_EQ(c.Read(4 + 2 + 4 + 1 + 4), LE32(1) + "ab" + LE32(2) + "c" + LE32(3));
    // Only the first answer counts.
    ReplyOf(0)({'x'});
    c.Write(Packet(4));
    EXPECT_EQ(c.Read(4), LE32(4));
}

TEST_F(LocalPacketServerConcurrent, AMissingAnswerIsReplacedWhenItsTimeIsUp) {
    Open(100ms);
    auto c = Client();
    c.Write(Packet(1) + Packet(kDeferredCode) + Packet(2));
    EXPECT_EQ(c.Read(12, 10s), LE32(1) + "LATE" + LE32(2));
    // The answer that comes after the time is dropped, not taken for a later one.
    ReplyOf(0)({'z', 'z', 'z', 'z'});
    c.Write(Packet(3));
    EXPECT_EQ(c.Read(4), LE32(3));
}

TEST_F(LocalPacketServerConcurrent, AnAnswerAfterTheServerClosedIsDropped) {
    Open(30s);
    auto c = Client();
    c.Write(Packet(kDeferredCode));
    const TVtLocalReply reply = ReplyOf(0);
    std::promise<void> closed;
    asio::post(Io, [&] {
        Server->Close();
        closed.set_value();
    });
    closed.get_future().wait();
    reply({'a'});
    // Nothing is written for it.
    EXPECT_EQ(c.Read(1, 300ms), "");
}

}  // namespace
}  // namespace vt
