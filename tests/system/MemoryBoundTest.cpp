// The dispatcher's memory stays bounded on every channel when the senders
// outrun its destinations, and is given back once it has caught up.
//
// The slow destination: a File destination writing compressed records of big
// texts (some 40 KB each) costs the dispatch thread far more than receiving
// them costs the channel (the senders send the same encoded payload again and
// again; compressed TCP frames of such a text are a few hundred bytes, which
// the dispatcher inflates). The queue therefore fills to its byte limit
// (256 MiB by default): its resident memory must rise well above its idle
// size (the backlog was there), stay below 512 MiB (the limit held), and come
// back below 128 MiB once the backlog has drained.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/VtClientChannels.h"
#include "codec/VtPacket.h"
#include "core/VantrelMessage.h"
#include "core/VtFormatCodes.h"
#include "support/DispatcherProcess.h"
#include "support/ProcessInfo.h"
#include "support/TempFolders.h"
#include "support/VtlRecords.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::TTempFolders;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr auto kFloodTime = 30s;
constexpr int kSenders = 3;

TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("MemoryBoundTest");
    m.SetComputerName("HOST1");
    m.SetProcessID(4242);
    m.SetTimeStamp({3600000, 739000});
    return m;
}

// A text of about `size` bytes that compresses very well but not to nothing.
std::string BigText(size_t size, int sender) {
    std::string text;
    text.reserve(size + 64);
    for (int line = 0; text.size() < size; ++line)
        text += "sender " + std::to_string(sender) + " line " + std::to_string(line % 97) +
                ": the quick brown fox jumps over the lazy dog; ";
    return text;
}

enum class TChannel { Local, Tcp, TcpCompressed, Udp };

struct TFlood {
    const char* Name;
    TChannel Channel;
    size_t TextSize;  // a UDP datagram holds at most 64 KiB, in base64
};

class MemoryBound : public ::testing::TestWithParam<TFlood> {
protected:
    void SetUp() override {
        if (test::VtBuiltWithSanitizers) GTEST_SKIP() << "resident memory means little under the sanitizers";
        Dispatcher.emplace(Folders);
        ASSERT_TRUE(Dispatcher->Start());
    }

    void Register(const std::string& id, const std::string& destination) {
        TVtTcpChannel(std::string("127.0.0.1"), Dispatcher->TcpPort())
            .SendMessage(Entry(91, id, destination), TVtPayloadFormat::Packet);
        ASSERT_TRUE(Dispatcher->WaitForLog("Dispatch ID " + id.substr(0, 8) + " registered"));
    }

    // One sender's loop: the same payload again and again until `stop`.
    void Send(const TFlood& flood, int sender, const std::atomic<bool>& stop) {
        const TVantrelMessage msg = Entry(0, "FLOODING", BigText(flood.TextSize, sender));
        const std::string packet = msg.AsTransportPacket();
        std::unique_ptr<TVtChannel> channel;
        int32_t code = vmfUTF8Packet;
        std::string payload = packet;
        switch (flood.Channel) {
            case TChannel::Local:
                channel = std::make_unique<TVtLocalChannel>(Dispatcher->SocketPath(), 120s);
                break;
            case TChannel::Tcp:
                channel = std::make_unique<TVtTcpChannel>("127.0.0.1", Dispatcher->TcpPort(), 120s);
                break;
            case TChannel::TcpCompressed:
                channel = std::make_unique<TVtTcpChannel>("127.0.0.1", Dispatcher->TcpPort(), 120s);
                code = vmfCompressedPacket;
                payload = EncodeCompressedPacket(msg);
                break;
            case TChannel::Udp:
                channel = std::make_unique<TVtUdpChannel>("127.0.0.1", Dispatcher->UdpPort(), 120s);
                break;
        }
        while (!stop.load()) {
            channel->Post(code, payload);
            Sent.fetch_add(1);
        }
        channel->Flush();
    }

    TTempFolders Folders;
    std::optional<TDispatcherProcess> Dispatcher;
    std::atomic<uint64_t> Sent{0};
};

TEST_P(MemoryBound, AFloodStaysBelowTheLimitAndTheMemoryIsGivenBack) {
    const TFlood flood = GetParam();
    const fs::path floodFile = Folders.Root() / "flood.vtl";
    const fs::path markerFile = Folders.Root() / "marker.vtl";
    ASSERT_NO_FATAL_FAILURE(Register("FLOODING", "File[Path=" + floodFile.string() + ";Compressed=True]"));
    ASSERT_NO_FATAL_FAILURE(Register("MARKERID", "File[Path=" + markerFile.string() + "]"));
    const int32_t pid = Dispatcher->Pid();
    const uint64_t idle = test::ResidentBytes(pid);
    ASSERT_GT(idle, 0u);

    std::atomic<bool> stop{false};
    std::mutex errorsLock;
    std::vector<std::string> errors;
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back([&, i] {
            try {
                Send(flood, i, stop);
            } catch (const std::exception& e) {
                std::lock_guard lock(errorsLock);
                errors.push_back(e.what());
            }
        });
    uint64_t peak = 0;
    const auto end = std::chrono::steady_clock::now() + kFloodTime;
    while (std::chrono::steady_clock::now() < end) {
        peak = std::max(peak, test::ResidentBytes(pid));
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    for (auto& t : senders) t.join();
    peak = std::max(peak, test::ResidentBytes(pid));
    std::printf("[ %s ] idle %llu MiB, peak %llu MiB, %llu messages sent\n", flood.Name,
                static_cast<unsigned long long>(idle / kMiB), static_cast<unsigned long long>(peak / kMiB),
                static_cast<unsigned long long>(Sent.load()));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_LT(peak, 512 * kMiB);
    // The dispatch thread fell behind: the backlog came near the limit.
    EXPECT_GT(peak, idle + 160 * kMiB) << "the flood never filled the queue";

    // Once it has caught up, the dispatcher still serves: a marker sent now
    // is written after everything queued before it.
    TVtTcpChannel("127.0.0.1", Dispatcher->TcpPort(), 120s)
        .SendMessage(Entry(0, "MARKERID", "after the flood"), TVtPayloadFormat::Packet);
    ASSERT_TRUE(test::WaitUntil([&] { return !test::ReadVtlRecords(markerFile).empty(); }, 120s))
        << "the marker never arrived";
    EXPECT_EQ(DecodeVtlRecord(test::ReadVtlRecords(markerFile).front()).MsgText(), "after the flood");

    // The memory of the backlog is given back, not kept by the allocator.
    uint64_t after = 0;
    test::WaitUntil(
        [&] {
            after = test::ResidentBytes(pid);
            return after < 128 * kMiB;
        },
        20s);
    EXPECT_LT(after, 128 * kMiB);
    std::this_thread::sleep_for(1s);
    std::printf("[ %s ] after the drain %llu MiB, a second later %llu MiB\n", flood.Name,
                static_cast<unsigned long long>(after / kMiB),
                static_cast<unsigned long long>(test::ResidentBytes(pid) / kMiB));

    if (flood.Channel == TChannel::Udp) {
        // UDP cannot be held back: what came while the queue was full was
        // dropped, and told.
        EXPECT_TRUE(Dispatcher->WaitForLog("UDP messages dropped: the queue is full", 20s));
    }
    EXPECT_GT(fs::file_size(floodFile), 0u);
}

// The limits come from the settings file and change on a reload: with room
// for one message, a burst of UDP datagrams overruns the queue at once.
TEST(MemoryBoundSettings, AReloadAppliesTheQueueLimits) {
    TTempFolders folders;
    TDispatcherProcess dispatcher(folders);
    ASSERT_TRUE(dispatcher.Start());
    const fs::path file = folders.Root() / "burst.vtl";
    TVtTcpChannel("127.0.0.1", dispatcher.TcpPort())
        .SendMessage(Entry(91, "BURSTING", "File[Path=" + file.string() + ";Compressed=True]"),
                     TVtPayloadFormat::Packet);
    ASSERT_TRUE(dispatcher.WaitForLog("Dispatch ID BURSTING registered"));

    TTempFolders::WriteFile(dispatcher.SettingsFile(), "[Queue]\r\nMaxMessages=1\r\nMaxMegabytes=300\r\n");
    dispatcher.Signal("HUP");
    ASSERT_TRUE(dispatcher.WaitForLog("Queue limits changed: 1 messages, 300 MiB"));

    TVtUdpChannel udp("127.0.0.1", dispatcher.UdpPort());
    const std::string packet = Entry(0, "BURSTING", BigText(30000, 0)).AsTransportPacket();
    for (int i = 0; i < 300; ++i) udp.Send(vmfUTF8Packet, packet);
    EXPECT_TRUE(dispatcher.WaitForLog("UDP messages dropped: the queue is full", 20s));
    EXPECT_TRUE(test::WaitUntil([&] { return !test::ReadVtlRecords(file).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(EveryChannel, MemoryBound,
                         ::testing::Values(TFlood{"LocalSocket", TChannel::Local, 40000},
                                           TFlood{"TcpPlain", TChannel::Tcp, 40000},
                                           TFlood{"TcpCompressed", TChannel::TcpCompressed, 40000},
                                           TFlood{"Udp", TChannel::Udp, 30000}),
                         [](const ::testing::TestParamInfo<TFlood>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace vt
