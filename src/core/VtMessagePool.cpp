#include "core/VtMessagePool.h"

#include <mutex>
#include <utility>
#include <vector>

namespace vt {

namespace {

using TBatch = std::vector<std::unique_ptr<TVantrelMessage>>;

// Messages move between threads in batches, so the shared lock is taken once
// per batch, not once per message.
constexpr size_t kBatchSize = 64;

struct TSharedPool {
    std::mutex Lock;
    std::vector<TBatch> Batches;  // under Lock
};

TSharedPool& SharedPool() {
    // Never destroyed: threads that end during the process's exit may still
    // hand batches back after static destructors would have run.
    static TSharedPool* pool = new TSharedPool;
    return *pool;
}

// Each thread keeps the batch it takes new messages from and the batch it
// collects recycled ones in. Both are freed with the thread.
struct TThreadCache {
    TBatch Free;
    TBatch Returned;
};

thread_local TThreadCache tCache;

}  // namespace

std::unique_ptr<TVantrelMessage> NewMessage() {
    TBatch& free = tCache.Free;
    if (free.empty()) {
        TSharedPool& pool = SharedPool();
        std::lock_guard lock(pool.Lock);
        if (!pool.Batches.empty()) {
            free.swap(pool.Batches.back());
            pool.Batches.pop_back();
        }
    }
    if (free.empty()) return std::make_unique<TVantrelMessage>();
    std::unique_ptr<TVantrelMessage> msg = std::move(free.back());
    free.pop_back();
    return msg;
}

void RecycleMessage(std::unique_ptr<TVantrelMessage> msg) noexcept {
    if (!msg || msg->HeapBytes() > kMaxRecycledMessageBytes) return;  // freed here
    msg->Clear();
    try {
        TBatch& returned = tCache.Returned;
        if (returned.capacity() < kBatchSize) returned.reserve(kBatchSize);
        returned.push_back(std::move(msg));
        if (returned.size() < kBatchSize) return;
        TBatch full;
        full.swap(returned);
        TSharedPool& pool = SharedPool();
        std::lock_guard lock(pool.Lock);
        if (pool.Batches.size() * kBatchSize < kMaxPooledMessages) pool.Batches.push_back(std::move(full));
        // else `full` is freed when the lock is released
    } catch (...) {
        // Out of memory while keeping it: the message is simply freed.
    }
}

}  // namespace vt
