#pragma once
// The real vtdispatcher program, started for one test with its folders in a
// temporary directory, free loopback ports and its dispatcher log in a file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TempFolders.h"

namespace vt::test {

// A port that was free a moment ago (bound to port 0, then released).
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

class TDispatcherProcess {
public:
    // Uses the given folders (which set the VANTREL_* variables for the
    // child); extra arguments are appended to the command line.
    explicit TDispatcherProcess(TTempFolders& folders, std::vector<std::string> extraArgs = {},
                                bool usePortSwitches = true);
    ~TDispatcherProcess();
    TDispatcherProcess(const TDispatcherProcess&) = delete;
    TDispatcherProcess& operator=(const TDispatcherProcess&) = delete;

    // Starts the program and waits until it has started (false: it ended or
    // did not start within the time; the log tells why). A restart uses the
    // ports of the first start.
    bool Start();
    // Starts the program and returns at once, for a test that watches the
    // start itself; false when it could not be started.
    bool Launch();
    // Starts the program through another one that runs it in its own place
    // ("prlimit --nofile=40"), from the next Start on.
    void SetLauncher(std::vector<std::string> launcher) { FLauncher = std::move(launcher); }
    // SIGTERM, then waits for the exit status (-1 on time-out).
    int Stop();
    void Signal(const std::string& name);
    bool Running() const { return FPid > 0; }
    int32_t Pid() const { return FPid; }

    uint16_t TcpPort() const { return FTcpPort; }
    uint16_t UdpPort() const { return FUdpPort; }
    std::string SocketPath() const;
    std::filesystem::path LogFile() const { return FFolders.Root() / "dispatcher.log"; }
    std::filesystem::path SettingsFile() const { return FFolders.CommonData() / "VtDispatcher.ini"; }
    std::filesystem::path IDsFile() const { return FFolders.UserData() / "VtDispatchIDs.ini"; }

    // The dispatcher log's lines, each "time<TAB>type<TAB>text".
    std::vector<std::string> LogLines() const;
    // The whole log as one text, for messages of failed expectations.
    std::string LogText() const;
    // Waits until a log line contains `text` (after the first `skip` lines).
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    size_t skip = 0) const;
    // Counts the log lines that contain `text`.
    size_t CountLog(const std::string& text) const;

    // The path of the built program.
    static std::string ProgramPath();

private:
    TTempFolders& FFolders;
    std::vector<std::string> FExtraArgs;
    std::vector<std::string> FLauncher;
    bool FUsePortSwitches;
    uint16_t FTcpPort = 0;
    uint16_t FUdpPort = 0;
    int32_t FPid = 0;
};

// Waits until `done` holds, polling; false on time-out.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vt::test
