#pragma once
// Message objects recycled between the receivers, which fill them, and the
// dispatch thread, which is done with them.
//
// A recycled message keeps the capacity of its strings, so reading the next
// packet into it allocates nothing. Without this the receive path spent more
// time in the allocator than in decoding: every message was allocated on a
// receiver thread and freed on the dispatch thread, and each such free takes
// the lock of the allocating thread's arena.

#include <cstddef>
#include <memory>

#include "core/VantrelMessage.h"

namespace vt {

// A message with every field at its default, as a new one has it.
std::unique_ptr<TVantrelMessage> NewMessage();

// Hands a message that nobody refers to any more back for reuse. A message
// holding more than kMaxRecycledMessageBytes of text is freed instead, so
// that one huge message does not stay in memory for ever.
void RecycleMessage(std::unique_ptr<TVantrelMessage> msg) noexcept;

inline constexpr size_t kMaxRecycledMessageBytes = 4 * 1024;
// At most this many messages wait in the shared pool (plus a batch per thread).
inline constexpr size_t kMaxPooledMessages = 4096;

}  // namespace vt
