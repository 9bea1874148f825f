#include "core/VtMessagePool.h"

#include "core/VtEvent.h"
#include "dispatch/VantrelDispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vt {
namespace {

// A message with every field away from its default.
std::unique_ptr<TVantrelMessage> FilledMessage(size_t textBytes) {
    auto m = NewMessage();
    m->SetAsString("MsgType=3|MsgContent=2|DispatchID=ID-0123456789-0123456789|ThreadName=Worker thread 17|"
                   "AppName=Order service long name|ComputerName=SRV-APP-0123456789|TypeName=Some type name here|"
                   "Category=Shipping and handling|CategoryColor=255|CategoryFontColor=65280|ProcessID=77|"
                   "TimeStamp=45000.43200000");
    m->SetMsgText(std::string(textBytes, 'x'));
    m->SetDetails("details that do not fit in a short string buffer");
    return m;
}

// Enough recycled messages on one thread to fill a batch and reach the
// shared pool, where this thread's next NewMessage calls find them.
constexpr size_t kOneBatchAndMore = 200;

TEST(VtMessagePoolTest, RecycledMessagesComeBackWithEveryFieldAtItsDefault) {
    for (size_t i = 0; i < kOneBatchAndMore; ++i) RecycleMessage(FilledMessage(1000));
    size_t reused = 0;
    std::vector<std::unique_ptr<TVantrelMessage>> taken;
    for (size_t i = 0; i < kOneBatchAndMore; ++i) {
        taken.push_back(NewMessage());
        EXPECT_EQ(*taken.back(), TVantrelMessage());
        EXPECT_EQ(taken.back()->AsString(), TVantrelMessage().AsString());
        // A reused message keeps the capacity of its texts; a new one has none.
        if (taken.back()->MsgText().capacity() >= 1000) ++reused;
    }
    EXPECT_GT(reused, 0u) << "recycled messages were never handed out again";
}

TEST(VtMessagePoolTest, LargeMessagesAreFreedInsteadOfKept) {
    // Drain whatever earlier tests left in the pools of this thread.
    std::vector<std::unique_ptr<TVantrelMessage>> drain;
    for (size_t i = 0; i < 2 * kMaxPooledMessages; ++i) drain.push_back(NewMessage());
    drain.clear();

    for (size_t i = 0; i < kOneBatchAndMore; ++i) RecycleMessage(FilledMessage(kMaxRecycledMessageBytes + 1));
    std::vector<std::unique_ptr<TVantrelMessage>> taken;
    for (size_t i = 0; i < kOneBatchAndMore; ++i) {
        taken.push_back(NewMessage());
        EXPECT_LE(taken.back()->HeapBytes(), kMaxRecycledMessageBytes);
    }
}

TEST(VtMessagePoolTest, RecyclingNothingIsHarmless) { RecycleMessage(nullptr); }

// Receiver threads take messages while the dispatch thread gives them back;
// ThreadSanitizer checks the hand-over, and every message read back on the
// consumer side must be the one the producer wrote.
TEST(VtMessagePoolTest, ConcurrentProducersAndRecyclerExchangeMessagesIntact) {
    constexpr int kProducers = 3;
    constexpr int kPerProducer = 5000;
    TVtEvent signal("pool-test", true, false);
    TVantrelMessageQueue queue(&signal);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                auto m = NewMessage();
                EXPECT_TRUE(m->MsgText().empty());
                m->SetProcessID(static_cast<uint32_t>(p));
                m->SetMsgText("message " + std::to_string(i) + " of producer " + std::to_string(p) +
                              " with some length to it");
                queue.AddMessage(std::move(m));
            }
        });
    }
    int next[kProducers] = {};
    int received = 0;
    while (received < kProducers * kPerProducer) {
        auto m = queue.TakeFirst();
        if (!m) {
            std::this_thread::yield();
            continue;
        }
        const auto p = static_cast<int>(m->ProcessID());
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kProducers);
        EXPECT_EQ(m->MsgText(), "message " + std::to_string(next[p]) + " of producer " + std::to_string(p) +
                                    " with some length to it");
        ++next[p];
        ++received;
        RecycleMessage(std::move(m));
    }
    for (auto& t : producers) t.join();
}

}  // namespace
}  // namespace vt
