#pragma once
// Notifications to the service manager (systemd) that started the program:
// ready, reloading, stopping, a status line and the watchdog's keep-alive.
// Outside a service (no NOTIFY_SOCKET in the environment) every call does
// nothing.

#include <chrono>
#include <optional>
#include <string_view>

namespace vt::os {

// Whether a service manager listens for the notifications.
bool ServiceManagerListens();

// "READY=1": the service is up (again, after a reload).
void NotifyReady();
// "RELOADING=1" with the monotonic clock's time (MONOTONIC_USEC), which the
// service manager needs to match the READY=1 that ends the reload.
void NotifyReloading();
// "STOPPING=1": the stop has begun.
void NotifyStopping();
// "STATUS=<text>": the line `systemctl status` shows. Line breaks in the text
// would start another field: they become spaces.
void NotifyStatus(std::string_view text);

// How often the service manager wants to hear WATCHDOG=1 at the latest (its
// WATCHDOG_USEC, when WATCHDOG_PID is absent or names this process), or
// nullopt when it watches nothing.
std::optional<std::chrono::microseconds> WatchdogInterval();
// "WATCHDOG=1".
void NotifyWatchdog();

}  // namespace vt::os
