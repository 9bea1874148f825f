#include "platform/VtOsThread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vt::os {

void LowerCurrentThreadPriority() {
    // On Linux the nice value is per thread when addressed by thread ID.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    ::setpriority(PRIO_PROCESS, tid, current + 1);
}

}  // namespace vt::os
