/*
 * Asks systemd about the dispatcher's unit, and starts or stops it, through a TVtCommandRunner, so
 * a caller can pass a runner that returns canned answers instead of running systemctl.
 * QueryDispatcherService runs the fixed `systemctl show` command line and hands its exit status
 * and output to ParseServiceShow, which turns the Key=Value lines into a TVtServiceStatus. The
 * installed, account and state getters each run their own query. ControlDispatcherService runs
 * `systemctl --no-block` with the action and passes back only the exit status.
 */
#include "config/VtServiceControl.h"

#include <exception>

#include "base/VtText.h"
#include "platform/VtOsProcess.h"

namespace vt {

uint32_t ServiceStateFromActiveState(std::string_view s) {
    if (s == "active" || s == "reloading" || s == "refreshing") return VtServiceRunning;
    if (s == "inactive" || s == "failed") return VtServiceStopped;
    if (s == "activating") return VtServiceStartPending;
    if (s == "deactivating") return VtServiceStopPending;
    return VtServiceStateUnknown;
}

std::string_view ServiceStateName(uint32_t state) {
    switch (state) {
        case VtServiceStopped:
            return "stopped";
        case VtServiceStartPending:
            return "starting";
        case VtServiceStopPending:
            return "stopping";
        case VtServiceRunning:
            return "running";
        default:
            return "unknown";
    }
}

// A nonzero exit status, or a LoadState that is missing, empty or "not-found", returns the default
// status: not installed, state 0, empty account. Lines without "=" are skipped.
TVtServiceStatus ParseServiceShow(std::string_view answer, int exitStatus) {
    TVtServiceStatus status;
    if (exitStatus != 0) return status;
    std::optional<std::string> loadState, activeState, user;
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t end = answer.find('\n', pos);
        if (end == std::string_view::npos) end = answer.size();
        const std::string_view line = TrimBlanks(answer.substr(pos, end - pos));
        // When the last line has no newline, end equals answer.size(), so pos moves past the size
        // and the loop stops.
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string value(line.substr(eq + 1));
        // The first occurrence counts, as it does for systemctl's own readers.
        if (key == "LoadState" && !loadState) loadState = value;
        else if (key == "ActiveState" && !activeState) activeState = value;
        else if (key == "User" && !user) user = value;
    }
    if (!loadState || loadState->empty() || *loadState == "not-found") return status;
    status.Installed = true;
    status.State = ServiceStateFromActiveState(activeState.value_or(""));
    // A system unit without User= runs as root.
    status.Account = user && !user->empty() ? *user : "root";
    return status;
}

TVtCommandRunner SystemCommandRunner(std::chrono::milliseconds timeout) {
    return [timeout](const std::vector<std::string>& argv) -> std::optional<std::pair<int, std::string>> {
        try {
            // Any std::exception from RunProcess becomes nullopt, which QueryDispatcherService
            // turns into the default status.
            return os::RunProcess(argv, timeout);
        } catch (const std::exception&) {
            // Not installed, not startable, or hanging: nothing can be learned.
            return std::nullopt;
        }
    };
}

std::vector<std::string> ServiceShowCommand() {
    // SubState is requested, but ParseServiceShow reads only LoadState, ActiveState and User.
    return {"systemctl", "show", VtDispatcherServiceUnit, "--property=LoadState,ActiveState,SubState,User"};
}

std::vector<std::string> ServiceControlCommand(std::string_view action) {
    return {"systemctl", "--no-block", std::string(action), VtDispatcherServiceUnit};
}

TVtServiceStatus QueryDispatcherService(const TVtCommandRunner& run) {
    const auto answer = run(ServiceShowCommand());
    if (!answer) return {};
    return ParseServiceShow(answer->second, answer->first);
}

// Each getter starts its own systemctl, so reading installed, account and state in turn runs it
// three times, and the answers may come from different moments.
bool IsDispatcherServiceInstalled(const TVtCommandRunner& run) { return QueryDispatcherService(run).Installed; }

std::string GetDispatcherServiceAccount(const TVtCommandRunner& run) { return QueryDispatcherService(run).Account; }

uint32_t GetDispatcherServiceState(const TVtCommandRunner& run) { return QueryDispatcherService(run).State; }

std::optional<int> ControlDispatcherService(std::string_view action, const TVtCommandRunner& run) {
    const auto answer = run(ServiceControlCommand(action));
    if (!answer) return std::nullopt;
    return answer->first;
}

// The exit status is dropped here; ControlDispatcherService returns it to callers that want it.
void StartDispatcherService(const TVtCommandRunner& run) { (void)ControlDispatcherService("start", run); }

void StopDispatcherService(const TVtCommandRunner& run) { (void)ControlDispatcherService("stop", run); }

}  // namespace vt
