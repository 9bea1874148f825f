// Delivery through a destination's spool, with the real programs: A forwards
// numbered messages to B (over TCP) or to an HTTP service in the test while
// the other side goes away, comes back, or A itself is stopped or killed.
// Afterwards every number must have arrived; duplicates are allowed (the
// spool delivers at least once) and counted.
//

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/VtClientChannels.h"
#include "codec/VantrelMessageUtils.h"
#include "codec/VtBase64.h"
#include "codec/VtFraming.h"
#include "core/VantrelMessage.h"
#include "support/DispatcherProcess.h"
#include "support/TempFolders.h"
#include "support/VtlRecords.h"
#include "transporters/VtSpool.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TDispatcherProcess;
using test::TTempFolders;
using test::WaitUntil;

constexpr int kCount = 400;
constexpr auto kArrival = std::chrono::seconds(60);

TVantrelMessage Entry(int32_t type, const std::string& id, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(type);
    m.SetDispatchID(id);
    m.SetMsgText(text);
    m.SetAppName("SpoolTest");
    m.SetComputerName("HOST1");
    m.SetTimeStamp({3600000, 739000});
    return m;
}

std::string NumberText(int n) {
    std::string t = "n=";
    t.append(std::to_string(n));
    return t;
}

// The number a message carries, -1 for any other message.
int NumberIn(const TVantrelMessage& m) {
    const std::string& t = m.MsgText();
    if (!t.starts_with("n=")) return -1;
    try {
        return std::stoi(t.substr(2));
    } catch (...) {
        return -1;
    }
}

// What arrived of 0..kCount-1: the numbers missing and the duplicates.
struct TArrival {
    std::vector<int> Missing;
    size_t Duplicates = 0;
    size_t Strangers = 0;  // numbers that were never sent
};

TArrival Check(const std::vector<int>& numbers) {
    std::map<int, int> seen;
    TArrival a;
    for (const int n : numbers) {
        if (n < 0 || n >= kCount) {
            ++a.Strangers;
            continue;
        }
        if (++seen[n] > 1) ++a.Duplicates;
    }
    for (int n = 0; n < kCount; ++n)
        if (!seen.contains(n)) a.Missing.push_back(n);
    return a;
}

std::string Describe(const TArrival& a) {
    std::string s = "missing " + std::to_string(a.Missing.size()) + ":";
    for (size_t i = 0; i < a.Missing.size() && i < 20; ++i) s.append(" ").append(std::to_string(a.Missing[i]));
    s.append(", duplicates ").append(std::to_string(a.Duplicates));
    return s;
}

std::string AllLines(const TDispatcherProcess& d) {
    std::string all;
    for (const std::string& l : d.LogLines()) all.append(l).append("\n");
    return all;
}

class SpoolDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        FoldersB.emplace();
        B.emplace(*FoldersB);
        // Started once so that its ports are fixed; each case decides
        // whether it runs.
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

    // A program takes its folders from the environment as it starts: each
    // start points the environment at that program's folders first.
    bool StartA() {
        FoldersA->PointEnvironmentHere();
        return A->Start();
    }
    bool StartB() {
        FoldersB->PointEnvironmentHere();
        return B->Start();
    }

    fs::path FileAtB() const { return FoldersB->Root() / "spooled.vtl"; }
    std::string TcpDestination() const {
        return "TCP[Host=127.0.0.1;Port=" + std::to_string(B->TcpPort()) +
               ";Spool=True;RemoteDestinationDetails=File[Path=" + FileAtB().string() + "]]";
    }

    void SendToA(const std::vector<TVantrelMessage>& msgs) {
        TVtTcpChannel channel("127.0.0.1", A->TcpPort());
        for (const TVantrelMessage& m : msgs) channel.Send(vmfUTF8Packet, m.AsTransportPacket());
    }
    void Register(const std::string& destination) {
        SendToA({Entry(91, kId, destination)});
        ASSERT_TRUE(A->WaitForLog("Dispatch ID " + std::string(kId).substr(0, 8) + " registered")) << AllLines(*A);
    }
    void SendNumbers(int from, int to) {
        std::vector<TVantrelMessage> msgs;
        for (int n = from; n < to; ++n) msgs.push_back(Entry(1, kId, NumberText(n)));
        SendToA(msgs);
    }
    std::vector<int> NumbersAtB() const {
        std::vector<int> out;
        for (const auto& r : test::ReadVtlRecords(FileAtB())) {
            TVantrelMessage m;
            m.SetAsTransportPacket(r.Payload);
            out.push_back(NumberIn(m));
        }
        return out;
    }
    // Waits until every number has reached B, then checks what came.
    void ExpectAllAtB() {
        WaitUntil([&] { return Check(NumbersAtB()).Missing.empty(); }, kArrival);
        const TArrival a = Check(NumbersAtB());
        EXPECT_TRUE(a.Missing.empty()) << Describe(a) << "\nA:\n" << AllLines(*A) << "B:\n" << AllLines(*B);
        EXPECT_EQ(a.Strangers, 0u);
        RecordProperty("duplicates", static_cast<int>(a.Duplicates));
    }
    // Whether A holds at least `n` messages in its spool files (none has
    // been delivered yet where this is asked).
    bool ASpools(size_t n = 1) const {
        const fs::path spool = FoldersA->UserData() / "spool";
        if (!fs::exists(spool)) return false;
        size_t records = 0;
        for (const auto& e : fs::recursive_directory_iterator(spool))
            if (e.path().extension() == ".seg")
                records += ScanSpoolSegment(TTempFolders::ReadFile(e.path()), true).Records.size();
        return records >= n;
    }

    static constexpr const char* kId = "SpoolApp";
    std::optional<TTempFolders> FoldersB;
    std::optional<TDispatcherProcess> B;
    std::optional<TTempFolders> FoldersA;
    std::optional<TDispatcherProcess> A;
};

TEST_F(SpoolDelivery, EverythingSentWhileTheRemoteWasDownArrivesOnceItStarts) {
    ASSERT_EQ(B->Stop(), 0);
    Register(TcpDestination());
    SendNumbers(0, kCount);
    ASSERT_TRUE(WaitUntil([&] { return ASpools(); })) << AllLines(*A);
    ASSERT_TRUE(StartB());
    ExpectAllAtB();
}

TEST_F(SpoolDelivery, ARestartOfTheRemoteInTheMiddleOfTheStreamLosesNothing) {
    Register(TcpDestination());
    SendNumbers(0, kCount / 4);
    ASSERT_EQ(B->Stop(), 0);
    SendNumbers(kCount / 4, kCount / 2);
    ASSERT_TRUE(StartB());
    SendNumbers(kCount / 2, 3 * kCount / 4);
    ASSERT_EQ(B->Stop(), 0);
    ASSERT_TRUE(StartB());
    SendNumbers(3 * kCount / 4, kCount);
    ExpectAllAtB();
}

TEST_F(SpoolDelivery, SpooledMessagesOutliveTheSendingDispatcher) {
    struct Case {
        const char* Name;
        const char* Signal;  // how A goes: TERM or KILL
    };
    const Case cases[] = {{"stopped", "TERM"}, {"killed", "KILL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove(FileAtB());
        if (B->Running()) {
            ASSERT_EQ(B->Stop(), 0);
        }
        Register(TcpDestination());
        SendNumbers(0, kCount);
        // An acknowledgement means "queued": a kill loses what is not yet
        // in the spool, by design. Once all of it is, nothing may be lost.
        ASSERT_TRUE(WaitUntil([&] { return ASpools(kCount); }, 30s)) << AllLines(*A);
        A->Signal(c.Signal);
        A->Stop();
        ASSERT_FALSE(A->Running());
        ASSERT_TRUE(StartB());
        // The saved binding comes back with A, and with it the spool.
        ASSERT_TRUE(StartA());
        ExpectAllAtB();
    }
}

// An HTTP service that refuses (503) until it is told to accept (200); it
// keeps the numbers of the messages it accepted.
class TFlakyHttpServer {
public:
    TFlakyHttpServer() {
        FServer.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            if (!Accepting.load()) {
                res.status = 503;
                return;
            }
            const auto base64 = ParseUdpDatagram(req.body);
            if (base64) {
                TVantrelMessage m;
                try {
                    m.SetAsTransportPacket(DecodeBase64Packet(*base64));
                } catch (...) {
                    res.status = 400;
                    return;
                }
                std::lock_guard lock(FLock);
                if (const int n = NumberIn(m); n >= 0 || m.MsgType() == 1) FNumbers.push_back(n);
            }
            res.status = 200;
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        WaitUntil([&] { return FServer.is_running(); });
    }
    ~TFlakyHttpServer() {
        FServer.stop();
        FThread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/in"; }
    std::vector<int> Numbers() {
        std::lock_guard lock(FLock);
        return FNumbers;
    }

    std::atomic<bool> Accepting{false};

private:
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
    std::mutex FLock;
    std::vector<int> FNumbers;
};

TEST_F(SpoolDelivery, AnHttpServiceThatRefusesForAWhileGetsEverythingOnceItAccepts) {
    TFlakyHttpServer server;
    Register("HTTP[URL=" + server.Url() + ";Spool=True;Registered=True]");
    SendNumbers(0, kCount);
    ASSERT_TRUE(WaitUntil([&] { return ASpools(); })) << AllLines(*A);
    server.Accepting = true;
    WaitUntil([&] { return Check(server.Numbers()).Missing.empty(); }, kArrival);
    const TArrival a = Check(server.Numbers());
    EXPECT_TRUE(a.Missing.empty()) << Describe(a) << "\nA:\n" << AllLines(*A);
    EXPECT_EQ(a.Strangers, 0u);
    RecordProperty("duplicates", static_cast<int>(a.Duplicates));
}

}  // namespace
}  // namespace vt
