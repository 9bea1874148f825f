// vtdispatcher: the Vantrel message dispatcher.

#include <cstdio>
#include <exception>
#include <string>

#include "config/VtCommandLine.h"
#include "core/VantrelDispatcher.h"
#include "core/VtIntText.h"
#include "host/VtDispatcherHost.h"
#include "host/VtDispatcherLog.h"

namespace {

constexpr const char* kVersion = "5.0.0";

constexpr const char* kUsage = R"(Usage: vtdispatcher [options]

Receives log messages from local applications (local socket), other machines
and dispatchers (TCP and UDP), and routes each to the destinations its
application registered: log files, another dispatcher, an HTTP service.

Options (a switch starts with "-" or "/"; letter case is ignored):
  -TCPPort=N        listen for TCP on port N (wins over the settings file)
  -UDPPort=N        listen for UDP on port N (wins over the settings file)
  -LogFile=PATH     append the dispatcher log to PATH as well as to stderr
  -Settings=PATH    use this settings file instead of VtDispatcher.ini in the
                    dispatcher's data folder
  --help            show this text
  --version         show the version

Signals: SIGHUP reloads the settings file; SIGTERM and SIGINT stop the
dispatcher (the saved bindings are written first).

Environment: VANTREL_COMMON_DATA_DIR (settings), VANTREL_USER_DATA_DIR (saved
bindings), VANTREL_RUNTIME_DIR (local socket), VANTREL_INSTALL_PATH.
)";

bool PortSwitch(const vt::TVtCommandLine& cl, const char* name, std::optional<int32_t>& port) {
    if (!cl.FindOption(name)) return true;
    int32_t v = 0;
    if (vt::ParseInt32Text(cl.GetOption(name), v) != vt::TIntTextResult::Ok || v < 0 || v > 65535) {
        std::fprintf(stderr, "vtdispatcher: -%s needs a port number from 0 to 65535\n", name);
        return false;
    }
    port = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    vt::InitVtCommandLine(argc, argv);
    const vt::TVtCommandLine& cl = vt::VtCommandLine();
    if (cl.FindOption("-help") || cl.FindOption("help") || cl.FindOption("h") || cl.FindOption("?")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cl.FindOption("-version") || cl.FindOption("version")) {
        std::printf("vtdispatcher %s\n", kVersion);
        return 0;
    }

    vt::TVtHostOptions options;
    options.SettingsFile = cl.GetOption("Settings");
    if (!PortSwitch(cl, "TCPPort", options.TCPPort) || !PortSwitch(cl, "UDPPort", options.UDPPort)) return 2;

    vt::TVtDispatcherLog log;
    if (const std::string logFile = cl.GetOption("LogFile"); !logFile.empty()) {
        try {
            log.OpenFile(logFile);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vtdispatcher: %s\n", e.what());
            return 2;
        }
    }

    // Event, queue and registry first; the host reference, settings,
    // receivers and dispatch thread follow in Start.
    vt::TVtDispatcherCore core;
    vt::TVtDispatcherHost host(core, log, options);
    if (!host.Start()) return 1;
    host.Run();
    host.Shutdown();
    return 0;
}
