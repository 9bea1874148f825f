#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch/VantrelDispatcher.h"
#include "core/VtEvent.h"
#include "support/RecordingHost.h"

namespace vt {
namespace {

std::unique_ptr<TVantrelMessage> Msg(int32_t type, std::string text = {}) {
    auto m = std::make_unique<TVantrelMessage>();
    m->SetMsgType(type);
    m->SetMsgText(std::move(text));
    return m;
}

std::vector<std::string> Drain(TVantrelMessageQueue& q) {
    std::vector<std::string> texts;
    while (auto m = q.TakeFirst()) texts.push_back(std::to_string(m->MsgType()) + ":" + m->MsgText());
    return texts;
}

class MessageQueue : public ::testing::Test {
protected:
    TVtEvent Event{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue Queue{&Event};
};

TEST_F(MessageQueue, NewQueueIsEmptyAndAppendSignals) {
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_FALSE(Event.IsSet());
    EXPECT_EQ(Queue.TakeFirst(), nullptr);

    Queue.AddMessage(Msg(0, "a"));
    EXPECT_FALSE(Queue.IsEmpty());
    EXPECT_TRUE(Event.IsSet());
    EXPECT_EQ(Queue.WorkLoad(), 1);

    auto m = Queue.TakeFirst();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->MsgText(), "a");
    EXPECT_TRUE(Queue.IsEmpty());
}

TEST_F(MessageQueue, NullMessageChangesNothing) {
    Queue.AddMessage(nullptr);
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_FALSE(Event.IsSet());
    EXPECT_EQ(Queue.WorkLoad(), 0);
}

TEST_F(MessageQueue, DisabledQueueRefusesWithoutSignalOrCount) {
    Queue.SetDisabled(true);
    Queue.AddMessage(Msg(0));
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_FALSE(Event.IsSet());
    EXPECT_EQ(Queue.WorkLoad(), 0);
    Queue.SetDisabled(false);
    Queue.AddMessage(Msg(0));
    EXPECT_FALSE(Queue.IsEmpty());
}

TEST_F(MessageQueue, MessagesComeOutInArrivalOrder) {
    for (const char* t : {"1", "2", "3"}) Queue.AddMessage(Msg(0, t));
    EXPECT_EQ(Drain(Queue), (std::vector<std::string>{"0:1", "0:2", "0:3"}));
}

TEST_F(MessageQueue, EmptyKeepsOnlyUnregistrationsWhenAsked) {
    struct Case {
        bool Keep;
        bool Disabled;
        std::vector<std::string> Left;
        int32_t WorkLoad;
    };
    const Case cases[] = {
        {false, false, {}, 3},
        {true, false, {"92:first", "92:second"}, 5},
        // A disabled queue refuses the unregistrations too.
        {true, true, {}, 3},
    };
    for (const Case& c : cases) {
        TVtEvent event(VtMessageAvailableSignalName, true, false);
        TVantrelMessageQueue q(&event);
        q.AddMessage(Msg(vmtUnregister, "first"));
        q.AddMessage(Msg(0, "entry"));
        q.AddMessage(Msg(vmtUnregister, "second"));
        EXPECT_EQ(q.Backlog(), 3);
        q.SetDisabled(c.Disabled);
        q.Empty(c.Keep);
        EXPECT_EQ(q.WorkLoad(), c.WorkLoad) << c.Keep << c.Disabled;
        EXPECT_EQ(q.Backlog(), static_cast<int64_t>(c.Left.size())) << c.Keep << c.Disabled;
        EXPECT_EQ(Drain(q), c.Left) << c.Keep << c.Disabled;
        EXPECT_EQ(q.Backlog(), 0);
    }
}

TEST_F(MessageQueue, KeptUnregistrationsGoBehindNewerMessages) {
    Queue.AddMessage(Msg(vmtUnregister, "old"));
    Queue.AddMessage(Msg(1, "dropped"));
    Queue.Empty(true);
    Queue.AddMessage(Msg(2, "new"));
    EXPECT_EQ(Drain(Queue), (std::vector<std::string>{"92:old", "2:new"}));
}

TEST_F(MessageQueue, EmptyOnEmptyQueueDoesNothing) {
    Queue.Empty(true);
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_FALSE(Event.IsSet());
    EXPECT_EQ(Queue.WorkLoad(), 0);
}

TEST_F(MessageQueue, ResetWorkloadKeepsMessages) {
    Queue.AddMessage(Msg(0));
    Queue.AddMessage(Msg(0));
    Queue.ResetWorkload();
    EXPECT_EQ(Queue.WorkLoad(), 0);
    EXPECT_EQ(Drain(Queue).size(), 2u);
}

// A queue whose signal fails on demand: the seam that shows what emptying does
// when appending a kept message raises.
class TFailingSignalQueue : public TVantrelMessageQueue {
public:
    using TVantrelMessageQueue::TVantrelMessageQueue;
    bool Fail = false;
    void SignalMessageAvailable() override {
        if (Fail) throw std::runtime_error("signal broken");
        TVantrelMessageQueue::SignalMessageAvailable();
    }
};

TEST(MessageQueueFailure, FailedEmptyingIsLoggedOnceAndDiscardsTheRest) {
    test::TRecordingHost host;
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TFailingSignalQueue q(&event);
    q.AddMessage(Msg(vmtUnregister, "a"));
    q.AddMessage(Msg(vmtUnregister, "b"));
    q.AddMessage(Msg(0, "c"));
    q.Fail = true;
    q.Empty(true);
    q.Fail = false;
    EXPECT_EQ(host.Log(), (std::vector<test::TLogEntry>{
                              {lmError, "Message queue could not be emptied (signal broken)"}}));
    // The first unregistration was linked before the signal failed; the rest
    // is gone, and the queue still works.
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"92:a"}));
    q.AddMessage(Msg(0, "d"));
    EXPECT_EQ(Drain(q), (std::vector<std::string>{"0:d"}));
}

TEST(MessageEvent, ManualResetEventStaysSetUntilReset) {
    TVtEvent e("x", true, false);
    EXPECT_EQ(e.WaitFor(1), wrTimeout);
    e.SetEvent();
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    e.ResetEvent();
    EXPECT_EQ(e.WaitFor(1), wrTimeout);
    EXPECT_EQ(e.Name(), "x");
}

TEST(MessageEvent, AutoResetEventReleasesOneWait) {
    TVtEvent e("y", false, true);
    EXPECT_EQ(e.WaitFor(0), wrSignaled);
    EXPECT_EQ(e.WaitFor(1), wrTimeout);
}

TEST(MessageEventConcurrent, SetFromAnotherThreadWakesTheWaiter) {
    TVtEvent e("z", true, false);
    std::thread setter([&] { e.SetEvent(); });
    EXPECT_EQ(e.WaitFor(10000), wrSignaled);
    setter.join();
}

TEST(MessageQueueConcurrent, ThreeProducersEachMessageOnceInProducerOrder) {
    constexpr int kProducers = 3, kPerProducer = 10000;
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event);

    std::vector<std::vector<int32_t>> seen(kProducers);
    std::atomic<bool> producersDone{false};
    std::thread consumer([&] {
        for (;;) {
            const bool done = producersDone.load();
            while (auto m = q.TakeFirst()) seen.at(m->ProcessID()).push_back(m->TimeStamp().Time);
            if (done) break;
            event.WaitFor(10);
            event.ResetEvent();
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto m = std::make_unique<TVantrelMessage>();
                m->SetProcessID(static_cast<uint32_t>(p));
                m->SetTimeStamp({i, 1});
                q.AddMessage(std::move(m));
            }
        });
    }
    for (auto& t : producers) t.join();
    producersDone = true;
    consumer.join();

    EXPECT_EQ(q.WorkLoad(), kProducers * kPerProducer);
    EXPECT_TRUE(q.IsEmpty());
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer)) << "producer " << p;
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
}

TEST(MessageQueueConcurrent, EmptyingWhileProducersAppendLosesNoUnregistration) {
    constexpr int kProducers = 3, kPerProducer = 5000;
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto m = std::make_unique<TVantrelMessage>();
                m->SetMsgType(i % 2 == 0 ? vmtUnregister : 0);
                m->SetProcessID(static_cast<uint32_t>(p));
                m->SetTimeStamp({i, 1});
                q.AddMessage(std::move(m));
            }
        });
    }
    // The consumer empties repeatedly while the producers run.
    for (int k = 0; k < 50; ++k) {
        q.Empty(true);
        std::this_thread::yield();
    }
    for (auto& t : producers) t.join();

    std::vector<std::vector<int>> count(kProducers, std::vector<int>(kPerProducer, 0));
    while (auto m = q.TakeFirst()) ++count.at(m->ProcessID()).at(static_cast<size_t>(m->TimeStamp().Time));
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; i += 2) ASSERT_EQ(count[p][i], 1) << p << "/" << i;
}

}  // namespace
}  // namespace vt
