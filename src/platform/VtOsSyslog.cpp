#include "platform/VtOsSyslog.h"

#include <syslog.h>

#include <mutex>

namespace vt::os {
namespace {

std::mutex gLock;
// openlog keeps the pointer it is given: the text must stay while it is open.
std::string gIdent;

int Priority(TSyslogLevel level) {
    switch (level) {
        case TSyslogLevel::Warning:
            return LOG_WARNING;
        case TSyslogLevel::Error:
            return LOG_ERR;
        case TSyslogLevel::Info:
            break;
    }
    return LOG_INFO;
}

}  // namespace

void SyslogOpen(const std::string& ident) {
    std::lock_guard lock(gLock);
    ::closelog();
    gIdent = ident;
    ::openlog(gIdent.c_str(), LOG_PID, LOG_DAEMON);
}

void SyslogWrite(TSyslogLevel level, std::string_view text) {
    const std::string s(text);
    std::lock_guard lock(gLock);
    ::syslog(Priority(level), "%s", s.c_str());
}

void SyslogClose() {
    std::lock_guard lock(gLock);
    ::closelog();
}

}  // namespace vt::os
