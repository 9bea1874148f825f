/*
 * Wraps recvmmsg(2) in a fixed set of receive slots held in TImpl: one byte buffer cut into equal
 * slots, an iovec for each slot pointing into it, and a sender address for each slot. Receive
 * fills as many slots as there are datagrams waiting. Datagram, Truncated and SenderAddress then
 * read slot i of that last call, so i must be below the count it returned.
 */
#include "platform/VtOsDatagrams.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

namespace vt::os {

struct TDatagramBatch::TImpl {
    TImpl(size_t slots, size_t slotBytes)
        : SlotBytes(slotBytes),
          Data(new uint8_t[slots * slotBytes]),
          Messages(slots),
          Vectors(slots),
          Senders(slots) {
        for (size_t i = 0; i < slots; ++i) {
            // Slot i starts at i * slotBytes: with 2048-byte slots, slot 3 starts at byte 6144.
            // These pointers never change after construction.
            Vectors[i].iov_base = Data.get() + i * slotBytes;
            Vectors[i].iov_len = slotBytes;
        }
    }
    const size_t SlotBytes;
    // Only the pages the kernel writes to become resident.
    std::unique_ptr<uint8_t[]> Data;
    std::vector<mmsghdr> Messages;
    std::vector<iovec> Vectors;
    std::vector<sockaddr_storage> Senders;
};

TDatagramBatch::TDatagramBatch(size_t slots, size_t slotBytes) : F(std::make_unique<TImpl>(slots, slotBytes)) {}

TDatagramBatch::~TDatagramBatch() = default;

size_t TDatagramBatch::Receive(int fd, int& error) {
    error = 0;
    // The headers are reset on each call because recvmmsg writes msg_namelen, msg_flags and
    // msg_len back into them.
    for (size_t i = 0; i < F->Messages.size(); ++i) {
        msghdr& h = F->Messages[i].msg_hdr;
        std::memset(&h, 0, sizeof h);
        h.msg_name = &F->Senders[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &F->Vectors[i];
        h.msg_iovlen = 1;
        F->Messages[i].msg_len = 0;
    }
    int n = -1;
    do {
        // MSG_DONTWAIT keeps the call from waiting whatever the socket's mode, and no timeout is
        // given.
        n = ::recvmmsg(fd, F->Messages.data(), static_cast<unsigned>(F->Messages.size()), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
        return 0;
    }
    return static_cast<size_t>(n);
}

std::span<const uint8_t> TDatagramBatch::Datagram(size_t i) const {
    // The length is capped at the slot size, so the span never reaches into the next slot.
    return {F->Data.get() + i * F->SlotBytes, std::min<size_t>(F->Messages[i].msg_len, F->SlotBytes)};
}

bool TDatagramBatch::Truncated(size_t i) const { return (F->Messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

std::string TDatagramBatch::SenderAddress(size_t i) const {
    const sockaddr_storage& s = F->Senders[i];
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    if (s.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            if (::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return {};
            return text;
        }
        if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    return {};
}

}  // namespace vt::os
