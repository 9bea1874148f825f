#pragma once
// Starting and watching other programs, always with a fixed argument list and
// never through a shell.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::os {

struct TProcessOptions {
    // Extra environment variables (name, value); a value of nullopt removes
    // the variable from the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> Env;
    // Files for the child's standard output and error ("" keeps ours;
    // "/dev/null" discards).
    std::string StdoutFile;
    std::string StderrFile;
    // Standard input from this file ("" keeps ours).
    std::string StdinFile;
    // Start in a new session, so the child outlives us and gets no signals
    // meant for our terminal.
    bool Detached = false;
};

// Starts `argv[0]` (looked up on PATH when it has no "/") with the given
// arguments. Returns the process ID; throws EVtError with the reason when the
// program cannot be started.
int32_t StartProcess(const std::vector<std::string>& argv, const TProcessOptions& options = {});

// StartProcess without the exception: the process ID, or 0 and why the
// program could not be started ("not found on PATH", or the system's text
// for the error of the program's start, which the child's failed exec hands
// back to us: "Permission denied", "No such file or directory", ...).
struct TStartResult {
    int32_t Pid = 0;
    std::string Program;  // the path that was started or tried; argv[0] when not found
    std::string Error;
};
TStartResult TryStartProcess(const std::vector<std::string>& argv, const TProcessOptions& options = {});

// Waits for a child to end, at most `timeout`. Returns its exit status (128 +
// signal number when a signal ended it), or nullopt on time-out.
std::optional<int> WaitProcess(int32_t pid, std::chrono::milliseconds timeout);

// Sends a signal by name: "TERM", "INT", "HUP", "KILL". False when it failed.
bool SignalProcess(int32_t pid, const std::string& signalName);

// Runs a program to its end and returns (exit status, standard output).
// Standard error is discarded. Throws EVtError when it cannot be started or
// does not end within `timeout` (it is then killed).
std::pair<int, std::string> RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Looks a program name up on PATH; "" when it is not found.
std::string FindOnPath(const std::string& name);

}  // namespace vt::os

namespace vt::os {

// A write to a socket or pipe whose reader has gone must fail with an error,
// not end the process.
void IgnoreBrokenPipeSignal();

// Raises the soft limit of open descriptors to the hard one, so that a
// server of many connections is not held to the 1024 a login shell gives;
// returns the soft limit in force afterwards.
uint64_t RaiseOpenFileLimit();

}  // namespace vt::os
