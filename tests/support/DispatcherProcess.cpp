/*
 * Runs the dispatcher program as a child process for one test and reads its log file to follow it.
 * Launch builds the command line from the launcher words, the program, the log file, the port
 * switches and the extra arguments, then starts the child with stderr going to the folder's
 * stderr.txt. Start calls Launch, then polls both for the child's exit and for the start line
 * among the new log lines. The ports are chosen on the first launch and kept for later ones. The
 * destructor kills a child that is still running, and every log helper rereads the whole file.
 */
#include "support/DispatcherProcess.h"

#include "net/VtAsio.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/VtOsProcess.h"

#ifndef VT_DISPATCHER_PATH
#define VT_DISPATCHER_PATH "vtdispatcher"
#endif

namespace vt::test {

// Binding to port 0 lets the system choose the port. The acceptor closes on return, so another
// program can take the port before the dispatcher binds it.
uint16_t FreeTcpPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    return a.local_endpoint().port();
}

uint16_t FreeUdpPort() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    return s.local_endpoint().port();
}

// The check of `done` comes before the deadline test, so `done` is called at least once; with a
// zero timeout the result is just its first answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string TDispatcherProcess::ProgramPath() { return VT_DISPATCHER_PATH; }

TDispatcherProcess::TDispatcherProcess(TTempFolders& folders, std::vector<std::string> extraArgs,
                                       bool usePortSwitches)
    : FFolders(folders), FExtraArgs(std::move(extraArgs)), FUsePortSwitches(usePortSwitches) {}

// KILL ends the child without the orderly shutdown that Stop asks for, and the wait reaps it.
TDispatcherProcess::~TDispatcherProcess() {
    if (FPid > 0) {
        os::SignalProcess(FPid, "KILL");
        os::WaitProcess(FPid, std::chrono::seconds(5));
    }
}

std::string TDispatcherProcess::SocketPath() const { return (FFolders.Runtime() / "VtDispatcher.sock").string(); }

bool TDispatcherProcess::Start() {
    // Only lines written after this point count, so a start line left in the file by an earlier
    // start does not end the wait.
    const size_t before = LogLines().size();
    if (!Launch()) return false;
    const bool started = WaitUntil([&] {
        // A zero wait only checks whether the child has already exited. When it has, FPid is
        // cleared and the poll ends, which makes Start return false.
        if (os::WaitProcess(FPid, std::chrono::milliseconds(0))) {
            FPid = 0;
            return true;
        }
        const auto lines = LogLines();
        for (size_t i = before; i < lines.size(); ++i)
            if (lines[i].find("Vantrel Dispatcher 5.0.0 started") != std::string::npos) return true;
        return false;
    });
    // `started` is also true when the child exited, so FPid > 0 is what tells a started program
    // from one that ended.
    return started && FPid > 0;
}

bool TDispatcherProcess::Launch() {
    // The launcher words come first, so the launcher runs the program with everything after it as
    // its arguments.
    std::vector<std::string> argv = FLauncher;
    argv.push_back(ProgramPath());
    argv.push_back("-LogFile=" + LogFile().string());
    if (FUsePortSwitches) {
        // A restart listens on the ports of the first start.
        if (FTcpPort == 0) FTcpPort = FreeTcpPort();
        if (FUdpPort == 0) FUdpPort = FreeUdpPort();
        argv.push_back("-TCPPort=" + std::to_string(FTcpPort));
        argv.push_back("-UDPPort=" + std::to_string(FUdpPort));
    }
    for (const std::string& a : FExtraArgs) argv.push_back(a);
    os::TProcessOptions options;
    options.StderrFile = (FFolders.Root() / "stderr.txt").string();
    options.StdoutFile = "/dev/null";
    // A result of 0 or less means the start failed; Running then stays false and Stop returns -1.
    FPid = os::StartProcess(argv, options);
    return FPid > 0;
}

int TDispatcherProcess::Stop() {
    // -1 also comes back when the child does not exit within 15 s. FPid then stays set, so the
    // destructor still kills it.
    if (FPid <= 0) return -1;
    os::SignalProcess(FPid, "TERM");
    const auto status = os::WaitProcess(FPid, std::chrono::seconds(15));
    if (!status) return -1;
    FPid = 0;
    return *status;
}

void TDispatcherProcess::Signal(const std::string& name) {
    if (FPid > 0) os::SignalProcess(FPid, name);
}

// A missing log file gives an empty list, because the stream fails on the first getline.
std::vector<std::string> TDispatcherProcess::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(LogFile());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string TDispatcherProcess::LogText() const {
    std::string all;
    for (const std::string& l : LogLines()) all += l + "\n";
    return all;
}

// A caller passes the LogLines().size() it took before an action as `skip`, so only lines written
// after that action match.
bool TDispatcherProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t skip) const {
    return WaitUntil(
        [&] {
            const auto lines = LogLines();
            for (size_t i = skip; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos) return true;
            return false;
        },
        timeout);
}

// Lines are counted, not occurrences, so a line holding `text` twice counts once.
size_t TDispatcherProcess::CountLog(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : LogLines()) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace vt::test
