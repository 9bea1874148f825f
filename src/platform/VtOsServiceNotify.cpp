#include "platform/VtOsServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vt::os {

namespace {

// The environment stays as it is (unset_environment 0): the calls read
// NOTIFY_SOCKET again each time, and a failed send changes nothing in the
// service, so its result is not looked at.
void Send(const std::string& state) {
    if (!ServiceManagerListens()) return;
    (void)sd_notify(0, state.c_str());
}

}  // namespace

bool ServiceManagerListens() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

void NotifyReady() { Send("READY=1"); }

void NotifyReloading() {
    if (!ServiceManagerListens()) return;
    // The C++ library's steady clock is CLOCK_MONOTONIC on Linux, the clock
    // the service manager compares with.
    const auto usec =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // One datagram, so that the time belongs to this RELOADING=1.
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() { Send("STOPPING=1"); }

void NotifyStatus(std::string_view text) {
    std::string line = "STATUS=";
    for (const char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
    Send(line);
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
    uint64_t usec = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID is absent or ours.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

void NotifyWatchdog() { Send("WATCHDOG=1"); }

}  // namespace vt::os
