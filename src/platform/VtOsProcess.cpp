/*
 * Starts other programs with posix_spawn and watches them, never through a shell. StartProcess
 * wraps TryStartProcess, which looks the program up with FindOnPath, builds the child's
 * environment and argument arrays, redirects the standard streams, closes every other descriptor
 * and resets the child's signals before spawning. WaitProcess polls for the child's end,
 * SignalProcess maps a signal name to a number, and RunProcess uses all three with a temporary
 * file that catches standard output. The last two functions change process-wide settings and are
 * meant to run once at start-up.
 */
#include "platform/VtOsProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/VtErrors.h"
#include "platform/VtOs.h"

extern char** environ;

namespace vt::os {

std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path != nullptr ? std::string_view(path) : std::string_view("/usr/bin:/bin");
    size_t start = 0;
    // An empty element of PATH stands for the current folder. For "/bin:", "/bin" is tried, then
    // start is 5, which equals the size, so end is 5 and "." is tried before start becomes 6 and
    // the loop ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        const std::string_view dir = end > start ? dirs.substr(start, end - start) : std::string_view(".");
        std::string candidate;
        candidate.reserve(dir.size() + 1 + name.size());
        candidate.append(dir).append(1, '/').append(name);
        // A candidate is taken only when it is executable and FileExists also accepts it;
        // otherwise the next folder is tried.
        if (::access(candidate.c_str(), X_OK) == 0 && FileExists(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

namespace {

// The child gets standard input, output and error, and nothing else: a
// descriptor that is not close-on-exec (one a library opened, or one made
// by another thread a moment before) must not reach it either.
void CloseInheritedDescriptors(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // close_range(3, ~0U) in the child; glibc falls back to a loop itself.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
    // Closes each descriptor from 3 up to the soft limit, capped at 65536, also when the limit
    // cannot be read or is unlimited.
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(limit.rlim_cur, 65536)
                           : 65536;
    // A close that finds no descriptor is no failure of the spawn.
    for (int fd = 3; fd < static_cast<int>(top); ++fd) posix_spawn_file_actions_addclose(&actions, fd);
#endif
}

}  // namespace

int32_t StartProcess(const std::vector<std::string>& argv, const TProcessOptions& options) {
    if (argv.empty()) throw EVtError("No program to start");
    const TStartResult r = TryStartProcess(argv, options);
    if (r.Pid != 0) return r.Pid;
    // A Program without "/" means the lookup failed, because FindOnPath returns a name that has a
    // "/" unchanged.
    if (r.Program.find('/') == std::string::npos) throw EVtError("Program not found: " + argv[0]);
    throw EVtError("Cannot start " + r.Program + ": " + r.Error);
}

TStartResult TryStartProcess(const std::vector<std::string>& argv, const TProcessOptions& options) {
    TStartResult result;
    if (argv.empty()) {
        result.Error = "no program to start";
        return result;
    }
    const std::string program = FindOnPath(argv[0]);
    result.Program = program.empty() ? argv[0] : program;
    if (program.empty()) {
        result.Error = "not found on PATH";
        return result;
    }

    // The child's environment: ours, changed as asked.
    std::vector<std::string> env;
    // Drops each inherited variable whose name is listed in options.Env; the listed ones that have
    // a value are added after the rest, so a nullopt value only removes.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : options.Env) replaced = replaced || n == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [n, v] : options.Env)
        if (v) env.push_back(n + "=" + *v);
    std::vector<char*> envp;
    // The pointers point into the strings of env and args, so neither vector may change until
    // posix_spawn has returned.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copied because posix_spawn wants non-const char pointers, which const strings cannot give.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.StdinFile.empty())
        posix_spawn_file_actions_addopen(&actions, 0, options.StdinFile.c_str(), O_RDONLY, 0);
    if (!options.StdoutFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.StdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!options.StderrFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, options.StderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    CloseInheritedDescriptors(actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An empty mask unblocks every signal in the child, and a full default set resets every
    // signal's handling, so an ignored SIGPIPE of ours does not carry over.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.Detached) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    // glibc's posix_spawn waits until the child has called exec, so a
    // program that exists but cannot be run (no execute permission, not a
    // program, a missing interpreter) is an error here, not a child that
    // ends at once with status 127.
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.Error = ErrorText(rc);
        return result;
    }
    // A nonzero Pid is what marks success to StartProcess.
    result.Pid = static_cast<int32_t>(pid);
    return result;
}

// Polls every 5 ms without blocking; with a zero timeout the child is checked once. Ending by
// signal 9 gives 137.
std::optional<int> WaitProcess(int32_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r == static_cast<pid_t>(pid)) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        // r of 0 means still running; EINTR is retried, and any other error (such as a pid that is
        // not our child) gives -1.
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Names other than the four listed give false without sending anything.
bool SignalProcess(int32_t pid, const std::string& signalName) {
    int sig = 0;
    if (signalName == "TERM") sig = SIGTERM;
    else if (signalName == "INT") sig = SIGINT;
    else if (signalName == "HUP") sig = SIGHUP;
    else if (signalName == "KILL") sig = SIGKILL;
    else return false;
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

// The temporary file is created only to reserve a unique name; it is closed at once and the child
// opens it again by that name for appending.
std::pair<int, std::string> RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    char tmpl[] = "/tmp/vt-run-XXXXXX";
    const int fd = ::mkostemp(tmpl, O_CLOEXEC);
    if (fd < 0) throw EVtError(std::string("Cannot create a temporary file: ") + ErrorText(errno));
    ::close(fd);
    TProcessOptions options;
    options.StdoutFile = tmpl;
    options.StderrFile = "/dev/null";
    int32_t pid = 0;
    try {
        pid = StartProcess(argv, options);
    } catch (...) {
        ::unlink(tmpl);
        throw;
    }
    const std::optional<int> status = WaitProcess(pid, timeout);
    if (!status) {
        // The killed child is waited for, up to 5 s, so that it is reaped before the error is
        // thrown.
        SignalProcess(pid, "KILL");
        WaitProcess(pid, std::chrono::seconds(5));
        ::unlink(tmpl);
        throw EVtError(argv[0] + " did not end in time");
    }
    std::string out, error;
    ReadWholeFile(tmpl, out, error);
    ::unlink(tmpl);
    return {*status, out};
}

}  // namespace vt::os

namespace vt::os {

void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

// Returns 0 when the limit cannot be read; when raising fails, the old soft limit is returned, and
// an unlimited one as UINT64_MAX.
uint64_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace vt::os
