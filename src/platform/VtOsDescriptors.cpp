/*
 * Thin wrappers that create and accept sockets with close-on-exec set in the same call, so a
 * started program never gets a moment in which it could inherit them, plus a sorting of accept
 * errors.
 */
#include "platform/VtOsDescriptors.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vt::os {

int NewSocket(int family, int type, int protocol, int& error) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    error = fd < 0 ? errno : 0;
    return fd;
}

int AcceptConnection(int listener, int& error) {
    int fd = -1;
    do {
        // No address pointers are given, so the peer's address is not returned; an interrupted
        // accept is tried again.
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    return fd;
}

void CloseDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

bool IsResourceExhausted(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool IsConnectionOnlyError(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        // Network errors already pending on the new connection (accept(2)).
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
            return true;
        default:
            return false;
    }
}

}  // namespace vt::os
