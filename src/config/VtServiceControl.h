#pragma once
// The dispatcher's own service: the systemd unit "VantrelDispatcher.service".
// systemd is asked through `systemctl`, started with a fixed argument list and
// never through a shell. Its states are reported with the service-state
// numbers the host shows:
//
//   ActiveState  active, reloading, refreshing  4 running
//                inactive, failed               1 stopped
//                activating                     2 starting
//                deactivating                   3 stopping
//                anything else                  0 unknown
//
// A unit that systemd does not know (LoadState=not-found), an answer without
// a LoadState, a systemctl that cannot be run or that fails: state 0, empty
// account, not installed. A known unit without a User= runs as root, and
// its account is reported as "root".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

inline constexpr const char* VtDispatcherServiceName = "VantrelDispatcher";
inline constexpr const char* VtDispatcherServiceUnit = "VantrelDispatcher.service";

enum : uint32_t {
    VtServiceStateUnknown = 0,
    VtServiceStopped = 1,
    VtServiceStartPending = 2,
    VtServiceStopPending = 3,
    VtServiceRunning = 4,
};

struct TVtServiceStatus {
    bool Installed = false;
    uint32_t State = VtServiceStateUnknown;
    std::string Account;
};

// The state number for systemd's ActiveState.
uint32_t ServiceStateFromActiveState(std::string_view activeState);
// The status from the answer of `systemctl show --property=...` (lines
// "Key=Value") and its exit status.
TVtServiceStatus ParseServiceShow(std::string_view answer, int exitStatus);
// A word for a state number: "running", "stopped", "starting", "stopping",
// "unknown".
std::string_view ServiceStateName(uint32_t state);

// Runs a program with a fixed argument list and returns (exit status,
// standard output); nullopt when it cannot be run or does not end in time.
using TVtCommandRunner =
    std::function<std::optional<std::pair<int, std::string>>(const std::vector<std::string>& argv)>;
// The real one: the program is looked up on PATH, ends within `timeout`.
TVtCommandRunner SystemCommandRunner(std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The systemctl command lines used.
std::vector<std::string> ServiceShowCommand();
std::vector<std::string> ServiceControlCommand(std::string_view action);  // "start" or "stop"

TVtServiceStatus QueryDispatcherService(const TVtCommandRunner& run);

bool IsDispatcherServiceInstalled(const TVtCommandRunner& run = SystemCommandRunner());
std::string GetDispatcherServiceAccount(const TVtCommandRunner& run = SystemCommandRunner());
uint32_t GetDispatcherServiceState(const TVtCommandRunner& run = SystemCommandRunner());

// Ask systemd to start or stop the unit and return without waiting for it to
// happen (the state then reads "starting" or "stopping" for a while). The
// outcome is not reported; ControlDispatcherService returns systemctl's exit
// status (nullopt when it could not be run) for callers that show it.
void StartDispatcherService(const TVtCommandRunner& run = SystemCommandRunner());
void StopDispatcherService(const TVtCommandRunner& run = SystemCommandRunner());
std::optional<int> ControlDispatcherService(std::string_view action, const TVtCommandRunner& run);

}  // namespace vt
