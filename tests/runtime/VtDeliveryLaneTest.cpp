// Delivery lanes in one process: a destination with a lane of its own takes
// its messages on another thread, in order, bounded, and never keeps the
// caller waiting; a stop gives it a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/VtErrors.h"
#include "core/VtLogTexts.h"
#include "support/RecordingHost.h"
#include "transporters/VtDeliveryLane.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// What the gated destinations did; shared by every test.
struct TGate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = true;
    int Delivering = 0;  // deliveries waiting at the closed gate
    std::vector<std::string> Delivered;
    std::vector<std::thread::id> Threads;
    std::thread::id DestroyedOn;
    int Destroyed = 0;

    void Reset() {
        std::lock_guard lock(Lock);
        Open = true;
        Delivering = 0;
        Delivered.clear();
        Threads.clear();
        Destroyed = 0;
    }
    void SetOpen(bool open) {
        std::lock_guard lock(Lock);
        Open = open;
        Changed.notify_all();
    }
    // Waits until `n` deliveries wait at the closed gate.
    bool WaitDelivering(int n) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 10s, [&] { return Delivering >= n; });
    }
    bool WaitDelivered(size_t n) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 10s, [&] { return Delivered.size() >= n; });
    }
    std::vector<std::string> Texts() {
        std::lock_guard lock(Lock);
        return Delivered;
    }
};

TGate& Gate() {
    static TGate gate;
    return gate;
}

// "Gated": waits while the gate is closed, then records the message; text
// "fail" raises an error, which the class logs.
class TGatedTransporter : public TVtTransporter {
public:
    TGatedTransporter() { ApplyOptionDefaults(); }
    ~TGatedTransporter() override {
        std::lock_guard lock(Gate().Lock);
        Gate().DestroyedOn = std::this_thread::get_id();
        ++Gate().Destroyed;
        Gate().Changed.notify_all();
    }
    static const TVtTransporterClass& Class() {
        static constexpr TVtOptionDef kOptions[] = {QueueSizeOption};
        static const TVtOptionTable table{kOptions, nullptr};
        static const TVtTransporterClass cls{
            "Gated", []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TGatedTransporter>(); },
            &table, "", TVtSendFailure::Log("Gated failed (%s)"), true};
        return cls;
    }
    const TVtTransporterClass& TransporterClass() const override { return Class(); }

protected:
    void DeliverMessage(TVantrelMessage& msg) override {
        TGate& g = Gate();
        std::unique_lock lock(g.Lock);
        ++g.Delivering;
        g.Changed.notify_all();
        g.Changed.wait(lock, [&] { return g.Open; });
        --g.Delivering;
        if (msg.MsgText() == "fail") throw EVtDispatcherException("refused");
        g.Delivered.push_back(msg.MsgText());
        g.Threads.push_back(std::this_thread::get_id());
        g.Changed.notify_all();
    }
};

std::span<const TVtTransporterClass> GatedClasses() {
    static const TVtTransporterClass classes[] = {TGatedTransporter::Class()};
    return classes;
}

std::string Num(const char* prefix, int n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

TVantrelMessage Text(const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetMsgText(text);
    return m;
}

std::unique_ptr<TVtTransporterList> LaneList(const std::string& dest) {
    auto list = std::make_unique<TVtTransporterList>(GatedClasses());
    list->SetDeliveryLanes(true);
    list->SetDestinationDetails(dest);
    return list;
}

std::vector<std::string> Lines(const test::TRecordingHost& host, const std::string& part) {
    std::vector<std::string> out;
    for (const test::TLogEntry& e : host.Log())
        if (e.Text.find(part) != std::string::npos) out.push_back(e.Text);
    return out;
}

class DeliveryLane : public ::testing::Test {
protected:
    void SetUp() override { Gate().Reset(); }
    // Every lane ends before the next test, which counts from nothing.
    void TearDown() override {
        Gate().SetOpen(true);
        TVtDeliveryLanes::Finish(TClock::now() + 10s);
        std::unique_lock lock(Gate().Lock);
        Gate().Changed.wait_for(lock, 10s, [] { return Gate().Delivering == 0; });
        lock.unlock();
        std::this_thread::sleep_for(100ms);
    }
    test::TRecordingHost Host;
};

TEST_F(DeliveryLane, TheCallerGoesOnWhileTheDestinationWaitsAndOrderIsKept) {
    auto list = LaneList("Gated");
    ASSERT_EQ(list->Count(), 1);
    EXPECT_NE(dynamic_cast<TVtLaneTransporter*>(&list->Transporter(0)), nullptr);
    // The list stands for the destination as it was given.
    EXPECT_EQ(list->Transporter(0).GetDestinationDetails(), "Gated");
    EXPECT_EQ(list->Transporter(0).DestinationName(), "Gated");

    Gate().SetOpen(false);
    const auto start = TClock::now();
    for (int i = 0; i < 50; ++i) {
        TVantrelMessage m = Text(Num("m", i));
        list->SendMessage(m);
    }
    // Fifty hand-overs to a destination that is stuck cost nothing like a
    // delivery: the caller never met the gate.
    EXPECT_LT(TClock::now() - start, 5s);
    ASSERT_TRUE(Gate().WaitDelivering(1));
    EXPECT_TRUE(Gate().Texts().empty());

    Gate().SetOpen(true);
    ASSERT_TRUE(Gate().WaitDelivered(50));
    const std::vector<std::string> texts = Gate().Texts();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(texts[static_cast<size_t>(i)], Num("m", i));
    std::lock_guard lock(Gate().Lock);
    EXPECT_NE(Gate().Threads.front(), std::this_thread::get_id());
}

TEST_F(DeliveryLane, AFullQueueDropsTheOldestAndLogsOneLinePerEpisode) {
    struct TCase {
        int QueueSize;
        int Handed;  // after the first one, which is held at the gate
        int Dropped;
    } cases[] = {{5, 20, 15}, {1, 3, 2}, {10, 10, 0}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.QueueSize);
        Gate().Reset();
        const size_t before = Lines(Host, "its queue is full").size();
        auto list = LaneList(Num("Gated[QueueSize=", c.QueueSize) + "]");
        Gate().SetOpen(false);
        TVantrelMessage first = Text("first");
        list->SendMessage(first);
        ASSERT_TRUE(Gate().WaitDelivering(1));
        for (int i = 0; i < c.Handed; ++i) {
            TVantrelMessage m = Text(Num("m", i));
            list->SendMessage(m);
        }
        Gate().SetOpen(true);
        const size_t kept = static_cast<size_t>(c.Handed - c.Dropped);
        ASSERT_TRUE(Gate().WaitDelivered(1 + kept));
        // The newest ones stay, in order.
        std::vector<std::string> expected{"first"};
        for (int i = c.Dropped; i < c.Handed; ++i) expected.push_back(Num("m", i));
        EXPECT_EQ(Gate().Texts(), expected);
        list.reset();
        std::vector<std::string> lines = Lines(Host, "its queue is full");
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        if (c.Dropped == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], Num("Destination Gated[QueueSize=", c.QueueSize) + Num("] dropped ", c.Dropped) + " messages: its queue is full");
        }
    }
}

TEST_F(DeliveryLane, AFailedDeliveryIsLoggedAsBeforeAndTheNextOneGoes) {
    auto list = LaneList("Gated");
    for (const char* t : {"a", "fail", "b"}) {
        TVantrelMessage m = Text(t);
        list->SendMessage(m);
    }
    ASSERT_TRUE(Gate().WaitDelivered(2));
    EXPECT_EQ(Gate().Texts(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Lines(Host, "Gated failed (refused)").size(), 1u);
}

TEST_F(DeliveryLane, TheDestinationIsDestroyedOnItsLaneAfterWhatWaitedForIt) {
    auto list = LaneList("Gated");
    Gate().SetOpen(false);
    for (const char* t : {"a", "b"}) {
        TVantrelMessage m = Text(t);
        list->SendMessage(m);
    }
    ASSERT_TRUE(Gate().WaitDelivering(1));
    // The binding goes while its destination is stuck: the caller does not wait.
    const auto start = TClock::now();
    list.reset();
    EXPECT_LT(TClock::now() - start, 5s);
    Gate().SetOpen(true);
    std::unique_lock lock(Gate().Lock);
    ASSERT_TRUE(Gate().Changed.wait_for(lock, 10s, [] { return Gate().Destroyed == 1; }));
    EXPECT_EQ(Gate().Delivered, (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(Gate().DestroyedOn, std::this_thread::get_id());
}

TEST_F(DeliveryLane, AStopWaitsForWhatCanBeDeliveredAndCountsWhatIsStuck) {
    // One destination that delivers, one that is stuck for good.
    auto good = LaneList("Gated[QueueSize=100]");
    for (int i = 0; i < 20; ++i) {
        TVantrelMessage m = Text(Num("g", i));
        good->SendMessage(m);
    }
    ASSERT_TRUE(Gate().WaitDelivered(20));
    good.reset();

    Gate().SetOpen(false);
    auto stuck = LaneList("Gated[QueueSize=7]");
    for (int i = 0; i < 4; ++i) {
        TVantrelMessage m = Text(Num("s", i));
        stuck->SendMessage(m);
    }
    ASSERT_TRUE(Gate().WaitDelivering(1));
    stuck.reset();
    const auto start = TClock::now();
    EXPECT_EQ(TVtDeliveryLanes::Finish(start + 300ms), 1);
    EXPECT_LT(TClock::now() - start, 3s);
    // The one being delivered counts as not delivered: nothing confirmed it.
    EXPECT_EQ(Lines(Host, "were not delivered at shutdown"),
              (std::vector<std::string>{"4 messages for Gated[QueueSize=7] were not delivered at shutdown"}));
    Gate().SetOpen(true);
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// Hand-overs, drops, retirements and a stop race the lanes' threads; run
// under ThreadSanitizer too.
class DeliveryLaneConcurrency : public DeliveryLane {};

TEST_F(DeliveryLaneConcurrency, HandOversDropsRetirementsAndAStopAgainstTheLaneThreads) {
    std::vector<std::unique_ptr<TVtTransporterList>> lists;
    for (int round = 0; round < 20; ++round) {
        lists.push_back(LaneList(round % 2 == 0 ? "Gated[QueueSize=3]" : "Gated"));
        for (int i = 0; i < 50; ++i) {
            TVantrelMessage m = Text(Num("r", round));
            lists.back()->SendMessage(m);
        }
        // Every third binding goes while its lane still delivers.
        if (round % 3 == 0) lists.back().reset();
    }
    lists.clear();
    EXPECT_EQ(TVtDeliveryLanes::Finish(TClock::now() + 10s), 0);
    std::lock_guard lock(Gate().Lock);
    EXPECT_EQ(Gate().Destroyed, 20);
    // A binding with room for all its messages lost none, even when it went
    // while they waited; a small queue kept at least its newest message.
    std::map<std::string, int> perRound;
    for (const std::string& t : Gate().Delivered) ++perRound[t];
    for (int round = 0; round < 20; ++round) {
        const int n = perRound[Num("r", round)];
        if (round % 2 == 1) {
            EXPECT_EQ(n, 50) << round;
        } else {
            EXPECT_GE(n, 1) << round;
            EXPECT_LE(n, 50) << round;
        }
    }
}

}  // namespace
}  // namespace vt
