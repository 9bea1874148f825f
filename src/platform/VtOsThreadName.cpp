/*
 * Reads and sets the calling thread's name, and tells the first thread apart.
 */
#include "platform/VtOsThreadName.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vt::os {

// On Linux the first thread's ID equals the process ID.
bool IsMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::string CurrentThreadName() {
    char buf[64] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
    return std::string(buf);
}

// 15 bytes plus the NUL fill the system's 16-byte limit.
void SetCurrentThreadName(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace vt::os
