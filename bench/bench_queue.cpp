// Appends per second to the message queue, with one and with three producer
// threads. Messages are built before timing; the queue is drained after each
// round outside the timed part.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "dispatch/VantrelDispatcher.h"

namespace {

// Messages per producer per round, so a round with three producers queues 300000.
constexpr int kPerProducer = 100000;

using TBatch = std::vector<std::unique_ptr<vt::TVantrelMessage>>;

TBatch MakeBatch() {
    TBatch batch;
    batch.reserve(kPerProducer);
    for (int i = 0; i < kPerProducer; ++i) {
        auto m = std::make_unique<vt::TVantrelMessage>();
        m->SetMsgText("benchmark message");
        batch.push_back(std::move(m));
    }
    return batch;
}

void BM_QueueAppend(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    // The queue is given this event; no thread waits on it in this benchmark.
    vt::TVtEvent event(vt::VtMessageAvailableSignalName, true, false);
    vt::TVantrelMessageQueue queue(&event);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<TBatch> batches;
        for (int p = 0; p < producers; ++p) batches.push_back(MakeBatch());
        state.ResumeTiming();
        // With one producer the appends run on the benchmark thread itself, so thread start and
        // join are timed only in the multi-producer case.
        if (producers == 1) {
            for (auto& m : batches[0]) queue.AddMessage(std::move(m));
        } else {
            std::vector<std::thread> threads;
            for (auto& b : batches)
                threads.emplace_back([&queue, &b] {
                    for (auto& m : b) queue.AddMessage(std::move(m));
                });
            for (auto& t : threads) t.join();
        }
        state.PauseTiming();
        // Draining outside the timing keeps the queue from growing across rounds; the loop ends
        // when TakeFirst yields nothing, and each taken message is destroyed at once.
        while (queue.TakeFirst()) {
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}
// Real time, since with three producers the work runs on threads the benchmark thread's CPU timer
// would not see.
BENCHMARK(BM_QueueAppend)->Arg(1)->Arg(3)->ArgName("producers")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
