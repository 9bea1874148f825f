// Delivery lanes handing batches to a destination that takes them: full
// batches go at once, a short one after its flush time, the binding's end or a
// stop; order holds and every message is counted on its own.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/RecordingHost.h"
#include "transporters/VtDeliveryLane.h"
#include "transporters/VtTransporterList.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Joins without the literal-first operator+, on which GCC 12 warns wrongly.
std::string Join(std::string a, const std::string& b) {
    a += b;
    return a;
}

// What the batched destinations received; shared by every test.
struct TBatches {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = true;
    int Holding = 0;  // batches waiting at the closed gate
    std::vector<std::vector<std::string>> Received;

    void Reset() {
        std::lock_guard lock(Lock);
        Open = true;
        Holding = 0;
        Received.clear();
    }
    bool WaitHolding() {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 20s, [&] { return Holding > 0; });
    }
    void SetOpen(bool open) {
        std::lock_guard lock(Lock);
        Open = open;
        Changed.notify_all();
    }
    bool WaitMessages(size_t n) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 20s, [&] {
            size_t all = 0;
            for (const auto& b : Received) all += b.size();
            return all >= n;
        });
    }
    std::vector<std::vector<std::string>> Snapshot() {
        std::lock_guard lock(Lock);
        return Received;
    }
};

TBatches& Batches() {
    static TBatches batches;
    return batches;
}

// "Batched": takes up to BatchSize messages at once (waiting FlushMilliseconds
// for more); holds while the gate is closed; a message whose text begins with
// "fail" is not delivered.
class TBatchedTransporter : public TVtTransporter {
public:
    TBatchedTransporter() { ApplyOptionDefaults(); }
    static const TVtTransporterClass& Class() {
        using T = TBatchedTransporter;
        static constexpr TVtOptionDef kOptions[] = {
            QueueSizeOption,
            {"BatchSize", TVtOptionType::Integer, "10", "",
             [](TVtTransporter& t, const TVtOptionValue& v) { static_cast<T&>(t).FSize = v.Int; }},
            {"FlushMilliseconds", TVtOptionType::Integer, "60000", "",
             [](TVtTransporter& t, const TVtOptionValue& v) { static_cast<T&>(t).FFlush = v.Int; }},
        };
        static const TVtOptionTable table{kOptions, nullptr};
        static const TVtTransporterClass cls{
            "Batched", []() -> std::unique_ptr<TVtTransporter> { return std::make_unique<TBatchedTransporter>(); },
            &table, "", TVtSendFailure::Log("Batched failed (%s)"), true};
        return cls;
    }
    const TVtTransporterClass& TransporterClass() const override { return Class(); }
    size_t BatchLimit() const override { return static_cast<size_t>(FSize); }
    std::chrono::milliseconds BatchWait() const override { return std::chrono::milliseconds(FFlush); }
    std::vector<bool> DeliverBatch(std::span<TVantrelMessage* const> msgs) override {
        TBatches& b = Batches();
        std::unique_lock lock(b.Lock);
        ++b.Holding;
        b.Changed.notify_all();
        b.Changed.wait(lock, [&] { return b.Open; });
        --b.Holding;
        std::vector<std::string> texts;
        std::vector<bool> done;
        for (TVantrelMessage* m : msgs) {
            texts.push_back(m->MsgText());
            done.push_back(!m->MsgText().starts_with("fail"));
        }
        b.Received.push_back(std::move(texts));
        b.Changed.notify_all();
        return done;
    }

private:
    int32_t FSize = 10;
    int32_t FFlush = 60000;
};

std::span<const TVtTransporterClass> BatchedClasses() {
    static const TVtTransporterClass classes[] = {TBatchedTransporter::Class()};
    return classes;
}

std::unique_ptr<TVtTransporterList> LaneList(const std::string& dest) {
    auto list = std::make_unique<TVtTransporterList>(BatchedClasses());
    list->SetDeliveryLanes(true);
    list->SetDestinationDetails(dest);
    return list;
}

void Send(TVtTransporterList& list, const std::string& text) {
    TVantrelMessage m;
    m.SetMsgType(1);
    m.SetMsgText(text);
    list.SendMessage(m);
}

std::vector<std::string> Flat(const std::vector<std::vector<std::string>>& batches) {
    std::vector<std::string> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::vector<size_t> Sizes(const std::vector<std::vector<std::string>>& batches) {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
}

std::vector<std::string> Numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(Join("m", std::to_string(i)));
    return out;
}

class DeliveryLaneBatches : public ::testing::Test {
protected:
    void SetUp() override { Batches().Reset(); }
    void TearDown() override {
        Batches().SetOpen(true);
        TVtDeliveryLanes::Finish(TClock::now() + 10s);
    }
    test::TRecordingHost Host;
};

TEST_F(DeliveryLaneBatches, FullBatchesGoAtOnceAndTheRestWhenTheBindingEnds) {
    auto list = LaneList("Batched[BatchSize=10]");
    for (const std::string& t : Numbered(0, 25)) Send(*list, t);
    // Two full batches; the flush time (a minute) holds back the last five.
    ASSERT_TRUE(Batches().WaitMessages(20));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Sizes(Batches().Snapshot()), (std::vector<size_t>{10, 10}));
    // The binding's end sends what waits, without waiting for the flush time.
    list.reset();
    ASSERT_TRUE(Batches().WaitMessages(25));
    EXPECT_EQ(Sizes(Batches().Snapshot()), (std::vector<size_t>{10, 10, 5}));
    EXPECT_EQ(Flat(Batches().Snapshot()), Numbered(0, 25));
}

TEST_F(DeliveryLaneBatches, AShortBatchGoesAfterItsFlushTime) {
    auto list = LaneList("Batched[BatchSize=100;FlushMilliseconds=50]");
    for (const std::string& t : Numbered(0, 3)) Send(*list, t);
    ASSERT_TRUE(Batches().WaitMessages(3));
    EXPECT_EQ(Flat(Batches().Snapshot()), Numbered(0, 3));
}

TEST_F(DeliveryLaneBatches, WhatWaitsWhileABatchIsDeliveredFormsTheNextBatches) {
    auto list = LaneList("Batched[BatchSize=4;FlushMilliseconds=0]");
    Batches().SetOpen(false);
    Send(*list, "m0");
    // m0 alone is held at the gate; the others pile up behind it.
    ASSERT_TRUE(Batches().WaitHolding());
    for (const std::string& t : Numbered(1, 10)) Send(*list, t);
    Batches().SetOpen(true);
    ASSERT_TRUE(Batches().WaitMessages(10));
    EXPECT_EQ(Sizes(Batches().Snapshot()), (std::vector<size_t>{1, 4, 4, 1}));
    EXPECT_EQ(Flat(Batches().Snapshot()), Numbered(0, 10));
}

TEST_F(DeliveryLaneBatches, EachMessageOfABatchIsCountedOnItsOwn) {
    auto list = LaneList("Batched[BatchSize=5]");
    auto* lane = dynamic_cast<TVtLaneTransporter*>(&list->Transporter(0));
    ASSERT_NE(lane, nullptr);
    const std::shared_ptr<TVtLaneTarget> target = lane->Target();
    for (const char* t : {"a", "fail1", "b", "c", "fail2"}) Send(*list, t);
    ASSERT_TRUE(Batches().WaitMessages(5));
    const auto until = TClock::now() + 20s;
    while (target->Counts().Delivered + target->Counts().Failed < 5 && TClock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(target->Counts().Delivered.load(), 3u);
    EXPECT_EQ(target->Counts().Failed.load(), 2u);
}

TEST_F(DeliveryLaneBatches, AStopSendsAWaitingShortBatchAtOnce) {
    auto list = LaneList("Batched[BatchSize=100]");
    for (const std::string& t : Numbered(0, 7)) Send(*list, t);
    // The binding stays; the stop must not wait out the minute, which is
    // longer than its own deadline: what waits would then be counted lost.
    TVtDeliveryLanes::Finish(TClock::now() + 30s);
    EXPECT_EQ(Flat(Batches().Snapshot()), Numbered(0, 7));
    list.reset();
}

}  // namespace
}  // namespace vt
