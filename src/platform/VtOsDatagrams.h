#pragma once
// Many datagrams per system call: a batch of receive slots filled by one
// recvmmsg(2), each with its datagram's bytes and sender.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vt::os {

class TDatagramBatch {
public:
    // `slots` datagrams of at most `slotBytes` bytes each (a longer one is
    // cut, and Truncated tells).
    TDatagramBatch(size_t slots, size_t slotBytes);
    ~TDatagramBatch();
    TDatagramBatch(const TDatagramBatch&) = delete;
    TDatagramBatch& operator=(const TDatagramBatch&) = delete;

    // Takes the datagrams waiting on the socket `fd`, up to the batch's
    // slots, without waiting: their number, 0 when none waits. A failure
    // other than an empty socket returns 0 and sets `error` (errno), else
    // `error` is 0.
    size_t Receive(int fd, int& error);

    // The i-th datagram of the last Receive.
    std::span<const uint8_t> Datagram(size_t i) const;
    bool Truncated(size_t i) const;
    // Its sender's address as text, an IPv4-mapped IPv6 address as plain
    // IPv4; "" when unknown.
    std::string SenderAddress(size_t i) const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

}  // namespace vt::os
