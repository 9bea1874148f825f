// Thousands of senders at once against the real vtdispatcher program: every
// connection is served, by the same few threads whatever their number, and
// a connection that stalls in the middle of a frame holds up no other.

#include <gtest/gtest.h>

#include "net/VtAsio.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codec/VantrelMessageUtils.h"
#include "core/VantrelMessage.h"
#include "core/VtFormatCodes.h"
#include "platform/VtOsProcess.h"
#include "support/DispatcherProcess.h"
#include "support/ProcessInfo.h"
#include "support/TempFolders.h"
#include "support/VtlRecords.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::TDispatcherProcess;
using test::WaitUntil;

using Bytes = std::vector<uint8_t>;

// A TCP frame of a message packet: code and length big-endian, the packet.
Bytes PacketFrame(const std::string& packet) {
    Bytes out;
    for (const uint32_t word : {static_cast<uint32_t>(vmfUTF8Packet), static_cast<uint32_t>(packet.size())})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(word >> shift));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

Bytes Frame(const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    return PacketFrame(m.AsTransportPacket());
}

std::vector<std::string> RecordTexts(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : test::ReadVtlRecords(path)) {
        TVantrelMessage m;
        m.SetAsTransportPacket(r.Payload);
        out.push_back(m.MsgText());
    }
    return out;
}

// One sender among many: connects, sends one numbered frame and reads its
// reply, all asynchronously on the test's one loop, and stays open.
struct TSender {
    explicit TSender(asio::io_context& io) : Socket(io) {}
    tcp::socket Socket;
    Bytes Out;
    std::array<uint8_t, 4> Reply{};
    bool Replied = false;
    std::string Failure;
};

TEST(ManyConnections, TenThousandSendersAreServedByTheSameThreadsAndAStalledFrameHoldsUpNoOne) {
    // Sanitizers pay for every descriptor and thread; a thousand still shows
    // the model.
    const int count = test::VtBuiltWithSanitizers ? 1000 : 10000;
    // Each connection is a descriptor on this side too.
    const uint64_t limit = os::RaiseOpenFileLimit();
    ASSERT_GT(limit, static_cast<uint64_t>(count) + 100) << "the test needs a descriptor per connection";

    test::TTempFolders folders;
    TDispatcherProcess d(folders);
    ASSERT_TRUE(d.Start());
    const std::string path = (folders.Root() / "many.vtl").string();
    asio::io_context io;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), d.TcpPort());
    {
        tcp::socket reg(io);
        reg.connect(at);
        TVantrelMessage m;
        m.SetMsgType(vmtRegister);
        m.SetDispatchID("many");
        m.SetMsgText("File[Path=" + path + ";KeepOpen=True]");
        asio::write(reg, asio::buffer(PacketFrame(m.AsTransportPacket())));
        std::array<uint8_t, 4> reply{};
        asio::read(reg, asio::buffer(reply));
        ASSERT_TRUE(d.WaitForLog("Dispatch ID many registered")) << d.LogText();
    }
    const long threadsBefore = test::ThreadCount(d.Pid());
    const uint64_t rssBefore = test::ResidentBytes(d.Pid());

    // A connection that sends half a frame and then nothing.
    const Bytes stalled = Frame("many", "stalled");
    tcp::socket staller(io);
    staller.connect(at);
    asio::write(staller, asio::buffer(stalled.data(), stalled.size() / 2));

    std::vector<std::unique_ptr<TSender>> senders;
    senders.reserve(static_cast<size_t>(count));
    int replied = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= count; ++i) {
        auto s = std::make_unique<TSender>(io);
        TSender& r = *s;
        r.Out = Frame("many", std::to_string(i));
        asio::error_code ec;
        r.Socket.connect(at, ec);
        ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
        asio::async_write(r.Socket, asio::buffer(r.Out), [&r](const asio::error_code& e, size_t) {
            if (e) r.Failure = "write: " + e.message();
        });
        asio::async_read(r.Socket, asio::buffer(r.Reply), [&r, &replied](const asio::error_code& e, size_t) {
            if (e) {
                r.Failure = "read: " + e.message();
                return;
            }
            r.Replied = true;
            ++replied;
        });
        senders.push_back(std::move(s));
        // Replies are taken while connecting; a loop that ran out of work
        // would stop and run nothing more.
        io.poll();
        if (io.stopped()) io.restart();
    }
    io.restart();
    io.run_for(120s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long threadsOpen = test::ThreadCount(d.Pid());
    const uint64_t rssOpen = test::ResidentBytes(d.Pid());
    std::printf("%d connections: all replies in %.2f s; dispatcher threads %ld -> %ld; RSS %.1f -> %.1f MiB "
                "(%.1f KiB per connection)\n",
                count, seconds, threadsBefore, threadsOpen, static_cast<double>(rssBefore) / (1 << 20),
                static_cast<double>(rssOpen) / (1 << 20),
                (static_cast<double>(rssOpen) - static_cast<double>(rssBefore)) / 1024 / count);

    EXPECT_EQ(replied, count);
    for (size_t i = 0; i < senders.size(); ++i) {
        const TSender& s = *senders[i];
        ASSERT_TRUE(s.Replied) << "connection " << i + 1 << ": " << s.Failure;
        ASSERT_EQ(s.Reply, (std::array<uint8_t, 4>{0, 0, 0, 1})) << "connection " << i + 1;
    }
    // No thread per connection: the same threads serve them all.
    EXPECT_EQ(threadsOpen, threadsBefore);
    // A thread's stack per connection would cost far more than this. (A
    // sanitizer's shadow memory grows with every allocation: no measure.)
    if (!test::VtBuiltWithSanitizers) {
        EXPECT_LT(static_cast<double>(rssOpen) - static_cast<double>(rssBefore), 64.0 * 1024 * count);
    }

    // Every message is written exactly once.
    std::vector<std::string> texts;
    EXPECT_TRUE(WaitUntil(
        [&] {
            texts = RecordTexts(path);
            return texts.size() >= static_cast<size_t>(count);
        },
        60s))
        << texts.size() << " of " << count;
    const std::multiset<std::string> seen(texts.begin(), texts.end());
    std::set<std::string> expected;
    for (int i = 1; i <= count; ++i) expected.insert(std::to_string(i));
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), std::set<std::string>(seen.begin(), seen.end()).begin()));

    // The stalled frame, finished at last, is served as any other.
    asio::write(staller, asio::buffer(stalled.data() + stalled.size() / 2, stalled.size() - stalled.size() / 2));
    std::array<uint8_t, 4> reply{};
    asio::read(staller, asio::buffer(reply));
    EXPECT_EQ(reply, (std::array<uint8_t, 4>{0, 0, 0, 1}));
    EXPECT_TRUE(WaitUntil([&] { return RecordTexts(path).back() == "stalled"; }));

    senders.clear();
    EXPECT_EQ(d.Stop(), 0);
}

}  // namespace
}  // namespace vt
