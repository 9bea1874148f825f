#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/VtEvent.h"
#include "dispatch/VantrelDispatcher.h"
#include "support/RecordingHost.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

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

// Handing over many messages at once is the same as one by one: order,
// counts and signal; null entries are skipped, a disabled queue takes none.
TEST_F(MessageQueue, ABatchIsQueuedAsItsMessagesOneByOneWould) {
    TVtEvent singleEvent{VtMessageAvailableSignalName, true, false};
    TVantrelMessageQueue single{&singleEvent};
    std::vector<std::unique_ptr<TVantrelMessage>> batch;
    for (int i = 0; i < 150; ++i) {
        batch.push_back(i == 3 ? nullptr : Msg(1, std::string(static_cast<size_t>(i), 'x')));
        if (i != 3) single.AddMessage(Msg(1, std::string(static_cast<size_t>(i), 'x')));
    }
    Queue.AddMessage(Msg(0, "before"));
    single.AddMessage(Msg(0, "before"));
    Queue.AddMessages(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(Event.IsSet());
    EXPECT_EQ(Queue.Backlog(), 150);
    EXPECT_EQ(Queue.WorkLoad(), 150);
    // "before" went first here, last in `single`: the byte count is the same.
    EXPECT_EQ(Queue.BacklogBytes(), single.BacklogBytes());
    std::vector<std::string> texts = Drain(Queue);
    ASSERT_EQ(texts.size(), 150u);
    EXPECT_EQ(texts.front(), "0:before");
    for (size_t i = 1, n = 0; i < texts.size(); ++i, ++n) {
        if (n == 3) ++n;
        EXPECT_EQ(texts[i], "1:" + std::string(n, 'x'));
    }
    EXPECT_EQ(Queue.BacklogBytes(), 0);

    // Items come from the spare list as far as it goes, then fresh ones.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 500; ++i) batch.push_back(Msg(2, std::to_string(i)));
        Queue.AddMessages(batch);
        const std::vector<std::string> out = Drain(Queue);
        ASSERT_EQ(out.size(), 500u);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], "2:" + std::to_string(i));
    }

    Queue.SetDisabled(true);
    batch.push_back(Msg(0));
    Queue.AddMessages(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(Queue.IsEmpty());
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
        // One producer hands its messages over one by one, the others in
        // batches of a few and of many.
        producers.emplace_back([&, p] {
            const size_t batchSize = p == 0 ? 1 : p == 1 ? 7 : 300;
            std::vector<std::unique_ptr<TVantrelMessage>> batch;
            for (int i = 0; i < kPerProducer; ++i) {
                auto m = std::make_unique<TVantrelMessage>();
                m->SetProcessID(static_cast<uint32_t>(p));
                m->SetTimeStamp({i, 1});
                if (batchSize == 1) {
                    q.AddMessage(std::move(m));
                    continue;
                }
                batch.push_back(std::move(m));
                if (batch.size() == batchSize || i == kPerProducer - 1) q.AddMessages(batch);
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

// ---------------------------------------------------------------------------
// Back-pressure: WaitForRoom

// A WaitForRoom on another thread, with a stop flag of its own. A wait still
// under way when the test ends is stopped, so that a failing test ends too.
class TWaiterThread {
public:
    explicit TWaiterThread(TVantrelMessageQueue& q,
                           std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::max())
        : FQueue(q),
          FResult(std::async(std::launch::async, [this, timeout] { return FQueue.WaitForRoom(Stop, timeout); })) {}
    ~TWaiterThread() {
        Stop = true;
        FQueue.WakeWaiters();
    }  // then FResult's destruction joins the thread
    TWaiterThread(const TWaiterThread&) = delete;
    TWaiterThread& operator=(const TWaiterThread&) = delete;

    bool EndsWithin(std::chrono::milliseconds d) { return FResult.wait_for(d) == std::future_status::ready; }
    TVtRoomWait Result() { return FResult.get(); }

    std::atomic<bool> Stop{false};

private:
    TVantrelMessageQueue& FQueue;
    std::future<TVtRoomWait> FResult;
};

TEST(MessageQueueRoom, DefaultLimitsAndNegativeOnesCountAsZero) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    EXPECT_EQ(TVantrelMessageQueue(&event).BacklogLimit(), VtDefaultQueueMessageLimit);
    EXPECT_EQ(TVantrelMessageQueue(&event).ByteLimit(), int64_t{256} * 1024 * 1024);
    EXPECT_EQ(TVantrelMessageQueue(&event, 7).BacklogLimit(), 7);
    EXPECT_EQ(TVantrelMessageQueue(&event, -3).BacklogLimit(), 0);
    EXPECT_EQ(TVantrelMessageQueue(&event, 7, -1).ByteLimit(), 0);
    TVantrelMessageQueue q(&event);
    q.SetLimits(-5, 1000);
    EXPECT_EQ(q.BacklogLimit(), 0);
    EXPECT_EQ(q.ByteLimit(), 1000);
}

// The bytes counted are each message's MemoryBytes when it was appended,
// whatever happens to the message after it is taken.
TEST(MessageQueueBytes, TheBacklogCountsWhatEachQueuedMessageTakes) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event);
    auto small = Msg(0, "s");
    auto big = Msg(vmtUnregister, std::string(100000, 'b'));
    const auto smallBytes = static_cast<int64_t>(small->MemoryBytes());
    const auto bigBytes = static_cast<int64_t>(big->MemoryBytes());
    EXPECT_GE(bigBytes, 100000);
    EXPECT_GE(smallBytes, static_cast<int64_t>(sizeof(TVantrelMessage)));

    q.AddMessage(std::move(small));
    q.AddMessage(std::move(big));
    EXPECT_EQ(q.BacklogBytes(), smallBytes + bigBytes);

    auto taken = q.TakeFirst();
    taken->SetMsgText(std::string(50000, 'x'));  // the consumer's business now
    EXPECT_EQ(q.BacklogBytes(), bigBytes);

    // Emptying keeps the unregistration, counted as it is appended again.
    q.AddMessage(Msg(0, std::string(3000, 'c')));
    q.Empty(true);
    EXPECT_EQ(q.Backlog(), 1);
    EXPECT_EQ(q.BacklogBytes(), bigBytes);
    q.Empty(false);
    EXPECT_EQ(q.BacklogBytes(), 0);

    q.SetDisabled(true);
    q.AddMessage(Msg(0, std::string(3000, 'd')));
    EXPECT_EQ(q.BacklogBytes(), 0) << "a refused message is not counted";
}

// A queue with the given limits holding messages of the given text sizes:
// whether it is over its limit, and how many messages the consumer must take
// before a waiting producer is released (both counts an eighth below their
// limits).
struct TLimitCase {
    const char* Name;
    int64_t MessageLimit;
    int64_t ByteLimitTexts;  // the byte limit, in texts of kUnit bytes
    std::vector<int> Texts;  // queued texts, in kUnit bytes each
    bool Over;
    int TakesToRoom;
};
constexpr size_t kUnit = 10000;

TEST(MessageQueueBytes, EitherLimitHoldsBackAndTheTakeThatEndsBothReleasesTheWaiter) {
    const TLimitCase cases[] = {
        {"both within", 10, 10, {1, 1, 1}, false, 0},
        {"bytes over", 100, 5, {3, 3}, true, 1},
        {"bytes over until the big one goes", 100, 5, {1, 1, 9, 1}, true, 3},
        {"messages over", 2, 100, {1, 1, 1, 1}, true, 2},
        {"bytes fall first, then messages", 2, 6, {4, 4, 0, 0}, true, 2},
        {"messages fall first, then bytes", 3, 4, {0, 0, 9, 0, 0}, true, 3},
        {"both fall in one take", 2, 5, {9, 1, 1}, true, 1},
        // A waiter goes on an eighth below the limit, not at it.
        {"messages resume an eighth below the limit", 16, 1000, std::vector<int>(18, 0), true, 4},
        {"bytes resume an eighth below the limit", 1000, 16, std::vector<int>(17, 1), true, 3},
    };
    for (const TLimitCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TVtEvent event(VtMessageAvailableSignalName, true, false);
        // A message's own record counts too: the byte limit leaves room for
        // the records of every queued message.
        const int64_t records = static_cast<int64_t>(c.Texts.size() * Msg(0)->MemoryBytes());
        TVantrelMessageQueue q(&event, c.MessageLimit, c.ByteLimitTexts * static_cast<int64_t>(kUnit) + records);
        for (const int units : c.Texts) q.AddMessage(Msg(0, std::string(units * kUnit, 'x')));
        EXPECT_EQ(q.OverLimit(), c.Over);
        if (!c.Over) {
            const std::atomic<bool> stop{false};
            EXPECT_EQ(q.WaitForRoom(stop, 0ms), rwRoom);
            continue;
        }
        TWaiterThread waiter(q);
        EXPECT_FALSE(waiter.EndsWithin(20ms)) << "before any take";
        for (int i = 0; i < c.TakesToRoom - 1; ++i) {
            q.TakeFirst();
            EXPECT_FALSE(waiter.EndsWithin(20ms)) << "after " << i + 1 << " takes";
        }
        q.TakeFirst();
        ASSERT_TRUE(waiter.EndsWithin(10s)) << "after " << c.TakesToRoom << " takes";
        EXPECT_EQ(waiter.Result(), rwRoom);
        EXPECT_FALSE(q.OverLimit());
    }
}

TEST(MessageQueueBytes, RaisingTheLimitsReleasesAWaitingProducer) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event, 100, 1000);
    q.AddMessage(Msg(0, std::string(5000, 'x')));
    TWaiterThread waiter(q);
    EXPECT_FALSE(waiter.EndsWithin(20ms));
    q.SetLimits(100, 1000000);
    ASSERT_TRUE(waiter.EndsWithin(10s));
    EXPECT_EQ(waiter.Result(), rwRoom);
}

TEST(MessageQueueRoom, AtOrBelowTheLimitThereIsRoomAtOnceAboveItTheWaitTimesOut) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event, 2);
    const std::atomic<bool> stop{false};
    EXPECT_EQ(q.WaitForRoom(stop, 0ms), rwRoom);
    q.AddMessage(Msg(0));
    q.AddMessage(Msg(0));
    EXPECT_EQ(q.WaitForRoom(stop, 0ms), rwRoom) << "at the limit";
    q.AddMessage(Msg(0));
    EXPECT_EQ(q.WaitForRoom(stop, 0ms), rwTimeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.WaitForRoom(stop, 30ms), rwTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    q.TakeFirst();
    EXPECT_EQ(q.WaitForRoom(stop, 0ms), rwRoom);
}

TEST(MessageQueueRoom, AStopFlagSetBeforehandEndsTheWaitAtOnce) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event, 0);
    const std::atomic<bool> stop{true};
    EXPECT_EQ(q.WaitForRoom(stop), rwRoom) << "room comes first";
    q.AddMessage(Msg(0));
    EXPECT_EQ(q.WaitForRoom(stop), rwStopped);
}

TEST(MessageQueueRoomConcurrent, AProducerAboveTheLimitWaitsUntilTheConsumerHasTakenEnough) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event, 4);
    for (int i = 0; i < 7; ++i) q.AddMessage(Msg(0, std::to_string(i)));
    TWaiterThread waiter(q);
    EXPECT_FALSE(waiter.EndsWithin(50ms)) << "7 queued, limit 4";
    q.TakeFirst();
    q.TakeFirst();
    EXPECT_FALSE(waiter.EndsWithin(50ms)) << "5 queued, limit 4";
    EXPECT_EQ(q.TakeFirst()->MsgText(), "2");
    ASSERT_TRUE(waiter.EndsWithin(10s)) << "4 queued, limit 4";
    EXPECT_EQ(waiter.Result(), rwRoom);
    EXPECT_EQ(q.Backlog(), 4);
}

TEST(MessageQueueRoomConcurrent, EmptyingTheQueueReleasesAWaitingProducer) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event, 1);
    for (int i = 0; i < 5; ++i) q.AddMessage(Msg(0));
    TWaiterThread waiter(q);
    EXPECT_FALSE(waiter.EndsWithin(20ms));
    q.Empty(false);
    ASSERT_TRUE(waiter.EndsWithin(10s));
    EXPECT_EQ(waiter.Result(), rwRoom);
}

TEST(MessageQueueRoomConcurrent, SettingTheStopFlagAndWakingReleasesTheWaitingProducers) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event, 0);
    q.AddMessage(Msg(0));
    TWaiterThread first(q), second(q), other(q);
    EXPECT_FALSE(first.EndsWithin(30ms));

    const auto start = std::chrono::steady_clock::now();
    first.Stop = true;
    second.Stop = true;
    q.WakeWaiters();
    ASSERT_TRUE(first.EndsWithin(10s));
    ASSERT_TRUE(second.EndsWithin(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(first.Result(), rwStopped);
    EXPECT_EQ(second.Result(), rwStopped);
    // A waiter whose flag is not set waits on.
    EXPECT_FALSE(other.EndsWithin(30ms));
    q.TakeFirst();
    ASSERT_TRUE(other.EndsWithin(10s));
    EXPECT_EQ(other.Result(), rwRoom);
}

TEST(MessageQueueRoomConcurrent, ATimeOutEndsAWaitThatNothingReleases) {
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    TVantrelMessageQueue q(&event, 0);
    q.AddMessage(Msg(0));
    TWaiterThread waiter(q, 40ms);
    ASSERT_TRUE(waiter.EndsWithin(10s));
    EXPECT_EQ(waiter.Result(), rwTimeout);
}

// Producers that wait for room before every append, against a consumer that
// takes one message at a time and now and then pauses: the backlog crosses
// the small limit thousands of times with a waiter present. A lost wake-up
// shows as a wait that times out although the consumer has emptied the queue
// (with one producer every wake-up counts; with several, contention).
// With `byLimitBytes` the byte limit does the holding back instead, with
// messages of sizes that vary, so that the limit is crossed by takes of every
// size.
void WaitingProducersAreNeverLeftAsleep(int producerCount, int perProducer, bool byLimitBytes = false) {
    constexpr int64_t kLimit = 4;
    const int total = producerCount * perProducer;
    TVtEvent event(VtMessageAvailableSignalName, true, false);
    const int64_t oneMessage = static_cast<int64_t>(TVantrelMessage().MemoryBytes());
    const int64_t byteLimit = byLimitBytes ? 3 * oneMessage + 2000 : int64_t{1} << 40;
    TVantrelMessageQueue q(&event, byLimitBytes ? 1000000 : kLimit, byteLimit);
    int64_t biggest = 0;
    std::atomic<bool> failed{false};
    std::atomic<int> timeouts{0};  // waits not woken in time
    std::atomic<int> producing{producerCount};

    std::vector<std::thread> producers;
    for (int p = 0; p < producerCount; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                // A wait that lasts its whole time was not woken in time,
                // even when there is room at its end.
                const auto start = std::chrono::steady_clock::now();
                const TVtRoomWait r = q.WaitForRoom(failed, 3s);
                if (r == rwTimeout || std::chrono::steady_clock::now() - start >= 3s) {
                    ++timeouts;
                    failed = true;
                    q.WakeWaiters();
                }
                if (failed.load()) break;
                auto m = std::make_unique<TVantrelMessage>();
                m->SetProcessID(static_cast<uint32_t>(p));
                m->SetTimeStamp({i, 1});
                if (byLimitBytes) m->SetMsgText(std::string(static_cast<size_t>(i % 7) * 300, 't'));
                q.AddMessage(std::move(m));
            }
            --producing;
        });
    }

    std::vector<int32_t> next(static_cast<size_t>(producerCount), 0);
    int taken = 0;
    int64_t highest = 0;
    int64_t highestBytes = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (taken < total && std::chrono::steady_clock::now() < deadline) {
        highest = std::max(highest, q.Backlog());
        highestBytes = std::max(highestBytes, q.BacklogBytes());
        if (auto m = q.TakeFirst()) {
            biggest = std::max(biggest, static_cast<int64_t>(m->MemoryBytes()));
            ASSERT_EQ(m->TimeStamp().Time, next.at(m->ProcessID())++);
            ++taken;
            if (taken % 997 == 0) std::this_thread::sleep_for(1ms);  // let them all queue up
            continue;
        }
        if (producing.load() == 0) break;
        event.WaitFor(1);
        event.ResetEvent();
    }
    failed = true;  // releases the producers when something went wrong
    q.WakeWaiters();
    for (auto& t : producers) t.join();

    EXPECT_EQ(timeouts.load(), 0) << "a waiting producer was not woken";
    EXPECT_EQ(taken, total);
    // Each producer appends at most one message past its wait.
    if (byLimitBytes) {
        EXPECT_LE(highestBytes, byteLimit + producerCount * biggest);
    } else {
        EXPECT_LE(highest, kLimit + producerCount);
    }
    EXPECT_EQ(q.BacklogBytes(), 0);
}

TEST(MessageQueueRoomConcurrent, AWaitingProducerIsNeverLeftAsleep) { WaitingProducersAreNeverLeftAsleep(1, 20000); }

TEST(MessageQueueRoomConcurrent, SeveralWaitingProducersAreNeverLeftAsleep) {
    WaitingProducersAreNeverLeftAsleep(3, 5000);
}

TEST(MessageQueueRoomConcurrent, ProducersHeldBackByBytesAreNeverLeftAsleep) {
    WaitingProducersAreNeverLeftAsleep(1, 20000, true);
    WaitingProducersAreNeverLeftAsleep(3, 5000, true);
}

}  // namespace
}  // namespace vt
